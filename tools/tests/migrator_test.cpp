#include "tools/migrator/migratormodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/cryptor.h"
#include "core/profile.h"
#include "database/connection.h"
#include "outside/kesbase/objects/childobjects.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kescmn/favoriteitem.h"
#include "platform/machine/machine.h"
#include "platform/tasks/tasks.h"
#include "platform/testing/full_disk.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/centralclient.h"
#include "scopeaction/model/schedule.h"
#include "scopeaction/scopewright/scopewright.h"
#include "services/configuration/configservice.h"
#include "tools/migrator/legacyformats.h"
#include "tools/migrator/scopeobjects.h"
#include "tools/migrator/settingsobjects.h"
#include "tools/tests/legacyv7.h"

namespace KES_MIGRATOR {
namespace {

namespace fs = std::filesystem;
using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using testing::LayLegacyV7;
using testing::LegacyV7Fixture;
using testing::Local;

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

QString Text(const ODataObject& bag, const char* key) {
  const std::uint8_t type = bag.GetPropertyType(key);
  if (type == CoreObjects::DT_OSTRINGW || type == CoreObjects::DT_OSTRINGA)
    return QString::fromStdU16String(bag.GetOString(key).GetWString());
  return QString::fromStdU16String(bag.GetStringW(key));
}

// A migration object of the tests: a name, a count and a result, and how often it ran.
class FakeObject : public KesLegMigObject {
 public:
  FakeObject(QString name, unsigned count, bool result) : name_(std::move(name)), count_(count), result_(result) {}
  QString GetName() override { return name_; }
  bool Scan(unsigned* count) override {
    *count = count_;
    return count_ != 0;
  }
  bool Migrate() override {
    ++runs;
    return result_;
  }
  int runs = 0;

 private:
  QString name_;
  unsigned count_;
  bool result_;
};

class MigratorTest : public kes::testing::DirectoryRootTest {
 protected:
  void SetUp() override {
    DirectoryRootTest::SetUp();
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    library_.Start({});
    const retcode rc = library_.ConnectCentralServices();
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    // The credentials are held process-wide: a test starts from this root's store, which holds none,
    // not from what an earlier test of the process migrated.
    ASSERT_EQ(KesCredentials::CKesAlternateCredentials::ReloadStore(), S_OK);
    context_.central = SAO_GetCentralClient();
    context_.askSchedule = [this](const QString& name) {
      questions_ << name;
      return answer_;
    };
  }
  void TearDown() override {
    library_.Shutdown();
    DirectoryRootTest::TearDown();
  }

  void Lay() { ASSERT_EQ(LayLegacyV7(*context_.central), ""); }
  QString DataDir(const QString& sub) { return context_.central->KesAppData_GetDataDir(sub, nullptr); }
  fs::path LocalData(const QString& sub) { return Local(DataDir(sub)); }
  static ODataObjectList Stored(std::int32_t type) {
    ODataObjectList list;
    auto* service = Services::KCoS::KesConfigManagement::GetConfigService();
    EXPECT_TRUE(service->GetPrivateObjects(type, SessionAccount(), list).IsSuccess());
    return list;
  }
  static std::vector<ODataObject> Items(const ODataObjectList& list) {
    std::vector<ODataObject> items;
    for (int position = list.GetHeadPosition(); position != 0;) items.push_back(list.GetNext(position));
    return items;
  }
  static ODataObject StoredNamed(std::int32_t type, const QString& name) {
    for (const ODataObject& object : Items(Stored(type)))
      if (Text(object, "Name") == name) return object;
    ADD_FAILURE() << "no stored object " << name.toStdString();
    return {};
  }
  static QStringList StoredNames(std::int32_t type) {
    QStringList names;
    for (const ODataObject& object : Items(Stored(type))) names << Text(object, "Name");
    names.sort();
    return names;
  }
  static int ProfileInt(const std::u16string& section, const QString& name) {
    return ReadProfileInt(section, name.toStdU16String(), 0, false);
  }
  static QStringList V8List(const QString& key) {
    kes::registry::Key current;
    QStringList list;
    if (CreateCurrentKey(key, current) == ERROR_SUCCESS) Uxwin32::KesRegQueryValue(current, QStringLiteral("RootObjects"), list);
    return list;
  }
  static kes::tasks::Task Task(const std::u16string& name) {
    kes::tasks::TaskScheduler scheduler;
    kes::tasks::Task task;
    EXPECT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
    EXPECT_EQ(scheduler.open(name, task), 0) << kes::text::toUtf8(name);
    return task;
  }
  static std::vector<std::u16string> TaskNames() {
    kes::tasks::TaskScheduler scheduler;
    std::vector<std::u16string> names;
    kes::tasks::TaskScheduler::open(u"", scheduler);
    scheduler.list(names);
    return names;
  }

