#include "platform/accounts/logonbrake.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using kes::accounts::LogonBrake;
using kes::machine::ManualClock;

namespace {

constexpr char kPeer[] = "192.0.2.7";
constexpr char16_t kAdministrator[] = u"S-1-5-21-1004336348-1177238915-682003330-500";

class LogonBrakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, 1000);
};

}  // namespace

// The free failures are heard; each one past them holds the pair twice as long, up to the cap, and only
// that pair: another address, another account, or the same account spelled in other case are as before.
TEST_F(LogonBrakeTest, HoldsDoubleFromTheFirstFailurePastTheFreeOnesUpToTheCap) {
  LogonBrake brake({.freeFailures = 3, .firstHoldMs = 1000, .longestHoldMs = 5000}, clock_);
  const struct {
    unsigned failure;
    ULONGLONG hold;
  } steps[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1000}, {5, 2000}, {6, 4000}, {7, 5000}, {8, 5000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failure);
    ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    brake.failed(kPeer, kAdministrator);
    EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), step.hold);
    EXPECT_EQ(brake.holdMs("::ffff:192.0.2.7", kAdministrator), step.hold);
    EXPECT_EQ(brake.holdMs(kPeer, u"s-1-5-21-1004336348-1177238915-682003330-500"), step.hold);
    EXPECT_EQ(brake.admit("192.0.2.8", kAdministrator), 0u);
    EXPECT_EQ(brake.admit(kPeer, u"PC01\\PAT"), 0u);
    clock_->advanceMs(step.hold);
  }
  // A right password forgets the pair.
  brake.succeeded(kPeer, kAdministrator);
  for (int i = 0; i < 3; ++i) brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 0u);
}

// Past the free failures a logon let through holds the pair until its outcome is known: logons sent side
// by side are heard one at a time. One that succeeds frees the pair at once.
TEST_F(LogonBrakeTest, LogonsSentSideBySideAreHeardOneAtATime) {
  LogonBrake brake({.freeFailures = 1, .firstHoldMs = 1000, .longestHoldMs = 60000}, clock_);
  brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 1000u);
  clock_->advanceMs(10);
  brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 1000u);
  clock_->advanceMs(1000);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  brake.succeeded(kPeer, kAdministrator);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  EXPECT_EQ(brake.size(), 0u);
}

// An IPv6 peer is its /64: a host that holds one cannot pass for many peers.
TEST_F(LogonBrakeTest, AnIPv6PeerIsItsPrefix) {
  LogonBrake brake({.freeFailures = 0, .firstHoldMs = 1000, .longestHoldMs = 1000}, clock_);
  brake.failed("2001:db8:5:7::1", kAdministrator);
  EXPECT_EQ(brake.holdMs("2001:db8:5:7:ffff:1:2:3", kAdministrator), 1000u);
  EXPECT_EQ(brake.holdMs("2001:db8:5:8::1", kAdministrator), 0u);
  EXPECT_EQ(brake.holdMs("192.0.2.7", kAdministrator), 0u);
}

// A pair quiet for the forgetting time starts from nothing.
TEST_F(LogonBrakeTest, AQuietPairIsForgotten) {
  LogonBrake brake({.freeFailures = 2, .firstHoldMs = 1000, .longestHoldMs = 60000, .forgetMs = 600000}, clock_);
  for (int i = 0; i < 6; ++i) brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 8000u);
  clock_->advanceMs(599999);
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 0u);
  brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 16000u);
  clock_->advanceMs(600000);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  brake.failed(kPeer, kAdministrator);
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 0u);
}

// The memory stays bounded however many addresses fail: the pair quiet longest goes first, after any
// already forgotten.
TEST_F(LogonBrakeTest, ThePairsKeptAreBounded) {
  LogonBrake brake({.freeFailures = 0, .firstHoldMs = 1000, .longestHoldMs = 1000, .forgetMs = 5000, .capacity = 3},
                   clock_);
  for (const char* peer : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    brake.failed(peer, kAdministrator);
    clock_->advanceMs(1);
  }
  brake.failed("10.0.0.1", kAdministrator);
  brake.failed("10.0.0.4", kAdministrator);
  EXPECT_EQ(brake.size(), 3u);
  EXPECT_EQ(brake.holdMs("10.0.0.2", kAdministrator), 0u);
  EXPECT_NE(brake.holdMs("10.0.0.1", kAdministrator), 0u);
  EXPECT_NE(brake.holdMs("10.0.0.3", kAdministrator), 0u);
  clock_->advanceMs(5000);
  brake.failed("10.0.0.5", kAdministrator);
  EXPECT_EQ(brake.size(), 1u);

  // Many threads at once keep the bound too.
  LogonBrake shared({.capacity = 64});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string peer = "10.1." + std::to_string(t) + "." + std::to_string(i % 100);
        shared.admit(peer, kAdministrator);
        shared.failed(peer, kAdministrator);
        if (i % 7 == 0) shared.succeeded(peer, kAdministrator);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(shared.size(), 64u);
}
