// The computer's settable rows and methods over the fixture network: every method row run on PC01 with
// the journal entry it leaves there, the rows' edge cases, packages read by their "[id]" from a
// configuration database of two packages, and the method table's checks against the descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <set>

#include "collectors/environment.h"
#include "collectors/registrypath.h"
#include "core/centralservices.h"
#include "database/tests/fixture.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "platform/machine/faults.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/mfc/exception.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "scopeaction/objects/computermethods.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/tests/scope_fixture.h"
#include "services/configuration/accountqueries.h"
#include "services/configuration/configservice.h"

namespace kes::testing {
namespace {

namespace cfg = Services::KCoS::KesConfigManagement;
namespace op = Services::KCoS::Operator;

constexpr char16_t kComputer[] = u"SA_ComputerObject";
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kNotCompleted = static_cast<HRESULT>(0x8007065Bu);
constexpr HRESULT kUnknownMember = static_cast<HRESULT>(0x80070648u);

class CreatorAccount : public cfg::AccountQueries {
 public:
  cfg::OKesAccount GetCurrentAccount() override { return Account(); }
  bool AccountExists(cfg::OKesAccount) override { return true; }
  bool HasRight(cfg::OKesServiceGroup, std::int32_t, cfg::OKesAccount) override { return true; }
  static cfg::OKesAccount Account() {
    cfg::OKesAccount account;
    account.SetInt32("ID", 50);
    account.SetInt32("Type", 1);
    account.SetStringW("Bindstring", u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test");
    account.SetStringW("displayName", u"KESTRAVA\\anna");
    return account;
  }
};

class ComputerMethodsTest : public ScopeObjectsTest {
 protected:
  void SetUp() override {
    // The core start-up of the configuration service resets the console, which the scope objects' start-up
    // then takes for the test.
    if (withPackages_) OpenConfiguration();
    ScopeObjectsTest::SetUp();
    ASSERT_EQ(machine::Machine::open(u"PC01", pc01_), 0u);
    ASSERT_EQ(machine::Machine::open(u"", self_), 0u);
    Write(pc01_, "Docs/scratch.txt", "scratch\n");
    Write(self_, "Outbox/note.txt", "a note\n");
    Write(self_, "Outbox/Sub/deep.txt", "deep\n");
    Write(self_, "Outbox/run.bat", "exit 0\n");
    Write(self_, "Outbox/settings.reg",
          "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests]\r\n"
          "\"Imported\"=\"yes\"\r\n");
    Write(self_, "Outbox/tool.msi",
          R"({"ProductCode": "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "Name": "Kestrava Tool", "Version": "1.0"})");
    Write(self_, "Outbox/setup.exe", "MZ\n");
    Write(pc01_, "Packages/tool.msi",
          R"({"ProductCode": "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "Name": "Kestrava Tool", "Version": "1.1"})");
    computer_ = std::make_unique<SA_ComputerObject>(1);
    ASSERT_EQ(computer_->Bind(u"PC01"), S_OK);
  }
  void TearDown() override {
    computer_.reset();
    // "Prevent Next Auto-Login" leaves a watch polling PC01: it ends before the root and its variable go.
    kes::collectors::PreventNextAutoLogon(pc01_, false);
    ScopeObjectsTest::TearDown();
    if (configOpen_) {
      Services::KCoS::SetGlobalIKCoS(nullptr);
      record_.reset();
      cfg::SetAccountQueries(nullptr);
      KestravaDL::DBAdapterPool::Instance().SetWaiter(nullptr);
      configStartup_.Shutdown();
    }
  }

  static void Write(const machine::Machine& m, const std::string& relative, const std::string& text) {
    const std::filesystem::path path = m.folder() / "drive_c" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A configuration database holding a batch and a software package, read through the session record's
  // service; their ids.
  void OpenConfiguration() {
    cfg::AddConfigurationStartup(configStartup_);
    configStartup_.Start();
    configOpen_ = true;
    ASSERT_TRUE(KestravaDL::testing::OpenCentralDatabase(scripts_, {u"/DBScripts/SQLITE/AccountMgmt_Sqlite.sql"}));
    cfg::SetAccountQueries(std::make_shared<CreatorAccount>());
    record_ = std::make_unique<Services::KCoS::IKCoS>();
    Services::KCoS::SetGlobalIKCoS(record_.get());
    cfg::IKesConfigManagerImpl* service = cfg::GetConfigService();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->Initialize(true).GetCode(), 0);

    op::ORunAsMode system;
    system.SetRunAsType(0);
    CoreObjects::ODataObject batchDefinition;
    batchDefinition.SetStringW("_scPath", u"C:\\Outbox\\run.bat");
    batchDefinition.SetBool("_Trn", true);
    batchDefinition.SetStringW("_TrnPath", u"C:\\Windows\\Temp\\Batch");
    batchDefinition.SetInt32("_TOSec", 60);
    batchDefinition.SetObject("_RMode", system);
    op::OAppPackageInfo info;
    info.SetPath(u"C:\\Outbox\\tool.msi");
    info.SetAllUsers(true);
    CoreObjects::ODataObject packageDefinition;
    packageDefinition.SetObject("pkInfo", info);
    packageDefinition.SetBool("RunFromSrc", false);
    packageDefinition.SetBool("TransfPDir", false);
    packageDefinition.SetStringW("LocalFPath", u"C:\\Windows\\Downloaded Installations");
    batchId_ = Add(*service, u"Nightly cleanup", op::ORunBatch::kType, batchDefinition);
    packageId_ = Add(*service, u"Kestrava Tool", op::OAppInstallPackage::kType, packageDefinition);
  }

  static std::int32_t Add(cfg::IKesConfigManagerImpl& service, const std::u16string& name, std::int32_t type,
                          const CoreObjects::ODataObject& definition) {
    cfg::OKesConfigObject object;
    object.SetInt32("Type", type);
    object.SetStringW("Name", name);
    object.SetStringW("Description", u"fixture");
    object.SetObject("ODefinition", definition);
    CoreObjects::ODataObjectList list;
    list.AddTail(object);
    EXPECT_EQ(service.AddPrivateObjects(type, CreatorAccount::Account(), list, 0).GetCode(), 0);
    CoreObjects::ODataObjectList mine;
    EXPECT_EQ(service.GetPrivateObjects(type, CreatorAccount::Account(), mine).GetCode(), 0);
    return mine.GetCount() == 1 ? mine.GetHead().GetInt32("ID") : -1;
  }

  HRESULT Run(const QString& method, const QStringList& arguments, QString* error = nullptr) {
    SAO_MEMBER member = Method(kComputer, method, arguments);
    QString text = QStringLiteral("not emptied");
    const HRESULT hr = computer_->ExecObjectMethod(&member, &text);
    if (error) *error = text;
    return hr;
  }