  ScopewrightLibrary library_;
  MigrationContext context_;
  QStringList questions_;
  ScheduleAnswer answer_{10, true};
};

struct Row {
  const char* name;
  const char* found;
};
constexpr Row kFixtureRows[] = {
    {"Computer Favorites", "3 objects"},
    {"Alternate Credentials", "2 objects"},
    {"Kestrava Batch & Scripts", "2 objects"},
    {"Kestrava Software Packages", "2 objects"},
    {"Custom Controls", "3 objects"},
    {"Custom Actions Objects", "2 objects"},
    {"Scope Action > Element Customizations", "8 objects"},
    {"Scope Action > Scope Templates", "2 objects"},
    {"Scope Action > Action Templates", "2 objects"},
    {"Scope Action > Scope Actions Objects", "4 objects"},
    {"SMTP Settings > Default Settings", "1 object"},
};

TEST_F(MigratorTest, TheScanListsEveryObjectInOrder) {
  Lay();
  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  CListCtrlEx& list = model.List();
  ASSERT_EQ(list.GetItemCount(), 11);
  for (int row = 0; row < 11; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(list.GetItemText(row, 0).toStdString(), kFixtureRows[row].name);
    EXPECT_EQ(list.GetItemText(row, 1).toStdString(), kFixtureRows[row].found);
    EXPECT_EQ(list.GetItemImage(row), CKesLegacyMigratorModel::kTicked);
    EXPECT_NE(list.GetItemData(row), nullptr);
  }
  EXPECT_EQ(list.GetColumns(), (QStringList{QStringLiteral("Legacy Objects"), QStringLiteral("Found"), QStringLiteral("Status")}));
  EXPECT_EQ(model.Header().GetTitle(), QStringLiteral("Kestrava v7 Object Migrator"));
  EXPECT_TRUE(model.Header().GetText().startsWith(QStringLiteral("One or more Kestrava v7 objects were detected.")));
  EXPECT_TRUE(model.IsMigrateEnabled());
  EXPECT_FALSE(model.Wait().IsOpen());
  EXPECT_EQ(model.Console().GetTexts(48), QStringList{QStringLiteral("One or more legacy saved credentials failed to be loaded...")});
  EXPECT_EQ(model.Console().GetTexts(64), QStringList{QStringLiteral("Console Ready...")});
}

TEST_F(MigratorTest, DoneOnceRowsStartUntickedAndOnlyAnIconClickToggles) {
  Lay();
  fs::remove_all(LocalData(QStringLiteral("Scopes - Users")));
  fs::remove_all(LocalData(QStringLiteral("Scopes - Computers")));
  KesMig_Favorites favorites(context_);
  MarkMigratedOnce(favorites);

  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  CListCtrlEx& list = model.List();
  EXPECT_EQ(list.GetItemText(0, 0), QStringLiteral("Computer Favorites (done once)"));
  EXPECT_EQ(list.GetItemImage(0), CKesLegacyMigratorModel::kUnticked);
  list.OnItemClick(0, CListCtrlEx::HitLabel);
  model.OnListClick(0, CListCtrlEx::HitLabel);
  EXPECT_EQ(list.GetItemImage(0), CKesLegacyMigratorModel::kUnticked);
  model.OnListClick(0, CListCtrlEx::HitIcon);
  EXPECT_EQ(list.GetItemImage(0), CKesLegacyMigratorModel::kTicked);
  model.OnListClick(0, CListCtrlEx::HitIcon);
  EXPECT_EQ(list.GetItemImage(0), CKesLegacyMigratorModel::kUnticked);

  EXPECT_EQ(list.GetItemText(7, 1), QStringLiteral("--"));
  EXPECT_EQ(list.GetItemImage(7), CKesLegacyMigratorModel::kNothing);
  EXPECT_EQ(list.GetItemData(7), nullptr);
  model.OnListClick(7, CListCtrlEx::HitIcon);
  EXPECT_EQ(list.GetItemImage(7), CKesLegacyMigratorModel::kNothing);
}

TEST_F(MigratorTest, WithNothingLegacyTheMigrateButtonIsDisabled) {
  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  CListCtrlEx& list = model.List();
  ASSERT_EQ(list.GetItemCount(), 11);
  for (int row = 0; row < 11; ++row) {
    EXPECT_EQ(list.GetItemText(row, 1), QStringLiteral("--"));
    EXPECT_EQ(list.GetItemImage(row), CKesLegacyMigratorModel::kNothing);
  }
  EXPECT_EQ(model.Header().GetText(), QStringLiteral("No Kestrava v7 objects were detected..."));
  EXPECT_FALSE(model.IsMigrateEnabled());
  EXPECT_TRUE(model.Console().GetTexts(48).isEmpty());
}

TEST_F(MigratorTest, AnAbortLeavesLaterRowsAndASecondPassSkipsFinishedOnes) {
  std::vector<std::unique_ptr<KesLegMigObject>> objects;
  objects.push_back(std::make_unique<FakeObject>(QStringLiteral("First"), 2, true));
  objects.push_back(std::make_unique<FakeObject>(QStringLiteral("Second"), 1, false));
  objects.push_back(std::make_unique<FakeObject>(QStringLiteral("Third"), 5, true));
  std::vector<FakeObject*> fakes;
  for (auto& object : objects) fakes.push_back(static_cast<FakeObject*>(object.get()));
  CKesLegacyMigratorModel model(context_, std::move(objects));
  model.OnInitDialog();
  CListCtrlEx& list = model.List();

  int steps = 0;
  model.Wait().SetStepHook([&] {
    if (++steps == 1) model.Wait().RequestAbort();
  });
  model.OnMigrate();
  EXPECT_EQ(list.GetItemText(0, 2), QStringLiteral("** done **"));
  EXPECT_EQ(list.GetItemImage(0), CKesLegacyMigratorModel::kMigrated);
  for (int row : {1, 2}) {
    EXPECT_EQ(list.GetItemImage(row), CKesLegacyMigratorModel::kTicked);
    EXPECT_EQ(list.GetItemText(row, 2), QString());
  }
  EXPECT_EQ(ProfileInt(u"Preferences", QStringLiteral("DontShowKesMigrator")), 0);
  EXPECT_TRUE(list.IsEnabled());

  model.Wait().SetStepHook({});
  model.OnMigrate();
  EXPECT_EQ(fakes[0]->runs, 1);
  EXPECT_EQ(fakes[1]->runs, 1);
  EXPECT_EQ(fakes[2]->runs, 1);
  EXPECT_EQ(list.GetItemImage(1), CKesLegacyMigratorModel::kFailed);
  EXPECT_EQ(list.GetItemText(1, 2), QStringLiteral("one or more objects failed to be migrated. See Console window..."));
  EXPECT_EQ(list.GetItemImage(2), CKesLegacyMigratorModel::kMigrated);
  EXPECT_EQ(ProfileInt(u"Preferences", QStringLiteral("DontShowKesMigrator")), 1);

  model.OnMigrate();
  EXPECT_EQ(fakes[0]->runs + fakes[1]->runs + fakes[2]->runs, 3);
}

TEST_F(MigratorTest, MigratesEveryObjectIntoTheCurrentStores) {
  Lay();
  CFavoriteItem existing;
  existing.AppendChild(std::make_unique<CFavoriteItem>(CFavoriteItem::Computer, QStringLiteral("EXISTING")));
  ASSERT_TRUE(existing.SaveFavorites(0).IsSuccess());
  kes::registry::Key adsi;
  ASSERT_EQ(CreateCurrentKey(QStringLiteral("adsiExUser"), adsi), 0u);
  ASSERT_EQ(Uxwin32::KesRegSetValue(adsi, QStringLiteral("RootObjects"), QStringList{QStringLiteral("TITLE")}), 0u);

  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  model.Console().Clear();
  model.OnMigrate();

  CListCtrlEx& list = model.List();
  for (int row = 0; row < 11; ++row) {
    SCOPED_TRACE(kFixtureRows[row].name);
    // The fixture's third saved credential cannot be read; "Old Shutdown" holds a deprecated element.
    const bool fails = row == 1 || row == 9;
    EXPECT_EQ(list.GetItemImage(row), fails ? CKesLegacyMigratorModel::kFailed : CKesLegacyMigratorModel::kMigrated);
    EXPECT_EQ(list.GetItemText(row, 2), fails ? QStringLiteral("one or more objects failed to be migrated. See Console window...")
                                             : QStringLiteral("** done **"));
    EXPECT_EQ(ProfileInt(u"KesMigrator", DoneMarkName(QString::fromUtf8(kFixtureRows[row].name))), row == 10 ? 0 : 1);
  }
  EXPECT_EQ(ProfileInt(u"Preferences", QStringLiteral("DontShowKesMigrator")), 1);
  EXPECT_EQ(questions_, QStringList{QStringLiteral("Nightly Cleanup")});
  const std::string golden = ReadBytes(fs::path(KES_MIGRATOR_GOLDEN) / "migrate-console.txt");
  EXPECT_EQ(model.Console().GetTexts(48).join(u'\n').toStdString() + "\n", golden);

  // Favourites: appended after what the store held, in their order.
  CFavoriteItem favorites;
  ASSERT_TRUE(favorites.LoadFavorites(0).IsSuccess());
  QStringList names;
  for (int i = 0; i < favorites.GetChildrenCount(); ++i) names << favorites.GetChild(i)->GetName();
  EXPECT_EQ(names, (QStringList{QStringLiteral("EXISTING"), QStringLiteral("PC01"), QStringLiteral("Servers"), QStringLiteral("PC02")}));
  EXPECT_EQ(favorites.GetChild(2)->GetChild(1)->GetChild(0)->GetName(), QStringLiteral("LAB07"));

  // Credentials: the store opens again and holds both readable entries.
  using KesCredentials::CKesAlternateCredentials;
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  KesCredentials::KESCREDENTIALS credential;
  ASSERT_TRUE(CKesAlternateCredentials::GetCredential({QStringLiteral("PC01"), QStringLiteral("KESTRAVA"), {}}, credential));
  EXPECT_EQ(credential.csUser, QStringLiteral("helpdesk"));
  EXPECT_EQ(credential.csDomain, QStringLiteral("KESTRAVA"));
  EXPECT_EQ(credential.csPassword, QStringLiteral("Desk#2009"));
  EXPECT_EQ(credential.csComment, QStringLiteral("Windows Authentication"));
  ASSERT_TRUE(CKesAlternateCredentials::GetCredential({QString(), QStringLiteral("LABDOM"), {}}, credential));
  EXPECT_EQ(credential.csUser, QStringLiteral("labadmin"));
  EXPECT_EQ(credential.csComment, QStringLiteral("Kerberos"));
  EXPECT_EQ(CKesAlternateCredentials::GetCredentials().size(), 2u);

  // Batch templates: type 5, every key; the template without a script is not there.
  EXPECT_EQ(StoredNames(5), (QStringList{QStringLiteral("Clear Temp"), QStringLiteral("Defaults Only")}));
  struct Batch {
    const char* name;
    const char* script;
    bool transfer, transferDir;
    const char* transferPath;
    bool deleteAfter, hide;
    int timeout;
    bool kill;
    const char* output;
    int runAs;
    const char* user;
    const char* password;
  };
  const Batch batches[] = {
      {"Clear Temp", "C:\\Scripts\\cleartemp.cmd", true, true, "C:\\Kes\\Batch", false, false, 120, true,
       "C:\\Kes\\cleartemp.log", 3, "KESTRAVA\\scripts", "Run$cript5"},
      {"Defaults Only", "C:\\Scripts\\hello.vbs", true, false, "%TEMP%\\Batch", true, true, 60, false, "", 0, "", ""},
  };
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    const Services::KCoS::Operator::ORunBatch batch(StoredNamed(5, QString::fromUtf8(b.name)));
    EXPECT_EQ(batch.GetInt32("Type"), 5);
    EXPECT_EQ(QString::fromStdU16String(batch.GetScriptPath().GetWString()).toStdString(), b.script);
    EXPECT_EQ(batch.GetTransfer(), b.transfer);
    EXPECT_EQ(batch.GetTransferFolder(), b.transferDir);
    EXPECT_EQ(QString::fromStdU16String(batch.GetTransferPath().GetWString()).toStdString(), b.transferPath);
    EXPECT_EQ(batch.GetDeleteAfterTransfer(), b.deleteAfter);
    EXPECT_EQ(batch.GetHideWindow(), b.hide);
    EXPECT_EQ(batch.GetTimeoutSeconds(), b.timeout);
    EXPECT_EQ(batch.GetKillOnTimeout(), b.kill);
    EXPECT_EQ(QString::fromStdU16String(batch.GetOutputFile().GetWString()).toStdString(), b.output);
    const Services::KCoS::Operator::ORunAsMode mode = batch.GetRunAsMode();
    EXPECT_EQ(mode.GetInt32("type"), b.runAs);
    EXPECT_EQ(Text(mode, "credu").toStdString(), b.user);
    EXPECT_EQ(Text(mode, "credp").toStdString(), b.password);
  }

