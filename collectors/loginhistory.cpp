#include "collectors/loginhistory.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

#include "collectors/agentkeys.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/facility.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OInventoryData;
using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;

constexpr char16_t kLoginArea[] = u"RTSrvAudit";
constexpr char16_t kLoginValue[] = u"LogginHistory";
constexpr char16_t kRmsArea[] = u"RMSAudit";
constexpr char16_t kRmsValue[] = u"RMSHistory";
// The texts of a remote-control event record are cut to this length.
constexpr std::size_t kEventTextLimit = 255;

// A decimal number as the C runtime reads it: leading digits, 0 when there are none.
std::uint64_t Leading(std::u16string_view text) {
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9' || value > 0xFFFFFFFFFFFFFFFull / 10) break;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  return value;
}

std::u16string Text(const CoreObjects::ODataObject& record, const char* key) {
  return Services::KCoS::Operator::ReadText(record, key).GetWString();
}

// A field's text as a record keeps it: a "|" would end the field early, a line end the record.
std::u16string Bars(std::u16string text) {
  std::replace_if(text.begin(), text.end(), [](char16_t c) { return c == u'|' || c == u'\r' || c == u'\n'; }, u'!');
  return text;
}

// Reads a history under its lock, lets `change` alter it, writes it back when asked to.
template <typename Change>
DWORD ChangeList(const machine::Machine& computer, const char16_t* area, const char16_t* value, Change change) {
  const auto lock = LockAgentValue(computer, value);
  std::vector<std::u16string> lines;
  const DWORD read = ReadAgentList(computer, area, value, lines, true);
  if (read && read != ERROR_FILE_NOT_FOUND) return read;
  bool write = true;
  if (const DWORD rc = change(lines, read == 0, write)) return rc;
  return write ? WriteAgentList(computer, area, value, lines) : 0;
}

std::vector<std::u16string> ValidLoginLines(const std::vector<std::u16string>& lines) {
  std::vector<std::u16string> out;
  for (const std::u16string& line : lines)
    if (ParseLoginHistoryRecord(line, OWinLoginEvent())) out.push_back(line);
  return out;
}

void Cut(std::vector<std::u16string>& lines, std::uint32_t maximum) {
  if (lines.size() > maximum) lines.resize(maximum);
}

std::vector<std::u16string> ReadRmsLines(const machine::Machine& computer) {
  std::vector<std::u16string> lines;
  ReadAgentList(computer, kRmsArea, kRmsValue, lines);
  return lines;
}

// Clears the pending flag of the events `match` picks; rewrites only a history that changed.
template <typename Match>
DWORD ClearPending(const machine::Machine& computer, Match match) {
  return ChangeList(computer, kRmsArea, kRmsValue, [&](std::vector<std::u16string>& lines, bool read, bool& write) {
    write = false;
    if (!read || lines.empty()) return DWORD{0};
    for (std::u16string& line : lines) {
      ORCEvent event;
      if (!ParseRemoteControlRecord(line, event) || !event.GetIsNfyPnd() || !match(event)) continue;
      event.SetIsNfyPnd(false);
      line = FormatRemoteControlRecord(event);
      write = true;
    }
    return DWORD{0};
  });
}

}  // namespace

std::u16string FormatHistoryTime(std::uint64_t seconds) {
  if (seconds == 0) return {};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  return text::formatW(u"%04d%02d%02d%02d%02d%02d.000000+000", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

std::uint64_t ParseHistoryTime(std::u16string_view text) {
  if (text.size() < 14) return 0;
  int parts[6] = {};
  static constexpr std::size_t kWidths[] = {4, 2, 2, 2, 2, 2};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t n = 0; n < kWidths[i]; ++n, ++at) {
      if (text[at] < u'0' || text[at] > u'9') return 0;
      parts[i] = parts[i] * 10 + (text[at] - u'0');
    }
  }
  if (parts[0] < 1970 || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31 || parts[3] > 23 ||
      parts[4] > 59 || parts[5] > 59)
    return 0;
  std::tm local{};
  local.tm_year = parts[0] - 1900;
  local.tm_mon = parts[1] - 1;
  local.tm_mday = parts[2];
  local.tm_hour = parts[3];
  local.tm_min = parts[4];
  local.tm_sec = parts[5];
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  return t <= 0 ? 0 : static_cast<std::uint64_t>(t);
}

