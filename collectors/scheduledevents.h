// The agent's deferred actions on one computer, kept in its registry ("RTSrvEvents", one text per event):
// at most one planned power action and at most one popup waiting for someone at the console, and the
// pass that runs a planned action once less than a minute remains and shows a popup once the console is
// interactive. Each change is one read-change-write step among the threads of a process. Results are
// Win32 codes. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// A planned power action; the defaults are those of a fresh action.
struct SRV_EVENT_ACTION {
  std::int32_t ActType = 1;
  std::u16string MsgTxt;
  std::int32_t FORCE = 0;
  std::int32_t CanAbort = 1;
  std::int32_t Reboot = 1;

  void Reset() { *this = SRV_EVENT_ACTION(); }
  // "ActType|MsgTxt|FORCE|CanAbort|Reboot", a "|" in the message written as "!".
  std::u16string ToText() const;
  bool FromText(std::u16string_view text);
};

// A popup's three texts: the request's second, first and third.
struct SRV_POPUP_ACTION {
  std::u16string texts[3];

  std::u16string ToText() const;
  bool FromText(std::u16string_view text);
};

// Event types.
constexpr std::int32_t kEventShutdown = 1;
constexpr std::int32_t kEventPopup = 2;

struct SRV_SCHEDULED_EVENT {
  KESTIMESTAMP time;  // empty for popups
  std::int32_t type = 0;
  std::optional<SRV_EVENT_ACTION> shutdown;
  std::optional<SRV_POPUP_ACTION> popup;

  // "time,type,action" with every "," of the action written as "!"; the replacements are not undone.
  std::u16string ToText() const;
  // False for text without a numeric type after the time; an action that does not parse is left out.
  static bool FromText(std::u16string_view text, SRV_SCHEDULED_EVENT& out);
};

// Strings that do not parse are skipped; a missing value is an empty list.
DWORD LoadScheduledEvents(const machine::Machine& computer, std::vector<SRV_SCHEDULED_EVENT>& events);
DWORD SaveScheduledEvents(const machine::Machine& computer, const std::vector<SRV_SCHEDULED_EVENT>& events);
DWORD AddScheduledEvent(const machine::Machine& computer, const SRV_SCHEDULED_EVENT& event);
// The first event of the type goes; 0 when there is none.
DWORD RemovePopupEvent(const machine::Machine& computer);
DWORD RemoveShutdownEvent(const machine::Machine& computer);
// The first planned action that has one; false when none is planned.
bool GetScheduledShutdown(const machine::Machine& computer, KESTIMESTAMP& time, SRV_EVENT_ACTION& action);
// Each replaces the one stored before.
DWORD ScheduleShowPopup(const machine::Machine& computer, std::u16string_view text1, std::u16string_view text2,
                        std::u16string_view text3);
DWORD ScheduleShutdown(const machine::Machine& computer, const KESTIMESTAMP& time, std::int32_t actType,
                       std::u16string_view message, bool force, bool canAbort, bool reboot);

// Whether a "Console" session exists and whether it can show programs to a user logged on there.
DWORD IsUserLoggedIn_Console(const machine::Machine& computer, bool& exists, bool& interactive);

// What the pass hands on: the power request it builds (ID 43's "inf"), and the popup's texts in the
// request's order. Each answers the request's result; a negative one is reported as warning 6500.
struct ScheduledEventHandlers {
  std::function<HRESULT(const Services::KCoS::Operator::OPowerActionSettings&)> runPowerAction;
  std::function<HRESULT(const std::u16string& first, const std::u16string& second, const std::u16string& third)>
      showPopup;
};

// The pass of the audit thread, at the machines' clock's time.
void ProcessScheduledEvents(const machine::Machine& computer, const ScheduledEventHandlers& handlers);

}  // namespace kes::collectors
