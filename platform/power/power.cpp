#include "platform/power/power.h"

#include <memory>
#include <optional>

#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/identity.h"
#include "platform/machine/opening.h"
#include "platform/processes/processes.h"
#include "platform/services/services.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view powerSeed;
}

namespace kes::power {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kPowerColumns[] = {
    {"state", ColumnType::Text, false, true, "\"on\""},
    {"reachable", ColumnType::Boolean, false, false, "true"},
    {"safeBoot", ColumnType::Integer, false, false, "0"},
    {"pending", ColumnType::Boolean, false, false, "false"},
    {"deadline", ColumnType::Time},
    {"message", ColumnType::Text, false, false, "\"\""},
    {"force", ColumnType::Boolean, false, false, "false"},
    {"reboot", ColumnType::Boolean, false, false, "false"},
};
constexpr Table kTables[] = {{"power", kPowerColumns}};

constexpr PowerState kStates[] = {PowerState::On, PowerState::Off, PowerState::Standby, PowerState::Hibernate};

// A state no seed may leave unreadable.
DWORD checkStates(Transaction& tx) {
  Statement q = tx.prepare("SELECT state FROM power");
  int rows = 0;
  while (q.next()) {
    ++rows;
    const std::u16string state = q.text(0);
    bool known = false;
    for (PowerState s : kStates) known = known || text::equalsNoCase(state, stateName(s));
    if (!known) return ERROR_FILE_CORRUPT;
  }
  if (q.error()) return q.error();
  return rows == 1 ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

constexpr machine::Facility kFacility{"power", 1, kTables, {}, nullptr, nullptr, checkStates};

std::u16string num(std::uint64_t v) { return text::toUtf16(std::to_string(v)); }
std::u16string flag(bool v) { return v ? u"1" : u"0"; }

PowerState parseState(std::u16string_view name) {
  for (PowerState s : kStates)
    if (text::equalsNoCase(name, stateName(s))) return s;
  return PowerState::On;
}

DWORD readRow(Transaction& tx, PowerRecord& out) {
  Statement q = tx.prepare("SELECT state, reachable, safeBoot, pending, deadline, message, force, reboot FROM power");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  out.state = parseState(q.text(0));
  out.reachable = q.integer(1) != 0;
  out.safeBoot = static_cast<DWORD>(q.integer(2));
  out.pending = q.integer(3) != 0;
  out.deadline = q.isNull(4) ? 0 : static_cast<ULONGLONG>(q.integer(4));
  out.message = q.text(5);
  out.force = q.integer(6) != 0;
  out.reboot = q.integer(7) != 0;
  return ERROR_SUCCESS;
}

// The row of a read that writes nothing, kept on the reading connection while the file stays as it was:
// every call made to a computer asks first whether it answers. Faults are asked before this, and a
// deadline is weighed against the clock by the caller, so neither is kept with it.
DWORD readKeptRow(Transaction& tx, PowerRecord& out) {
  static const std::shared_ptr<const void> owner = std::make_shared<int>(0);
  std::shared_ptr<const PowerRecord> kept;
  const DWORD err = tx.memo<PowerRecord>(owner, u"power", [&](PowerRecord& made) { return readRow(tx, made); }, kept);
  if (kept) out = *kept;
  return err;
}

DWORD setState(Transaction& tx, PowerState state) {
  return tx.prepare("UPDATE power SET state = ?, pending = 0, deadline = NULL, message = '', force = 0, reboot = 0")
      .bind(1, stateName(state))
      .run();
}

// What stops with the computer: every user's session and every simulated process.
DWORD stopEverything(const machine::Machine& m) {
  if (const DWORD err = sessions::Sessions(m).endAll()) return err;
  return processes::Processes(m).endAll();
}

// The boot: pending names take effect, the services start, the safe-boot value decides the mode.
DWORD bootUp(Transaction& tx, const machine::Machine& m) {
  PowerRecord r;
  if (const DWORD err = readRow(tx, r)) return err;
  const machine::ComputerIdentity identity(m);
  if (const DWORD err = identity.applyPendingNames()) return err;
  services::ServiceManager scm;
  if (const DWORD err = services::ServiceManager::open(m.name(), SC_MANAGER_ALL_ACCESS, scm)) return err;
  if (const DWORD err = scm.boot()) return err;
  if (const DWORD err = identity.boot(r.safeBoot)) return err;
  return setState(tx, PowerState::On);
}

DWORD turnOff(Transaction& tx, const machine::Machine& m) {
  if (const DWORD err = stopEverything(m)) return err;
  return setState(tx, PowerState::Off);
}

DWORD restart(Transaction& tx, const machine::Machine& m) {
  if (const DWORD err = stopEverything(m)) return err;
  return bootUp(tx, m);
}

DWORD needShutdownPrivilege() {
  const accounts::TokenPtr token = accounts::currentToken();
  return token && token->privilegeEnabled(u"SeShutdownPrivilege") ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD;
}

// The privilege is what a shutdown needs, not the right to change stores: the system carries it out,
// journalled as the caller's.
class AsSystemForCaller {
 public:
  AsSystemForCaller()
      : actor_(accounts::currentToken() ? accounts::currentToken()->info().user.text() : std::u16string()),
        system_(accounts::systemToken()) {}

 private:
  machine::ScopedActor actor_;
  accounts::ScopedImpersonation system_;
};

// Carries out a pending shutdown whose deadline has passed.
// `unchanged` is given the record read when nothing was due, which is then still the record.
DWORD applyDue(const machine::Machine& m, std::optional<PowerRecord>* unchanged = nullptr) {
  PowerRecord r;
  DWORD err = m.read(powerFacility(), "Read", {}, [&](Transaction& tx) { return readKeptRow(tx, r); });
  if (err || !r.pending || machine::fileTimeNow() < r.deadline) {
    if (!err && unchanged) *unchanged = r;
    return err;
  }
  const std::vector<Arg> args = {{u"reboot", flag(r.reboot)}, {u"force", flag(r.force)}};
  return m.write(powerFacility(), "shutdownDue", {}, args, [&](Transaction& tx) -> DWORD {
    PowerRecord now;
    if (const DWORD e = readRow(tx, now)) return e;
    if (!now.pending || machine::fileTimeNow() < now.deadline) return ERROR_SUCCESS;  // another reader was first
    return now.reboot ? restart(tx, m) : turnOff(tx, m);
  });
}

}  // namespace

std::u16string_view stateName(PowerState state) {
  switch (state) {
    case PowerState::Off: return u"off";
    case PowerState::Standby: return u"standby";
    case PowerState::Hibernate: return u"hibernate";
    default: return u"on";
  }
}

const machine::Facility& powerFacility() { return machine::seededFacility<kFacility, embedded::powerSeed>(); }
[[maybe_unused]] const bool powerFacilityRegistered = machine::registerFacility(powerFacility);

DWORD Power::open(std::u16string_view computer, Power& out) { return machine::openHandle(computer, out); }

DWORD Power::read(PowerRecord& out) const {
  out = {};
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::optional<PowerRecord> unchanged;
  if (const DWORD err = applyDue(machine_, &unchanged)) return err;
  if (unchanged) {
    out = *unchanged;
    return ERROR_SUCCESS;
  }
  return machine_.read(powerFacility(), "Read", {}, [&](Transaction& tx) { return readKeptRow(tx, out); });
}

DWORD Power::answers(bool& out) const {
  out = false;
  PowerRecord r;
  if (const DWORD err = read(r)) return err;
  out = r.state == PowerState::On && r.reachable;
  return ERROR_SUCCESS;
}

DWORD Power::exitWindowsEx(UINT flags, DWORD reason) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = needShutdownPrivilege()) return err;
  const DWORD session = accounts::currentToken()->sessionId();
  const AsSystemForCaller system;
  const UINT action = flags & ~(EWX_FORCE | EWX_FORCEIFHUNG);
  if (action != EWX_LOGOFF && action != EWX_SHUTDOWN && action != EWX_POWEROFF && action != EWX_REBOOT &&
      action != (EWX_SHUTDOWN | EWX_POWEROFF))
    return ERROR_INVALID_PARAMETER;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"flags", num(flags)}, {u"reason", num(reason)}};
  return machine_.write(powerFacility(), "ExitWindowsEx", {}, args, [&](Transaction& tx) -> DWORD {
    if (action == EWX_LOGOFF) return sessions::Sessions(machine_).logoff(session);
    return action == EWX_REBOOT ? restart(tx, machine_) : turnOff(tx, machine_);
  });
}