  // Custom controls: type 4 with the control type mapped.
  EXPECT_EQ(StoredNames(4), (QStringList{QStringLiteral("Command Prompt"), QStringLiteral("Event Viewer"), QStringLiteral("Remote Desktop")}));
  const Services::KCoS::Operator::OCustomControls remote(StoredNamed(4, QStringLiteral("Remote Desktop")));
  EXPECT_EQ(remote.GetControlType(), 0);
  EXPECT_FALSE(remote.GetIsConsole());
  const Services::KCoS::Operator::OCustomControls prompt(StoredNamed(4, QStringLiteral("Command Prompt")));
  EXPECT_EQ(prompt.GetControlType(), 2);
  EXPECT_TRUE(prompt.GetIsConsole());
  EXPECT_EQ(QString::fromStdU16String(prompt.GetArgumentString().GetWString()), QStringLiteral("/k ping %COMPUTERNAME%"));
  EXPECT_EQ(Text(StoredNamed(4, QStringLiteral("Event Viewer")), "Description"), QStringLiteral("Custom Control"));

  // Packages: type 1; the package whose path is a blank is unusable.
  EXPECT_EQ(StoredNames(1), (QStringList{QStringLiteral("Image Viewer"), QStringLiteral("Text Editor")}));
  const Services::KCoS::Operator::OAppInstallPackage editor(StoredNamed(1, QStringLiteral("Text Editor")));
  EXPECT_EQ(editor.GetInstallType(), 2);
  EXPECT_TRUE(editor.GetRunFromSource());
  EXPECT_FALSE(editor.GetTransferParentFolder());
  EXPECT_EQ(Text(editor.GetPackageInfo(), "cmd"), QStringLiteral("/qn ALLUSERS=1"));
  EXPECT_FALSE(editor.GetPackageInfo().GetBool("allu"));
  const Services::KCoS::Operator::OAppInstallPackage viewer(StoredNamed(1, QStringLiteral("Image Viewer")));
  EXPECT_EQ(Text(viewer.GetPackageInfo(), "cmd"), QString());
  EXPECT_TRUE(viewer.GetPackageInfo().GetBool("allu"));
  EXPECT_TRUE(viewer.GetTransferParentFolder());

  // Custom actions: type 2; a group action is counted for object type 2 only.
  EXPECT_EQ(StoredNames(2), (QStringList{QStringLiteral("Computer OS"), QStringLiteral("Group Notes")}));
  KesMig_CustomActions customActions(context_);
  for (int type : {0, 1, 2}) {
    QStringList names;
    for (const LEGACY_OBJECTS::CACTION_ITEM_V7& item : customActions.LoadLegacyCustomActions(type)) names << item.name;
    EXPECT_EQ(names, type == 0 ? QStringList() : QStringList{type == 1 ? QStringLiteral("Computer OS") : QStringLiteral("Group Notes")})
        << type;
  }

