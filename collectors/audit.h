// The real-time audit of one computer, one pass at a time (the agent's audit thread runs a pass every
// 30 s): the user sessions compared with the previous pass's, each new session recorded as a login and
// each vanished one as a logout in the computer's history and the user's file, the user's tracing host
// servers kept current, the deferred actions run, and the last remote-control report audited once
// complete. Passes of one auditor are serialised; reports may arrive from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/scheduledevents.h"
#include "collectors/sessions.h"
#include "collectors/userdata.h"
#include "platform/machine/machine.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// The universal settings a pass reads.
struct AuditSettings {
  std::uint32_t machineMaximum = 25;  // "LoggingEventMaxCount_MAC"
  std::uint32_t userMaximum = 25;     // "LoggingEventMaxCount_USR"
  std::uint32_t rmsMaximum = 25;      // "RMSEventMaxCount"
  bool notifyPastSession = true;      // "NotifyPastSession"
  std::u16string centralRepository;   // "ApplicationCentralDataRepoDir"
  const std::atomic<bool>* stop = nullptr;  // set: a pass's waits end early (the agent is stopping)
};

// What a pass hands to the agent: the deferred actions, and the past-session notification (frame 55)
// for a session whose user has one pending.
struct AuditHandlers : ScheduledEventHandlers {
  std::function<void(DWORD sessionId)> showPastSessionNotification;
  // The deferred actions' pass of the agent's own; when empty the pass runs them with the handlers above.
  std::function<void()> processScheduledEvents;
  // The central audit: whether a kind is on (waiting for the central settings when asked) and the sending
  // of one event's line. Either empty: nothing goes to the central server.
  std::function<bool(unsigned kind, bool waitForSettings)> isAuditEventEnabled;
  std::function<void(unsigned kind, WORD code, const std::u16string& line)> registerAuditEvent;
  // The alerts of an ended remote-control session, before its history line is written.
  std::function<void(const Services::KCoS::Operator::ORCEvent& event)> sendAlerts;
};

// Central audit kinds and the code of their events.
constexpr unsigned kAuditRemoteControl = 1;
constexpr unsigned kAuditLogin = 2;
constexpr WORD kAuditEventCode = 8;

// One session of a snapshot with its login and logout times (seconds since 1970).
struct RT_LOGININFO : TS_SESSION_INFO {
  std::uint64_t loginTime = 0;
  std::uint64_t logoutTime = 0;
};

class CRealTimeAuditor {
 public:
  explicit CRealTimeAuditor(machine::Machine computer) : computer_(std::move(computer)) {}

  void ProcessPass(const AuditSettings& settings, const AuditHandlers& handlers);

  // Request 139: the report replaces the one waiting for the next pass.
  void SetPendingRemoteControlEvent(const Services::KCoS::Operator::ORCEvent& event);

  // The login event of a snapshot entry, as every history records it.
  Services::KCoS::Operator::OWinLoginEvent BuildEvent(const RT_LOGININFO& entry) const;

 private:
  struct OpenLogin {
    Services::KCoS::Operator::OWinLoginEvent event;
    UserDataHandle handle;
  };

  DWORD TakeSnapshot(std::vector<RT_LOGININFO>& snapshot) const;
  void ProcessNewLogins(const std::vector<RT_LOGININFO>& entries, const AuditSettings& settings,
                        const AuditHandlers& handlers);
  void ProcessLogouts(const std::vector<RT_LOGININFO>& entries, const AuditSettings& settings,
                      const AuditHandlers& handlers);
  void AuditReport(const Services::KCoS::Operator::ORCEvent& report, const AuditSettings& settings,
                   const AuditHandlers& handlers);
  void ProcessContinuingSessions(const std::vector<RT_LOGININFO>& entries, const AuditSettings& settings,
                                 const AuditHandlers& handlers);

  machine::Machine computer_;
  std::mutex pass_;
  std::vector<RT_LOGININFO> previous_;
  std::vector<OpenLogin> open_;
  std::mutex pendingMu_;
  Services::KCoS::Operator::ORCEvent pending_;
};

}  // namespace kes::collectors