DWORD Power::initiateSystemShutdownEx(std::u16string_view message, DWORD timeoutSeconds, bool force, bool reboot,
                                      DWORD reason) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = needShutdownPrivilege()) return err;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"message", std::u16string(message)}, {u"timeout", num(timeoutSeconds)},
                                 {u"force", flag(force)},               {u"reboot", flag(reboot)},
                                 {u"reason", num(reason)}};
  const DWORD err =
      machine_.write(powerFacility(), "InitiateSystemShutdownEx", {}, args, [&](Transaction& tx) -> DWORD {
        PowerRecord r;
        if (const DWORD e = readRow(tx, r)) return e;
        if (r.pending) return ERROR_SHUTDOWN_IN_PROGRESS;
        return tx.prepare("UPDATE power SET pending = 1, deadline = ?, message = ?, force = ?, reboot = ?")
            .bind(1, static_cast<std::int64_t>(machine::fileTimeNow() + timeoutSeconds * 10000000ULL))
            .bind(2, message)
            .bind(3, force ? 1 : 0)
            .bind(4, reboot ? 1 : 0)
            .run();
      });
  if (err) return err;
  // A shutdown without delay happens now.
  return timeoutSeconds == 0 ? applyDue(machine_) : ERROR_SUCCESS;
}

DWORD Power::abortSystemShutdown() const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = needShutdownPrivilege()) return err;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  return machine_.write(powerFacility(), "AbortSystemShutdown", {}, {}, [&](Transaction& tx) -> DWORD {
    PowerRecord r;
    if (const DWORD e = readRow(tx, r)) return e;
    if (!r.pending) return ERROR_NO_SHUTDOWN_IN_PROGRESS;
    return tx.exec("UPDATE power SET pending = 0, deadline = NULL, message = '', force = 0, reboot = 0");
  });
}

