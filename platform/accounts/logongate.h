// The one gate every password of an account goes through, whoever checks it (our own stores, a security
// package, a domain join's credentials). For one account at a time across every process of the network,
// it reads the lock-out, lets the password be checked, and writes what the check's outcome makes of the
// account's row of wrong passwords (the lock-out rule), all as one step: no other logon of the account can
// come between. A right password writes only when there is a row to clear.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accounts/domain.h"
#include "platform/accounts/logonbrake.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::accounts {

// A logon of one account on its way through the gate. Move-only; one verdict: settle(true) once the check
// completed and authenticated this very account, settle(false) for every other outcome, withdraw() when no
// password was checked after all, or a right one of an account that may not log on (disabled, expired). Left without a verdict (an exception, an early return), it is a wrong
// password. While open it holds the account's gate for every process: open it just before the check and
// settle it just after, never across a wait for a peer.
class LogonAttempt {
 public:
  LogonAttempt();
  ~LogonAttempt();
  LogonAttempt(LogonAttempt&& other) noexcept;
  // The attempt replaced, when it had no verdict, is a wrong password.
  LogonAttempt& operator=(LogonAttempt&& other) noexcept;
  LogonAttempt(const LogonAttempt&) = delete;
  LogonAttempt& operator=(const LogonAttempt&) = delete;

  void settle(bool right);
  void withdraw();
  // A right password whose logon's own record started the row of failures again: nothing more to write.
  void recorded();
  // An account of a store is at the gate and has no verdict yet.
  bool open() const { return static_cast<bool>(held_); }

  struct Held;  // the account's lock and what its store needs to write the outcome
  explicit LogonAttempt(std::unique_ptr<Held> held);

 private:
  std::unique_ptr<Held> held_;
};

// While one lives, the logon brake hears how one logon it let through went (the peer, the account as the
// brake keys it) from the gate alone: the first verdict an attempt of that account gives on this thread,
// once (another account's logon on the thread is not this one's); none at all is a logon withdrawn. Open it
// once the brake admitted the logon, on the thread that checks the password.
class BrakeHearing {
 public:
  enum class Verdict { Right, Wrong, Withdrawn };
  BrakeHearing(std::string peer, std::u16string account, LogonBrake& brake = LogonBrake::shared());
  ~BrakeHearing();
  BrakeHearing(const BrakeHearing&) = delete;
  BrakeHearing& operator=(const BrakeHearing&) = delete;

  // A verdict the gate of another process gave (a helper's), carried back in its answer.
  void tell(Verdict verdict);
  bool heard() const { return verdict_.has_value(); }
  // A verdict of the account with SID `sid` (empty for a directory user without one) is this hearing's.
  bool concerns(std::u16string_view sid) const;
  // What the brake heard, once it has.
  std::optional<Verdict> verdict() const { return verdict_; }

 private:
  BrakeHearing* previous_;
  LogonBrake& brake_;
  std::string peer_;
  std::u16string account_;
  std::optional<Verdict> verdict_;
};

// One of a computer's own users enters the gate: ERROR_ACCOUNT_LOCKED_OUT, nothing held, while its
// lock-out holds and `lockoutApplies`; NERR_UserNotFound; ERROR_BUSY when another logon of the account
// keeps the gate too long; ERROR_LOGON_FAILURE, unheard, while a wrong password of the account could not be
// counted in its store (a full disk holds the account rather than opening it).
DWORD enterGate(const machine::Machine& computer, std::u16string_view name, bool lockoutApplies, LogonAttempt& out);
// A user of the directory: the same answers, ERROR_NONE_MAPPED for an account that keeps no count.
// `current` receives the account as the directory holds it once the gate is held.
DWORD enterGate(const DomainAccount& account, LogonAttempt& out, DomainAccount& current);
// A directory user's password checked at the gate by us, as a domain join checks its credentials:
// ERROR_LOGON_FAILURE for a wrong one or an account that is no user, ERROR_ACCOUNT_LOCKED_OUT.
DWORD checkDomainPassword(const DomainAccount& account, std::u16string_view password);

}  // namespace kes::accounts
