#include "agent/host/service.h"

#include <unistd.h>

#include <cstdio>

#include "agent/host/filetype.h"
#include "collectors/agentkeys.h"
#include "collectors/launch.h"
#include "collectors/osinfo.h"
#include "collectors/registrypath.h"
#include "collectors/systeminfo.h"
#include "core/agentscopes.h"
#include "core/product.h"
#include "platform/registry/value.h"
#include "platform/services/services.h"
#include "platform/text/format.h"

namespace kes::agent::host {
namespace {

constexpr DWORD kInteractiveOwnProcess = SERVICE_WIN32_OWN_PROCESS | 0x100;
constexpr DWORD kAcceptedControls = 7;  // stop, pause and continue, shutdown
constexpr DWORD kServiceSpecificError = 1066;

void ExitProcessWith(DWORD code) {
  std::fflush(nullptr);
  ::_exit(collectors::ReportExitCode(code));
}

}  // namespace

AgentHost::AgentHost(machine::Machine computer, IKesCentral& settings, ListenerControl& listeners)
    : computer_(std::move(computer)), settings_(settings), listeners_(listeners), exit_(ExitProcessWith) {}

AgentHost::~AgentHost() {
  if (fileTypeWorker_) fileTypeWorker_.wait(INFINITE);
}

void AgentHost::SetSeams(HostSeams seams) { seams_ = std::move(seams); }
void AgentHost::SetStatusSink(StatusSink sink) { sink_ = std::move(sink); }
void AgentHost::SetProcessExit(ProcessExit exit) { exit_ = std::move(exit); }

bool AgentHost::ReportAgentServiceStatus(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD checkPoint,
                                         DWORD waitHint) {
  if (!sink_) return true;
  // STOPPED is the last word: a report racing behind it (the settings thread ending the run while the
  // service thread reports RUNNING) would revive a service that is gone.
  std::lock_guard hold(reportLock_);
  if (finalReported_) return true;
  if (state == SERVICE_STOPPED) finalReported_ = true;
  SERVICE_STATUS status{};
  status.dwServiceType = collectors::IsVistaOrLater(computer_) ? SERVICE_WIN32_OWN_PROCESS : kInteractiveOwnProcess;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 0
                                                                                                : kAcceptedControls;
  status.dwWin32ExitCode = serviceExitCode ? kServiceSpecificError : win32ExitCode;
  status.dwServiceSpecificExitCode = serviceExitCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (sink_(status) == ERROR_SUCCESS) return true;
  SignalAgentStop();
  return false;
}

DWORD AgentHost::CurrentState() const {
  if (!running_) return SERVICE_STOPPED;
  return paused_ ? SERVICE_PAUSED : SERVICE_RUNNING;
}

void AgentHost::SignalAgentStop() {
  running_ = false;
  stop_.set();
}

void AgentHost::AgentServiceCtrlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      ReportAgentServiceStatus(SERVICE_STOP_PENDING, 0, 0, 1, 5000);
      stop_.set();
      return;
    case SERVICE_CONTROL_PAUSE:
      if (running_ && !paused_) {
        ReportAgentServiceStatus(SERVICE_PAUSE_PENDING, 0, 0, 1, 1000);
        paused_ = true;
        listeners_.SetPaused(true);
        ReportAgentServiceStatus(SERVICE_PAUSED, 0, 0, 0, 0);
        return;
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (running_ && paused_) {
        listeners_.SetPaused(false);
        paused_ = false;
        ReportAgentServiceStatus(SERVICE_CONTINUE_PENDING, 0, 0, 1, 1000);
        ReportAgentServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
        return;
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      return;
    default:
      break;
  }
  ReportAgentServiceStatus(CurrentState(), 0, 0, 0, 0);
}

namespace {

// A port beyond 65535 would wrap to another port, or to any.
int EffectivePort(int setting) { return setting < 1 || setting > 65535 ? kDefaultAgentPort : setting; }

}  // namespace

int AgentHost::ListeningPort() {
  if (portOverride_ > 0) return portOverride_;
  settings_.WaitForInitialization(700);
  // The port listened on, so that a later change to a value that means the same port restarts nothing.
  currentPort_ = EffectivePort(settings_.GetSettingInt(kPortSetting, nullptr));
  return currentPort_;
}

collectors::FirewallPortSettings AgentHost::FirewallSettings() {
  collectors::FirewallPortSettings settings;
  settings.autoConfig = settings_.GetSettingInt(kAutoFirewallSetting, nullptr) != 0;
  // The port this run listens on, which an override may have changed.
  settings.port = ListeningPort();
  return settings;
}

void AgentHost::InitializeRequestServer(int portOverride) {
  const CNoOpScope scope;
  if (portOverride > 0) portOverride_ = portOverride;
  collectors::ConfigureFirewallPorts(computer_, true, FirewallSettings(), firewall_);
  const std::u16string folder = collectors::GetModuleFolder(computer_, false);
  const std::u16string program = text::formatW(u"\"%s\\%s.exe\"", folder.c_str(), product::kRemoteControlServer);
  fileTypeRegistered_ = RegisterFileAssociation(computer_, product::kRemoteAssistanceExtension,
                                                product::kRemoteAssistanceFileType, program + u" \"%1\"",
                                                program + u",4", true, true, &fileTypeWorker_) == ERROR_SUCCESS;
  const registry::Value service = registry::Value::string(u"Service");
  collectors::RegSetValueByPath(computer_, text::formatW(kSafeBootKeyFormat, product::kAgentServiceName), {},
                                service.type, service.data);
  collectors::ClearSafeModeBoot(computer_);
}

void AgentHost::ShutdownRequestServer() {
  const CNoOpScope scope;
  // The registration runs on its own thread: it must be done before it can be undone.
  if (fileTypeWorker_) fileTypeWorker_.wait(INFINITE);
  if (fileTypeRegistered_) DeleteFileAssociation(computer_, product::kRemoteAssistanceExtension, true, false);
  fileTypeRegistered_ = false;
  collectors::ConfigureFirewallPorts(computer_, false, FirewallSettings(), firewall_);
  if (seams_.stopHelpers) seams_.stopHelpers();
}

bool AgentHost::StartAgentService() {
  DWORD error = ERROR_SUCCESS;
  if (ReportAgentServiceStatus(SERVICE_START_PENDING, 0, 0, 2, 5000)) {
    std::lock_guard hold(lock_);
    if (listeners_.StartListeners(error)) {
      running_ = true;
      return true;
    }
  } else {
    error = kServiceSpecificError;
  }
  lastStartError_ = error ? error : ERROR_GEN_FAILURE;
  StopAgentService(lastStartError_);
  return false;
}

DWORD AgentHost::RunAgent(bool standAlone, int portOverride) {
  stop_.reset();
  InitializeGlobalLock();
  InitializeRequestServer(portOverride);
  if (seams_.startAudit) seams_.startAudit();
  if (!StartAgentService()) {
    if (seams_.stopAudit) seams_.stopAudit();
    DeleteGlobalLock();
    // What the start set up is undone as at a stop: the port, the file type, the helpers.
    ShutdownRequestServer();
    return lastStartError_;
  }
  if (!standAlone) ReportAgentServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
  if (seams_.started) seams_.started();
  stop_.wait(INFINITE);
  if (seams_.stopAudit) seams_.stopAudit();
  DeleteGlobalLock();
  ShutdownRequestServer();
  return ERROR_SUCCESS;
}

void AgentHost::AgentServiceMain(DWORD registrationError) {
  if (registrationError != ERROR_SUCCESS) return StopAgentService(registrationError);
  if (!ReportAgentServiceStatus(SERVICE_START_PENDING, 0, 0, 1, 5000) ||
      !ReportAgentServiceStatus(SERVICE_START_PENDING, 0, 0, 2, 1000))
    return StopAgentService(kServiceSpecificError);
  StopAgentService(RunAgent(false, -1));
}

void AgentHost::StopAgentService(DWORD exitCode) {
  if (stopped_.exchange(true)) return;
  ReportAgentServiceStatus(SERVICE_STOP_PENDING, 0, 0, 2, 3000);
  {
    std::lock_guard hold(lock_);
    listeners_.StopListeners(2000);
  }
  running_ = false;
  ReportAgentServiceStatus(SERVICE_STOP_PENDING, 0, 0, 3, 3000);
  stop_.set();
  ReportAgentServiceStatus(SERVICE_STOPPED, exitCode, 0, 0, 0);
}

void AgentHost::DisableOwnService() {
  services::ServiceManager manager;
  services::Service service;
  if (services::ServiceManager::open(computer_.name(), GENERIC_READ, manager) ||
      manager.openService(product::kAgentServiceName, SERVICE_CHANGE_CONFIG, service))
    return;
  services::ServiceChange change;
  change.startType = SERVICE_DISABLED;
  service.change(change);
}

void AgentHost::OnUniversalSettingsChanged(DWORD, DWORD) {
  if (settings_.GetSettingInt(kProtectionSetting, nullptr) == 1) {
    {
      std::lock_guard hold(lock_);
      listeners_.StopListeners(2000);
    }
    running_ = false;
    collectors::ReportAgentWarningEvent(computer_, kNoAgentsPolicyText);
    DisableOwnService();
    // Nothing of this run may outlive it: the port it opened and the helpers it started.
    collectors::ConfigureFirewallPorts(computer_, false, FirewallSettings(), firewall_);
    if (seams_.stopHelpers) seams_.stopHelpers();
    if (sink_ && !stopped_.exchange(true)) ReportAgentServiceStatus(SERVICE_STOPPED, 0, 0, 0, 0);
    exit_(ERROR_SUCCESS);
    return;
  }
  if (portOverride_ > 0) return;
  const int port = EffectivePort(settings_.GetSettingInt(kPortSetting, nullptr));
  if (port != currentPort_ && currentPort_ != 0) {
    DWORD error = ERROR_SUCCESS;
    std::lock_guard hold(lock_);
    const int listening = currentPort_;
    // A port it cannot take leaves the agent on its own, and the next change of the settings tries again.
    if (listeners_.StartListeners(error)) MoveFirewallPort();
    else currentPort_ = listening;
  }
}

void AgentHost::MoveFirewallPort() {
  // The console reaches the agent through the port the listeners now take: the port this run opened goes
  // as at a stop, the new one is opened as at a start.
  const collectors::FirewallPortSettings settings = FirewallSettings();
  if (settings.port == firewall_.port) return;
  collectors::ConfigureFirewallPorts(computer_, false, settings, firewall_);
  collectors::ConfigureFirewallPorts(computer_, true, settings, firewall_);
}

}  // namespace kes::agent::host