DWORD Power::setSuspendState(bool hibernate, bool force) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = needShutdownPrivilege()) return err;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"hibernate", flag(hibernate)}, {u"force", flag(force)}};
  return machine_.write(powerFacility(), "SetSuspendState", {}, args, [&](Transaction& tx) -> DWORD {
    PowerRecord r;
    if (const DWORD e = readRow(tx, r)) return e;
    if (r.state != PowerState::On) return ERROR_NOT_READY;
    return setState(tx, hibernate ? PowerState::Hibernate : PowerState::Standby);
  });
}

DWORD Power::setSafeBoot(DWORD mode) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (mode > kSafeBootNetwork) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args = {{u"mode", num(mode)}};
  return machine_.write(powerFacility(), "setSafeBoot", {}, args, [&](Transaction& tx) -> DWORD {
    return tx.prepare("UPDATE power SET safeBoot = ?").bind(1, static_cast<std::int64_t>(mode)).run();
  });
}

DWORD Power::powerOn(std::u16string_view by) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"by", std::u16string(by)}};
  return machine_.write(powerFacility(), "powerOn", {}, args, [&](Transaction& tx) -> DWORD {
    PowerRecord r;
    if (const DWORD e = readRow(tx, r)) return e;
    switch (r.state) {
      case PowerState::On: return ERROR_SUCCESS;
      case PowerState::Off: return bootUp(tx, machine_);
      default: return setState(tx, PowerState::On);
    }
  });
}

DWORD Power::powerOff(std::u16string_view by) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"by", std::u16string(by)}};
  return machine_.write(powerFacility(), "powerOff", {}, args, [&](Transaction& tx) -> DWORD {
    PowerRecord r;
    if (const DWORD e = readRow(tx, r)) return e;
    return r.state == PowerState::Off ? ERROR_SUCCESS : turnOff(tx, machine_);
  });
}

DWORD Power::reset(std::u16string_view by) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const AsSystemForCaller system;
  if (const DWORD err = applyDue(machine_)) return err;
  const std::vector<Arg> args = {{u"by", std::u16string(by)}};
  return machine_.write(powerFacility(), "reset", {}, args,
                        [&](Transaction& tx) -> DWORD { return restart(tx, machine_); });
}

DWORD Power::setReachable(bool reachable) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::vector<Arg> args = {{u"reachable", flag(reachable)}};
  return machine_.write(powerFacility(), "setReachable", {}, args, [&](Transaction& tx) -> DWORD {
    return tx.prepare("UPDATE power SET reachable = ?").bind(1, reachable ? 1 : 0).run();
  });
}

}  // namespace kes::power
