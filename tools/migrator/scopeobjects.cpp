#include "tools/migrator/scopeobjects.h"

#include "core/console.h"
#include "core/product.h"
#include "outside/kesbase/objects/childobjects.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/kesdog.h"
#include "outside/kesuisai/kesuisai.h"
#include "platform/text/qstring.h"
#include "records/configpayloads.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/scope.h"

namespace KES_MIGRATOR {

using namespace LEGACY_OBJECTS;

namespace {

const char16_t* ScopeW(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

}  // namespace

// --- scope actions ----------------------------------------------------------------------------------

bool KesMig_ScopeActions::Scan(unsigned* count) {
  const QString folder = DataDir(context_, QStringLiteral("Scope Actions v7"));
  QStringList files;
  said_.Reset();
  const DWORD error = ListFiles(folder, QStringLiteral("*.ksa"), files);
  if (error && said_.First(folder)) ListingFailure(folder, error);
  *count = static_cast<unsigned>(files.size());
  return *count != 0;
}

bool KesMig_ScopeActions::Migrate() {
  const QString legacyFolder = DataDir(context_, QStringLiteral("Scope Actions v7"));
  const QString currentFolder = DataDir(context_, kes::text::toQString(kes::product::kScopeActionsFolder));
  QStringList files;
  const DWORD error = ListFiles(legacyFolder, QStringLiteral("*.ksa"), files);
  if (error && said_.First(legacyFolder)) ListingFailure(legacyFolder, error);
  bool ok = error == ERROR_SUCCESS;
  remove_.reset();
  for (const QString& file : files) ok = MigrateFile(legacyFolder, file, currentFolder) && ok;
  said_.Reset();
  MarkMigratedOnce(*this);
  return ok;
}

bool KesMig_ScopeActions::ClearLegacySchedule(const QString& path, const QString& file) {
  QString why;
  bool found = true;
  // The legacy program reads the file on: it keeps its own encoding, and one that is not whole text in
  // it is left as it is rather than written back with its unreadable characters replaced. Only the
  // block found goes: the same text elsewhere in the file is not the schedule.
  const DWORD error = Uxfiles::fileContentsEdit(path, [&found](QString& text) {
    QString cleared;
    found = ReplaceScheduleBlock(text, cleared);
    if (!found) return DWORD(ERROR_NOT_FOUND);
    text = cleared;
    return DWORD(ERROR_SUCCESS);
  });
  if (!found) why = QStringLiteral("Its schedule section was not found.");
  else if (error == ERROR_INVALID_DATA) why = QStringLiteral("Its text does not read whole in its encoding; it was left as it is.");
  else if (error) why = CodeText(error);
  if (why.isEmpty()) return true;
  Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, why));
  return false;
}

bool KesMig_ScopeActions::MigrateFile(const QString& legacyFolder, const QString& file, const QString& currentFolder) {
  const QString path = QStringLiteral("%1\\%2").arg(legacyFolder, file);
  KesScopeAction action;
  DWORD code = action.LoadReportObject(ScopeW(path), 1, 1, 1);
  if (code) {
    Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, CodeText(code)));
    return false;
  }
  const bool scheduled = action.GetSchedule()->IsDefined() != 0;
  bool remove = true;
  if (scheduled) {
    if (remove_) {
      remove = *remove_;
    } else {
      const ScheduleAnswer answer = context_.askSchedule ? context_.askSchedule(action.getSAO_Name()) : ScheduleAnswer{};
      remove = answer.button == 10;
      if (answer.checked) remove_ = remove;
    }
  }
  action.ResetExecutionHistory();
  action.setSAO_DefinitionDir(ScopeW(currentFolder));
  if (!action.PerformLegacyConvertion()) {
    Failure(QStringLiteral("Failed to migrate Scope Action: %1.\nIt contains elements that were deprecated in this "
                           "version of Kestrava and cannot be migrated.")
                .arg(action.getSAO_Name()));
    return false;
  }
  code = action.SaveReportObject();
  if (code) {
    Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, CodeText(code)));
    return false;
  }
  if (!scheduled) return true;
  const QString name = action.getSAO_Name();
  const QString newPath = action.getSAO_DefinitionFilePath();
  SAO_Schedule* schedule = action.GetSchedule();
  if (!remove) {
    schedule->Reset();
    code = action.SaveReportObject();
    if (code) Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, CodeText(code)));
    return code == 0;
  }
  const HRESULT renamed = schedule->renameScheduleTask(ScopeW(name + QStringLiteral("_tmp")), ScopeW(newPath));
  if (FAILED(renamed)) {
    action.SaveReportObject();
    Failure(QStringLiteral("Failed to migrate scope action '%1'. %2")
                .arg(file, RetcodeText(retcode::FromHRESULT(renamed))));
    return false;
  }
  bool ok = ClearLegacySchedule(path, file);
  const HRESULT back = schedule->renameScheduleTask(ScopeW(name), ScopeW(newPath));
  if (FAILED(back)) {
    Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, RetcodeText(retcode::FromHRESULT(back))));
    ok = false;
  }
  code = action.SaveReportObject();
  if (code) {
    Failure(QStringLiteral("Failed to migrate scope action '%1'. %2").arg(file, CodeText(code)));
    ok = false;
  }
  return ok;
}