  // SMTP: the password is the same under the current cipher; no done mark.
  kes::registry::Key smtp;
  ASSERT_EQ(CreateCurrentKey(QStringLiteral("kessaiWiz"), smtp), 0u);
  QString server, password;
  DWORD port = 0;
  EXPECT_EQ(Uxwin32::KesRegQueryValue(smtp, QStringLiteral("smtpSetSrv"), server, 0), 0u);
  EXPECT_EQ(server, QStringLiteral("mail.kestrava.test"));
  EXPECT_EQ(Uxwin32::KesRegQueryValue(smtp, QStringLiteral("smtpSetPort"), port), 0u);
  EXPECT_EQ(port, 25u);
  ASSERT_EQ(Uxwin32::KesRegQueryValue(smtp, QStringLiteral("smtpSetUPWD"), password, 0), 0u);
  CoreObjects::OString cipher(password.toStdU16String());
  CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
  ASSERT_TRUE(aes.DecryptString(cipher).IsSuccess());
  EXPECT_EQ(QString::fromStdU16String(cipher.GetWString()), QStringLiteral("Mail#Relay42"));

  // Element customisations, each where its reader looks, without case duplicates.
  EXPECT_EQ(V8List(QStringLiteral("adsiExUser")), (QStringList{QStringLiteral("TITLE"), QStringLiteral("department")}));
  EXPECT_EQ(V8List(QStringLiteral("adsiExComputer")), QStringList{QStringLiteral("managedBy")});
  EXPECT_EQ(V8List(QStringLiteral("wmiPrefObjs_sao")), (QStringList{QStringLiteral("Win32_BIOS"), QStringLiteral("Win32_Printer")}));
  EXPECT_EQ(CKesComputerFileObject::LoadAccessiblePaths(),
            (QStringList{QStringLiteral("C:\\\\Logs|Logs|1"), QStringLiteral("C:\\\\Windows\\\\Temp|Temporary files|0")}));
  EXPECT_EQ(CKesComputerRegistryObject::LoadAccessibleRegKeys(),
            QStringList{QStringLiteral("HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Halbrook Systems|Product key|1")});

  // Templates: the wizard's files; action templates carry the object type of their folder.
  for (const char* file : {"Templates/Scopes - Users/Front Office.kts", "Templates/Scopes - Computers/Lab Machines.kts"})
    EXPECT_TRUE(fs::exists(LocalData(QString()) / file)) << file;
  SAO_ActionModule module;
  ASSERT_EQ(SAO_ActionModules::LoadModule(
                reinterpret_cast<const char16_t*>(
                    (DataDir(QStringLiteral("Templates\\Actions - Groups")) + QStringLiteral("\\Group Description.kta")).utf16()),
                &module),
            0u);
  EXPECT_EQ(module.GetScopeType(), ST_GROUPS);
  ASSERT_EQ(SAO_ActionModules::LoadModule(
                reinterpret_cast<const char16_t*>(
                    (DataDir(QStringLiteral("Templates\\Actions - Computers")) + QStringLiteral("\\OS Report.kta")).utf16()),
                &module),
            0u);
  EXPECT_EQ(module.GetScopeType(), ST_COMPUTERS);

