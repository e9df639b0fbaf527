#include "collectors/sessions.h"

#include <algorithm>
#include <cstdio>

#include "collectors/sessionuser.h"
#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/tools/tools.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

constexpr DWORD kClearedId = static_cast<DWORD>(-1);
constexpr std::u16string_view kConsole = u"Console";
// ERROR_APP_WRONG_OS: terminal services refused on this edition.
constexpr DWORD kAppWrongOs = 1151;

// Anything but a denied enumeration stands for absent terminal services.
DWORD TerminalResult(DWORD rc) {
  if (rc == 0 || rc == ERROR_ACCESS_DENIED) return rc;
  return ERROR_NOT_SUPPORTED;
}

DWORD OpenSessions(const machine::Machine& computer, sessions::Sessions& out) {
  if (!computer) return ERROR_INVALID_HANDLE;
  out = sessions::Sessions(computer);
  return 0;
}

void FromRecord(const sessions::SessionRecord& r, TS_SESSION_INFO& out) {
  out.id = r.id;
  out.station = r.station;
  out.state = r.state;
  out.clientAddress = FormatClientAddress(r.clientAddress);
  out.clientName = r.clientName;
  out.user = r.user;
  out.domain = r.domain;
}

std::u16string Field(std::u16string text) {
  std::replace(text.begin(), text.end(), u'|', u'!');
  return text;
}

std::u16string Decimal(DWORD n) { return text::toUtf16(std::to_string(n)); }

bool IsConsoleStation(const TS_SESSION_INFO& s) { return text::equalsNoCase(s.station, kConsole); }

bool Unsettled(const TS_SESSION_INFO& s) {
  return s.state == WTSConnectQuery || s.state == WTSReset || s.state == WTSInit;
}

// Windows Vista or later, and the terminal suite; false when the version cannot be read.
bool VistaOrLater(const machine::Machine& computer) {
  OSVERSIONINFOEXW version{};
  if (machine::ComputerIdentity(computer).getVersionEx(version)) return false;
  return version.dwMajorVersion >= 6;
}

DWORD RunCommand(const machine::Machine& computer, std::u16string_view line) {
  bool handled = false;
  DWORD exitCode = 0;
  const DWORD rc = processes::runTool(computer, line, handled, exitCode);
  if (rc) return rc;
  return handled ? 0 : ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::u16string FormatClientAddress(const WTS_CLIENT_ADDRESS& address) {
  char buffer[96];
  if (address.AddressFamily == AF_UNSPEC_WTS) return {};
  if (address.AddressFamily == AF_INET_WTS) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address.Address[2], address.Address[3], address.Address[4],
                  address.Address[5]);
    return text::toUtf16(buffer);
  }
  std::string out;
  for (std::size_t i = 0; i < sizeof address.Address; ++i) {
    std::snprintf(buffer, sizeof buffer, i ? ":%X" : "%X", address.Address[i]);
    out += buffer;
  }
  return text::toUtf16(out);
}

std::u16string FormatSessionLine(const TS_SESSION_INFO& s) {
  std::u16string client = Field(s.clientName);
  if (!s.clientAddress.empty()) client += u" [" + Field(s.clientAddress) + u"]";
  return Field(s.domain) + u"\\" + Field(s.user) + u"|" + Decimal(s.id) + u"|" + (IsConsoleStation(s) ? u"1" : u"0") +
         u"|" + Field(s.station) + u"|" + Decimal(s.state) + u"|" + client;
}

DWORD EnumerateWtsSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list) {
  list.clear();
  const accounts::ScopedImpersonation self(nullptr);
  sessions::Sessions store;
  if (const DWORD rc = OpenSessions(computer, store)) return TerminalResult(rc);
  std::vector<sessions::SessionRecord> all;
  if (const DWORD rc = store.enumerate(all)) return TerminalResult(rc);
  for (const sessions::SessionRecord& r : all) FromRecord(r, list.emplace_back());
  return 0;
}

