// The power of a simulated computer: on, off, standing by or hibernating, whether the network reaches it,
// the mode its next boot starts in (safe boot) and a pending shutdown, changed only through the Windows
// calls the system makes (ExitWindowsEx, InitiateSystemShutdownEx, AbortSystemShutdown, SetSuspendState)
// and their remote counterparts (wake by MAC, the management engine's power control). A pending shutdown
// is carried out by the first reader after its deadline on the machines' clock. Nothing is done to the
// Linux host. Power is a small copyable handle; every operation is thread-safe and shared with the
// computer's other processes.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/processes.h"

namespace kes::power {

// The `power` facility: one row, table power.
const machine::Facility& powerFacility();

enum class PowerState { On, Off, Standby, Hibernate };

// The next boot's mode, as the boot configuration's safeboot value sets it.
constexpr DWORD kSafeBootNone = 0;
constexpr DWORD kSafeBootMinimal = 1;
constexpr DWORD kSafeBootNetwork = 2;

struct PowerRecord {
  PowerState state = PowerState::On;
  bool reachable = true;  // false: the network does not reach it even when on
  DWORD safeBoot = kSafeBootNone;
  bool pending = false;  // a shutdown waits for its deadline
  ULONGLONG deadline = 0;  // FILETIME
  std::u16string message;
  bool force = false;
  bool reboot = false;
};

class Power {
 public:
  Power() = default;
  explicit Power(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Power& out);
  const machine::Machine& machine() const { return machine_; }

  // The state, after carrying out a pending shutdown whose deadline has passed.
  DWORD read(PowerRecord& out) const;
  // On and reachable: what a ping or a connection needs.
  DWORD answers(bool& out) const;

  // The calls below need SeShutdownPrivilege enabled in the thread's token (ERROR_PRIVILEGE_NOT_HELD)
  // and are journalled with the caller's arguments as given.
  // ExitWindowsEx: EWX_LOGOFF logs the caller's session off; EWX_SHUTDOWN and EWX_POWEROFF turn the
  // computer off, EWX_REBOOT restarts it; EWX_FORCE and EWX_FORCEIFHUNG change nothing here.
  // ERROR_INVALID_PARAMETER for other actions.
  DWORD exitWindowsEx(UINT flags, DWORD reason) const;
  // InitiateSystemShutdownEx: off or restart once `timeoutSeconds` have passed on the clock (at once for
  // 0). ERROR_SHUTDOWN_IN_PROGRESS while one is pending.
  DWORD initiateSystemShutdownEx(std::u16string_view message, DWORD timeoutSeconds, bool force, bool reboot,
                                 DWORD reason) const;
  // AbortSystemShutdown: ERROR_NO_SHUTDOWN_IN_PROGRESS when none is pending.
  DWORD abortSystemShutdown() const;
  // SetSuspendState: hibernate or stand by; the sessions stay.
  DWORD setSuspendState(bool hibernate, bool force) const;

  // The boot configuration's safeboot value for the next boots (kSafeBoot*); ERROR_INVALID_PARAMETER for
  // another. No privilege needed beyond writing the store.
  DWORD setSafeBoot(DWORD mode) const;

  // Remote power control (wake-on-LAN, the management engine): no privilege of the caller's token.
  // powerOn boots a computer that is off and resumes one that sleeps; a computer already on is left.
  DWORD powerOn(std::u16string_view by) const;
  DWORD powerOff(std::u16string_view by) const;
  DWORD reset(std::u16string_view by) const;

  // For fixtures and tests: whether the network reaches the computer.
  DWORD setReachable(bool reachable) const;

 private:
  machine::Machine machine_;
};

// "on", "off", "standby", "hibernate".
std::u16string_view stateName(PowerState state);

}  // namespace kes::power