  // Scope actions: converted with their history reset; the deprecated one stays behind.
  const fs::path current = LocalData(QStringLiteral("Riruz Ivaredu d8"));
  for (const char* file : {"Inventory Users.ksa", "Nightly Cleanup.ksa", "Weekly Report.ksa"}) {
    SCOPED_TRACE(file);
    const std::string text = ReadBytes(current / file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("Completed in Kestrava v7"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(current / "Old Shutdown.ksa"));
  EXPECT_TRUE(fs::exists(LocalData(QStringLiteral("Scope Actions v7")) / "Old Shutdown.ksa"));
  // Both schedules moved without a second question: the tasks start the new files, the legacy files hold
  // the empty block.
  for (const char* name : {"Nightly Cleanup", "Weekly Report"}) {
    SCOPED_TRACE(name);
    const kes::tasks::Task task = Task(u"Kestrava Scope Action - " + QString::fromUtf8(name).toStdU16String());
    EXPECT_NE(QString::fromStdU16String(task.parameters).indexOf(QStringLiteral("\\Riruz Ivaredu d8\\%1.ksa").arg(QString::fromUtf8(name))), -1)
        << kes::text::toUtf8(task.parameters);
    EXPECT_EQ(task.triggers.size(), 1u);
    EXPECT_NE(ReadBytes(current / (std::string(name) + ".ksa")).find("<ScheduleDefined>1</ScheduleDefined>"), std::string::npos);
    EXPECT_EQ(ReadBytes(LocalData(QStringLiteral("Scope Actions v7")) / (std::string(name) + ".ksa")),
              ReadBytes(fs::path(KES_MIGRATOR_GOLDEN) / (std::string(name) + ".v7.ksa")));
  }
  EXPECT_EQ(TaskNames().size(), 2u);
}

TEST_F(MigratorTest, LeavingTheScheduleKeepsTheLegacyFileAndTask) {
  Lay();
  answer_ = {11, false};
  const std::string before = ReadBytes(LocalData(QStringLiteral("Scope Actions v7")) / "Nightly Cleanup.ksa");
  const kes::tasks::Task task = Task(u"Kestrava Scope Action - Nightly Cleanup");
  KesMig_ScopeActions actions(context_);
  EXPECT_FALSE(actions.Migrate());  // the deprecated one
  EXPECT_EQ(questions_, (QStringList{QStringLiteral("Nightly Cleanup"), QStringLiteral("Weekly Report")}));
  EXPECT_EQ(ReadBytes(LocalData(QStringLiteral("Scope Actions v7")) / "Nightly Cleanup.ksa"), before);
  const kes::tasks::Task after = Task(u"Kestrava Scope Action - Nightly Cleanup");
  EXPECT_EQ(after.parameters, task.parameters);
  EXPECT_EQ(after.triggers.size(), task.triggers.size());
  const std::string migrated = ReadBytes(LocalData(QStringLiteral("Riruz Ivaredu d8")) / "Nightly Cleanup.ksa");
  EXPECT_NE(migrated.find("<ScheduleDefined>0</ScheduleDefined>"), std::string::npos);
  EXPECT_EQ(TaskNames().size(), 2u);
}

TEST_F(MigratorTest, AFailedTemporaryRenameKeepsTheLegacySchedule) {
  Lay();
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  kes::machine::Fault fault;
  fault.facility = u"tasks";
  fault.op = u"NewWorkItem";
  fault.key = u"Kestrava Scope Action - Nightly Cleanup_tmp";
  fault.code = ERROR_ACCESS_DENIED;
  fault.remaining = -1;
  ASSERT_EQ(scheduler.machine().faults().add(fault), 0u);
  const fs::path legacy = LocalData(QStringLiteral("Scope Actions v7"));
  const std::string before = ReadBytes(legacy / "Nightly Cleanup.ksa");

  KesMig_ScopeActions actions(context_);
  CConsoleWnd console;
  console.InitializeAsReceiver();
  EXPECT_FALSE(actions.Migrate());
  EXPECT_EQ(ReadBytes(legacy / "Nightly Cleanup.ksa"), before);
  EXPECT_NE(Task(u"Kestrava Scope Action - Nightly Cleanup").parameters.find(u"Scope Actions v7"), std::u16string::npos);
  EXPECT_EQ(ReadBytes(legacy / "Weekly Report.ksa"), ReadBytes(fs::path(KES_MIGRATOR_GOLDEN) / "Weekly Report.v7.ksa"));
  EXPECT_TRUE(console.GetTexts(48).filter(QStringLiteral("Failed to migrate scope action 'Nightly Cleanup.ksa'.")).size() == 1)
      << console.GetTexts(48).join(u'\n').toStdString();
}

// The legacy program reads a legacy file on after its schedule moved: the file keeps its encoding and
// the schedule's text where it is no schedule (a comment), and one whose text does not read whole is left
// as it is, its failure said.
TEST_F(MigratorTest, AMovedScheduleKeepsTheLegacyFilesEncodingOrLeavesItAsItIs) {
  Lay();
  // The file with a copy of its schedule block in a comment after the document.
  const auto withCopy = [](const std::string& text, const std::string& of) {
    const std::size_t start = of.find("<Schedule>");
    return text + "<!--" + of.substr(start, of.find("</Schedule>") + 11 - start) + "-->";
  };
  const auto utf16 = [](const std::string& utf8) {
    const std::u16string text = QString::fromUtf8(utf8).toStdU16String();
    return std::string("\xFF\xFE") + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  };
  const auto latin1 = [](std::string text) {
    text.replace(text.find("encoding=\"UTF-8\""), 16, "encoding=\"ISO-8859-1\"");
    text.replace(text.find("Operating"), 9, "Syst\xE8mes");
    return text;
  };
  const fs::path legacy = LocalData(QStringLiteral("Scope Actions v7"));
  const struct {
    const char* name;
    std::string laid;
    std::string after;
    const char* failure;  // none: the schedule moved
  } cases[] = {
      {"Nightly Cleanup", utf16(withCopy(ReadBytes(legacy / "Nightly Cleanup.ksa"), ReadBytes(legacy / "Nightly Cleanup.ksa"))),
       utf16(withCopy(ReadBytes(fs::path(KES_MIGRATOR_GOLDEN) / "Nightly Cleanup.v7.ksa"),
                      ReadBytes(legacy / "Nightly Cleanup.ksa"))),
       nullptr},
      {"Weekly Report", latin1(ReadBytes(legacy / "Weekly Report.ksa")), latin1(ReadBytes(legacy / "Weekly Report.ksa")),
       "Failed to migrate scope action 'Weekly Report.ksa'. Its text does not read whole in its encoding"},
  };
  for (const auto& c : cases)
    std::ofstream(legacy / (std::string(c.name) + ".ksa"), std::ios::binary | std::ios::trunc) << c.laid;
  CConsoleWnd console;
  console.InitializeAsReceiver();
  KesMig_ScopeActions actions(context_);
  EXPECT_FALSE(actions.Migrate());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBytes(legacy / (std::string(c.name) + ".ksa")), c.after);
    const QStringList failures = console.GetTexts(48).filter(QStringLiteral("'%1.ksa'").arg(QString::fromUtf8(c.name)));
    EXPECT_EQ(failures.size(), c.failure ? 1 : 0) << failures.join(u'\n').toStdString();
    if (c.failure) {
      EXPECT_TRUE(failures.value(0).startsWith(QString::fromUtf8(c.failure))) << failures.join(u'\n').toStdString();
    }
  }
}

// Each broken legacy file fails alone, with its message; the good objects beside it migrate.
TEST_F(MigratorTest, BadInputFailsAloneWithItsMessage) {
  Lay();
  const fs::path data = LocalData(QString());
  QString credentialsFolder;
  KesCredentials::CKesAlternateCredentials::GetLocalizedNames(&credentialsFolder, nullptr, nullptr);
  const fs::path credentials = Local(credentialsFolder + QStringLiteral("\\KesCredentials.dat"));
  fs::resize_file(credentials, fs::file_size(credentials) / 2);
  std::ofstream(data / "RunBatchTemplates" / "Garbage.kbt", std::ios::binary) << std::string(5000, '\x7f');
  {
    // A template encrypted under another pass phrase.
    const fs::path plain = data / "RunBatchTemplates" / "Wrong Key.plain";
    fs::copy_file(LegacyV7Fixture() / "protected" / "RunBatchTemplates" / "Clear Temp.xml", plain);
    CCryptorHandle other;
    ASSERT_TRUE(other.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(u"another pass phrase")).IsSuccess());
    const QString folder = DataDir(QStringLiteral("RunBatchTemplates"));
    ASSERT_TRUE(other.EncryptFileTo(reinterpret_cast<const char16_t*>((folder + QStringLiteral("\\Wrong Key.plain")).utf16()),
                                    reinterpret_cast<const char16_t*>((folder + QStringLiteral("\\Wrong Key.kbt")).utf16()),
                                    FileFormat::kLegacyBlocks)
                    .IsSuccess());
    fs::remove(plain);
  }
  std::ofstream(data / "Custom Controls" / "KesCControls.dat", std::ios::app) << "Broken|only\n";
  std::ofstream(data / "IPackages" / "Broken.kip") << "this is not XML";
  std::ofstream(data / "Custom Actions v7" / "Broken.kca") << "<KesDOG Name=\"Broken\"><saoVersion";
  std::ofstream(data / "Scope Actions v7" / "Broken.ksa") << "<KesDOG Name=\"Broken\"><saoVersion";
  std::ofstream(data / "KesFavDb.dat", std::ios::trunc) << "<KesFavDb><FavFolder Name=\"x\">";
  {
    std::string text = ReadBytes(data / "Scope Actions v7" / "Weekly Report.ksa");
    text.replace(text.find("</Schedule>"), 11, "</Schedule >");
    std::ofstream(data / "Scope Actions v7" / "Weekly Report.ksa", std::ios::binary | std::ios::trunc) << text;
  }
  const std::string weekly = ReadBytes(data / "Scope Actions v7" / "Weekly Report.ksa");

  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  const QStringList scanned = model.Console().GetTexts(48);
  EXPECT_EQ(model.List().GetItemText(0, 1), QStringLiteral("--"));
  EXPECT_EQ(model.List().GetItemText(1, 1), QStringLiteral("--"));
  model.OnMigrate();
  const QStringList messages = model.Console().GetTexts(48);
  const char* expected[] = {
      "Failed to load favorites. ",
      "MIGRATOR: Failed to load legacy saved credentials. ",
      "MIGRATOR: Batch & Script template 'Garbage.kbt' couldn't be read. ",
      "MIGRATOR: Batch & Script template 'Wrong Key.kbt' couldn't be read. ",
      "MIGRATOR: Custom Control line 4 of ",
      "MIGRATOR: Software Package file 'Broken.kip' couldn't be read. ",
      "MIGRATOR: Custom Action file 'Broken.kca' couldn't be read. ",
      "Failed to migrate scope action 'Broken.ksa'. ",
      "Failed to migrate scope action 'Weekly Report.ksa'. Its schedule section was not found.",
  };
  for (const char* text : expected)
    EXPECT_EQ(messages.filter(QString::fromUtf8(text)).size(), 1) << text << "\n" << messages.join(u'\n').toStdString();
  for (int row : {2, 3, 4, 5, 9}) EXPECT_EQ(model.List().GetItemImage(row), CKesLegacyMigratorModel::kFailed) << row;
  EXPECT_EQ(V8List(QStringLiteral("adsiExUser")), (QStringList{QStringLiteral("title"), QStringLiteral("department")}));

