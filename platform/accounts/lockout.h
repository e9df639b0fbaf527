// The lock-out rule both account stores keep: a computer's own users and the directory's. The stores only
// load an account's row of wrong passwords and its policy, and save what the rule makes of them.
#pragma once

#include "platform/win32/types.h"

namespace kes::accounts {

// A store's lock-out policy, its intervals in 100 ns.
struct LockoutRule {
  DWORD threshold = 0;   // wrong passwords in a row that lock the account out; 0 never
  ULONGLONG window = 0;  // a wrong password this long after the last one starts a new row; 0 never
  ULONGLONG duration = 0;  // how long a lock-out lasts; 0 until it is lifted by hand
};

// An account's row of wrong passwords and its lock-out, as a store keeps them.
struct LockoutState {
  DWORD count = 0;
  ULONGLONG lastFailure = 0;  // FILETIME; 0 none
  bool locked = false;
  ULONGLONG lockedAt = 0;  // FILETIME; 0 while locked: set by hand, held until lifted
  bool operator==(const LockoutState&) const = default;
};

// Whether the account is locked out at `now`: a lock-out set by hand holds until lifted, one set by the
// rule for the policy's duration (a clock set back before it keeps it).
bool lockoutHolds(const LockoutRule& rule, const LockoutState& state, ULONGLONG now);

// The account after one logon whose password was checked at `now`. A wrong one is one more in a row (a
// new row after the window, or after a clock set back before the last one) and locks the account out once
// the row reaches the threshold; a right one starts the row again. A lock-out that ran its time ends with
// either; while one holds, nothing changes: guessing on neither counts nor makes it last longer.
LockoutState afterLogon(const LockoutRule& rule, LockoutState state, bool right, ULONGLONG now);

}  // namespace kes::accounts