// --- element customisations -------------------------------------------------------------------------

const QStringList& KesMig_ScopeActionsConfig::Keys() {
  static const QStringList keys = {QStringLiteral("adsiExUser"),  QStringLiteral("adsiExComputer"),
                                   QStringLiteral("adsiExGroup"), QStringLiteral("regPrefObjs"),
                                   QStringLiteral("fileSysPrefObjs"), QStringLiteral("wmiPrefObjs_sao")};
  return keys;
}

namespace {

// The legacy list "RootObjects" of a key; a missing key or value is an empty list.
DWORD ReadRootObjects(const QString& key, QStringList& list) {
  list.clear();
  kes::registry::Key legacy;
  DWORD error = OpenLegacyKey(key, legacy);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
  if (!error) error = Uxwin32::KesRegQueryValue(legacy, QStringLiteral("RootObjects"), list);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  return error;
}

// The current lists stay where their readers look: KesBase's numbered values for the file-system and
// registry lists, the text list "RootObjects" for the others.
DWORD ReadCurrent(const QString& key, QStringList& list, kes::registry::Key& current) {
  // Read whole or not at all: the merged list replaces every entry.
  if (key == QStringLiteral("fileSysPrefObjs")) return CKesComputerFileObject::ReadAccessiblePaths(list);
  if (key == QStringLiteral("regPrefObjs")) return CKesComputerRegistryObject::ReadAccessibleRegKeys(list);
  if (const DWORD error = CreateCurrentKey(key, current)) return error;
  const DWORD error = Uxwin32::KesRegQueryValue(current, QStringLiteral("RootObjects"), list);
  if (error == ERROR_FILE_NOT_FOUND) {
    list.clear();
    return ERROR_SUCCESS;
  }
  return error;
}

DWORD WriteCurrent(const QString& key, const QStringList& list, const kes::registry::Key& current) {
  if (key == QStringLiteral("fileSysPrefObjs")) return CKesComputerFileObject::SaveAccessiblePaths(list);
  if (key == QStringLiteral("regPrefObjs")) return CKesComputerRegistryObject::SaveAccessibleRegKeys(list);
  return Uxwin32::KesRegSetValue(current, QStringLiteral("RootObjects"), list);
}

DWORD MergeRootObjects(const QString& key) {
  QStringList legacy;
  if (const DWORD error = ReadRootObjects(key, legacy)) return error;
  if (legacy.isEmpty()) return ERROR_SUCCESS;
  QStringList current;
  kes::registry::Key currentKey;
  if (const DWORD error = ReadCurrent(key, current, currentKey)) return error;
  bool changed = false;
  for (const QString& entry : legacy) {
    if (current.contains(entry, Qt::CaseInsensitive)) continue;
    current << entry;
    changed = true;
  }
  return changed ? WriteCurrent(key, current, currentKey) : ERROR_SUCCESS;
}

}  // namespace

bool KesMig_ScopeActionsConfig::Scan(unsigned* count) {
  *count = 0;
  for (const QString& key : Keys()) {
    QStringList list;
    if (ReadRootObjects(key, list) == ERROR_SUCCESS) *count += static_cast<unsigned>(list.size());
  }
  return *count != 0;
}

