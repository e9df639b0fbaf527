#include "collectors/power.h"

#include <functional>
#include <mutex>
#include <vector>

#include "collectors/launch.h"
#include "collectors/osinfo.h"
#include "collectors/sessions.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/win32/processes.h"

namespace kes::collectors {
namespace {

// Planned, application, maintenance: what the agent gives as its reason.
constexpr DWORD kPlannedMaintenance = 0x80040001;
constexpr char16_t kSafeModeKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr char16_t kSafeModeMarker[] = u"KESBootSM_Enabled";

DWORD ExitWindows(const machine::Machine& computer, UINT flags, bool force) {
  EnableShutdownPrivilege();
  if (force) flags |= EWX_FORCE | EWX_FORCEIFHUNG;
  return power::Power(computer).exitWindowsEx(flags, kPlannedMaintenance);
}

// The next boots start in safe mode with networking. The mark comes first: whatever of this is done,
// the agent's next start undoes it.
DWORD SetSafeModeBoot(const machine::Machine& computer) {
  if (const DWORD rc = MarkSafeModeBoot(computer, true)) return rc;
  LaunchOptions options;
  options.wait = true;
  DWORD exitCode = 0;
  if (const DWORD rc = StartProcessAndWait(computer, u"BCDEdit.exe", u"/set {current} safeboot network", options,
                                           exitCode))
    return rc;
  return exitCode;
}

// A restart that did not start leaves the boot as it found it: a safe-mode boot marked already (an earlier
// restart's, still counting down) stays for that restart, and one an administrator set stays theirs.
DWORD RestartInSafeMode(const machine::Machine& computer, const std::function<DWORD()>& restart) {
  // Two at once would both find the boot unmarked, and the one refused would undo the other's.
  static std::mutex one;
  const std::lock_guard hold(one);
  power::PowerRecord before;
  if (const DWORD rc = power::Power(computer).read(before)) return rc;
  if (before.pending) return ERROR_SHUTDOWN_IN_PROGRESS;
  const bool marked = SafeModeBootMarked(computer);
  DWORD rc = SetSafeModeBoot(computer);
  if (!rc) rc = restart();
  if (rc && !marked) {
    ClearSafeModeBoot(computer);
    if (before.safeBoot != power::kSafeBootNone) power::Power(computer).setSafeBoot(before.safeBoot);
  }
  return rc;
}

}  // namespace

bool SafeModeBootMarked(const machine::Machine& computer) {
  registry::Registry registry;
  registry::Key key;
  DWORD marker = 0;
  return computer.registry(registry) == 0 &&
         registry.openKey(registry::Hive::LocalMachine, kSafeModeKey, KEY_READ, key) == 0 &&
         key.getDword(kSafeModeMarker, marker) == 0 && marker != 0;
}

DWORD MarkSafeModeBoot(const machine::Machine& computer, bool on) {
  registry::Registry registry;
  registry::Key key;
  if (const DWORD rc = computer.registry(registry)) return rc;
  if (!on) {
    const DWORD rc = registry.openKey(registry::Hive::LocalMachine, kSafeModeKey, KEY_WRITE, key);
    if (rc) return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    const DWORD deleted = key.deleteValue(kSafeModeMarker);
    return deleted == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : deleted;
  }
  if (const DWORD rc = registry.createKey(registry::Hive::LocalMachine, kSafeModeKey, KEY_WRITE, key)) return rc;
  return key.setDword(kSafeModeMarker, 1);
}

DWORD CarryOutPowerAction(const machine::Machine& computer, std::int32_t actType, bool force, DWORD sessionId) {
  switch (actType) {
    case kPowerShutdown:
      return ExitWindows(computer, EWX_SHUTDOWN | EWX_POWEROFF, force);
    case kPowerRestart:
      return ExitWindows(computer, EWX_REBOOT, force);
    case kPowerLogoff:
      return LogoffWtsSession(computer, sessionId, false);
    case kPowerStandby:
    case kPowerHibernate:
      EnableShutdownPrivilege();
      return power::Power(computer).setSuspendState(actType == kPowerHibernate, force);
    case kPowerSafeModeRestart:
      return RestartInSafeMode(computer, [&] { return ExitWindows(computer, EWX_REBOOT, force); });
    case kPowerLogoffAll: {
      // The disconnected sessions first, as the agent does before it tells the others' helpers.
      std::vector<TS_SESSION_INFO> sessions;
      if (const DWORD rc = EnumerateUserSessions(computer, sessions, true)) return rc;
      DWORD result = 0;
      for (const bool connected : {false, true})
        for (const TS_SESSION_INFO& session : sessions)
          if (session.IsConnected() == connected && !session.user.empty())
            if (const DWORD rc = LogoffWtsSession(computer, session.id, false); rc && !result) result = rc;
      return result;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

DWORD StartPowerAction(const machine::Machine& computer, std::int32_t actType, DWORD timeoutSeconds,
                       std::u16string_view message, bool force, DWORD sessionId) {
  const bool countdown = timeoutSeconds > 0 && (actType == kPowerShutdown || actType == kPowerRestart ||
                                                actType == kPowerSafeModeRestart);
  if (!countdown) return CarryOutPowerAction(computer, actType, force, sessionId);
  const auto start = [&] {
    EnableShutdownPrivilege();
    return power::Power(computer).initiateSystemShutdownEx(message, timeoutSeconds, force, actType != kPowerShutdown,
                                                           kPlannedMaintenance);
  };
  return actType == kPowerSafeModeRestart ? RestartInSafeMode(computer, start) : start();
}

}  // namespace kes::collectors
