#include "collectors/scheduledevents.h"

#include <algorithm>

#include "collectors/agentkeys.h"
#include "collectors/errortext.h"
#include "collectors/sessions.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "platform/machine/clock.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OPowerActionSettings;

constexpr char16_t kArea[] = u"RTSrvEvents";
constexpr char16_t kValue[] = u"ScheduledEvents";
// A planned action runs at the first pass that finds less than this left.
constexpr std::int64_t kDueSeconds = 60;
constexpr std::int32_t kHelperTimeoutSeconds = 30;

std::u16string Replaced(std::u16string text, char16_t from, char16_t to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// "%i" read back: an optional sign and decimal digits that fit 32 bits.
bool ParseInt(std::u16string_view text, std::int32_t& out) {
  if (text.empty() || text.size() > 11) return false;
  std::int64_t value = 0;
  std::size_t i = 0;
  const bool negative = text[0] == u'-';
  if (negative || text[0] == u'+') ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(machine::fileTimeNow() / 10000000ULL) - 11644473600LL;
}

DWORD Save(const machine::Machine& computer, const std::vector<SRV_SCHEDULED_EVENT>& events) {
  std::vector<std::u16string> lines;
  for (const SRV_SCHEDULED_EVENT& event : events) lines.push_back(event.ToText());
  return WriteAgentList(computer, kArea, kValue, lines);
}

DWORD Load(const machine::Machine& computer, std::vector<SRV_SCHEDULED_EVENT>& events) {
  events.clear();
  std::vector<std::u16string> lines;
  const DWORD rc = ReadAgentList(computer, kArea, kValue, lines, true);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc) return rc;
  for (const std::u16string& line : lines) {
    SRV_SCHEDULED_EVENT event;
    if (SRV_SCHEDULED_EVENT::FromText(line, event)) events.push_back(std::move(event));
  }
  return 0;
}

// Under the value's lock: removes the first event of the type, then lets `add` append one.
DWORD Change(const machine::Machine& computer, std::int32_t removeType, const SRV_SCHEDULED_EVENT* add) {
  const auto lock = LockAgentValue(computer, kValue);
  std::vector<SRV_SCHEDULED_EVENT> events;
  if (const DWORD rc = Load(computer, events)) return rc;
  const auto first = std::find_if(events.begin(), events.end(),
                                  [&](const SRV_SCHEDULED_EVENT& e) { return e.type == removeType; });
  const bool removed = removeType != 0 && first != events.end();
  if (removed) events.erase(first);
  if (add) events.push_back(*add);
  if (!removed && !add) return 0;
  return Save(computer, events);
}

void ProcessShutdownAction(const machine::Machine& computer, const SRV_SCHEDULED_EVENT& event,
                           const ScheduledEventHandlers& handlers) {
  if (!event.time.IsValid()) {
    RemoveShutdownEvent(computer);
    return;
  }
  const std::int64_t remaining = std::max<std::int64_t>(0, event.time.GetTime64() - NowSeconds());
  if (remaining >= kDueSeconds) return;
  if (event.shutdown && handlers.runPowerAction) {
    const SRV_EVENT_ACTION& action = *event.shutdown;
    OPowerActionSettings settings;
    settings.SetActType(action.ActType);
    settings.SetFORCE(action.FORCE != 0);
    settings.SetCanAbort(action.CanAbort != 0);
    settings.SetReboot(action.Reboot != 0);
    settings.SetMsgTxt(action.MsgTxt);
    settings.SetTimeO(kHelperTimeoutSeconds);
    if (const HRESULT hr = handlers.runPowerAction(settings); FAILED(hr))
      ReportAgentWarningEvent(computer, text::formatW(u"Failed to execute the scheduled shutdown.\n%s",
                                                      FormatResultCodeText(hr).c_str()));
  }
  RemoveShutdownEvent(computer);
}

void ProcessShowPopupMsgAction(const machine::Machine& computer, const SRV_SCHEDULED_EVENT& event,
                               const ScheduledEventHandlers& handlers) {
  bool exists = false, interactive = false;
  if (IsUserLoggedIn_Console(computer, exists, interactive) != 0) {
    if (IsDebugTraceEnabled()) TraceLog(u"CScheduledEvents::ProcessEvents IsUserLoggedIn_Console failed");
    return;
  }
  if (!exists || !interactive) return;
  if (event.popup && handlers.showPopup) {
    const SRV_POPUP_ACTION& popup = *event.popup;
    if (const HRESULT hr = handlers.showPopup(popup.texts[1], popup.texts[0], popup.texts[2]); FAILED(hr)) {
      const std::u16string error = FormatResultCodeText(hr);
      ReportAgentWarningEvent(computer,
                              text::formatW(u"Failed to execute the scheduled show popup message.\n%s", error.c_str()));
      if (IsDebugTraceEnabled()) TraceLog(u"CScheduledEvents::ProcessShowPopupMsgAction failed (%s)", error.c_str());
    }
  }
  RemovePopupEvent(computer);
}

}  // namespace

std::u16string SRV_EVENT_ACTION::ToText() const {
  return text::formatW(u"%i|%s|%i|%i|%i", ActType, Replaced(MsgTxt, u'|', u'!').c_str(), FORCE, CanAbort, Reboot);
}

bool SRV_EVENT_ACTION::FromText(std::u16string_view text) {
  const std::vector<std::u16string_view> fields = CoreObjects::SplitFields(text, u'|');
  SRV_EVENT_ACTION read;
  if (fields.size() != 5 || !ParseInt(fields[0], read.ActType) || !ParseInt(fields[2], read.FORCE) ||
      !ParseInt(fields[3], read.CanAbort) || !ParseInt(fields[4], read.Reboot))
    return false;
  read.MsgTxt = std::u16string(fields[1]);
  *this = std::move(read);
  return true;
}

