// The agent's real-time audit thread and the requests that read and feed it: a low-priority thread that
// runs one audit pass per interval (30 s; tests set less) over the computer's user sessions, with the
// scheduled events, the past-session notifications, the central audit and the post-session alerts of
// the last complete remote-control report; request 61 (the computer's login history), 62 (the
// remote-control history) and 139 (a remote-control report, kept for the next pass).
//
// Threads: Start and Stop on the service thread; the pass on the audit thread; reports from request
// workers. Stop is cooperative: every wait of a pass (the central settings, a mail exchange) watches the
// stop flag, and the thread is joined, never abandoned. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/dispatcher.h"
#include "agent/protocol/frame.h"
#include "collectors/audit.h"
#include "outside/kescentral/kescentral.h"
#include "platform/machine/machine.h"

namespace kes::agent::sessions {

// The longest wait of a login's central audit for the central settings.
inline constexpr int kCentralSettingsWaitMs = 10000;
// Login events held for central settings that have not come by the end of that wait; they go out, those
// of the kinds the settings enable, once the settings come. Beyond this many the later ones are dropped.
inline constexpr std::size_t kHeldAuditEvents = 1000;

// What the pass takes from the rest of the agent; an empty member leaves its part out.
struct AuditServices {
  IKesCentral* settings = nullptr;  // null: every setting at its default
  // Whether the central server wants audit events of the kind, without waiting.
  std::function<bool(unsigned kind)> isAuditEventEnabled;
  std::function<void(unsigned kind, WORD code, const std::u16string& line)> registerAuditEvent;
  std::function<void()> processScheduledEvents;
  // Frame 55 to the helper of the session.
  std::function<void(DWORD session)> showPastSessionNotification;
  std::chrono::milliseconds interval{30000};
  int settingsWaitMs = kCentralSettingsWaitMs;  // tests set less
};

// The universal settings of one pass: 23, 36, 45, 46 and 104.
collectors::AuditSettings ReadAuditSettings(IKesCentral* settings);

class RealTimeAudit {
 public:
  RealTimeAudit(machine::Machine computer, AuditServices services);
  ~RealTimeAudit();
  RealTimeAudit(const RealTimeAudit&) = delete;
  RealTimeAudit& operator=(const RealTimeAudit&) = delete;

  // Starts the thread (a running one is stopped first): 0, or the error of creating it, reported as
  // warning 6512.
  DWORD Start();
  // Ends the pass under way at its next wait and joins the thread.
  void Stop();
  bool Running() const { return running_; }

  // Request 139: the report replaces the one waiting for the next pass.
  void SetPendingRemoteControlEvent(const Services::KCoS::Operator::ORCEvent& event);
  // Passes completed since the start; a test waits for a count (at most waitMs): whether it was reached.
  std::uint64_t Passes() const { return passes_; }
  bool WaitForPasses(std::uint64_t count, int waitMs);

 private:
  void Run();
  collectors::AuditHandlers Handlers();
  bool AuditEnabled(unsigned kind, bool waitForSettings);
  void RegisterAuditEvent(unsigned kind, WORD code, const std::u16string& line);
  // The held events of the enabled kinds go out, once the settings have come.
  void SendHeldEvents();
  bool SettingsReady() const;

  struct HeldEvent {
    unsigned kind;
    WORD code;
    std::u16string line;
  };

  machine::Machine computer_;
  AuditServices services_;
  collectors::CRealTimeAuditor auditor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, running_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  // The audit thread's alone.
  std::vector<HeldEvent> held_;
  bool holdNext_ = false;
};

// Requests 61, 62 and 139; the command table's rows apply access (139: administrators) and answer forms.
DWORD GetLoginHistory(KesCSFrame& frame, const machine::Machine& computer);          // 61
DWORD GetRemoteControlHistory(KesCSFrame& frame, const machine::Machine& computer);  // 62
DWORD RecordRemoteControlEvent(KesCSFrame& frame, RealTimeAudit& audit);             // 139

// Registers 61, 62 and 139; the names the command table does not know (0 when all are).
template <class Connection>
int RegisterAuditHandlers(host::Dispatcher<KesCSFrame, Connection>& dispatcher, const machine::Machine& computer,
                          RealTimeAudit& audit) {
  using Context = typename host::Dispatcher<KesCSFrame, Connection>::Context;
  int unknown = 0;
  unknown += !dispatcher.Register("GetLoginHistory", [computer](KesCSFrame& frame, Context&) {
    return GetLoginHistory(frame, computer);
  });
  unknown += !dispatcher.Register("GetRemoteControlHistory", [computer](KesCSFrame& frame, Context&) {
    return GetRemoteControlHistory(frame, computer);
  });
  unknown += !dispatcher.Register("RecordRemoteControlEvent", [&audit](KesCSFrame& frame, Context&) {
    return RecordRemoteControlEvent(frame, audit);
  });
  return unknown;
}

}  // namespace kes::agent::sessions