bool KesMig_ScopeActionsConfig::Migrate() {
  static const char16_t* const kFailures[] = {
      u"MIGRATOR: Failed to migrate legacy SAO ADSI User Config. %1",
      u"MIGRATOR: Failed to migrate legacy SAO ADSI Computer Config. %1",
      u"MIGRATOR: Failed to migrate legacy SAO ADSI Group Config. %1",
      u"MIGRATOR: Failed to migrate legacy SAO Registry Paths Config. %1",
      u"MIGRATOR: Failed to migrate legacy SAO File Folder Path Config. %1",
      u"MIGRATOR: Failed to migrate legacy SAO WMI Objects Config. %1"};
  bool ok = true;
  for (int i = 0; i < Keys().size(); ++i) {
    const DWORD error = MergeRootObjects(Keys()[i]);
    if (!error) continue;
    Failure(kes::text::toQString(kFailures[i]).arg(CodeText(error)));
    ok = false;
  }
  MarkMigratedOnce(*this);
  return ok;
}

// --- scope and action templates ---------------------------------------------------------------------

std::vector<TEMPLATE_ITEM> KesMig_SAO_Tempates::LoadLegacyTemplates(int type) {
  using SAOWiz_Templates::CSAOTemplateManager;
  std::vector<TEMPLATE_ITEM> items;
  const QString sub = CSAOTemplateManager::GetTypeFolderName(type);
  for (const QString& folder : {DataDir(context_, sub), SharedDataDir(context_, sub)}) {
    if (folder.isEmpty()) continue;
    QStringList files;
    if (const DWORD error = ListFiles(folder, QStringLiteral("*") + CSAOTemplateManager::GetTypeExtension(type), files)) {
      PostConsoleMessage(MB_ICONINFORMATION,
                         QStringLiteral("Failed to query the Scope Template definition files in directory %1.\n%2\n\n"
                                        "Verify that this directory is accessible by Kestrava.")
                             .arg(folder, Uxwin32::GetErrorString(HRESULT_FROM_WIN32(error))));
      if (said_.First(folder)) ListingFailure(folder, error);
      unlisted_ = true;
      continue;
    }
    for (const QString& file : files) items.push_back({Uxfiles::RemoveFileExtention(file), folder + u'\\' + file, type});
  }
  return items;
}

bool KesMig_SAO_Tempates::Scan(unsigned* count) {
  *count = 0;
  said_.Reset();
  for (int type = firstType_; type < firstType_ + 3; ++type)
    *count += static_cast<unsigned>(LoadLegacyTemplates(type).size());
  return *count != 0;
}

retcode KesMig_SAO_Tempates::MigrateTemplate(const TEMPLATE_ITEM& item) {
  using SAOWiz_Templates::CSAOTemplateManager;
  if (item.type <= 2) {
    SCOPE_MODULE module;
    const DWORD code = SAO_Scope::LoadModule(ScopeW(item.path), &module);
    if (code) return retcode(code);
    return CSAOTemplateManager::AddTemplate(item.type, &module, 0, 0, nullptr);
  }
  SAO_ActionModule module;
  const DWORD code = SAO_ActionModules::LoadModule(ScopeW(item.path), &module);
  if (code) return retcode(code);
  module.SetScopeType(static_cast<SCOPE_TYPE>(item.type - 3));
  return CSAOTemplateManager::AddTemplate(item.type, &module, 0, 0, nullptr);
}

bool KesMig_SAO_Tempates::Migrate() {
  static const char16_t* const kFailures[] = {
      u"MIGRATOR: Failed to migrate legacy SAO User Scope Template '%1'. %2",
      u"MIGRATOR: Failed to migrate legacy SAO Computer Scope Template '%1'. %2",
      u"MIGRATOR: Failed to migrate legacy SAO Group Scope Template '%1'. %2",
      u"MIGRATOR: Failed to migrate legacy SAO Action User Template '%1'. %2",
      u"MIGRATOR: Failed to migrate legacy SAO Action Computer Template '%1'. %2",
      u"MIGRATOR: Failed to migrate legacy SAO Action Group Template '%1'. %2"};
  unlisted_ = false;
  bool ok = true;
  for (int type = firstType_; type < firstType_ + 3; ++type) {
    const std::vector<TEMPLATE_ITEM> items = LoadLegacyTemplates(type);
    if (items.empty()) continue;
    SAOWiz_Templates::SAO_TEMPLATE_LIST current;
    SAOWiz_Templates::CSAOTemplateManager::LoadTemplates(type, &current, nullptr, 0);
    for (const TEMPLATE_ITEM& item : items) {
      const retcode rc = MigrateTemplate(item);
      if (rc.IsSuccess()) continue;
      Failure(kes::text::toQString(kFailures[type]).arg(item.name, RetcodeText(rc)));
      ok = false;
    }
  }
  // A folder that could not be listed left its templates behind: the row is not done.
  ok = ok && !unlisted_;
  said_.Reset();
  MarkMigratedOnce(*this);
  return ok;
}

