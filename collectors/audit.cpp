#include "collectors/audit.h"

#include <algorithm>

#include "collectors/agentkeys.h"
#include "collectors/loginhistory.h"
#include "collectors/sessionuser.h"
#include "core/trace.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;

std::uint64_t AuditNowSeconds() { return (machine::fileTimeNow() - 116444736000000000ULL) / 10000000ULL; }

bool SameSession(const TS_SESSION_INFO& a, const TS_SESSION_INFO& b) {
  return a.id == b.id && text::equalsNoCase(a.user, b.user) && text::equalsNoCase(a.domain, b.domain);
}

std::u16string AuditText(const CoreObjects::ODataObject& record, const char* key) {
  return Services::KCoS::Operator::ReadText(record, key).GetWString();
}

std::u16string AccountOf(const TS_SESSION_INFO& entry) {
  return entry.domain.empty() || entry.user.empty() ? std::u16string() : entry.domain + u"\\" + entry.user;
}

bool Stopping(const AuditSettings& settings) { return settings.stop && settings.stop->load(); }

// Sends the event's line when the central server asks for its kind.
void SendCentralAudit(const AuditHandlers& handlers, unsigned kind, bool wait, const std::u16string& line) {
  if (handlers.isAuditEventEnabled && handlers.registerAuditEvent && handlers.isAuditEventEnabled(kind, wait))
    handlers.registerAuditEvent(kind, kAuditEventCode, line);
}

void ReportFailure(const machine::Machine& computer, const TS_SESSION_INFO& entry, const char16_t* format, DWORD rc) {
  ReportAgentEvent(computer, eventlog::EVENTLOG_WARNING_TYPE, 2, 6514,
                   {entry.user, entry.domain, text::formatW(format, win32::systemMessage(rc).c_str())});
}

}  // namespace

OWinLoginEvent CRealTimeAuditor::BuildEvent(const RT_LOGININFO& entry) const {
  OWinLoginEvent event;
  event.SetComputer(computer_.name());
  WKSTA_INFO_100 workstation;
  if (machine::ComputerIdentity(computer_).netWkstaGetInfo(workstation) == 0)
    event.SetComputerDomain(workstation.wki100_langroup);
  event.SetUserName(entry.user);
  event.SetUserDomain(entry.domain);
  event.SetTimeStart(entry.loginTime);
  if (entry.logoutTime) event.SetTimeEnd(entry.logoutTime);
  event.SetIsRDPSess(!entry.clientName.empty());
  event.SetSessionID(static_cast<std::int32_t>(entry.id));
  event.SetRDP_ClientMacID(entry.clientAddress.empty()
                               ? entry.clientName
                               : text::formatW(u"%s - [%s]", entry.clientName.c_str(), entry.clientAddress.c_str()));
  return event;
}

DWORD CRealTimeAuditor::TakeSnapshot(std::vector<RT_LOGININFO>& snapshot) const {
  snapshot.clear();
  const std::uint64_t now = AuditNowSeconds();
  std::vector<TS_SESSION_INFO> sessions;
  if (EnumerateUserSessions(computer_, sessions, false) == 0) {
    for (const TS_SESSION_INFO& session : sessions) {
      if (session.id == static_cast<DWORD>(-1)) continue;
      RT_LOGININFO entry;
      static_cast<TS_SESSION_INFO&>(entry) = session;
      entry.loginTime = now;
      snapshot.push_back(std::move(entry));
    }
    return 0;
  }
  // Without the session list, the console's user stands for the computer's.
  std::u16string account;
  if (const DWORD rc = GetSessionUserName(computer_, GetSessionIdByKind(computer_, 0), account)) return rc;
  const std::size_t slash = account.find(u'\\');
  RT_LOGININFO console;
  console.id = 0;
  console.station = u"Console";
  console.state = WTSActive;
  console.domain = slash == std::u16string::npos ? std::u16string() : account.substr(0, slash);
  console.user = slash == std::u16string::npos ? account : account.substr(slash + 1);
  console.loginTime = now;
  snapshot.push_back(std::move(console));
  return 0;
}

void CRealTimeAuditor::ProcessNewLogins(const std::vector<RT_LOGININFO>& entries, const AuditSettings& settings,
                                        const AuditHandlers& handlers) {
  for (const RT_LOGININFO& entry : entries) {
    if (Stopping(settings)) return;
    const OWinLoginEvent event = BuildEvent(entry);
    SendCentralAudit(handlers, kAuditLogin, true, FormatUserHistoryRecord(event));
    if (const DWORD rc = AddMachineLoginEvent(computer_, event, settings.machineMaximum))
      ReportFailure(computer_, entry, u"Failed to update machine database. %s", rc);
    UserDataSettings userSettings;
    userSettings.maximum = settings.userMaximum;
    userSettings.stop = settings.stop;
    userSettings.centralRepository = settings.centralRepository;
    computer_KesNTUserData userData(computer_, event, userSettings);
    DWORD error = 0;
    if (const UserDataHandle handle = userData.UpdateLoginHistory(error)) {
      open_.push_back({event, handle});
      userData.UpdateTracingData(handle);
    } else if (!Stopping(settings)) {
      ReportFailure(computer_, entry, u"Failed to update user database. %s", error);
    }
    ClearPendingNotificationsOfSession(computer_, entry.id);
    if (const std::u16string account = AccountOf(entry); !account.empty())
      ClearPendingNotificationsOfUser(computer_, account);
  }
}