  EXPECT_FALSE(fs::exists(Local(CFavoriteItem::GetFavoritesPath(0))));
  EXPECT_TRUE(KesCredentials::CKesAlternateCredentials::GetCredentials().empty());
  EXPECT_EQ(StoredNames(5), (QStringList{QStringLiteral("Clear Temp"), QStringLiteral("Defaults Only")}));
  EXPECT_EQ(StoredNames(4).size(), 3);
  EXPECT_EQ(StoredNames(1).size(), 2);
  EXPECT_EQ(ReadBytes(data / "Scope Actions v7" / "Weekly Report.ksa"), weekly);
  EXPECT_FALSE(fs::exists(LocalData(QStringLiteral("Riruz Ivaredu d8")) / "Broken.ksa"));
  EXPECT_TRUE(fs::exists(LocalData(QStringLiteral("Riruz Ivaredu d8")) / "Nightly Cleanup.ksa"));

  // A migration without a scan says why it fails all the same.
  CConsoleWnd console;
  console.InitializeAsReceiver();
  KesMig_CustomActions actions(context_);
  EXPECT_FALSE(actions.Migrate());
  EXPECT_EQ(console.GetTexts(48).filter(QStringLiteral("MIGRATOR: Custom Action file 'Broken.kca' couldn't be read. ")).size(), 1)
      << console.GetTexts(48).join(u'\n').toStdString();
}

