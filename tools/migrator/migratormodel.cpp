#include "tools/migrator/migratormodel.h"

#include "core/centralservices.h"
#include "core/console.h"
#include "core/profile.h"
#include "outside/kesuisai/kesuisai.h"
#include "tools/migrator/scopeobjects.h"
#include "tools/migrator/settingsobjects.h"

namespace KES_MIGRATOR {

CKesLegacyMigratorModel::CKesLegacyMigratorModel(MigrationContext context,
                                                 std::vector<std::unique_ptr<KesLegMigObject>> objects)
    : context_(std::move(context)), objects_(std::move(objects)) {}

CKesLegacyMigratorModel::~CKesLegacyMigratorModel() { console_.ReleaseReceiver(); }

void CKesLegacyMigratorModel::BuildObjectList() {
  CKesUIsaiModule::SetGlobalIKCoS(Services::KCoS::GetGlobalIKCoS());
  if (!objects_.empty()) return;
  objects_.push_back(std::make_unique<KesMig_Favorites>(context_));
  objects_.push_back(std::make_unique<KesMig_AltCredentials>(context_));
  objects_.push_back(std::make_unique<KesMig_BatchScripts>(context_));
  objects_.push_back(std::make_unique<KesMig_SoftPackages>(context_));
  objects_.push_back(std::make_unique<KesMig_CustomControls>(context_));
  objects_.push_back(std::make_unique<KesMig_CustomActions>(context_));
  objects_.push_back(std::make_unique<KesMig_ScopeActionsConfig>(context_));
  objects_.push_back(std::make_unique<KesMig_SAO_Tempates_Scopes>(context_));
  objects_.push_back(std::make_unique<KesMig_SAO_Tempates_Actions>(context_));
  objects_.push_back(std::make_unique<KesMig_ScopeActions>(context_));
  objects_.push_back(std::make_unique<KesMig_SMTPDefaultSettings>(context_));
}

void CKesLegacyMigratorModel::OnInitDialog() {
  wait_.Show(QStringLiteral("Initializing Migrator, please wait..."), false);
  header_.SetBkImage(kHeaderIcon, 4, 1);
  console_.InitializeAsReceiver();
  list_.SetColumns({QStringLiteral("Legacy Objects"), QStringLiteral("Found"), QStringLiteral("Status")});
  BuildObjectList();
  if (ScanObjects()) {
    header_.InitializeText(QStringLiteral("Kestrava v7 Object Migrator"),
                           QStringLiteral("One or more Kestrava v7 objects were detected. Select the objects to "
                                          "migrate to Kestrava v8 and click on Migrate..."),
                           16, 1, -1);
    migrateEnabled_ = true;
  } else {
    header_.InitializeText(QStringLiteral("Kestrava v7 Object Migrator"),
                           QStringLiteral("No Kestrava v7 objects were detected..."), 16, 1, -1);
    migrateEnabled_ = false;
  }
  PostConsoleMessage(MB_ICONINFORMATION, QStringLiteral("Console Ready..."));
  wait_.Close();
}

bool CKesLegacyMigratorModel::ScanObjects() {
  list_.DeleteAllItems();
  bool found = false;
  for (const auto& object : objects_) {
    const bool once = IsMigratedOnce(*object);
    const QString name = object->GetName();
    const int row = list_.InsertItem(once ? QStringLiteral("%1 (done once)").arg(name) : name, once ? kUnticked : kTicked);
    list_.SetItemData(row, object.get());
    unsigned count = 0;
    if (object->Scan(&count) && count > 0) {
      const QString objects = count == 1 ? QStringLiteral("%1 object") : QStringLiteral("%1 objects");
      list_.SetItemText(row, kColumnFound, objects.arg(count));
      found = true;
    } else {
      list_.SetItemData(row, nullptr);
      list_.SetItemText(row, kColumnFound, QStringLiteral("--"));
      list_.SetItemImage(row, kNothing);
    }
  }
  list_.AdjustColumns();
  return found;
}

void CKesLegacyMigratorModel::OnListClick(int row, CListCtrlEx::HitPart part) {
  if (part != CListCtrlEx::HitIcon || !list_.IsEnabled()) return;
  const int image = list_.GetItemImage(row);
  if (image == kTicked) list_.SetItemImage(row, kUnticked);
  else if (image == kUnticked) list_.SetItemImage(row, kTicked);
}

namespace {
void SetDontShow() {
  const kes::registry::Key key = OpenProfileKey(u"Preferences", false, false);
  if (key) key.setDword(u"DontShowKesMigrator", 1);
}
}  // namespace

void CKesLegacyMigratorModel::OnMigrate() {
  wait_.Show(QStringLiteral("Migrating Objects, please wait..."), true);
  list_.EnableWindow(false);
  bool aborted = false;
  if (list_.GetItemCount() == 0) {
    SetDontShow();
  } else {
    for (int row = 0; row < list_.GetItemCount(); ++row) {
      auto* object = static_cast<KesLegMigObject*>(list_.GetItemData(row));
      if (!object) continue;
      list_.SetSelected(row, true);
      if (list_.GetItemImage(row) == kTicked) {
        list_.SetItemText(row, kColumnStatus, QStringLiteral("processing..."));
        list_.SetItemImage(row, kNothing);
        wait_.SetText(QStringLiteral("Migrating %1...").arg(object->GetName()));
        if (object->Migrate()) {
          list_.SetItemText(row, kColumnStatus, QStringLiteral("** done **"));
          list_.SetItemImage(row, kMigrated);
        } else {
          list_.SetItemText(row, kColumnStatus,
                            QStringLiteral("one or more objects failed to be migrated. See Console window..."));
          list_.SetItemImage(row, kFailed);
        }
      }
      list_.SetSelected(row, false);
      list_.AdjustColumns();
      if (wait_.CheckForAbort(1)) {
        aborted = true;
        break;
      }
    }
    if (!aborted) SetDontShow();
  }
  list_.EnableWindow(true);
  wait_.Close();
}

}  // namespace KES_MIGRATOR