void CRealTimeAuditor::ProcessLogouts(const std::vector<RT_LOGININFO>& entries, const AuditSettings& settings,
                                      const AuditHandlers& handlers) {
  for (const RT_LOGININFO& entry : entries) {
    const OWinLoginEvent event = BuildEvent(entry);
    SendCentralAudit(handlers, kAuditLogin, false, FormatUserHistoryRecord(event));
    if (const DWORD rc = UpdateMachineLogoutEvent(computer_, event, settings.machineMaximum))
      ReportFailure(computer_, entry, u"Failed to update machine database (2). %s", rc);
    const auto open = std::find_if(open_.begin(), open_.end(), [&](const OpenLogin& login) {
      return static_cast<DWORD>(login.event.GetSessionID()) == entry.id &&
             text::equalsNoCase(AuditText(login.event, "UserName"), entry.user) &&
             text::equalsNoCase(AuditText(login.event, "UserDomain"), entry.domain);
    });
    if (open == open_.end()) continue;
    const OpenLogin login = *open;
    open_.erase(open);
    OWinLoginEvent logout(login.event.Clone());
    logout.SetTimeStart(event.GetTimeStart());
    logout.SetTimeEnd(event.GetTimeEnd());
    UserDataSettings userSettings;
    userSettings.maximum = settings.userMaximum;
    userSettings.stop = settings.stop;
    if (const DWORD rc = computer_KesNTUserData(computer_, logout, userSettings).UpdateLogoutHistory(login.handle))
      ReportFailure(computer_, entry, u"Failed to update user database (2). %s", rc);
  }
}

void CRealTimeAuditor::ProcessContinuingSessions(const std::vector<RT_LOGININFO>& entries,
                                                 const AuditSettings& settings, const AuditHandlers& handlers) {
  for (const RT_LOGININFO& entry : entries) {
    const auto open = std::find_if(open_.begin(), open_.end(), [&](const OpenLogin& login) {
      return static_cast<DWORD>(login.event.GetSessionID()) == entry.id &&
             text::equalsNoCase(AuditText(login.event, "UserName"), entry.user) &&
             text::equalsNoCase(AuditText(login.event, "UserDomain"), entry.domain);
    });
    if (open != open_.end()) {
      UserDataSettings userSettings;
      userSettings.maximum = settings.userMaximum;
      userSettings.stop = settings.stop;
    userSettings.stop = settings.stop;
      computer_KesNTUserData(computer_, open->event, userSettings).UpdateTracingData(open->handle);
    }
    if (!settings.notifyPastSession) continue;
    bool pending = false;
    if (HasPendingNotification(computer_, entry.domain + u"\\" + entry.user, pending) == 0 &&
        pending && handlers.showPastSessionNotification)
      handlers.showPastSessionNotification(entry.id);
  }
  if (!settings.notifyPastSession) ClearPendingNotificationsOfSession(computer_, static_cast<DWORD>(-1));
}

void CRealTimeAuditor::ProcessPass(const AuditSettings& settings, const AuditHandlers& handlers) {
  const std::lock_guard lock(pass_);
  accounts::revertToSelf();
  std::vector<RT_LOGININFO> snapshot;
  const DWORD taken = TakeSnapshot(snapshot);
  if (taken && IsDebugTraceEnabled())
    TraceLog(u"loginEvents_ProcessNewSnapshot::loginEvents_TakeSnapshot failed with error %u", taken);
  // Nobody logged on is a snapshot too; any other failure leaves the previous one for the next pass.
  if (taken == 0 || taken == ERROR_NOT_LOGGED_ON) {
    std::vector<RT_LOGININFO> ended, continuing, fresh;
    const std::uint64_t now = AuditNowSeconds();
    for (const RT_LOGININFO& old : previous_) {
      const bool still = std::any_of(snapshot.begin(), snapshot.end(), [&](const auto& e) { return SameSession(e, old); });
      if (!still) {
        RT_LOGININFO gone = old;
        gone.logoutTime = now;
        ended.push_back(std::move(gone));
      }
    }
    for (RT_LOGININFO& entry : snapshot) {
      const auto old = std::find_if(previous_.begin(), previous_.end(), [&](const auto& e) { return SameSession(e, entry); });
      if (old != previous_.end()) {
        entry.loginTime = old->loginTime;
        continuing.push_back(entry);
      } else {
        fresh.push_back(entry);
      }
    }
    if (!fresh.empty()) ProcessNewLogins(fresh, settings, handlers);
    if (!ended.empty()) ProcessLogouts(ended, settings, handlers);
    if (!continuing.empty()) ProcessContinuingSessions(continuing, settings, handlers);
    previous_ = std::move(snapshot);
  }
  if (handlers.processScheduledEvents) handlers.processScheduledEvents();
  else ProcessScheduledEvents(computer_, handlers);
  ORCEvent report;
  {
    const std::lock_guard hold(pendingMu_);
    if (IsRemoteControlEventComplete(pending_)) {
      report = pending_;
      pending_ = ORCEvent();
    }
  }
  if (IsRemoteControlEventComplete(report)) AuditReport(report, settings, handlers);
}

void CRealTimeAuditor::AuditReport(const ORCEvent& report, const AuditSettings& settings,
                                   const AuditHandlers& handlers) {
  ReportRemoteControlEvent(computer_, report);
  if (!report.GetIsNfyPnd()) return;
  if (handlers.sendAlerts) handlers.sendAlerts(report);
  AppendRemoteControlHistory(computer_, report, settings.rmsMaximum);
  SendCentralAudit(handlers, kAuditRemoteControl, false, FormatRemoteControlRecord(report));
}

void CRealTimeAuditor::SetPendingRemoteControlEvent(const ORCEvent& event) {
  const std::lock_guard hold(pendingMu_);
  pending_ = ORCEvent(event.Clone());
}

}  // namespace kes::collectors