  std::int64_t LastSeq() const {
    std::int64_t seq = 0;
    EXPECT_EQ(pc01_.journal().lastSeq(seq), 0u);
    return seq;
  }
  // "op args" of the computer object's journal entries after seq, joined by " | ".
  std::string Journal(std::int64_t seq) const {
    std::vector<machine::JournalEntry> entries;
    EXPECT_EQ(pc01_.journal().entries(seq, entries), 0u);
    std::string out;
    for (const machine::JournalEntry& e : entries) {
      if (e.facility != u"computer") continue;
      if (!out.empty()) out += " | ";
      // The popup's sender is the account the test runs as.
      std::string args = text::toUtf8(e.args);
      if (const auto at = args.find(",\"sender\":"); at != std::string::npos) args.erase(at, args.find('"', at + 11) + 1 - at);
      out += text::toUtf8(e.op) + " " + args;
    }
    return out;
  }

  machine::Machine pc01_;
  machine::Machine self_;
  std::unique_ptr<SA_ComputerObject> computer_;
  LibraryStartup configStartup_;
  KestravaDL::testing::TempScripts scripts_;
  std::unique_ptr<Services::KCoS::IKCoS> record_;
  bool configOpen_ = false;
  bool withPackages_ = false;
  std::int32_t batchId_ = 0;
  std::int32_t packageId_ = 0;
};

class ComputerPackagesTest : public ComputerMethodsTest {
 protected:
  void SetUp() override {
    withPackages_ = true;
    ComputerMethodsTest::SetUp();
  }
};

struct MethodCase {
  const char* method;
  QStringList arguments;
  HRESULT hr;
  const char* journal;  // the computer's journal entries after the call
};

TEST_F(ComputerPackagesTest, EveryMethodRowActsOnTheTargetAsItsRowSays) {
  const std::int32_t batchId = batchId_, packageId = packageId_;
  const QString batch = QStringLiteral("Nightly cleanup [%1]").arg(batchId);
  const QString package = QStringLiteral("Kestrava Tool [%1]").arg(packageId);
  const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests");
  const MethodCase cases[] = {
      {"Turn Auto-Login On/Off", {"1", "0", "PC01\\pat", "Pat#2012"}, S_OK, R"(exec_autoLoginConfig {"AutoLogin":"1","ForceAutoLogin":"0","AutoLoginUser":"PC01\\pat","AutoLoginPwd":"********"})"},
      {"Prevent Next Auto-Login", {"1"}, S_OK, R"(exec_autoLoginPrevent {"prevent":"1"})"},
      {"Turn Windows Firewall On/Off", {"0"}, S_OK, R"(exec_fwSetFirewallOn {"on":"0"})"},
      {"Update Group Policies", {"1", "0", "1", "0"}, S_OK, R"(exec_GPUpdate {"machineSide":"1","userSide":"0","force":"1","wait":"0"})"},
      {"Send popup message", {"Lunch is served", "Canteen", "0"}, S_OK, R"(exec_SendPopupMessage {"message":"Lunch is served","signature":"Canteen","type":"1","user":""})"},
      {"Lock workstation", {}, S_OK, R"(exec_LockComputer {"user":""})"},
      {"Set Local User Password", {"helpdesk", "Help#2013"}, S_OK, R"(exec_LocalUser_SetPwd {"name":"helpdesk","password":"********"})"},
      {"Add New Local User", {"kiosk", "Kiosk User", "Runs the kiosk", "Kiosk#2013", "0", "1", "1", "0"}, S_OK, R"(exec_LocalUser_Add {"name":"kiosk"})"},
      {"Add New Local Group", {"Kiosk Admins", "Look after the kiosk"}, S_OK, R"(exec_LocalGroup_Add {"name":"Kiosk Admins"})"},
      {"Rename Local User", {"kiosk", "kiosk2"}, S_OK, R"(exec_LocalUser_Rename {"name":"kiosk","newName":"kiosk2"})"},
      {"Rename Local Group", {"Kiosk Admins", "Kiosk Keepers"}, S_OK, R"(exec_LocalGroup_Rename {"name":"Kiosk Admins","newName":"Kiosk Keepers"})"},
      {"Add Local Group Member", {"Kiosk Keepers", "PC01\\kiosk2"}, S_OK, R"(exec_LocalGroup_AddMember {"group":"Kiosk Keepers","member":"PC01\\kiosk2"})"},
      {"Remove Local Group Member", {"Kiosk Keepers", "PC01\\kiosk2"}, S_OK, R"(exec_LocalGroup_DeleteMember {"group":"Kiosk Keepers","member":"PC01\\kiosk2"})"},
      {"Delete Local User", {"kiosk2"}, S_OK, R"(exec_LocalUser_Delete {"name":"kiosk2"})"},
      {"Delete Local Group", {"Kiosk Keepers"}, S_OK, R"(exec_LocalGroup_Delete {"name":"Kiosk Keepers"})"},
      {"Wake On LAN", {"255.255.255.0", "0", "30"}, S_OK, R"(exec_WakeOnLan {"mac":"","address":"","subnetMask":"255.255.255.0","wait":"-1"})"},
      {"Set Primary DNS Suffix", {"lab.test", "0", "0", "1"}, S_OK, R"(exec_SetPrimaryDNSsuffix {"suffix":"lab.test","reboot":"0"})"},
      {"Set Default Gateways", {"PRIMARY", "192.168.10.254"}, S_OK, R"(exec_ipSetDefaultGW {"connection":"PRIMARY","gateways":"192.168.10.254"} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Enable DHCP", {"PRIMARY", "1"}, S_OK, R"(exec_ipSetNetSetting {"connection":"PRIMARY","addresses":"","gateways":"","dns":""} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Enable DHCP", {"PRIMARY", "0"}, S_OK, R"(exec_ipEnableDHCP_IP {"connection":"PRIMARY"} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Renew DHCP Lease", {"PRIMARY"}, S_OK, R"(exec_ipRenewDHCPLease {"connection":"PRIMARY"} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Set DNS Server Search Order", {"PRIMARY", "192.168.10.7"}, S_OK, R"(exec_ipSetStatic_DNS {"connection":"PRIMARY","dns":"192.168.10.7"} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Add DNS Servers to Search Order", {"PRIMARY", "192.168.10.8"}, S_OK, R"(exec_ipAddStatic_DNS {"connection":"PRIMARY","dns":"192.168.10.8"} | exec_ipCheckLastActionStatus {"wait":"15000"})"},
      {"Set a String Value", {key, "Text", "1", "%windir%\\x"}, S_OK, R"(exec_registrySetValue {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests","value":"Text","type":"2"})"},
      {"Set a Multi-String Value", {key, "List", "a"}, S_OK, R"(exec_registrySetMZStringValue {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests","value":"List","type":"7"})"},
      {"Set a DWORD Value", {key, "Count", "4711"}, S_OK, R"(exec_registrySetValue {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests","value":"Count","type":"4"})"},
      {"Set a Binary Value", {key, "Bytes", "0a,ff"}, S_OK, R"(exec_registrySetBinaryValue {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests","value":"Bytes","type":"3"})"},
      {"Delete a Value", {key, "Count"}, S_OK, R"(exec_registryDelValue {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests","value":"Count"})"},
      {"Add a Registry Key", {key + "\\New"}, S_OK, R"(exec_registryAddKey {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests\\New"})"},
      {"Delete a Registry Key", {key + "\\New", "0"}, S_OK, R"(exec_registryDelKey {"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests\\New","failIfNotEmpty":"0"})"},
      {"Import a Registry File", {"C:\\Outbox\\settings.reg"}, S_OK, R"(exec_registryApplyRegFile {"file":"C:\\Outbox\\settings.reg"})"},
      {"Disable / Enable Device", {"ROOT\\LEGACY_KESDEMO\\0000", "1"}, S_OK, R"(exec_dmDisableDevice {"device":"ROOT\\LEGACY_KESDEMO\\0000","disable":"1"})"},
      {"Uninstall Device", {"ROOT\\LEGACY_KESDEMO\\0000"}, S_OK, R"(exec_dmRemoveDevice {"device":"ROOT\\LEGACY_KESDEMO\\0000"})"},
      {"Copy Move or Rename a File", {"C:\\Docs\\a.txt", "C:\\Docs\\b.txt", "2", "1", "0", "", ""}, S_OK, R"(exec_fileCopyFile {"source":"C:\\Docs\\a.txt","destination":"C:\\Docs\\b.txt","overwrite":"1","deleteSource":"0","runAs":"2"})"},
      {"Delete File", {"C:\\Docs\\scratch.txt", "2", "", ""}, S_OK, R"(exec_fileRemoveFile {"path":"C:\\Docs\\scratch.txt","runAs":"2"})"},
      {"Copy Move or Rename a Directory", {"C:\\Docs", "C:\\Copy", "2", "1", "0", "1", "0", "", ""}, S_OK, R"(exec_fileCopyDir {"source":"C:\\Docs","destination":"C:\\Copy","overwrite":"1","deleteSource":"0","subFolders":"1","continueOnFailure":"0","runAs":"2"})"},
      {"Create Directory", {"C:\\New\\Deep", "2", "", ""}, S_OK, R"(exec_fileMakeDirectory {"path":"C:\\New\\Deep","runAs":"2"})"},
      {"Delete Directory", {"C:\\New", "2", "0", "0", "", ""}, S_OK, R"(exec_fileRemoveDirectory {"path":"C:\\New","failIfNotEmpty":"0","allowSystem":"0","runAs":"2"})"},
      {"Transfer a File", {"C:\\Outbox\\note.txt", "C:\\Inbox\\note.txt", "1"}, S_OK, R"(exec_fileTransferFile {"source":"C:\\Outbox\\note.txt","destination":"C:\\Inbox\\note.txt","overwrite":"1"})"},
      {"Transfer a Directory", {"C:\\Outbox", "C:\\Inbox2", "1", "1"}, S_OK, R"(exec_fileTransferDir {"source":"C:\\Outbox","destination":"C:\\Inbox2","overwrite":"1","subFolders":"1"})"},
      {"Add/Modify variable", {"0", "KES_LAB", "on", "0"}, S_OK, R"(exec_EnvVar_AddModify {"name":"KES_LAB","value":"on","isUser":"0","user":"","append":"0"})"},
      {"Remove variable", {"0", "KES_LAB"}, S_OK, R"(exec_EnvVar_Remove {"name":"KES_LAB","isUser":"0","user":""})"},
      {"Add share", {"Plans", "C:\\Docs\\Plans", "Floor plans"}, S_OK, R"(exec_Share_Add {"share":"Plans","path":"C:\\Docs\\Plans","comment":"Floor plans"})"},
      {"Modify share", {"Plans", "Plans of the floors", "3"}, S_OK, R"(exec_Share_Modify {"share":"Plans","comment":"Plans of the floors","maxUses":"3"})"},
      {"Remove share", {"Plans"}, S_OK, R"(exec_Share_Remove {"share":"Plans"})"},
      {"Share/Unshare a local printer", {"1", "Receipt", "ReceiptQ"}, S_OK, R"(exec_localPrinter_Share {"printer":"Receipt","share":"ReceiptQ"})"},
      {"Share/Unshare a local printer", {"0", "Receipt", ""}, S_OK, R"(exec_localPrinter_UnShare {"printer":"Receipt"})"},
      {"Add a user printer", {"\\\\SRV01\\LaserJet", "0"}, S_OK, R"(exec_userPrinter_Add {"printer":"\\\\SRV01\\LaserJet","allUsers":"0","user":""})"},
      {"Set a printer as user default", {"\\\\SRV01\\LaserJet"}, S_OK, R"(exec_Printer_SetAsUserDefault {"printer":"\\\\SRV01\\LaserJet","user":""})"},
      {"Remove a user printer", {"\\\\SRV01\\LaserJet"}, S_OK, R"(exec_userPrinter_Remove {"printer":"\\\\SRV01\\LaserJet","user":""})"},
      {"Remove a local printer", {"Receipt"}, S_OK, R"(exec_localPrinter_Remove {"printer":"Receipt"})"},
      {"Add network map", {"X:", "\\\\SRV01\\Public", "0", "", ""}, S_OK, R"(exec_NetMap_Add {"user":"","drive":"X:","remote":"\\\\SRV01\\Public","persistent":"0","asUser":"","password":"********"})"},
      {"Set reconnect at logon", {"X:", "1"}, S_OK, R"(exec_NetMap_SetPersistent {"user":"","drive":"X:","persistent":"1"})"},
      {"Remove network map", {"X:", "0"}, S_OK, R"(exec_NetMap_Remove {"user":"","drive":"X:","force":"0"})"},
      {"Start a service", {"BITS", "1", "60000"}, S_OK, R"(exec_Service_Start {"service":"BITS","wait":"1","timeoutMs":"60000"})"},
      {"Stop a service", {"BITS", "1", "60000"}, S_OK, R"(exec_Service_Stop {"service":"BITS","wait":"1","timeoutMs":"60000"})"},
      {"Restart a service", {"BITS", "60000"}, S_OK, R"(exec_Service_ReStart {"service":"BITS","timeoutMs":"60000"})"},
      {"Set service startup type", {"W32Time", "Disabled"}, S_OK, R"(exec_Service_setStartUpType {"service":"W32Time","startType":"4"})"},
      {"Set Logon As", {"W32Time", "PC01\\helpdesk", "Help#2013"}, S_OK, R"(exec_Service_setLogonAs {"service":"W32Time","account":"PC01\\helpdesk","password":"********"})"},
      {"Set Logon as local system", {"W32Time", "1"}, S_OK, R"(exec_Service_setLogonAsSys {"service":"W32Time","interactive":"1"})"},
      {"Uninstall a service", {"W32Time"}, S_OK, R"(exec_Service_Uninstall {"service":"W32Time"})"},
      {"Run a batch or script Package", {batch}, S_OK, R"(exec_Batch {"script":"C:\\Outbox\\run.bat","runAs":"0","user":"","credp":"********"})"},
      {"Run a batch or script",
       {"C:\\Outbox\\run.bat", "1", "0", "C:\\Windows\\Temp\\Batch", "1", "0", "", "", "1", "1", "30", "1", ""}, S_OK, R"(exec_Batch {"script":"C:\\Outbox\\run.bat","runAs":"0","user":"","credp":"********"})"},
      {"Run a new process", {"C:\\Windows\\notepad.exe", "a.txt", "0", "", "", "0", "20", "1", "0"}, S_OK, R"(exec_Process_StartNew {"program":"C:\\Windows\\notepad.exe","arguments":"a.txt","runAs":"0","user":"","password":"********","wait":"0"})"},
      {"Terminate a process", {"notepad.exe", "0"}, S_OK, R"(exec_Process_Kill {"name":"notepad.exe","withChildren":"0"})"},
      {"Set Automatic Updates Settings", {"4", "3", "22"}, S_OK, R"(exec_wusSetSettings {"level":"4","day":"3","time":"22"})"},
      {"Download Update", {"0a4c5b1e-1111-4e2f-9d51-000000000001", "0"}, S_OK, R"(exec_wusDownloadUpt {"update":"0a4c5b1e-1111-4e2f-9d51-000000000001","revision":"0"})"},
      {"Install Update", {"0a4c5b1e-1111-4e2f-9d51-000000000001", "0"}, S_OK, R"(exec_wusInstallUpt {"update":"0a4c5b1e-1111-4e2f-9d51-000000000001","revision":"0"})"},
      {"Request Download All Updates", {"0"}, S_OK, R"(exec_wusDownloadAllUpt {"type":"-1"})"},
      {"Request Install All Updates", {"1"}, S_OK, R"(exec_wusInstallAllUpt {"type":"1"})"},
      {"Install Software Package", {package}, S_OK, R"(exec_SoftwareInstall {"package":"C:\\Outbox\\tool.msi","options":"","runFromSource":"0"})"},
      {"Repair MSI package", {"Kestrava Tool", "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "1.0"}, S_OK, R"(exec_SoftwareReinstall {"name":"Kestrava Tool","productCode":"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}","version":"1.0"})"},
      {"Upgrade MSI package",
       {"Kestrava Tool", "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "1.0", "C:\\Packages\\tool.msi", ""}, S_OK, R"(exec_SoftwareUpgrade {"name":"Kestrava Tool","productCode":"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}","version":"1.0","package":"C:\\Packages\\tool.msi","options":""})"},
      {"Un-install Software package", {"Kestrava Tool", "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "1.1"}, S_OK, R"(exec_SoftwareUninstall {"name":"Kestrava Tool","productCode":"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}","version":"1.1"})"},
      {"Install MSI package", {"C:\\Outbox\\tool.msi", "0", "0", "", "1", ""}, S_OK, R"(exec_SoftwareInstall {"package":"C:\\Outbox\\tool.msi","options":"","runFromSource":"0"})"},
      {"Install EXE package", {"C:\\Outbox\\setup.exe", "/quiet", "0"}, S_OK, R"(exec_SoftwareInstall {"package":"C:\\Outbox\\setup.exe","options":"/quiet","runFromSource":"0"})"},
      {"Install / Update Agents", {}, S_OK, R"(exec_InstallKesAgents {"flags":"1"})"},
      {"Set Agent Communication Port Number", {"21159", "0"}, S_OK, R"(exec_SetAgentsComPort {"communicationPort":"21159","restart":"0"})"},
      {"Set RMC Client Settings", {"1", "1", "0", "1", "0", "0", "10", "15", "1", "1"}, S_OK, R"(exec_SetRMCClientSettings {"PreSessionAction":"1","PostSessionAction":"1","NotifyPastSession":"0","NotifyPastSession_Email":"1","NotifyPastSession_CLog":"0","NoVisualNotification":"0","NotifyWaitSeconds":"10","PromptWaitSeconds":"15","LockedCancelsPrompt":"1","AuthorizeLocalAdmins":"1"})"},
      {"Configure Post-Session Email Notification",
       {"1", "it@kestrava.test", "noreply@kestrava.test", "Alert", "smtp.kestrava.test", "25", "mailer", "Mail#1"}, S_OK, R"(exec_SetPostNotifyEmailSettings {"NotifyPastSession_Email":"1","smtp_Recs":"it@kestrava.test","smtp_From":"noreply@kestrava.test","smtp_Subject":"Alert","smtp_Server":"smtp.kestrava.test","smtp_Port":"25","smtp_Account":"mailer","smtp_AccountPwd":"********"})"},
      {"Configure Post-Session Centralized Logging", {"1", "C:\\Logs\\rmc.log", "[*MACID*]"}, S_OK, R"(exec_SetPostNotifyCLogSettings {"NotifyPastSession_CLog":"1","NotifyPastSession_CLogPath":"C:\\Logs\\rmc.log","NotifyPastSession_CLogLineFormat":"[*MACID*]"})"},
      {"Uninstall Agents", {"0"}, S_OK, R"(exec_UnInstallKesAgents {"flags":"1","removeLegacy":"0"})"},
      {"Logoff console user", {"1", "15", "20130111080000", "1", "Bye"}, S_OK, R"(exec_LogoffUser {"canAbort":"1","timeout":"15","when":"<when>","force":"1","message":"Bye","user":""})"},
      {"Power OFF (via Kestrava)", {"1", "15", "20130111080000", "1", "Going down"}, S_OK, R"(exec_Shutdown {"kind":"0","ActType":"1","canAbort":"1","timeout":"15","when":"<when>","force":"1","message":"Going down","waitForReboot":"0","waitMinutes":"6"})"},
      {"Cancel Scheduled Power Action or Logoff Event", {}, S_OK, R"(exec_CancelShutdownActionScheduled {})"},
      {"Stand By (via Kestrava)", {"1", "15", "20130111080000", "1", "Sleep"}, S_OK, R"(exec_Shutdown {"kind":"3","ActType":"4","canAbort":"1","timeout":"15","when":"<when>","force":"1","message":"Sleep","waitForReboot":"0","waitMinutes":"6"})"},
      {"Restart (via Kestrava)", {"1", "15", "20130111080000", "1", "Restart", "0", "6"}, S_OK, R"(exec_Shutdown {"kind":"2","ActType":"2","canAbort":"1","timeout":"15","when":"<when>","force":"1","message":"Restart","waitForReboot":"0","waitMinutes":"6"})"},
      {"Restart to SafeMode (via Kestrava)", {"1", "15", "20130111080000", "1", "Safe", "0", "6"}, S_OK, R"(exec_Shutdown {"kind":"4","ActType":"9","canAbort":"1","timeout":"15","when":"<when>","force":"1","message":"Safe","waitForReboot":"0","waitMinutes":"6"})"},
      {"Power OFF (via Intel® AMT)", {}, S_OK, R"()"},
      {"Power ON (via Intel® AMT)", {}, S_OK, R"()"},
      {"Restart (via Intel® AMT)", {}, S_OK, R"()"},
      {"Restart to BIOS (via Intel® AMT)", {}, S_OK, R"()"},
      {"Rename Computer", {"PC09", "0", "", "", "0", "0", "6"}, S_OK, R"(exec_RenameComputer {"name":"PC09","domainComputer":"0","user":"","password":"********","reboot":"0"})"},
      {"Join a Domain or Workgroup", {"LABGROUP", "0", "0", "", "", "", "0", "0", "6"}, S_OK, R"(exec_JoinDomainWgrp {"name":"LABGROUP","domain":"0","createAccount":"0","ou":"","user":"","password":"********","reboot":"0"})"},
      {"Move Object", {"LDAP://OU=Workstations,DC=kestrava,DC=test"}, static_cast<HRESULT>(0x80070032u), R"()"},
      {"Delete Object", {}, static_cast<HRESULT>(0x80070032u), R"()"},
  };
  // A date argument is read in the local zone.
  const std::string when = std::to_string(
      Method(kComputer, "Logoff console user", {"1", "15", "20130111080000"}).arguments[2].GetValueDateTime().GetTime64());
  std::set<QString> covered;
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method);
    covered.insert(QString::fromUtf8(c.method));
    const std::int64_t before = LastSeq();
    QString error;
    EXPECT_EQ(static_cast<std::uint32_t>(Run(QString::fromUtf8(c.method), c.arguments, &error)),
              static_cast<std::uint32_t>(c.hr))
        << error.toStdString();
    std::string expected = c.journal;
    if (const auto at = expected.find("<when>"); at != std::string::npos) expected.replace(at, 6, when);
    EXPECT_EQ(Journal(before), expected);
  }
  const OBJECT_DEF* def = SAO_GetObjectDef(kComputer);
  for (int row = 0; row < def->methodCount; ++row)
    if (*def->methods[row].name) { EXPECT_TRUE(covered.count(QString::fromUtf16(def->methods[row].name))) << row; }
}


TEST_F(ComputerMethodsTest, StartupTypeTextsInAnyCaseAndNothingElse) {
  // Boot and system starts are a driver's.
  services::ServiceManager scm;
  ASSERT_EQ(services::ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), 0u);
  services::ServiceConfig driver;
  driver.serviceType = SERVICE_KERNEL_DRIVER;
  driver.binaryPathName = u"System32\\drivers\\kesflt.sys";
  services::Service created;
  ASSERT_EQ(scm.createService(u"KesFilter", driver, u"", SERVICE_ALL_ACCESS, created), 0u);
  const struct {
    const char* service;
    const char* text;
    const char* journal;  // "" when refused
  } cases[] = {
      {"W32Time", "Automatic", R"(exec_Service_setStartUpType {"service":"W32Time","startType":"2"})"},
      {"W32Time", "MANUAL", R"(exec_Service_setStartUpType {"service":"W32Time","startType":"3"})"},
      {"W32Time", "disabled", R"(exec_Service_setStartUpType {"service":"W32Time","startType":"4"})"},
      {"KesFilter", "Boot", R"(exec_Service_setStartUpType {"service":"KesFilter","startType":"0"})"},
      {"KesFilter", "sYsTeM", R"(exec_Service_setStartUpType {"service":"KesFilter","startType":"1"})"},
      {"W32Time", "auto", ""},
      {"W32Time", "automatically", ""},
      {"W32Time", "", ""},
      {"W32Time", "2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::int64_t before = LastSeq();
    EXPECT_EQ(Run("Set service startup type", {c.service, c.text}), *c.journal ? S_OK : kInvalidArg);
    EXPECT_EQ(Journal(before), c.journal);
  }
}

TEST_F(ComputerMethodsTest, WaitsAndTypesFromTheirArguments) {
  const struct {
    const char* method;
    QStringList arguments;
    HRESULT hr;
    const char* journal;
  } cases[] = {
      // The wait goes only with "Wait for Connectivity"; PC01 answers at once.
      {"Wake On LAN", {"255.255.0.0", "0", "25"}, S_OK,
       R"(exec_WakeOnLan {"mac":"","address":"","subnetMask":"255.255.0.0","wait":"-1"})"},
      {"Wake On LAN", {"255.255.0.0", "1", "25"}, S_OK,
       R"(exec_WakeOnLan {"mac":"","address":"","subnetMask":"255.255.0.0","wait":"25"})"},
      {"Request Download All Updates", {"2"}, S_OK, R"(exec_wusDownloadAllUpt {"type":"2"})"},
      {"Request Install All Updates", {"0"}, S_OK, R"(exec_wusInstallAllUpt {"type":"-1"})"},
      {"Request Download All Updates", {"3"}, kInvalidArg, ""},
      {"Request Install All Updates", {"4294967295"}, kInvalidArg, ""},
      {"Set Logon As", {"W32Time", "", "x"}, kInvalidArg, ""},
      {"Set Default Gateways", {"PRIMARY", "10.0.0.300"}, kInvalidArg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::int64_t before = LastSeq();
    EXPECT_EQ(Run(c.method, c.arguments), c.hr);
    EXPECT_EQ(Journal(before), c.journal);
  }
}

TEST_F(ComputerMethodsTest, AnEmptyAddressListCallsNothing) {
  for (const char* method : {"Set Default Gateways", "Set DNS Server Search Order", "Add DNS Servers to Search Order"}) {
    SCOPED_TRACE(method);
    SAO_MEMBER member = Method(kComputer, method, {"PRIMARY"});
    const QStringList none;
    member.arguments[1].SetValueAsString(&none);
    const std::int64_t before = LastSeq();
    QString error;
    EXPECT_EQ(computer_->ExecObjectMethod(&member, &error), kInvalidArg);
    EXPECT_EQ(Journal(before), "");
  }
  // Several addresses go in their order.
  SAO_MEMBER member = Method(kComputer, "Set DNS Server Search Order", {"PRIMARY"});
  const QStringList servers = {"192.168.10.9", "192.168.10.7"};
  member.arguments[1].SetValueAsString(&servers);
  const std::int64_t before = LastSeq();
  QString error;
  EXPECT_EQ(computer_->ExecObjectMethod(&member, &error), S_OK);
  EXPECT_EQ(Journal(before),
            R"(exec_ipSetStatic_DNS {"connection":"PRIMARY","dns":"192.168.10.9,192.168.10.7"} | )"
            R"(exec_ipCheckLastActionStatus {"wait":"15000"})");
}

TEST_F(ComputerMethodsTest, ANetworkChangeThatFailsLaterGives8007065BWithTheReason) {
  ASSERT_EQ(pc01_.faults().add({u"network", u"configure", u"", ERROR_GEN_FAILURE, 1, 0}), 0u);
  QString error;
  EXPECT_EQ(Run("Set DNS Server Search Order", {"PRIMARY", "10.0.0.53"}, &error), kNotCompleted);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(error, computer_->GetComputer()->GetLastErrorString());
  // A connection the computer does not have fails when the change runs.
  EXPECT_EQ(Run("Enable DHCP", {"No Such Connection", "0"}, &error), kNotCompleted);
  EXPECT_FALSE(error.isEmpty());
}

// Blocks every wait on the machines' clock until released.
class HeldClock : public machine::Clock {
 public:
  explicit HeldClock(std::shared_ptr<machine::Clock> base) : base_(std::move(base)) {}
  ULONGLONG fileTime() const override { return base_->fileTime(); }
  ULONGLONG steadyMs() const override { return base_->steadyMs(); }
  void sleepMs(DWORD) override {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return open_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    released_.notify_all();
  }

 private:
  std::shared_ptr<machine::Clock> base_;
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
};

TEST_F(ComputerMethodsTest, ANetworkChangeStillRunningAfterItsWaitGives8007065B) {
  auto held = std::make_shared<HeldClock>(clock_);
  machine::setClock(held);
  ASSERT_EQ(pc01_.faults().add({u"network", u"configure", u"", ERROR_GEN_FAILURE, 1, 1}), 0u);
  QString error;
  EXPECT_EQ(Run("Set DNS Server Search Order", {"PRIMARY", "192.168.10.9"}, &error), kNotCompleted);
  EXPECT_EQ(error, QStringLiteral("request not completed in time"));
  held->Release();
  EXPECT_EQ(computer_->GetComputer()->exec_ipCheckLastActionStatus(15000), 1627);
  machine::setClock(clock_);
}

TEST_F(ComputerMethodsTest, AmtRowsGiveTheHresultOfTheirResult) {
  const std::pair<const char*, IntelVPro::PowerState> rows[] = {
      {"Power OFF (via Intel® AMT)", IntelVPro::PowerState_Off},
      {"Power ON (via Intel® AMT)", IntelVPro::PowerState_On},
      {"Restart (via Intel® AMT)", IntelVPro::PowerState_On},
      {"Restart to BIOS (via Intel® AMT)", IntelVPro::PowerState_On},
  };
  for (const auto& [method, state] : rows) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Run(method, {}), S_OK);
    IntelVPro::PowerState now = IntelVPro::PowerState_Unknown;
    EXPECT_EQ(CKesComputer::get_IVPro_PowerState(u"PC01", now).ToHRESULT(), S_OK);
    EXPECT_EQ(now, state);
  }
  // A computer without an engine: the engine's own code, a failure all the same, explained by its text.
  SA_ComputerObject ws01(1);
  ASSERT_EQ(ws01.Bind(u"WS01"), S_OK);
  const retcode rc = ws01.GetComputer()->exec_IVPro_PowerOn();
  ASSERT_FALSE(rc.IsSuccess());
  std::u16string text;
  FormatRetcodeMessage(text, rc);
  SAO_MEMBER member = Method(kComputer, "Power ON (via Intel® AMT)", {});
  QString error;
  const HRESULT hr = ws01.ExecObjectMethod(&member, &error);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(static_cast<std::uint32_t>(hr) & 0xFFFFu, static_cast<std::uint32_t>(rc.GetCode()) & 0xFFFFu);
  EXPECT_EQ(error, QString::fromStdU16String(text));
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(ComputerMethodsTest, AnUninstalledDeviceThatNeedsARestartSaysSo) {
  ASSERT_EQ(Run("Uninstall Device", {"ROOT\\LEGACY_KESDEMO\\0000"}), S_OK);
  EXPECT_TRUE(Console().isEmpty());
  ASSERT_EQ(Run("Uninstall Device", {"PCI\\VEN_10DE&DEV_0FFD&SUBSYS_05771028&REV_A1\\4&1C3A6E7&0&0008"}), S_OK);
  EXPECT_EQ(Console(), QStringList{"48 Action : Device Uninstall on " + computer_->m_csObjectName + " requires a reboot"});
  // A device that is not there: its failure, and no message.
  ClearConsole();
  EXPECT_TRUE(FAILED(Run("Uninstall Device", {"PCI\\NOSUCH\\0"})));
  EXPECT_TRUE(Console().isEmpty());
}

TEST_F(ComputerMethodsTest, ABatchThatIsNotWaitedForKeepsItsCopy) {
  const std::filesystem::path copy = pc01_.folder() / "drive_c" / "Windows" / "Temp" / "Batch" / "run.bat";
  // Waited for: the copy goes afterwards.
  ASSERT_EQ(Run("Run a batch or script",
                {"C:\\Outbox\\run.bat", "1", "0", "C:\\Windows\\Temp\\Batch", "1", "0", "", "", "1", "1", "30", "1", ""}),
            S_OK);
  EXPECT_FALSE(std::filesystem::exists(copy));
  // "Wait for Completion" off: no time-out whatever the argument holds, and a script still running keeps
  // its files.
  ASSERT_EQ(Run("Run a batch or script",
                {"C:\\Outbox\\run.bat", "1", "0", "C:\\Windows\\Temp\\Batch", "1", "0", "", "", "1", "0", "30", "1", ""}),
            S_OK);
  EXPECT_TRUE(std::filesystem::exists(copy));
}

TEST_F(ComputerMethodsTest, AnExePackageOfTwoArgumentsCopiesOnlyItsFile) {
  SAO_MEMBER member = Method(kComputer, "Install EXE package", {"C:\\Outbox\\setup.exe", "/quiet"});
  member.arguments.resize(2);
  QString error;
  EXPECT_EQ(computer_->ExecObjectMethod(&member, &error), S_OK) << error.toStdString();
  const std::filesystem::path folder = pc01_.folder() / "drive_c" / "WINDOWS" / "Downloaded Installations";
  std::vector<std::string> copied;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pc01_.folder() / "drive_c"))
    if (entry.path().filename() == "setup.exe" || entry.path().filename() == "note.txt")
      copied.push_back(std::filesystem::relative(entry.path(), pc01_.folder() / "drive_c").generic_string());
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied.size() == 1 && copied[0].ends_with("Downloaded Installations/setup.exe")) << copied.size();
}