// --- custom actions ---------------------------------------------------------------------------------

std::vector<CACTION_ITEM_V7> KesMig_CustomActions::LoadLegacyCustomActions(int objectType) {
  std::vector<CACTION_ITEM_V7> items;
  const QString sub = QStringLiteral("Custom Actions v7");
  const QString folders[] = {DataDir(context_, sub), SharedDataDir(context_, sub)};
  for (int f = 0; f < 2; ++f) {
    QStringList files;
    if (const DWORD error = ListFiles(folders[f], QStringLiteral("*.kca"), files)) unlisted_.emplace(folders[f], error);
    KesScopeAction action;
    for (const QString& file : files) {
      const QString path = folders[f] + u'\\' + file;
      action.Reset();
      if (const DWORD code = action.LoadReportObject(ScopeW(path), 0, 1, 1)) {
        unreadable_.emplace(path, code);
        continue;
      }
      if (action.GetScopeType() != objectType) continue;
      items.push_back({action.getSAO_Name(), action.getSAO_Description(), path, objectType, f == 1});
    }
  }
  return items;
}

bool KesMig_CustomActions::Scan(unsigned* count) {
  *count = 0;
  unreadable_.clear();
  unlisted_.clear();
  said_.Reset();
  for (int type : {1, 0, 2}) *count += static_cast<unsigned>(LoadLegacyCustomActions(type).size());
  SayFailures();
  return *count != 0;
}

void KesMig_CustomActions::SayFailures() {
  for (const auto& [folder, error] : unlisted_)
    if (said_.First(folder)) ListingFailure(folder, error);
  for (const auto& [path, code] : unreadable_) {
    if (!said_.First(path)) continue;
    Failure(QStringLiteral("MIGRATOR: Custom Action file '%1' couldn't be read. %2")
                .arg(Uxfiles::GetFilenameFromString(path), CodeText(code)));
  }
}

bool KesMig_CustomActions::MigrateCustomActionsOfType(int objectType) {
  bool ok = true;
  const auto account = SessionAccount();
  for (const CACTION_ITEM_V7& item : LoadLegacyCustomActions(objectType)) {
    KesScopeAction action;
    retcode rc;
    if (const DWORD code = action.LoadReportObject(ScopeW(item.path), 0, 1, 1)) {
      rc = retcode(code);
    } else {
      // The scope module a custom action is run with; its targets are given at each run. A record in it
      // would name no source, and read back would refuse the definition.
      auto module = std::make_unique<SCOPE_MODULE>();
      module->name = QStringLiteral("Current Scope");
      module->modType = action.GetScopeType();
      action.GetScope()->AddModule(std::move(module));
      if (!action.PerformLegacyConvertion()) {
        Failure(QStringLiteral("Failed to migrate Custom Action: %1.\nIt contains elements that were deprecated in "
                               "this version of Kestrava and cannot be migrated.")
                    .arg(item.name));
        ok = false;
        continue;
      }
      CoreObjects::ODataObject definition;
      rc = action.SaveScopeActionObject(definition);
      if (rc.IsSuccess()) {
        Services::KCoS::Operator::OCustomAction custom;
        custom.SetInt32("ID", 0);
        custom.SetInt32("Type", Services::KCoS::Operator::OCustomAction::kType);
        custom.SetStringW("Name", action.getSAO_Name().toStdU16String());
        custom.SetStringW("Description", action.getSAO_Description().toStdU16String());
        custom.SetInt32("IsEnforced", 0);
        custom.SetInt32("IsPublished", 0);
        custom.SetObject("Owner", account);
        custom.SetObject("ODefinition", definition);
        rc = CCustomActionsManager::AddPrivateCA(custom);
      }
    }
    if (!rc.IsSuccess()) {
      Failure(QStringLiteral("Failed to migrate Custom Action: %1. %2").arg(item.name, RetcodeText(rc)));
      ok = false;
    }
  }
  return ok;
}