// The lines are read by their number of fields: a "|" in a text (a remote client names itself) would move
// the fields after it, or make the line one that is not read at all.
std::u16string FormatMachineHistoryRecord(const OWinLoginEvent& e) {
  const std::u16string start = FormatHistoryTime(e.GetTimeStart());
  return Bars(Text(e, "Computer")) + u"|" + Bars(Text(e, "UserName")) + u"|" + Bars(Text(e, "UserDomain")) + u"|" +
         start + u"|" + start + u"|" + FormatHistoryTime(e.GetTimeEnd()) + u"|" + (e.GetIsRDPSess() ? u"1" : u"0") +
         u"|" + Bars(Text(e, "RDP_ClientMacID"));
}

std::u16string FormatUserHistoryRecord(const OWinLoginEvent& e) {
  return Bars(Text(e, "Computer")) + u"|" + Bars(Text(e, "ComputerDomain")) + u"|" + Bars(Text(e, "UserName")) + u"|" +
         Bars(Text(e, "UserDomain")) + u"|" + FormatHistoryTime(e.GetTimeStart()) + u"|" +
         FormatHistoryTime(e.GetTimeEnd()) + u"|" + (e.GetIsRDPSess() ? u"1" : u"0") + u"|" +
         Bars(Text(e, "RDP_ClientMacID")) + u"|1";
}

bool ParseLoginHistoryRecord(std::u16string_view line, OWinLoginEvent event) {
  event.Clear();
  const std::vector<std::u16string_view> f = CoreObjects::SplitFields(line, u'|');
  const auto text = [&](std::size_t i, const char* key) { event.SetStringW(key, std::u16string(f[i])); };
  const auto time = [&](std::size_t i, const char* key) { event.SetTime(key, ParseHistoryTime(f[i])); };
  switch (f.size()) {
    case 4:
    case 5: {
      const std::size_t d = f.size() - 4;
      text(0, "Computer");
      if (d) text(1, "ComputerDomain");
      text(1 + d, "UserName");
      text(2 + d, "UserDomain");
      time(3 + d, "TimeStart");
      break;
    }
    case 8:
      text(0, "Computer");
      text(1, "UserName");
      text(2, "UserDomain");
      time(4, "TimeStart");
      time(5, "TimeEnd");
      event.SetIsRDPSess(Leading(f[6]) != 0);
      text(7, "RDP_ClientMacID");
      break;
    case 9:
      text(0, "Computer");
      text(1, "ComputerDomain");
      text(2, "UserName");
      text(3, "UserDomain");
      time(4, "TimeStart");
      time(5, "TimeEnd");
      event.SetIsRDPSess(Leading(f[6]) != 0);
      text(7, "RDP_ClientMacID");
      break;
    default:
      return false;
  }
  return !Text(event, "Computer").empty() && !Text(event, "UserName").empty();
}

void ReadMachineLoginHistory(const machine::Machine& computer, CoreObjects::ODataObjectList& events) {
  events.RemoveAll();
  std::vector<std::u16string> lines;
  {
    const auto lock = LockAgentValue(computer, kLoginValue);
    ReadAgentList(computer, kLoginArea, kLoginValue, lines);
  }
  for (const std::u16string& line : lines) {
    OWinLoginEvent event;
    if (ParseLoginHistoryRecord(line, event)) events.AddTail(event);
  }
}

