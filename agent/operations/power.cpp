// Command 43 and the state merge; command 49, which stores a popup while nobody works at the console.
#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/operations/computerhandlers.h"
#include "agent/operations/systemhandlers.h"
#include "collectors/power.h"
#include "collectors/scheduledevents.h"
#include "collectors/sessions.h"
#include "core/timestamp.h"

namespace kes::agent::operations {
namespace {

using Services::KCoS::Operator::OPowerActionSettings;
using host::HelperKind;

constexpr DWORD kHelperLimitMs = 30000;
constexpr DWORD kPowerNoLogonSession = 1365;  // ERROR_NO_SUCH_LOGON_SESSION
constexpr DWORD kHelperUnreachable = 15003;

bool ActsOnComputer(std::int32_t type) {
  return type == 1 || type == 2 || type == 4 || type == 9 || type == 10;
}

void AnswerWith(KesCSFrame& frame, DWORD code) {
  frame.frameType = 1;
  frame.resultCode = code;
}

// Whether telling every user session's helper reaches one that can act: a user is logged on and some
// listed session can show programs. A failed listing is the fan-out's to answer.
bool HelpersCanAct(const machine::Machine& computer) {
  std::vector<collectors::TS_SESSION_INFO> sessions;
  if (collectors::EnumerateUserSessions(computer, sessions, true) != 0) return true;
  const bool user = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return !s.user.empty(); });
  return user && std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
           return collectors::IsSessionInteractive(computer, s.id);
         });
}

}  // namespace

int PowerActions::PowerAnswerRank(std::int32_t answer) {
  static constexpr std::int32_t kOrder[] = {9, 1, 2, 4, 6, 7, 5, 10, 8, 3};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (kOrder[i] == answer) return i + 1;
  return 0;
}

std::int32_t PowerActions::MergePowerAnswers(const KesCSFrame& frame) {
  const std::size_t count = frame.Items().size();
  if (count == 0) return 7;
  std::int32_t result = frame.GetDataInt(0);
  if (result == 9) result = 7;
  for (std::size_t i = 1; i < count && result != 3; ++i) {
    const std::int32_t answer = frame.GetDataInt(i);
    if (answer == 9) continue;
    if (PowerAnswerRank(answer) > PowerAnswerRank(result)) result = answer;
  }
  return result;
}

void PowerActions::AskState(KesCSFrame& frame, std::int32_t type) {
  const std::int32_t last = lastType_.load();
  if (ActsOnComputer(last) || last == 12) {
    KesCSFrame copy;
    copy.CopyFrom(frame);
    frame.RemoveAllData();
    routes_.ToAllSessions(copy, HelperKind::System, true);
    AnswerWith(frame, (copy.resultCode & 0xFFFFu) == kHelperUnreachable ? 0 : copy.resultCode);
    if (type != 5) return;
    const std::int32_t merged = MergePowerAnswers(copy);
    frame.AddDataUInt(static_cast<std::uint32_t>(merged));
    if (merged == 3) {
      copy.Reset();
      copy.ID = 43;
      copy.frameType = 0;
      OPowerActionSettings settings;
      settings.SetActType(6);
      copy.AddDataObject(settings, u"inf");
      routes_.ToAllSessions(copy, HelperKind::System, false);
    }
    return;
  }
  routes_.ToHelper(frame, HelperKind::System, kHelperLimitMs);
  if (type == 5 && frame.resultCode == 0 && !frame.Items().empty() && frame.GetDataInt(0) == 9)
    frame.SetDataUInt(0, 6);
}