// The current file-system and registry lists are written back whole when the legacy entries are merged in:
// a list with an entry that does not read as a text is not merged over, and the entry stays.
TEST_F(MigratorTest, AListWithAnEntryThatDoesNotReadIsNotMergedOver) {
  Lay();
  for (const char16_t* sub : {u"fileSysPrefObjs\\RootObjects", u"regPrefObjs"}) {
    kes::registry::Key key;
    ASSERT_EQ(CKesBaseApp::GetAppRegKey().createKey(sub, KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setString(u"1", u"D:\\Kept|Kept|0"), 0u);
    ASSERT_EQ(key.setDword(u"2", 7), 0u);
  }
  CKesLegacyMigratorModel model(context_);
  model.OnInitDialog();
  model.OnMigrate();
  const QStringList messages = model.Console().GetTexts(48);
  for (const char* text : {"MIGRATOR: Failed to migrate legacy SAO Registry Paths Config. ",
                           "MIGRATOR: Failed to migrate legacy SAO File Folder Path Config. "})
    EXPECT_EQ(messages.filter(QString::fromUtf8(text)).size(), 1) << text << "\n" << messages.join(u'\n').toStdString();
  EXPECT_EQ(model.List().GetItemImage(6), CKesLegacyMigratorModel::kFailed);
  for (const char16_t* sub : {u"fileSysPrefObjs\\RootObjects", u"regPrefObjs"}) {
    kes::registry::Key key;
    ASSERT_EQ(CKesBaseApp::GetAppRegKey().openKey(sub, KEY_READ, key), 0u);
    DWORD kept = 0;
    EXPECT_EQ(key.getDword(u"2", kept), 0u);
    EXPECT_EQ(kept, 7u);
    std::u16string text;
    EXPECT_EQ(key.getString(u"1", text), 0u);
    EXPECT_EQ(text, u"D:\\Kept|Kept|0");
  }
  // The other lists of the row are merged all the same.
  EXPECT_EQ(V8List(QStringLiteral("adsiExComputer")), QStringList{QStringLiteral("managedBy")});
}

// Custom controls that do not read are said and leave the row not done: a line in another encoding is
// not stored under a name with replacement characters, and a file that cannot be read is not passed
// over in silence.
TEST_F(MigratorTest, CustomControlsThatDoNotReadAreSaidAndNotStored) {
  Lay();
  const fs::path file = LocalData(QStringLiteral("Custom Controls")) / "KesCControls.dat";
  std::ofstream(file, std::ios::binary | std::ios::app) << "Caf\xE9 Viewer|C:\\Tools\\cafe.exe|\r\n";
  {
    CConsoleWnd console;
    console.InitializeAsReceiver();
    KesMig_CustomControls controls(context_);
    unsigned count = 0;
    EXPECT_TRUE(controls.Scan(&count));
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(controls.Migrate());
    EXPECT_EQ(console.GetTexts(48).filter(QStringLiteral("MIGRATOR: Custom Control line 4 of ")).size(), 1)
        << console.GetTexts(48).join(u'\n').toStdString();
    EXPECT_EQ(StoredNames(4).size(), 3);
    for (const QString& name : StoredNames(4)) EXPECT_FALSE(name.contains(QChar::ReplacementCharacter)) << name.toStdString();
  }
  fs::remove(file);
  fs::create_directory(file);
  CConsoleWnd console;
  console.InitializeAsReceiver();
  KesMig_CustomControls controls(context_);
  unsigned count = 0;
  EXPECT_FALSE(controls.Scan(&count));
  EXPECT_EQ(console.GetTexts(48).filter(QStringLiteral("MIGRATOR: Custom Controls file ")).size(), 1)
      << console.GetTexts(48).join(u'\n').toStdString();
  EXPECT_FALSE(controls.Migrate());
}

// The central client's folders, with a shared location: the data folder's "Shared v7", left for the
// test to lay.
class SharedLocationCentral : public IKesCentral {
 public:
  explicit SharedLocationCentral(std::shared_ptr<IKesCentral> central) : central_(std::move(central)) {}
  BOOL WaitForInitialization(DWORD milliseconds) override { return central_->WaitForInitialization(milliseconds); }
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override { return central_->GetSettingInt(id, source); }
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override {
    return central_->GetSettingString(id, source);
  }
  QString KesAppData_GetDataDir(const QString& sub, DWORD* error) override { return central_->KesAppData_GetDataDir(sub, error); }
  QString KesAppData_GetDataDirShared(const QString& sub, DWORD* error) override {
    if (error) *error = ERROR_SUCCESS;
    return central_->KesAppData_GetDataDir(QStringLiteral("Shared v7"), nullptr) + u'\\' + sub;
  }
  QString KesAppData_GetOutputDir(const QString& sub, DWORD* error) override { return central_->KesAppData_GetOutputDir(sub, error); }
  bool HasSharedLocation() override { return true; }

 private:
  std::shared_ptr<IKesCentral> central_;
};

template <typename Object>
std::unique_ptr<KesLegMigObject> Make(const MigrationContext& context) {
  return std::make_unique<Object>(context);
}

// A legacy folder that cannot be listed is said and fails its row, in the data folder and in the shared
// one alike: its files are not passed over as if there were none. It is said once as a failure, whether
// a scan came before the migration or not. (A link that loops back on itself stands for such a folder:
// a missing one is nothing to migrate, and root lists any folder.)
TEST_F(MigratorTest, AFolderThatCannotBeListedIsSaidAndFailsItsRow) {
  Lay();
  MigrationContext context{std::make_shared<SharedLocationCentral>(context_.central), context_.askSchedule};
  // What the scan finds with the shared twin of the folder unlisted, then with the folder itself; whether
  // the migration lists the folder again rather than take what its scan read; what else says so, for the
  // console's readers of the templates' own message.
  struct Case {
    const char* sub;
    std::unique_ptr<KesLegMigObject> (*make)(const MigrationContext&);
    bool readsShared;
    bool migrateLists;
    unsigned foundBesideShared;
    unsigned foundBesideLocal;
    const char* informs;
  };
  constexpr const char* kFolder = "MIGRATOR: Folder ";
  const Case cases[] = {
      {"RunBatchTemplates", Make<KesMig_BatchScripts>, true, false, 2, 0, nullptr},
      {"IPackages", Make<KesMig_SoftPackages>, true, false, 2, 0, nullptr},
      {"Custom Actions v7", Make<KesMig_CustomActions>, true, true, 2, 0, nullptr},
      {"Scope Actions v7", Make<KesMig_ScopeActions>, false, true, 4, 0, nullptr},
      {"Scopes - Computers", Make<KesMig_SAO_Tempates_Scopes>, true, true, 2, 1,
       "Failed to query the Scope Template definition files in directory "},
  };
  const auto loop = [](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(folder.filename(), folder);
  };
  const auto check = [&](const Case& c, unsigned found, const QString& folder) {
    const std::string where = " " + folder.toStdString();
    const auto saidOnce = [&](const CConsoleWnd& console) {
      EXPECT_EQ(console.GetTexts(48).filter(QString::fromUtf8(kFolder) + folder + QStringLiteral(" couldn't")).size(), 1)
          << where << "\n" << console.GetTexts(48).join(u'\n').toStdString();
      if (c.informs) {
        EXPECT_FALSE(console.GetTexts(MB_ICONINFORMATION).filter(QString::fromUtf8(c.informs)).filter(folder).isEmpty())
            << where;
      }
    };
    {
      CConsoleWnd console;
      console.InitializeAsReceiver();
      const std::unique_ptr<KesLegMigObject> object = c.make(context);
      unsigned count = 0;
      EXPECT_EQ(object->Scan(&count), found != 0) << where;
      EXPECT_EQ(count, found) << where;
      EXPECT_FALSE(object->Migrate()) << where;
      saidOnce(console);
    }
    if (!c.migrateLists) return;
    CConsoleWnd console;
    console.InitializeAsReceiver();
    EXPECT_FALSE(c.make(context)->Migrate()) << where << " without a scan";
    saidOnce(console);
  };
  for (const auto& c : cases) {
    if (!c.readsShared) continue;
    const QString shared = context.central->KesAppData_GetDataDirShared(QString::fromUtf8(c.sub), nullptr);
    {
      // A shared folder that is not there is nothing to migrate.
      CConsoleWnd console;
      console.InitializeAsReceiver();
      unsigned count = 0;
      c.make(context)->Scan(&count);
      EXPECT_EQ(count, c.foundBesideShared) << c.sub;
      EXPECT_TRUE(console.GetTexts(48).filter(QString::fromUtf8(kFolder)).isEmpty()) << c.sub;
    }
    loop(Local(shared));
    check(c, c.foundBesideShared, shared);
  }
  for (const auto& c : cases) {
    const QString local = DataDir(QString::fromUtf8(c.sub));
    loop(Local(local));
    check(c, c.foundBesideLocal, local);
  }
}

TEST_F(MigratorTest, FavouritesThatCannotBeMergedMakeMigrateFalse) {
  Lay();
  const fs::path store = Local(CFavoriteItem::GetFavoritesPath(0));
  fs::create_directories(store.parent_path());
  std::ofstream(store) << "<KesDOG><Folder Name=\"unclosed\">";
  CConsoleWnd console;
  console.InitializeAsReceiver();
  KesMig_Favorites favorites(context_);
  EXPECT_FALSE(favorites.Migrate());
  EXPECT_EQ(console.GetTexts(48).filter(QStringLiteral("MIGRATE: Failed to load current favorites. ")).size(), 1);
  EXPECT_EQ(ReadBytes(store), "<KesDOG><Folder Name=\"unclosed\">");
  EXPECT_TRUE(IsMigratedOnce(favorites));
}

// Legacy SMTP settings are carried over whole or not at all: a value the legacy key lacks reads as its
// reader's default, as it did before; one that is there but does not read writes nothing, the failure is
// said, and the row is offered again.
TEST_F(MigratorTest, SmtpSettingsAreCarriedOverWholeOrNotAtAll) {
  const auto settings = [](const char* server, LONG port, int needAuth, const char* userId, const char* password) {
    SMM_SMTP_INFO info;
    info.defined = 1;
    info.server = QString::fromUtf8(server);
    info.port = port;
    info.needAuth = needAuth;
    info.userId = QString::fromUtf8(userId);
    info.password = QString::fromUtf8(password);
    return info;
  };
  const struct {
    const char* name;
    std::vector<const char16_t*> missing;
    std::function<void(kes::registry::Key&)> damage;
    const char* failure;  // null: migrated, reading as expected
    SMM_SMTP_INFO expected;
  } cases[] = {
      {"whole", {}, nullptr, nullptr, settings("mail.kestrava.test", 25, 1, "relay@kestrava.test", "Mail#Relay42")},
      {"no account", {u"smtpSetUID", u"smtpSetUPWD", u"smtpSetRAuth"}, nullptr, nullptr,
       settings("mail.kestrava.test", 25, 0, "", "")},
      {"no server or port", {u"smtpSetSrv", u"smtpSetPort"}, nullptr, nullptr,
       settings("", 25, 1, "relay@kestrava.test", "Mail#Relay42")},
      {"a port stored as text", {},
       [](kes::registry::Key& legacy) { ASSERT_EQ(legacy.setString(u"smtpSetPort", u"25"), 0u); },
       "Its value \"smtpSetPort\" could not be read.", {}},
      {"a password that does not decrypt", {},
       [](kes::registry::Key& legacy) { ASSERT_EQ(legacy.setString(u"smtpSetUPWD", u"not hex"), 0u); },
       "Its password could not be decrypted.", {}},
  };
  const char16_t* const names[] = {u"smtpSetDef", u"smtpSetSrv", u"smtpSetPort", u"smtpSetRAuth", u"smtpSetUID", u"smtpSetUPWD"};
  Lay();
  kes::registry::Key legacy;
  ASSERT_EQ(kes::registry::openKey(kes::registry::Hive::CurrentUser, LegacyKeyPath(QStringLiteral("kessaiWiz")),
                                   KEY_ALL_ACCESS, legacy),
            0u);
  std::vector<kes::registry::Value> laid(std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) ASSERT_EQ(legacy.queryValue(names[i], laid[i]), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < std::size(names); ++i) ASSERT_EQ(legacy.setValue(names[i], laid[i]), 0u);
    for (const char16_t* name : c.missing) ASSERT_EQ(legacy.deleteValue(name), 0u);
    if (c.damage) c.damage(legacy);
    kes::registry::Key current;
    ASSERT_EQ(CreateCurrentKey(QStringLiteral("kessaiWiz"), current), 0u);
    for (const char16_t* name : names) current.deleteValue(name);
    CConsoleWnd console;
    console.InitializeAsReceiver();
    KesMig_SMTPDefaultSettings smtp(context_);
    unsigned count = 0;
    EXPECT_TRUE(smtp.Scan(&count));
    EXPECT_EQ(count, 1u);
    SMM_SMTP_INFO read;
    if (!c.failure) {
      EXPECT_TRUE(smtp.Migrate());
      SAO_Schedule::LoadDefaultSMTPSettings(&read);
      EXPECT_EQ(read, c.expected);
      continue;
    }
    EXPECT_FALSE(smtp.Migrate());
    EXPECT_EQ(console.GetTexts(48).filter(QString::fromUtf8(c.failure)).size(), 1)
        << console.GetTexts(48).join(u'\n').toStdString();
    for (const char16_t* name : names) {
      kes::registry::Value value;
      EXPECT_NE(current.queryValue(name, value), 0u) << QString::fromStdU16String(name).toStdString();
    }
    EXPECT_EQ(SAO_Schedule::LoadDefaultSMTPSettings(&read), 0);
    EXPECT_FALSE(IsMigratedOnce(smtp));
  }
}