std::u16string SRV_POPUP_ACTION::ToText() const {
  return Replaced(texts[0], u'|', u'!') + u"|" + Replaced(texts[1], u'|', u'!') + u"|" + Replaced(texts[2], u'|', u'!');
}

bool SRV_POPUP_ACTION::FromText(std::u16string_view text) {
  const std::vector<std::u16string_view> fields = CoreObjects::SplitFields(text, u'|');
  if (fields.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) texts[i] = std::u16string(fields[i]);
  return true;
}

std::u16string SRV_SCHEDULED_EVENT::ToText() const {
  std::u16string action;
  if (type == kEventShutdown && shutdown) action = shutdown->ToText();
  if (type == kEventPopup && popup) action = popup->ToText();
  return time.GetString() + text::formatW(u",%i,", type) + Replaced(action, u',', u'!');
}

bool SRV_SCHEDULED_EVENT::FromText(std::u16string_view line, SRV_SCHEDULED_EVENT& out) {
  out = SRV_SCHEDULED_EVENT();
  const std::size_t first = line.find(u',');
  if (first == std::u16string_view::npos) return false;
  const std::size_t second = line.find(u',', first + 1);
  const std::u16string_view typeText =
      line.substr(first + 1, second == std::u16string_view::npos ? std::u16string_view::npos : second - first - 1);
  if (!ParseInt(typeText, out.type)) return false;
  const std::u16string time(line.substr(0, first));
  if (!time.empty() && time != u" ") out.time.SetString(time.c_str());
  const std::u16string_view action = second == std::u16string_view::npos ? std::u16string_view() : line.substr(second + 1);
  if (out.type == kEventShutdown) {
    SRV_EVENT_ACTION read;
    if (read.FromText(action)) out.shutdown = std::move(read);
  } else if (out.type == kEventPopup) {
    SRV_POPUP_ACTION read;
    if (read.FromText(action)) out.popup = std::move(read);
  }
  return true;
}

DWORD LoadScheduledEvents(const machine::Machine& computer, std::vector<SRV_SCHEDULED_EVENT>& events) {
  const auto lock = LockAgentValue(computer, kValue);
  return Load(computer, events);
}

DWORD SaveScheduledEvents(const machine::Machine& computer, const std::vector<SRV_SCHEDULED_EVENT>& events) {
  const auto lock = LockAgentValue(computer, kValue);
  return Save(computer, events);
}

DWORD AddScheduledEvent(const machine::Machine& computer, const SRV_SCHEDULED_EVENT& event) {
  return Change(computer, 0, &event);
}

DWORD RemovePopupEvent(const machine::Machine& computer) { return Change(computer, kEventPopup, nullptr); }

DWORD RemoveShutdownEvent(const machine::Machine& computer) { return Change(computer, kEventShutdown, nullptr); }

bool GetScheduledShutdown(const machine::Machine& computer, KESTIMESTAMP& time, SRV_EVENT_ACTION& action) {
  std::vector<SRV_SCHEDULED_EVENT> events;
  if (LoadScheduledEvents(computer, events)) return false;
  for (const SRV_SCHEDULED_EVENT& event : events) {
    if (event.type != kEventShutdown || !event.shutdown) continue;
    time = event.time;
    action = *event.shutdown;
    return true;
  }
  return false;
}

DWORD ScheduleShowPopup(const machine::Machine& computer, std::u16string_view text1, std::u16string_view text2,
                        std::u16string_view text3) {
  SRV_SCHEDULED_EVENT event;
  event.type = kEventPopup;
  event.popup = SRV_POPUP_ACTION{{std::u16string(text1), std::u16string(text2), std::u16string(text3)}};
  return Change(computer, kEventPopup, &event);
}

DWORD ScheduleShutdown(const machine::Machine& computer, const KESTIMESTAMP& time, std::int32_t actType,
                       std::u16string_view message, bool force, bool canAbort, bool reboot) {
  SRV_SCHEDULED_EVENT event;
  event.time = time;
  event.type = kEventShutdown;
  event.shutdown = SRV_EVENT_ACTION{actType, std::u16string(message), force ? 1 : 0, canAbort ? 1 : 0, reboot ? 1 : 0};
  return Change(computer, kEventShutdown, &event);
}

DWORD IsUserLoggedIn_Console(const machine::Machine& computer, bool& exists, bool& interactive) {
  exists = interactive = false;
  std::vector<TS_SESSION_INFO> sessions;
  if (const DWORD rc = EnumerateWtsSessions(computer, sessions)) return rc;
  for (const TS_SESSION_INFO& session : sessions) {
    if (!text::equalsNoCase(session.station, u"Console")) continue;
    exists = true;
    // A console waiting at its logon screen has nobody to show anything to.
    interactive = !session.user.empty() && IsSessionInteractive(computer, session.id);
    break;
  }
  return 0;
}

void ProcessScheduledEvents(const machine::Machine& computer, const ScheduledEventHandlers& handlers) {
  std::vector<SRV_SCHEDULED_EVENT> events;
  if (LoadScheduledEvents(computer, events)) return;
  for (const SRV_SCHEDULED_EVENT& event : events) {
    if (event.type == kEventShutdown) ProcessShutdownAction(computer, event, handlers);
    if (event.type == kEventPopup) ProcessShowPopupMsgAction(computer, event, handlers);
  }
}

}  // namespace kes::collectors