void PowerActions::ProcessPowerAction(KesCSFrame& frame) {
  OPowerActionSettings settings;
  if (!frame.GetDataObjectByName(u"inf", settings)) {
    if (frame.FindData(u"inf") < 0) return;
    // Not read whole: a planned action whose time was lost would run now.
    frame.RemoveAllData();
    return AnswerWith(frame, ERROR_INVALID_PARAMETER);
  }
  const std::int32_t type = settings.GetActType();
  const auto planned = static_cast<std::int64_t>(settings.GetSchl());

  if (type == 7) {
    frame.RemoveAllData();
    AnswerWith(frame, 0);
    KESTIMESTAMP when;
    collectors::SRV_EVENT_ACTION action;
    if (collectors::GetScheduledShutdown(computer_, when, action)) {
      OPowerActionSettings report;
      report.SetSchl(static_cast<std::uint64_t>(when.GetTime64()));
      report.SetActType(action.ActType);
      frame.AddDataObject(report, u"inf");
    } else {
      frame.AddDataUInt(0);
    }
    return;
  }
  if (type == 8) {
    frame.RemoveAllData();
    frame.SetWin32Result(collectors::RemoveShutdownEvent(computer_));
    return;
  }
  if (planned != 0) {
    KESTIMESTAMP when;
    when.SetTime(planned);
    frame.RemoveAllData();
    if (!when.IsValid()) return AnswerWith(frame, ERROR_INVALID_PARAMETER);
    frame.SetWin32Result(collectors::ScheduleShutdown(computer_, when, type, settings.GetMsgTxt().GetWString(),
                                                      settings.GetFORCE(), settings.GetCanAbort(),
                                                      settings.GetReboot()));
    return;
  }

  if (ActsOnComputer(type) && HelpersCanAct(computer_)) {
    routes_.ToAllSessions(frame, HelperKind::System, false);
  } else if (ActsOnComputer(type)) {
    // Nobody's helper would carry it out: done here, rather than answered as done and lost.
    const auto countdown = static_cast<DWORD>(std::max(settings.GetTimeO(), 0));
    frame.RemoveAllData();
    frame.SetWin32Result(collectors::StartPowerAction(computer_, type, countdown, settings.GetMsgTxt().GetWString(),
                                                      settings.GetFORCE(), 0));
  } else if (type == 3 || type == 11) {
    const DWORD session = frame.session == -1 ? collectors::GetSessionIdByKind(computer_, 1)
                                              : static_cast<DWORD>(frame.session);
    if (collectors::IsSessionInteractive(computer_, session)) {
      routes_.ToHelper(frame, HelperKind::System, kHelperLimitMs);
    } else {
      frame.RemoveAllData();
      if (type == 3 && settings.GetFORCE())
        frame.SetWin32Result(collectors::LogoffWtsSession(computer_, session, false));
      else
        AnswerWith(frame, kPowerNoLogonSession);
    }
  } else if (type == 12) {
    std::vector<collectors::TS_SESSION_INFO> sessions;
    if (collectors::EnumerateUserSessions(computer_, sessions, true) != 0) sessions.clear();
    bool connected = false, loggedOff = false;
    for (const collectors::TS_SESSION_INFO& session : sessions) {
      if (session.IsConnected()) {
        connected = true;
      } else {
        collectors::LogoffWtsSession(computer_, session.id, false);
        loggedOff = true;
      }
    }
    if (!connected) {
      AnswerWith(frame, 0);
    } else {
      if (loggedOff) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
      routes_.ToAllSessions(frame, HelperKind::System, false);
    }
  } else {
    AskState(frame, type);
    return;
  }
  lastType_.store(type);
}

DWORD SystemHandlers::PowerAction(KesCSFrame& frame, RequestContext&) {
  // Without "inf" the frame goes back as it came: the dispatcher only marks it as the answer.
  power_.ProcessPowerAction(frame);
  return frame.resultCode;
}

DWORD SystemHandlers::MessageToConsoleUser(KesCSFrame& frame, RequestContext&) {
  bool exists = false, interactive = false;
  if (frame.session == -1 && frame.Items().size() >= 4 && frame.GetDataInt(3) != 0 &&
      collectors::IsUserLoggedIn_Console(computer_, exists, interactive) == 0 && !(exists && interactive)) {
    const std::u16string first = frame.GetDataString(0), second = frame.GetDataString(1),
                         third = frame.GetDataString(2);
    frame.RemoveAllData();
    frame.SetWin32Result(collectors::ScheduleShowPopup(computer_, second, first, third));
    return 0;
  }
  seams_.routes.ToHelper(frame, HelperKind::System, kHelperLimitMs);
  return frame.resultCode;
}

}  // namespace kes::agent::operations
