#include "platform/accounts/lockout.h"

namespace kes::accounts {

bool lockoutHolds(const LockoutRule& rule, const LockoutState& state, ULONGLONG now) {
  if (!state.locked) return false;
  return state.lockedAt == 0 || rule.duration == 0 || now < state.lockedAt || now - state.lockedAt < rule.duration;
}

LockoutState afterLogon(const LockoutRule& rule, LockoutState state, bool right, ULONGLONG now) {
  if (lockoutHolds(rule, state, now)) return state;
  if (state.locked) state = LockoutState{0, state.lastFailure, false, 0};
  if (right) {
    state.count = 0;
    return state;
  }
  const ULONGLONG last = state.lastFailure;
  if (rule.window && last && (now < last || now - last >= rule.window)) state.count = 0;
  if (state.count < 0xFFFFFFFFu) ++state.count;
  state.lastFailure = now;
  if (rule.threshold && state.count >= rule.threshold) {
    state.locked = true;
    state.lockedAt = now;
  }
  return state;
}

}  // namespace kes::accounts