namespace {

// The computer's login history as the journal names its changes ("audit", the line as argument), with the
// acting token.
const machine::Facility& AuditFacility() {
  static const machine::Facility facility{.name = "audit", .tables = {}};
  return facility;
}

DWORD Journalled(const machine::Machine& computer, std::string_view op, const std::u16string& line,
                 const std::function<DWORD()>& change) {
  return computer.write(AuditFacility(), op, kLoginValue, {{u"line", line}},
                        [&](machine::Transaction&) { return change(); });
}

}  // namespace

DWORD AddMachineLoginEvent(const machine::Machine& computer, const OWinLoginEvent& event, std::uint32_t maximum) {
  const std::u16string line = FormatMachineHistoryRecord(event);
  return Journalled(computer, "AddMachineLoginEvent", line, [&] {
    return ChangeList(computer, kLoginArea, kLoginValue, [&](std::vector<std::u16string>& lines, bool read, bool&) {
      lines = read ? ValidLoginLines(lines) : std::vector<std::u16string>();
      lines.insert(lines.begin(), line);
      Cut(lines, maximum);
      return DWORD{0};
    });
  });
}

DWORD UpdateMachineLogoutEvent(const machine::Machine& computer, const OWinLoginEvent& event, std::uint32_t maximum) {
  OWinLoginEvent login(event.Clone());
  login.SetTimeEnd(0);
  const std::u16string loginLine = FormatMachineHistoryRecord(login);
  const std::u16string line = FormatMachineHistoryRecord(event);
  return Journalled(computer, "UpdateMachineLogoutEvent", line, [&] {
    return ChangeList(computer, kLoginArea, kLoginValue, [&](std::vector<std::u16string>& lines, bool read, bool&) {
      lines = read ? ValidLoginLines(lines) : std::vector<std::u16string>();
      const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::u16string& l) {
        return l.find(loginLine) != std::u16string::npos;
      });
      if (found != lines.end()) lines.erase(found);
      lines.insert(lines.begin(), line);
      Cut(lines, maximum);
      return DWORD{0};
    });
  });
}

std::u16string FormatRemoteControlRecord(const ORCEvent& e) {
  const std::u16string start = text::toUtf16(std::to_string(e.GetstartTime()));
  const std::u16string end = text::toUtf16(std::to_string(e.GetendTime()));
  std::u16string line = text::formatW(u"%u|", e.GetIsNfyPnd() ? 1u : 0u) + Bars(Text(e, "consUser")) + u"|" +
                        Bars(Text(e, "adminUser")) + u"|" + Bars(Text(e, "adminMac")) + u"|" +
                        (e.GetIsStealth() ? u"ON" : u"OFF") + u"|" + start + u"|" + end + u"|" + start + u"|" + end +
                        text::formatW(u"|%u", static_cast<unsigned>(e.GetSessionID()));
  if (const std::u16string extra = Text(e, "XtPtIn"); !extra.empty()) line += u"|" + Bars(extra);
  return line;
}

bool ParseRemoteControlRecord(std::u16string_view line, ORCEvent event) {
  event.Clear();
  const std::vector<std::u16string_view> f = CoreObjects::SplitFields(line, u'|');
  event.SetIsNfyPnd(Leading(f[0]) != 0);
  const auto text = [&](std::size_t i, const char* key) {
    if (i < f.size()) event.SetStringW(key, std::u16string(f[i]));
  };
  text(1, "consUser");
  text(2, "adminUser");
  text(3, "adminMac");
  if (f.size() > 4) event.SetIsStealth(text::equalsNoCase(f[4], u"on"));
  if (f.size() >= 10) {
    event.SetstartTime(Leading(f[7]));
    event.SetendTime(Leading(f[8]));
    event.SetSessionID(static_cast<std::int32_t>(Leading(f[9])));
  }
  if (f.size() >= 11) text(10, "XtPtIn");
  return !Text(event, "adminUser").empty() && !Text(event, "adminMac").empty() && event.GetstartTime() > 0;
}

