// The agent's process: the service's status reports and control handler, the start-up and stop order of
// the agent's parts, and the reaction to the universal settings that concern the host (the policy that
// forbids agents, a changed listening port). The listeners, the audit thread and the session helpers are
// reached through seams, so each part is started and stopped in its place whoever provides it.
//
// Threads: RunAgent runs on the service thread; the control handler on the thread that takes the control
// signals; the settings callback on the central client's thread. The running and paused flags are
// atomic, and the listeners are started and stopped under one lock. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "collectors/firewall.h"
#include "outside/kescentral/kescentral.h"
#include "platform/machine/machine.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/win32/services.h"

namespace kes::agent::host {

inline constexpr int kDefaultAgentPort = 21158;
inline constexpr KES_SETTING_UID kPortSetting = 41;
inline constexpr KES_SETTING_UID kProtectionSetting = 43;
inline constexpr KES_SETTING_UID kAutoFirewallSetting = 44;
inline constexpr char16_t kNoAgentsPolicyText[] =
    u"The Kestrava Services self-terminated because the local machine is configured with a No Kestrava Agents "
    u"policy";
inline constexpr char16_t kSafeBootKeyFormat[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\%s";

// The request server's listeners as the host drives them.
class ListenerControl {
 public:
  virtual ~ListenerControl() = default;
  // Stops running listeners and starts them again on the host's ListeningPort(); false, with the Win32
  // error, when no listener runs.
  virtual bool StartListeners(DWORD& error) = 0;
  // Stops both and joins their threads.
  virtual void StopListeners(DWORD waitMs) = 0;
  // Paused listeners accept nothing; accepted connections are served on.
  virtual void SetPaused(bool paused) = 0;
};

// The parts other modules provide, each empty until they do.
struct HostSeams {
  std::function<void()> startAudit;   // starts the real-time audit thread
  std::function<void()> stopAudit;    // stops it and joins it
  std::function<void()> stopHelpers;  // stops every session helper
  std::function<void()> started;      // the listeners run: the agent can be reached from now on
};

// Where status reports go: the service row (SetServiceStatus) or a test's recorder. The Win32 result.
using StatusSink = std::function<DWORD(const SERVICE_STATUS&)>;
// How the process ends when the policy forbids agents.
using ProcessExit = std::function<void(DWORD code)>;

class AgentHost {
 public:
  AgentHost(machine::Machine computer, IKesCentral& settings, ListenerControl& listeners);
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  void SetSeams(HostSeams seams);
  // A sink makes this a service run: reports go to it. Without one (stand-alone) nothing is reported and
  // every report counts as sent.
  void SetStatusSink(StatusSink sink);
  // The end of the process (default: the exit-code channel and _exit).
  void SetProcessExit(ProcessExit exit);

  // Starts everything, waits for the stop event, stops what it started: 0, or the Win32 error of a
  // failed start (the STOPPED report already made).
  DWORD RunAgent(bool standAlone, int portOverride);
  // The service entry: the start reports, RunAgent, the stop sequence.
  // registrationError: the result of registering the control handler (0 when it was registered).
  void AgentServiceMain(DWORD registrationError);
  // The final stop: STOP_PENDING reports, the listeners stopped, STOPPED with the code. Once per run.
  void StopAgentService(DWORD exitCode);
  void SignalAgentStop();
  void AgentServiceCtrlHandler(DWORD control);
  bool ReportAgentServiceStatus(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD checkPoint,
                                DWORD waitHint);
  void OnUniversalSettingsChanged(DWORD code, DWORD user);
  // Sets the agent service's start type to disabled; failures are ignored.
  void DisableOwnService();

  // The port the listeners take: the "/port:" override when above 0, else setting 41, 21158 when that is
  // no port (below 1 or above 65535); the setting's port becomes the current port. A settings change
  // restarts the listeners when it names another port than the current one.
  int ListeningPort();
  int CurrentPort() const { return currentPort_; }
  // The Win32 error of the last failed start (the listeners could not be started, a report failed); 0.
  DWORD LastStartError() const { return lastStartError_; }
  // The "/port:" value this run was given; 0 when none.
  int PortOverride() const { return portOverride_; }
  bool Running() const { return running_; }
  bool Paused() const { return paused_; }
  // Set once the service is stopping, so a signal thread knows to end.
  const sync::Event& StopEvent() const { return stop_; }
  const machine::Machine& Computer() const { return computer_; }
  // Whether this run's file-type registration succeeded (it is removed at stop).
  bool FileTypeRegistered() const { return fileTypeRegistered_; }
  // Settings 44 and 41 as the firewall's port configuration reads them, and what this run opened, which
  // command 122 shares with the start and the stop.
  collectors::FirewallPortSettings FirewallSettings();
  collectors::FirewallPortState& FirewallState() { return firewall_; }

 private:
  void InitializeRequestServer(int portOverride);
  void ShutdownRequestServer();
  bool StartAgentService();
  DWORD CurrentState() const;
  // After the listeners moved to another port (under the listener lock).
  void MoveFirewallPort();

  machine::Machine computer_;
  IKesCentral& settings_;
  ListenerControl& listeners_;
  HostSeams seams_;
  StatusSink sink_;
  ProcessExit exit_;
  std::mutex lock_;  // the listener lock: starting and stopping the listeners are exclusive
  sync::Event stop_ = sync::Event::create(sync::Reset::Manual, false);
  std::atomic<bool> running_{false}, paused_{false}, stopped_{false};
  std::atomic<int> portOverride_{0}, currentPort_{0};
  DWORD lastStartError_ = 0;
  std::mutex reportLock_;  // reports go out one at a time, none after STOPPED
  bool finalReported_ = false;
  collectors::FirewallPortState firewall_;
  bool fileTypeRegistered_ = false;
  sync::Thread fileTypeWorker_;
};

}  // namespace kes::agent::host