TEST_F(ComputerMethodsTest, ADirectoryCopyThatSkipsLockedFilesWarns) {
  Write(pc01_, "Src/one.txt", "1");
  Write(pc01_, "Src/two.txt", "2");
  ASSERT_EQ(pc01_.faults().add({u"files", u"copy", u"", ERROR_SHARING_VIOLATION, 1, 0}), 0u);
  QString error;
  EXPECT_EQ(Run("Copy Move or Rename a Directory", {"C:\\Src", "C:\\Dst", "2", "1", "0", "1", "1", "", ""}, &error),
            static_cast<HRESULT>(0x80070020u));
  EXPECT_EQ(error, QStringLiteral("Warning: One or more files failed to be copied to the destination directory..."));
  // Without "Continue On Copy Failures" the failure is the call's own.
  ASSERT_EQ(pc01_.faults().add({u"files", u"copy", u"", ERROR_SHARING_VIOLATION, 1, 0}), 0u);
  EXPECT_EQ(Run("Copy Move or Rename a Directory", {"C:\\Src", "C:\\Dst2", "2", "1", "0", "1", "0", "", ""}, &error),
            HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(error.isEmpty());
}

TEST_F(ComputerPackagesTest, PackagesAreReadByTheirIdOrRefused) {
  const std::int32_t batchId = batchId_, packageId = packageId_;
  const QString batchFailed = QStringLiteral("16 Failed to load the batch package %1.");
  const QString packageFailed = QStringLiteral("16 Failed to load the software package %1.");
  const struct {
    const char* method;
    QString argument;
    QString message;  // empty when the package loads
  } cases[] = {
      {"Run a batch or script Package", QStringLiteral("[ %1 ] Nightly cleanup").arg(batchId), {}},
      {"Run a batch or script Package", QStringLiteral("Nightly cleanup"), batchFailed.arg("Nightly cleanup")},
      {"Run a batch or script Package", QStringLiteral("Nightly [x%1]").arg(batchId),
       batchFailed.arg(QStringLiteral("Nightly [x%1]").arg(batchId))},
      {"Run a batch or script Package", QStringLiteral("[9999]"), batchFailed.arg("[9999]")},
      {"Run a batch or script Package", QStringLiteral("[99999999999]"), batchFailed.arg("[99999999999]")},
      // A software package is no batch, and the other way round.
      {"Run a batch or script Package", QStringLiteral("[%1]").arg(packageId),
       batchFailed.arg(QStringLiteral("[%1]").arg(packageId))},
      {"Install Software Package", QStringLiteral("[%1]").arg(batchId),
       packageFailed.arg(QStringLiteral("[%1]").arg(batchId))},
      {"Install Software Package", QStringLiteral("Tool []"), packageFailed.arg("Tool []")},
      {"Install Software Package", QStringLiteral("Tool [%1]").arg(packageId), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.toStdString());
    ClearConsole();
    const std::int64_t before = LastSeq();
    EXPECT_EQ(Run(c.method, {c.argument}), c.message.isEmpty() ? S_OK : kInvalidArg);
    EXPECT_EQ(Console(), c.message.isEmpty() ? QStringList() : QStringList{c.message});
    EXPECT_EQ(Journal(before).empty(), !c.message.isEmpty());
  }
}

TEST_F(ComputerMethodsTest, AFailedAttributeOfANewLocalAccountIsReportedAndReturned) {
  constexpr DWORD kTooShort = 2245;
  ASSERT_EQ(pc01_.faults().add({u"accounts", u"NetUserSetInfo", u"", kTooShort, 1, 0}), 0u);
  EXPECT_EQ(Run("Add New Local User", {"kiosk", "Kiosk User", "Runs the kiosk", "k", "1", "0", "0", "0"}),
            HRESULT_FROM_WIN32(kTooShort));
  const QStringList console = Console();
  ASSERT_EQ(console.size(), 1);
  EXPECT_TRUE(console[0].startsWith(
      "48 The user account: 'kiosk' has been created on the computer '" + computer_->m_csObjectName +
      "', however one or more attributes could not be set.\nSetInfo: "))
      << console[0].toStdString();
  // The account exists, without the attributes.
  CKesRootObjectList users;
  ASSERT_EQ(computer_->GetComputer()->get_LocalUsers(users), S_OK);
  EXPECT_TRUE(std::any_of(users.begin(), users.end(),
                          [](const auto& user) { return user->get_SamAccountName() == QStringLiteral("kiosk"); }));

  // Every attribute of a new account is set and saved.
  ClearConsole();
  ASSERT_EQ(Run("Add New Local User", {"kiosk2", "Kiosk Two", "Second kiosk", "Kiosk#2", "0", "1", "1", "1"}), S_OK);
  EXPECT_TRUE(Console().isEmpty());
  CKesUser kiosk;
  ASSERT_EQ(kiosk.Bind(u"WinNT://PC01/kiosk2,user"), S_OK);
  QString fullName, description;
  int disabled = -1, cannotChange = -1, neverExpires = -1;
  kiosk.get_FullName(fullName);
  kiosk.get_Description(description);
  kiosk.get_AccountDisabled(disabled);
  kiosk.get_PasswordCannotChange(cannotChange);
  kiosk.get_PasswordNeverExpires(neverExpires);
  EXPECT_EQ(fullName, QStringLiteral("Kiosk Two"));
  EXPECT_EQ(description, QStringLiteral("Second kiosk"));
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(cannotChange, 1);
  EXPECT_EQ(neverExpires, 1);

  ASSERT_EQ(Run("Add New Local Group", {"Kiosk Admins", "Look after the kiosk"}), S_OK);
  EXPECT_TRUE(Console().isEmpty());
  ASSERT_EQ(pc01_.faults().add({u"accounts", u"NetLocalGroupSetInfo", u"", ERROR_ACCESS_DENIED, 1, 0}), 0u);
  EXPECT_EQ(Run("Add New Local Group", {"Kiosk Keepers", "Keep the kiosk"}), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  ASSERT_EQ(Console().size(), 1);
  EXPECT_TRUE(Console()[0].startsWith("48 The group account: 'Kiosk Keepers' has been created on the computer '" +
                                      computer_->m_csObjectName + "', however one or more attributes could not be "
                                                                  "set.\nSetInfo: "))
      << Console()[0].toStdString();
  CKesRootObjectList groups;
  ASSERT_EQ(computer_->GetComputer()->get_LocalGroups(groups), S_OK);
  EXPECT_TRUE(std::any_of(groups.begin(), groups.end(),
                          [](const auto& group) { return group->get_SamAccountName() == QStringLiteral("Kiosk Keepers"); }));
  // An account that cannot be made: its failure, and no message.
  ClearConsole();
  EXPECT_EQ(Run("Add New Local Group", {"Kiosk Keepers", "again"}), HRESULT_FROM_WIN32(ERROR_ALIAS_EXISTS));
  EXPECT_TRUE(Console().isEmpty());
}

TEST_F(ComputerMethodsTest, AShortArgumentListThrowsBeforeAnythingIsCalled) {
  for (const char* method : {"Set Local User Password", "Install MSI package", "Set Default Gateways", "Wake On LAN"}) {
    SCOPED_TRACE(method);
    SAO_MEMBER member = Method(kComputer, method, {"x"});
    member.arguments.resize(1);
    const std::int64_t before = LastSeq();
    QString error;
    EXPECT_THROW(computer_->ExecObjectMethod(&member, &error), CInvalidArgException);
    EXPECT_EQ(Journal(before), "");
  }
  SAO_MEMBER member = Method(kComputer, "Install EXE package", {"C:\\Outbox\\setup.exe"});
  member.arguments.resize(1);
  QString error;
  EXPECT_THROW(computer_->ExecObjectMethod(&member, &error), CInvalidArgException);
}

TEST_F(ComputerMethodsTest, MembersOutsideTheTablesAndUnboundObjects) {
  SAO_MEMBER attribute = Member(kComputer, "NT Account Name");
  attribute.SetValueAsString(u"X");
  EXPECT_EQ(computer_->SetObjectProperty(&attribute), kUnknownMember);
  EXPECT_EQ(Status(attribute), static_cast<std::uint32_t>(kUnknownMember));
  SAO_MEMBER method = Member(kComputer, "Lock workstation", SMT_METHOD);
  method.name = QStringLiteral("No such method");
  QString error = QStringLiteral("x");
  EXPECT_EQ(computer_->ExecObjectMethod(&method, &error), kUnknownMember);
  EXPECT_TRUE(error.isEmpty());

  SA_ComputerObject unbound(1);
  SAO_MEMBER lock = Method(kComputer, "Lock workstation", {});
  EXPECT_EQ(unbound.ExecObjectMethod(&lock, &error), kesobjects::kNotBound);
  SAO_MEMBER description = Member(kComputer, "Description");
  description.SetValueAsString(u"x");
  EXPECT_EQ(unbound.SetObjectProperty(&description), kesobjects::kNotBound);
  EXPECT_EQ(unbound.SetObjectPropertiesApply(), kesobjects::kNotBound);
}

// An action file can pair an execute action with an attribute or a set action with a method; the row of the
// other kind that has the same number must not run.
TEST_F(ComputerMethodsTest, AMemberOfTheOtherKindRunsNoRowOfItsNumber) {
  SA_ComputerObject ws01(1);
  ASSERT_EQ(ws01.Bind(kWs01), S_OK);
  const std::string directory = DirectoryText();
  SAO_MEMBER attribute = Member(kComputer, "NT Account Name");  // row 0, as "Delete Object"
  QString error;
  EXPECT_EQ(ws01.ExecObjectMethod(&attribute, &error), kUnknownMember);
  SAO_MEMBER method = Member(kComputer, "Delete Local User", SMT_METHOD);  // row 16, as "Account Disabled"
  method.SetValueAsString(u"1");
  EXPECT_EQ(ws01.SetObjectProperty(&method), kUnknownMember);
  EXPECT_EQ(ws01.SetObjectPropertiesApply(), S_OK);
  EXPECT_TRUE(DirectoryText() == directory) << "WS01 was deleted or changed";
}

TEST_F(ComputerMethodsTest, SettableAttributesAreWrittenOnlyByTheApply) {
  SA_ComputerObject ws01(1);
  ASSERT_EQ(ws01.Bind(kWs01), S_OK);
  const std::pair<const char*, const char*> values[] = {
      {"Description", "Bench 4 PC"}, {"Location", "Building 3, lab"}, {"Account Disabled", "1"}};
  for (const auto& [name, value] : values) {
    SAO_MEMBER member = Member(kComputer, name);
    ASSERT_EQ(member.SetValueAsString(W(QString::fromUtf8(value))), S_OK);
    EXPECT_EQ(ws01.SetObjectProperty(&member), S_OK) << name;
    EXPECT_EQ(Status(member), 0u);
  }
  std::string directory = DirectoryText();
  EXPECT_EQ(directory.find("Bench 4 PC"), std::string::npos);
  EXPECT_NE(directory.find("location: Building 2, lab"), std::string::npos);
  EXPECT_EQ(ws01.SetObjectPropertiesApply(), S_OK);
  directory = DirectoryText();
  const std::size_t entry = directory.find("dn: CN=WS01,");
  ASSERT_NE(entry, std::string::npos);
  const std::string ws01Entry = directory.substr(entry, directory.find("\n\n", entry) - entry);
  EXPECT_NE(ws01Entry.find("description: Bench 4 PC"), std::string::npos) << ws01Entry;
  EXPECT_NE(ws01Entry.find("location: Building 3, lab"), std::string::npos) << ws01Entry;
  EXPECT_NE(ws01Entry.find("userAccountControl: 4098"), std::string::npos) << ws01Entry;
}

TEST(ComputerMethodValues, PackageIdsAndTimerWaits) {
  const std::pair<const char*, std::int32_t> ids[] = {
      {"[12]", 12},          {"Batch [7] of [8]", 7}, {"[ 42 ]", 42},  {"[2147483647]", 2147483647},
      {"[2147483648]", -1},  {"[]", -1},              {"[-3]", -1},    {"[+3]", -1},
      {"[3x]", -1},          {"3", -1},               {"[3", -1},      {"", -1},
      {"][4]", 4},           {"[12x", -1},            {"[12", -1},
  };
  for (const auto& [text, expected] : ids) {
    SCOPED_TRACE(text);
    std::int32_t id = -1;
    const bool read = SA_ReadPackageId(QString::fromUtf8(text), &id);
    EXPECT_EQ(read, expected >= 0);
    if (read) { EXPECT_EQ(id, expected); }
  }
  EXPECT_EQ(SA_MinutesToTimerMs(0), 0u);
  EXPECT_EQ(SA_MinutesToTimerMs(6), 360000u);
  EXPECT_EQ(SA_MinutesToTimerMs(71582), 4294920000u);
  EXPECT_EQ(SA_MinutesToTimerMs(71583), 0xFFFFFFFEu);
  EXPECT_EQ(SA_MinutesToTimerMs(0xFFFFFFFFu), 0xFFFFFFFEu);
  EXPECT_EQ(SA_MinutesToTimerMs(~0ull), 0xFFFFFFFEu);
}

class ComputerMethodTableTest : public ScopeObjectsTest {};

TEST_F(ComputerMethodTableTest, TheBuiltInTableCoversTheDescriptorAndBrokenRowsAreRefused) {
  ASSERT_EQ(SA_GetComputerMethodTable().Rows().size(), 96u);
  EXPECT_EQ(SA_GetComputerMethodTable().Row(4), nullptr);
  EXPECT_EQ(SA_GetComputerMethodTable().Row(9), nullptr);
  EXPECT_EQ(SA_GetComputerMethodTable().Row(96), nullptr);
  EXPECT_EQ(SA_GetComputerMethodTable().Row(-1), nullptr);
  EXPECT_EQ(SA_GetComputerMethodTable().Row(71)->operation, "exec_Service_setStartUpType");

  const std::string text(SA_BuiltInComputerMethodText());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    const std::size_t at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? changed : changed.replace(at, from.size(), to);
  };
  const struct {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"another name", replaced("\"Lock workstation\"", "\"Lock the workstation\""), "the row has another name"},
      {"unknown operation", replaced("exec_LockComputer null", "exec_LockIt null"), "unknown operation exec_LockIt"},
      {"too few values", replaced("exec_LockComputer null", "exec_LockComputer"), "exec_LockComputer takes 1 values"},
      {"an argument the row does not have", replaced("exec_Share_Remove A0", "exec_Share_Remove A1"), "not a value"},
      {"a text for a number", replaced("exec_Share_Modify A0 A1 A2", "exec_Share_Modify A0 A1 A1"), "wrong kind"},
      {"a list without conversion", replaced("exec_ipSetDefaultGW A0 A1:ipv4", "exec_ipSetDefaultGW A0 A1"), "wrong kind"},
      {"a conversion the type has not", replaced("A1:starttype", "A0:minutes"), "wrong kind"},
      {"an unknown conversion", replaced("A1:starttype", "A1:starts"), "not a value"},
      {"a row out of order", replaced("separator 9\n", ""), "rows must follow in order"},
      {"a separator that is not", replaced("separator 4", "separator 4 x"), "expected:"},
      {"a named row as separator", replaced("method 12 \"Lock workstation\" exec_LockComputer null", "separator 12"),
       "no separator"},
      {"a missing last row", text.substr(0, text.rfind("method 95")), "do not cover every method"},
      {"an unterminated text", replaced("\"Lock workstation\"", "\"Lock workstation"), "unterminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SA_ComputerMethodTable table;
    std::string error;
    EXPECT_FALSE(table.Parse(c.text, SAO_ObjectDefs(), &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(table.Rows().empty());
  }
}

}  // namespace
}  // namespace kes::testing