DWORD QueryWtsSessionInfo(const machine::Machine& computer, DWORD sessionId, TS_SESSION_INFO& record) {
  record.Reset();
  record.id = sessionId;
  sessions::Sessions store;
  if (const DWORD rc = OpenSessions(computer, store)) return rc;
  sessions::SessionRecord r;
  const DWORD rc = store.query(sessionId, r);
  if (rc == ERROR_NOT_SUPPORTED || rc == kAppWrongOs) return ERROR_NOT_SUPPORTED;
  if (rc) return rc;
  FromRecord(r, record);
  return 0;
}

DWORD EnumerateUserSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list,
                            bool includeConsole) {
  const DWORD rc = EnumerateWtsSessions(computer, list);
  std::erase_if(list, [&](const TS_SESSION_INFO& s) {
    if (s.state != WTSActive && s.state != WTSConnected && s.state != WTSDisconnected) return true;
    return s.user.empty() && !(includeConsole && IsConsoleStation(s));
  });
  return rc;
}

DWORD LogoffWtsSession(const machine::Machine& computer, DWORD sessionId, bool) {
  sessions::Sessions store;
  if (const DWORD rc = OpenSessions(computer, store)) return rc;
  const DWORD rc = store.logoff(sessionId);
  return rc == kAppWrongOs ? ERROR_NOT_SUPPORTED : rc;
}

DWORD ResetWtsSession(const machine::Machine& computer, DWORD sessionId) {
  const accounts::ScopedImpersonation self(nullptr);
  return RunCommand(computer, u"reset session " + Decimal(sessionId));
}

void SetTerminalServerInstallMode(const machine::Machine& computer, bool install) {
  const accounts::ScopedImpersonation self(nullptr);
  if (install) {
    RunCommand(computer, u"change logon /DISABLE");
    RunCommand(computer, u"change user /install");
  } else {
    RunCommand(computer, u"change user /execute");
    RunCommand(computer, u"change logon /ENABLE");
  }
}

bool IsTerminalServicesSuite(const machine::Machine& computer) {
  OSVERSIONINFOEXW wanted{};
  wanted.wSuiteMask = VER_SUITE_TERMINAL;
  const ULONGLONG condition = win32::verSetConditionMask(0, VER_SUITENAME, VER_AND);
  return machine::ComputerIdentity(computer).verifyVersionInfo(wanted, VER_SUITENAME, condition) == 0;
}

DWORD GetTerminalSuiteKind(const machine::Machine& computer) {
  OSVERSIONINFOEXW version{};
  if (machine::ComputerIdentity(computer).getVersionEx(version)) return 0;
  if (version.wSuiteMask & VER_SUITE_SINGLEUSERTS) return 1;
  if (version.wSuiteMask & VER_SUITE_TERMINAL) return 2;
  return 0;
}

bool IsMultipleTSSessionsAllowed(const machine::Machine& computer) {
  registry::Registry store;
  registry::Key key;
  if (computer.registry(store) ||
      store.openKey(registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                    KEY_READ, key))
    return false;
  DWORD value = 0;
  return key.getDword(u"AllowMultipleTSSessions", value) == 0 && value != 0;
}

bool GetActiveConsoleSessionId(const machine::Machine& computer, DWORD& sessionId, bool wait,
                               const SessionWait& limit) {
  sessionId = 0;
  sessions::Sessions store;
  if (OpenSessions(computer, store)) return false;
  const ULONGLONG deadline = machine::steadyNowMs() + limit.limitMs;
  for (;;) {
    DWORD id = kNoConsoleSession;
    if (store.activeConsole(id)) {
      sessionId = 0;
      return false;
    }
    if (id != kNoConsoleSession) {
      sessionId = id;
      return true;
    }
    // A console that never attaches must not hold the request for ever.
    if (!wait || machine::steadyNowMs() >= deadline) {
      sessionId = id;
      return false;
    }
    machine::currentClock()->sleepMs(100);
  }
}