bool IsRemoteControlEventComplete(const ORCEvent& event) {
  return !Text(event, "adminUser").empty() && !Text(event, "adminMac").empty();
}

void ReadRemoteControlHistory(const machine::Machine& computer, CoreObjects::ODataObjectList& events) {
  events.RemoveAll();
  std::vector<std::u16string> lines;
  {
    const auto lock = LockAgentValue(computer, kRmsValue);
    lines = ReadRmsLines(computer);
  }
  for (const std::u16string& line : lines) {
    ORCEvent event;
    if (ParseRemoteControlRecord(line, event)) events.AddTail(event);
  }
}

DWORD AppendRemoteControlHistory(const machine::Machine& computer, const ORCEvent& event, std::uint32_t maximum) {
  const std::u16string line = FormatRemoteControlRecord(event);
  return ChangeList(computer, kRmsArea, kRmsValue, [&](std::vector<std::u16string>& lines, bool read, bool&) {
    if (!read) lines.clear();
    lines.insert(lines.begin(), line);
    Cut(lines, maximum);
    return DWORD{0};
  });
}

DWORD HasPendingNotification(const machine::Machine& computer, std::u16string_view user, bool& pending) {
  pending = false;
  std::vector<std::u16string> lines;
  {
    const auto lock = LockAgentValue(computer, kRmsValue);
    const DWORD rc = ReadAgentList(computer, kRmsArea, kRmsValue, lines);
    if (rc) return rc;
  }
  for (const std::u16string& line : lines) {
    ORCEvent event;
    if (!ParseRemoteControlRecord(line, event) || !event.GetIsNfyPnd()) continue;
    if (user.empty() || text::equalsNoCase(Text(event, "consUser"), user)) {
      pending = true;
      break;
    }
  }
  return 0;
}

DWORD ClearPendingNotificationsOfUser(const machine::Machine& computer, std::u16string_view user) {
  return ClearPending(computer, [&](const ORCEvent& e) { return text::equalsNoCase(Text(e, "consUser"), user); });
}

DWORD ClearPendingNotificationsOfSession(const machine::Machine& computer, DWORD sessionId) {
  return ClearPending(computer, [&](const ORCEvent& e) {
    return sessionId == static_cast<DWORD>(-1) || static_cast<DWORD>(e.GetSessionID()) == sessionId;
  });
}

DWORD ReportRemoteControlEvent(const machine::Machine& computer, const ORCEvent& event) {
  const auto cut = [](std::u16string text) {
    if (text.size() > kEventTextLimit) text.resize(kEventTextLimit);
    return text;
  };
  const bool ended = event.GetIsNfyPnd();
  std::vector<std::u16string> strings;
  if (ended) {
    strings = {cut(Text(event, "adminUser"))};
  } else {
    const std::u16string admin = Text(event, "adminUser"), from = Text(event, "adminMac");
    strings = {cut(text::formatW(u"%s from computer %s", admin.c_str(), from.c_str())), cut(Text(event, "consUser")),
               cut(Text(event, "XtPtIn"))};
  }
  const DWORD result =
      ReportAgentEvent(computer, eventlog::EVENTLOG_AUDIT_SUCCESS, 1, ended ? 6505 : 6502, strings);
  if (result)
    TraceLog(u"CRealTimeAuditor::AuditRegRMSEvent - Failed to register event(%s) in the Event Log. Error %u",
             FormatRemoteControlRecord(event).c_str(), result);
  return result;
}

DWORD AuditRemoteControlEvent(const machine::Machine& computer, const ORCEvent& event, std::uint32_t maximum) {
  const DWORD result = ReportRemoteControlEvent(computer, event);
  if (event.GetIsNfyPnd()) AppendRemoteControlHistory(computer, event, maximum);
  return result;
}

}  // namespace kes::collectors
