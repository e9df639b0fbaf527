#include "services/startup/startup.h"

#include <QFileInfo>
#include <memory>

#include "core/remotechannel.h"
#include "core/trace.h"
#include "database/pool.h"
#include "database/provider.h"
#include "database/serviceversion.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/text/qstring.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configservice.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventory/schemaupgrade.h"
#include "services/operator/operatorservice.h"
#include "transport/netcom.h"

namespace Services::KCoS {

using Datastore::ODatabaseConfig;

namespace {

constexpr int kDatabaseMissing = 2;

// The record this start-up made; the pool it connected is drained when it goes, on every way out.
class StartupRecord final : public IKCoS {
 public:
  ~StartupRecord() override {
    DeleteServices();
    if (IsPoolOwner()) KestravaDL::DBAdapterPool::Instance().Drain();
  }
  // The Operator goes first: its running requests still read and write the inventory service, and its
  // deletion waits for them.
  void DeleteServices() {
    for (ServiceKind kind : {ServiceKind::Operator, ServiceKind::Inventory, ServiceKind::Account, ServiceKind::Config})
      DeleteService(kind);
  }
};

std::unique_ptr<StartupRecord>& OwnedRecord() {
  static std::unique_ptr<StartupRecord> record;
  return record;
}

DWORD TraceCode(const retcode& rc) {
  const auto code = static_cast<DWORD>(rc.GetCode());
  return rc.GetKind() == RCK_HRESULT ? (code & 0xFFFF) : code;
}

bool IsNotice(const retcode& rc) { return rc.GetCode() == Datastore::kSchemaNewerBuild; }

// One service's start: its initialisation and the trace line that names it.
struct ServiceStep {
  const char16_t* trace;
  retcode (*run)(bool allowCreate);
};

retcode InitializeOperator(bool allowCreate) {
  auto* service = static_cast<Operator::IOperatorImpl*>(GetOperatorService());
  return service ? service->Initialize(allowCreate) : retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

retcode InitializeInventory(bool allowCreate) {
  Datastore::IInventoryDataImpl* service = Datastore::GetInventoryService();
  if (!service) return retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  const retcode rc = service->Initialize(allowCreate);
  if (!rc.IsSuccess() && !IsNotice(rc)) return rc;
  const retcode enabled = service->SetInventoryEnabled(!GetGlobalNoInventory());
  if (!enabled.IsSuccess()) {
    DebugTrace(u"IKCoS::globalInitialize : Inventory Sevice Update Global Enabled Status : returns %u [%s]",
               TraceCode(enabled), enabled.GetText().c_str());
    return enabled;
  }
  return rc;
}

retcode InitializeAccounts(bool allowCreate) {
  auto* service = KesActManagement::GetAccountService();
  return service ? service->Initialize(allowCreate) : retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

retcode InitializeConfiguration(bool allowCreate) {
  auto* service = KesConfigManagement::GetConfigService();
  return service ? service->Initialize(allowCreate) : retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

constexpr ServiceStep kServiceSteps[] = {
    {u"IKCoS::globalInitialize : Operator Service Initialize : returns %u [%s]", InitializeOperator},
    {u"IKCoS::globalInitialize : Inventory Service Initialize : returns %u [%s]", InitializeInventory},
    {u"IKCoS::globalInitialize : Accounts Service Initialize : returns %u [%s]", InitializeAccounts},
    {u"IKCoS::globalInitialize : Configuration Management Service Initialize : returns %u [%s]",
     InitializeConfiguration},
};

// The session account holds the inventory right in the root service group, as a member of it: the plain
// rights query counts a role the group carries for whoever asks.
bool SessionAccountHasInventoryRight() {
  auto* accounts = KesActManagement::GetAccountService();
  if (!accounts) return false;
  KesActManagement::OKesServiceGroup root;
  root.SetInt32("ID", KesActManagement::kRootGroupId);
  return accounts->MemberHasRight(root, Datastore::kInventoryRightId, KesActManagement::OKesAccount());
}

KestravaDL::DBConnectionSettings AdapterSettings(const ODatabaseConfig& config) {
  return KestravaDL::DBConnectionSettings(DatabaseFilePath(config), config.GetUser(), config.GetPassword(), config.GetServer(),
                                          config.GetProvider());
}

retcode Start(const OKCoS_Ini& ini, bool allowCreate, bool mayDrop) {
  globalUninitialize();
  SetRemoteShutdown(false);
  OwnedRecord() = std::make_unique<StartupRecord>();
  StartupRecord& record = *OwnedRecord();
  SetGlobalIKCoS(&record);

  retcode notice = retcode::FromHRESULT(0);
  retcode result = RegisterCurrentUserAccount(nullptr, record);
  if (!result.IsSuccess()) {
    result = retcode::Make(result.GetKind(), result.GetCode(), u"Failed to query the access token of the current user...");
    globalUninitialize();
    return result;
  }

  SetGlobalIni(ini);
  const OKCoS_Settings settings = GetGlobalSettings();
  CKesBaseApp::InitializeModule(kes::text::toQString(settings.GetDataDir()),
                                kes::text::toQString(settings.GetOutDataDir()),
                                kes::text::toQString(settings.GetCDRDir()), 1);
  ApplySettingsToBaseLibrary(settings);

  const ODatabaseConfig config = ResolveDatabaseConfig(ini);
  bool owner = false;
  result = ConnectDatabasePool(owner, config, allowCreate);
  record.SetPoolOwner(owner);
  // Named in the debug trace, so that the programs of a computer can be seen to open one database.
  if (result.IsSuccess()) DebugTrace(u"IKCoS::globalInitialize : central database %s", DescribeDatabase(config).c_str());
  CreateServiceDBVersionMutex();

  if (result.IsSuccess()) {
    Datastore::SetInventoryRightCheck(SessionAccountHasInventoryRight);
    for (const ServiceStep& step : kServiceSteps) {
      const retcode rc = step.run(allowCreate);
      if (IsNotice(rc)) {
        notice = retcode::Make(RCK_DATABASE, Datastore::kSchemaNewerBuild);
        continue;
      }
      result = rc;
      if (!rc.IsSuccess()) {
        DebugTrace(step.trace, TraceCode(rc), rc.GetText().c_str());
        break;
      }
    }
  }

  if (!result.IsSuccess() && !IsNotice(result)) {
    globalUninitialize();
    if (result.GetKind() == RCK_DATABASE && result.GetCode() == Datastore::kSchemaOtherMajor && allowCreate && mayDrop) {
      const retcode dropped = DropConfiguredDatabase(config);
      if (!dropped.IsSuccess() && dropped.GetCode() != kDatabaseMissing) return dropped;
      return Start(ini, allowCreate, false);
    }
    return result;
  }
  return notice.GetCode() == Datastore::kSchemaNewerBuild ? notice : result;
}

}  // namespace

ODatabaseConfig ResolveDatabaseConfig(const OKCoS_Ini& ini) {
  const OKCoS_Settings settings = ini.GetSettings();
  return ini.GetDatabaseConfig().InDefaultFolder(settings.GetDataDir(), settings.GetDataDirShr());
}

retcode globalInitialize(const OKCoS_Ini& ini, bool allowCreate) { return Start(ini, allowCreate, true); }

// The record is withdrawn first: threads that outlive the run (a node thread never killed) then find
// no services, instead of making new ones while the old are destroyed.
void globalUninitialize() {
  if (!OwnedRecord()) return;
  SetGlobalIKCoS(nullptr);
  OwnedRecord()->StopMakingServices();
  CKesBaseApp::uninitializeModule();
  Datastore::SetInventoryRightCheck(nullptr);
  OwnedRecord()->DeleteServices();
  CloseServiceDBVersionMutex();
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->UnsubscribeAllRemoteFeeds();
  NetworkCom::GetProcessConnection().Disconnect(false);
  SetRemoteShutdown(true);
  OwnedRecord().reset();
}

retcode RegisterCurrentUserAccount(const AccountCredentials* credentials, IKCoS& record) {
  record.RemoveAll();
  kes::accounts::LocalAccounts local;
  DWORD error = kes::accounts::LocalAccounts::open(u"", local);
  kes::accounts::TokenPtr token;
  if (!error && credentials) {
    error = kes::accounts::logonUser(local.machine(), credentials->user, credentials->domain, credentials->password,
                                     LOGON32_LOGON_INTERACTIVE, token, kes::accounts::LogonOrigin::Local);
  } else if (!error) {
    token = kes::accounts::processToken();
    if (!token) error = ERROR_ACCESS_DENIED;
  }
  if (error) return retcode(error);

  // The SID as text and back, as the account's identity travels between the layers.
  kes::accounts::Sid sid;
  error = kes::accounts::Sid::parse(token->user().text(), sid);
  kes::accounts::AccountName name;
  if (!error) error = local.lookupSid(sid, name);
  if (error) return retcode(error);

  const std::u16string account = name.domain.empty() ? name.name : name.domain + u"\\" + name.name;
  QString path;
  const std::u16string bindstring = UxNetADSIbase::ADNT_toADPath(account.c_str(), &path) == ERROR_SUCCESS
                                        ? u"LDAP://" + path.toStdU16String()
                                        : u"WinNT://" + account;
  record.SetStringW("displayName", account);
  record.SetInt32("Type", 1);
  record.SetStringW("Bindstring", bindstring);
  record.SetInt32("ID", 0);
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

void ApplySettingsToBaseLibrary(const OKCoS_Settings& settings) {
  KESBASE_OPTIONS options;
  CKesBaseApp::GetKesBaseOptions(options);
  const auto has = [&](const char* key) { return settings.CountProperty(key) > 0; };
  const auto text = [&](const char* key, QString& option) {
    if (has(key)) option = kes::text::toQString(settings.GetStringW(key));
  };
  const auto flag = [&](const char* key, int& option) {
    if (has(key)) option = settings.GetBool(key) ? 1 : 0;
  };
  text("AppDName", options.appName);
  text("DataDir", options.dataFolder);
  text("OutDataDir", options.outputFolder);
  text("CDRDir", options.centralDataFolder);
  flag("TestCon", options.testConnectivity);
  if (has("TestConTO")) options.connectivityTimeoutMs = settings.GetInt32("TestConTO");
  if (has("ComPort")) options.communicationPort = static_cast<DWORD>(settings.GetInt32("ComPort"));
  flag("NoAD", options.noDirectory);
  flag("NoADSort", options.noDirectorySort);
  flag("agt_AutoI", options.autoInstallAgent);
  flag("agt_AutoU", options.autoUpdateAgent);
  flag("agt_PromptI", options.promptInstallAgent);
  flag("agt_PromptU", options.promptUpdateAgent);
  flag("AutoACPrompt", options.promptAltCredentials);
  flag("AC_NoIPNameRes", options.noIPNameResolution);
  flag("DFSdetect", options.dfsDetection);
  flag("TSPathdetect", options.tsPathDetection);
  flag("EnvVarResT", options.envVarResolution);
  CKesBaseApp::SetKesBaseOptions(options);
}

retcode ConnectDatabasePool(bool& poolOwner, const ODatabaseConfig& config, bool allowCreate) {
  DWORD unmapped = ERROR_SUCCESS;
  if (config.IsSqlite() && DatabaseFilePath(config, &unmapped).empty()) {
    DebugTrace(u"IKCoS::globalInitialize : the central database %s names no local file",
               config.GetDatabaseName().c_str());
    return retcode(unmapped);
  }
  const retcode rc = KestravaDL::DBAdapterPool::Instance().Initialize(AdapterSettings(config), allowCreate);
  if (rc.IsSuccess()) poolOwner = true;
  return rc;
}

retcode DropConfiguredDatabase(const ODatabaseConfig& config) {
  return KestravaDL::DBAdapter::DropDatabase(AdapterSettings(config));
}

OKCoS_Ini BuildIniFromCentral(IKesCentral& central) {
  OKCoS_Settings settings;
  const auto folder = [&](const char* key, const QString& text) {
    if (!text.isEmpty()) settings.SetStringW(key, text.toStdU16String());
  };
  // The client makes the folders, so that a database can be created in them.
  folder("DataDir", central.KesAppData_GetDataDir(QString(), nullptr));
  if (central.HasSharedLocation()) folder("DataDirShr", central.KesAppData_GetDataDirShared(QString(), nullptr));
  folder("OutDataDir", central.KesAppData_GetOutputDir(QString(), nullptr));
  folder("CDRDir", central.GetSettingString(104, nullptr));
  settings.SetInt32("ComPort", central.GetSettingInt(41, nullptr));
  bool inventoryOff = false;
  const ODatabaseConfig config = central.GetDatabaseConfig(&inventoryOff);
  OKCoS_Ini ini;
  ini.SetObject("DBSets", config);
  ini.SetObject("Setgs", settings);
  ini.SetBool("NoInv", inventoryOff);
  return ini;
}

}  // namespace Services::KCoS
