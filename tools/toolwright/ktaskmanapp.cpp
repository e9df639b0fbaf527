#include "tools/toolwright/ktaskmanapp.h"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "core/console.h"
#include "core/remotechannel.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kescmn/kescmnmodule.h"
#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/uiextbase.h"
#include "platform/text/utf.h"
#include "scopeaction/scopewright/scopewright.h"
#include "services/startup/startup.h"
#include "tools/proxyclient.h"
#include "tools/toolwright/preferences.h"

namespace {

void printLine(const QString& text) {
  std::fprintf(stderr, "toolwright: %s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
}

}  // namespace

CKTaskManApp::CKTaskManApp(Toolwright::Initializer initialize) : initialize_(std::move(initialize)) {
  if (!initialize_) initialize_ = Services::KCoS::globalInitialize;
  // The tool answers its user before other work: a higher priority where this user may take one.
  ::setpriority(PRIO_PROCESS, 0, kRaisedNice);
}

CKTaskManApp::~CKTaskManApp() { ExitInstance(); }

IKesCentral* CKTaskManApp::Central() const { return library_ ? library_->Central() : nullptr; }

int CKTaskManApp::InitInstance(const QString& commandLine) {
  ddeInitialize();
  QString error;
  if (!ParseToolCommandLine(commandLine.isEmpty() ? QString() : commandLine, target_, &error)) {
    printLine(error);
    return kExitCommandLine;
  }
  if (target_.kind != ToolKind::Migrator && target_.kind != ToolKind::IpScanner &&
      HandedToRunningInstance(commandLine))
    return kExitDone;
  // After the hand-over, which writes nothing: a running instance may carry the tool this one lacks.
  if (!Toolwright::HasTool(target_.kind)) {
    const QString text = QStringLiteral("The %1 is not part of this build of Toolwright.").arg(ToolKindName(target_.kind));
    printLine(text);
    CMessageBoxEx::Message(QStringLiteral("Kestrava"), text, CMessageBoxEx::kIconError).ShowMessage();
    return kExitNoTool;
  }

  library_ = std::make_unique<ScopewrightLibrary>();
  // Errors of the services go to stderr; their information messages (a broker that is not there) do not.
  library_->Start([](UINT level, const std::string& text) {
    if (level == MB_ICONERROR) std::fprintf(stderr, "%s\n", text.c_str());
  });
  Central()->WaitForInitialization(ScopewrightLibrary::kCentralWaitMs);
  proxy_ = std::make_unique<Services::KCoS::CProxyClient>();
  Services::KCoS::SetRemoteChannel(proxy_.get());
  if (!StartCentralServices()) return kExitStartup;

  CKescmnModule::SetCentralServerPointer(Central());
  if (!ddeRegisterSrv(QString::fromLatin1(kDdeService))) printLine(QStringLiteral("no DDE service: a second start opens a second window"));

  Toolwright::ToolLaunch launch;
  launch.target = target_;
  launch.targetText = ToolTargetText(target_);
  launch.slowConnection = Toolwright::ReadPreferences().slowConnection;
  launch.dataFolder = Central()->KesAppData_GetDataDir(QString(), nullptr);
  launch.sharedDataFolder = Central()->KesAppData_GetDataDirShared(QString(), nullptr);
  launch.central = Central();
  tool_ = Toolwright::CreateTool(launch);
  if (tool_) tool_->Run();
  ddeUnregisterSrv();
  tool_.reset();
  return kExitDone;
}

bool CKTaskManApp::HandedToRunningInstance(const QString& commandLine) {
  std::vector<DdeConversation> servers =
      ddeQueryServiceInstances(QString::fromLatin1(kDdeService), QString::fromLatin1(kDdeTopic));
  bool taken = false;
  for (const DdeConversation& c : servers)
    if (ddeRequestPoke(c, kDdeItem, commandLine, kDdeTimeoutMs) != 0) {
      taken = true;
      break;
    }
  ddeDisconnectServers(servers);
  return taken;
}

int CKTaskManApp::StartCentralServices() {
  IKesCentral& central = *Central();
  KESBASE_OPTIONS options;
  Toolwright::FillBaseOptions(options, Toolwright::ReadPreferences(), central);
  CKesBaseApp::SetKesBaseOptions(options);
  const Services::KCoS::OKCoS_Settings settings = Toolwright::BuildStartupSettings(options, central);

  bool noInventory = false;
  const Services::KCoS::Datastore::ODatabaseConfig config =
      temporaryDatabase_ ? central.GetTempDBConfig() : central.GetDatabaseConfig(&noInventory);
  const std::u16string file = Services::KCoS::DatabaseFilePath(config);
  if (temporaryDatabase_ && !file.empty()) {
    // The temporary folder is made by nobody else, and the database can only be created inside it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(kes::text::toUtf8(file)).parent_path(), ec);
  }
  Services::KCoS::OKCoS_Ini ini;
  ini.SetObject("DBSets", config);
  ini.SetObject("Setgs", settings);
  ini.SetBool("NoInv", noInventory);

  UIExtbase::IconHandle icon = UIExtbase::LoadIconEx(128, 32);
  const int answer = Toolwright::ShowStartupDatabasePrompt(ini, false, false, icon, initialize_, temporaryDatabase_);
  UIExtbase::DestroyIcon(icon);
  ++startRuns_;
  if (answer == Toolwright::kCancel || answer == Toolwright::kReview || answer == Toolwright::kUpdate) return 0;
  if (answer == Toolwright::kTemporary) {
    // One try of the temporary database: failing that too, the prompt shows the result and answers 0.
    temporaryDatabase_ = true;
    return StartCentralServices();
  }
  CKescmnModule::SetGlobalIKCoS(Services::KCoS::GetGlobalIKCoS());
  return 1;
}

void CKTaskManApp::ExitInstance() {
  ddeUnregisterSrv();
  tool_.reset();
  CKescmnModule::SetGlobalIKCoS(nullptr);
  CKescmnModule::SetCentralServerPointer(nullptr);
  if (library_) {
    Services::KCoS::globalUninitialize();
    library_->Shutdown();
    library_.reset();
  }
  if (proxy_) {
    Services::KCoS::SetRemoteChannel(nullptr);
    proxy_.reset();
  }
}

QString CKTaskManApp::OnToolsControlRequest(const QString& text) {
  ToolTarget parsed;
  if (!ParseToolCommandLine(text, parsed)) return QString();
  const bool same = parsed.kind == target_.kind && parsed.host.compare(target_.host, Qt::CaseInsensitive) == 0 &&
                    parsed.secondPart.compare(target_.secondPart, Qt::CaseInsensitive) == 0;
  return same ? QStringLiteral("1") : QString();
}

int CKTaskManApp::OnToolsControlPoke(int item, const QString& text) {
  if (item != kDdeItem || text.isEmpty()) return 0;
  ToolTarget parsed;
  if (!ParseToolCommandLine(text, parsed)) return 0;
  QString host, secondPart;
  GetToolTargetFocus(host, secondPart);
  if (parsed.kind != target_.kind || parsed.host.compare(host, Qt::CaseInsensitive) != 0 ||
      parsed.secondPart.compare(secondPart, Qt::CaseInsensitive) != 0)
    return 0;
  BringToolToFront();
  return 1;
}

void CKTaskManApp::GetToolTargetFocus(QString& host, QString& secondPart) {
  host.clear();
  secondPart.clear();
  const bool hasTarget = target_.kind == ToolKind::TaskManager || target_.kind == ToolKind::RemoteCommand ||
                         target_.kind == ToolKind::FileManager;
  if (hasTarget && tool_) tool_->GetTargetFocus(host, secondPart);
}

void CKTaskManApp::BringToolToFront() {
  if (!tool_ || !tool_->IsMainWindow()) return;
  tool_->SetForegroundFocus();
  if (target_.kind != ToolKind::TaskManager) UIExtbase::PlaySoundEx(8);
}

QString CKTaskManApp::OnDdeRequest(const QString& topic, const QString&, const QString& text) {
  return topic == QLatin1String(kDdeTopic) ? OnToolsControlRequest(text) : QString();
}

int CKTaskManApp::OnDdePoke(const QString& topic, const QString& item, const QString& text) {
  bool ok = false;
  const int number = item.toInt(&ok);
  return topic == QLatin1String(kDdeTopic) && ok ? OnToolsControlPoke(number, text) : 0;
}