DWORD FindActiveInteractiveSession(const machine::Machine& computer, const SessionWait& limit) {
  const bool vista = VistaOrLater(computer);
  const DWORD suite = GetTerminalSuiteKind(computer);
  TS_SESSION_INFO console, session0, lastConnected;
  const ULONGLONG deadline = machine::steadyNowMs() + limit.limitMs;
  for (bool first = true;; first = false) {
    std::vector<TS_SESSION_INFO> list;
    if (EnumerateWtsSessions(computer, list)) return 0;
    console.Reset();
    session0.Reset();
    lastConnected.Reset();
    bool seenConsole = false, seenZero = false;
    for (const TS_SESSION_INFO& s : list) {
      if (IsConsoleStation(s)) {
        console = s;
        seenConsole = true;
      }
      if (s.id == 0) {
        session0 = s;
        seenZero = true;
      }
      if (s.IsConnected()) lastConnected = s;
      if (seenConsole && seenZero) break;
    }
    // Sessions changing state settle within moments; a session stuck changing must not hold the request.
    const bool expired = machine::steadyNowMs() >= deadline;
    if ((!seenConsole || !seenZero) && first) continue;
    if ((seenConsole && Unsettled(console)) || (seenZero && Unsettled(session0))) {
      if (expired) break;
      machine::currentClock()->sleepMs(10);
      continue;
    }
    break;
  }
  const DWORD consoleId = console.id == kClearedId ? 0 : console.id;
  switch (suite) {
    case 1:
      if (!vista) return 0;
      if (lastConnected.id == kClearedId || console.IsConnected()) return consoleId;
      return lastConnected.id;
    case 2: return vista ? consoleId : 0;
    default: return 0;
  }
}

DWORD GetSessionIdByKind(const machine::Machine& computer, DWORD kind, const SessionWait& limit) {
  DWORD id = 0;
  switch (kind) {
    case 0: return GetActiveConsoleSessionId(computer, id, true, limit) ? id : 0;
    case 1: return FindActiveInteractiveSession(computer, limit);
    case 2: return GetCurrentSessionId(computer);
    default: return 0;
  }
}

DWORD GetOwnTokenSessionId() {
  const accounts::TokenPtr token = accounts::processToken();
  return token ? token->sessionId() : 0;
}

bool IsSessionAlive(const machine::Machine& computer, DWORD sessionId) {
  if (sessionId == 0) return true;
  TS_SESSION_INFO s;
  if (QueryWtsSessionInfo(computer, sessionId, s)) return false;
  return s.state < WTSListen;
}

bool IsSessionInteractive(const machine::Machine& computer, DWORD sessionId) {
  TS_SESSION_INFO s;
  if (QueryWtsSessionInfo(computer, sessionId, s)) return sessionId == 0;
  if (s.state > WTSConnectQuery) return false;
  if (!IsConsoleStation(s) || sessionId == 0) return true;
  OSVERSIONINFOEXW version{};
  if (!machine::ComputerIdentity(computer).getVersionEx(version) && version.dwMajorVersion > 5) return true;
  return IsMultipleTSSessionsAllowed(computer);
}

DWORD GetLoggedOnUser(const machine::Machine& computer, std::u16string& name, DWORD sessionId) {
  name.clear();
  const DWORD rc = ImpersonateSessionUser(computer, sessionId);
  if (rc) {
    accounts::revertToSelf();
    return rc == ERROR_NOT_LOGGED_ON ? 0 : rc;
  }
  WKSTA_USER_INFO_1 info;
  const DWORD status = accounts::netWkstaUserGetInfo(*accounts::threadToken(), info);
  accounts::revertToSelf();
  if (status) return status;
  name = info.wkui1_logon_domain + u"\\" + info.wkui1_username;
  return 0;
}

DWORD GetLoggedOnSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list) {
  DWORD rc = EnumerateUserSessions(computer, list, false);
  if (rc == 0) {
    std::erase_if(list, [](const TS_SESSION_INFO& s) { return s.id == kClearedId; });
  } else {
    list.clear();
    TS_SESSION_INFO one;
    one.id = GetSessionIdByKind(computer, 1);
    one.station = std::u16string(kConsole);
    one.state = WTSActive;
    std::u16string name;
    rc = GetSessionUserName(computer, one.id, name);
    if (rc == 0) {
      const std::size_t slash = name.find(u'\\');
      one.domain = name.substr(0, slash);
      one.user = slash == std::u16string::npos ? std::u16string() : name.substr(slash + 1);
      list.push_back(std::move(one));
    }
  }
  accounts::revertToSelf();
  return rc;
}

}  // namespace kes::collectors
