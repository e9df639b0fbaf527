#include "platform/accounts/lockout.h"

#include <gtest/gtest.h>

namespace {

using kes::accounts::afterLogon;
using kes::accounts::LockoutRule;
using kes::accounts::LockoutState;
using kes::accounts::lockoutHolds;

constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;
constexpr ULONGLONG kT = 1000 * kMinute;  // "now" of every case

TEST(LockoutRuleTest, EveryStoreCountsAndLocksOutAlike) {
  const LockoutRule rule{3, 10 * kMinute, 30 * kMinute};
  struct Case {
    const char* name;
    LockoutRule rule;
    LockoutState before;
    bool right;
    LockoutState after;
  };
  const Case cases[] = {
      {"a first failure starts a row", rule, {}, false, {1, kT, false, 0}},
      {"one within the window adds to it", rule, {1, kT - kMinute, false, 0}, false, {2, kT, false, 0}},
      {"the one reaching the threshold locks out", rule, {2, kT - kMinute, false, 0}, false, {3, kT, true, kT}},
      {"one a whole window later starts again", rule, {2, kT - 10 * kMinute, false, 0}, false, {1, kT, false, 0}},
      {"one before the last (a clock set back) starts again", rule, {2, kT + kMinute, false, 0}, false,
       {1, kT, false, 0}},
      {"no window never starts again", {3, 0, 0}, {1, 1, false, 0}, false, {2, kT, false, 0}},
      {"no threshold never locks out", {0, 10 * kMinute, 0}, {50, kT - 1, false, 0}, false, {51, kT, false, 0}},
      {"guessing on while locked counts nothing", rule, {3, kT - kMinute, true, kT - kMinute}, false,
       {3, kT - kMinute, true, kT - kMinute}},
      {"a lock-out set by hand holds for ever", rule, {0, 0, true, 0}, false, {0, 0, true, 0}},
      {"a lock-out without a duration holds for ever", {3, 10 * kMinute, 0}, {3, 1, true, 1}, false, {3, 1, true, 1}},
      {"a lock-out that ran its time ends, and the row starts again", rule, {3, kT - 30 * kMinute, true,
       kT - 30 * kMinute}, false, {1, kT, false, 0}},
      {"a right password starts the row again, keeping the last failure", rule, {2, kT - kMinute, false, 0}, true,
       {0, kT - kMinute, false, 0}},
      {"a right password ends a lapsed lock-out", rule, {3, kT - 40 * kMinute, true, kT - 40 * kMinute}, true,
       {0, kT - 40 * kMinute, false, 0}},
      {"a right password changes nothing while one holds", rule, {3, kT - kMinute, true, kT - kMinute}, true,
       {3, kT - kMinute, true, kT - kMinute}},
      {"a right password with nothing to clear changes nothing", rule, {0, kT - kMinute, false, 0}, true,
       {0, kT - kMinute, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LockoutState after = afterLogon(c.rule, c.before, c.right, kT);
    EXPECT_EQ(after.count, c.after.count);
    EXPECT_EQ(after.lastFailure, c.after.lastFailure);
    EXPECT_EQ(after.locked, c.after.locked);
    EXPECT_EQ(after.lockedAt, c.after.lockedAt);
  }
}

TEST(LockoutRuleTest, ALockOutHoldsForItsDurationFromWhenItWasSet) {
  const LockoutRule rule{3, kMinute, 30 * kMinute};
  EXPECT_FALSE(lockoutHolds(rule, {3, kT, false, 0}, kT));
  EXPECT_TRUE(lockoutHolds(rule, {3, kT, true, kT}, kT + 30 * kMinute - 1));
  EXPECT_FALSE(lockoutHolds(rule, {3, kT, true, kT}, kT + 30 * kMinute));
  EXPECT_TRUE(lockoutHolds(rule, {3, kT, true, kT}, kT - 1));  // the clock set back
  EXPECT_TRUE(lockoutHolds(rule, {0, 0, true, 0}, kT));
  EXPECT_TRUE(lockoutHolds({3, kMinute, 0}, {3, 1, true, 1}, kT));
}

}  // namespace