bool KesMig_CustomActions::Migrate() {
  // A file that could not be read, or a folder that could not be listed, is not migrated: the row is not done.
  unreadable_.clear();
  unlisted_.clear();
  bool ok = true;
  for (int type : {1, 0, 2}) ok = MigrateCustomActionsOfType(type) && ok;
  SayFailures();
  said_.Reset();
  ok = ok && unreadable_.empty() && unlisted_.empty();
  MarkMigratedOnce(*this);
  return ok;
}

// --- software packages ------------------------------------------------------------------------------

DWORD KesMig_SoftPackages::ReadLegacyInstallPackage(const QString& file, INSTALL_PACKAGE& out) {
  KesDOG document;
  if (const DWORD error = document.InitializeReadXML(ScopeW(file), 1)) return error;
  LONG handle = 0;
  if (!document.GetObjectW(&handle, u"iPackage", 0, 0)) return ERROR_INVALID_DATA;
  INSTALL_PACKAGE package;
  QString packageInfo;
  LONG number = 0;
  const bool hasInfo = document.GetProperty(handle, u"PackageInfo", &packageInfo);
  document.GetProperty(handle, u"DName", &package.name);
  document.GetProperty(handle, u"Description", &package.description);
  if (document.GetProperty(handle, u"installType", &number)) package.installType = static_cast<int>(number);
  if (document.GetProperty(handle, u"Share", &number)) package.shared = static_cast<int>(number);
  if (document.GetProperty(handle, u"RunFromSource", &number)) package.runFromSource = static_cast<int>(number);
  if (document.GetProperty(handle, u"TransferParentDir", &number)) package.transferParentDir = static_cast<int>(number);
  document.GetProperty(handle, u"LocalCopyFolderPath", &package.localCopyFolder);
  document.CloseHandle(handle);
  package.filePath = file;
  if (!hasInfo || !ParsePackageInfo(packageInfo, package.info)) return ERROR_INVALID_DATA;
  out = package;
  return ERROR_SUCCESS;
}

void KesMig_SoftPackages::Load() {
  // A folder that could not be listed leaves its files unread: the row is not done.
  unreadable_ =
      LoadLegacyRecords(context_, QStringLiteral("IPackages"), QStringLiteral("*.kip"), ReadLegacyInstallPackage,
                        QStringLiteral("MIGRATOR: Software Package file '%1' couldn't be read. %2"), packages_);
}

bool KesMig_SoftPackages::Scan(unsigned* count) {
  Load();
  *count = static_cast<unsigned>(packages_.size());
  return *count != 0;
}

bool KesMig_SoftPackages::Migrate() {
  using Services::KCoS::Operator::OAppInstallPackage;
  using Services::KCoS::Operator::OAppPackageInfo;
  bool ok = unreadable_ == 0;
  const auto account = SessionAccount();
  for (const INSTALL_PACKAGE& package : packages_) {
    OAppPackageInfo info;
    info.SetStringW("path", package.info.path.toStdU16String());
    info.SetStringW("cmd", package.info.command.toStdU16String());
    info.SetBool("allu", package.info.allUsers != 0);
    OAppInstallPackage install;
    install.SetStringW("Name", package.name.toStdU16String());
    install.SetStringW("Description", package.description.toStdU16String());
    install.SetInstallType(package.installType);
    install.SetRunFromSource(package.runFromSource != 0);
    install.SetTransferParentFolder(package.transferParentDir != 0);
    install.SetPackageInfo(info);
    ok = StorePrivateObject(OAppInstallPackage::kType, account, install,
                            QStringLiteral("MIGRATOR: Software Package '%1' couldn't be migrated. %2"), package.name) &&
         ok;
  }
  MarkMigratedOnce(*this);
  return ok;
}

}  // namespace KES_MIGRATOR