// Settings an earlier migration defined, migrated again onto a disk that fills after the first write: they
// are left saying they are not defined, never defined beside values half replaced. A root of its own
// without the library's threads, as the migration runs in a child process.
class SmtpMigrationOnAFullDisk : public kes::testing::DirectoryRootTest {};

TEST_F(SmtpMigrationOnAFullDisk, LeavesTheSettingsUndefined) {
  const auto registryLog = [this] {
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.path().filename() == "registry.db-wal") return entry.path();
    return fs::path();
  };
  {
    kes::registry::Key legacy, current;
    ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::CurrentUser, LegacyKeyPath(QStringLiteral("kessaiWiz")),
                                       KEY_ALL_ACCESS, legacy),
              0u);
    ASSERT_EQ(legacy.setDword(u"smtpSetDef", 1), 0u);
    // Far more than the room the disk has left.
    ASSERT_EQ(legacy.setString(u"smtpSetSrv", std::u16string(2 << 20, u'm')), 0u);
    ASSERT_EQ(CreateCurrentKey(QStringLiteral("kessaiWiz"), current), 0u);
    ASSERT_EQ(current.setDword(u"smtpSetDef", 1), 0u);
    ASSERT_EQ(current.setString(u"smtpSetSrv", u"old.kestrava.test"), 0u);
  }
  // The registry's log folded into its file and emptied: the child's writes start it anew, from its first byte.
  const fs::path log = registryLog();
  ASSERT_FALSE(log.empty());
  kes::machine::Machine::letGo(log.parent_path().filename().u16string());
  ASSERT_EQ(fs::file_size(log), 0u);
  std::string said;
  const int status = kes::testing::onFullDisk(1 << 20, [] {
    MigrationContext context;
    KesMig_SMTPDefaultSettings smtp(context);
    return smtp.Migrate() ? 1 : 0;
  }, said);
  EXPECT_EQ(status, 0) << said;
  kes::registry::Key current;
  ASSERT_EQ(CreateCurrentKey(QStringLiteral("kessaiWiz"), current), 0u);
  DWORD defined = 1;
  EXPECT_EQ(current.getDword(u"smtpSetDef", defined), 0u);
  EXPECT_EQ(defined, 0u);
  SMM_SMTP_INFO read;
  EXPECT_EQ(SAO_Schedule::LoadDefaultSMTPSettings(&read), 0);
}

TEST_F(MigratorTest, TheDecryptedCredentialsLeaveNoFileBehind) {
  Lay();
  const fs::path temporary = Local(Uxfiles::GetTemporaryFilePath()).parent_path();
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(temporary)) n += entry.is_regular_file();
    return n;
  };
  const std::size_t before = count();
  QString passPhrase;
  KesCredentials::CKesAlternateCredentials::GetLocalizedNames(nullptr, nullptr, &passPhrase);
  std::vector<LEGACY_OBJECTS::KESCREDCACHEITEM> items;
  EXPECT_TRUE(KesMig_AltCredentials::LoadLegacySavedCredentials(KesMig_AltCredentials::LegacyFile(), items, passPhrase).IsSuccess());
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(count(), before);
  EXPECT_FALSE(KesMig_AltCredentials::LoadLegacySavedCredentials(KesMig_AltCredentials::LegacyFile(), items,
                                                                QStringLiteral("wrong pass phrase"))
                   .IsSuccess());
  EXPECT_EQ(count(), before);
  const retcode missing = KesMig_AltCredentials::LoadLegacySavedCredentials(DataDir(QString()) + QStringLiteral("\\none.dat"), items, passPhrase);
  EXPECT_EQ(missing.GetKind(), RCK_HRESULT);
  EXPECT_EQ(missing.GetCode(), 2);
}

}  // namespace
}  // namespace KES_MIGRATOR
