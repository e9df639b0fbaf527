#include "platform/accounts/logonbrake.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/full_disk.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using kes::accounts::LogonBrake;
using kes::machine::ManualClock;

namespace {

constexpr char kPeer[] = "192.0.2.7";
constexpr char16_t kAdministrator[] = u"S-1-5-21-1004336348-1177238915-682003330-500";

class LogonBrakeTest : public ::testing::Test {
 protected:
  explicit LogonBrakeTest(ULONGLONG fileTime = 0)
      : clock_(std::make_shared<ManualClock>(fileTime, 1000)), set_(clock_) {}
  const std::shared_ptr<ManualClock> clock_;
  const kes::machine::ScopedClock set_;
};

}  // namespace

// One peer however its address is written: IPv4 in any form, this host for all its loopback addresses,
// IPv6 by its /64.
TEST(PeerOfTest, OnePeerHoweverItsAddressIsWritten) {
  const struct {
    const char* address;
    const char* peer;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.07", "192.0.2.7"},
      {"3221225991", "192.0.2.7"},
      {"127.0.0.1", "this host"},
      {"127.0.0.30", "this host"},
      {"127.255.1.2", "this host"},
      {"::ffff:127.0.0.2", "this host"},
      {"::1", "this host"},
      {"128.0.0.1", "128.0.0.1"},
      {"2001:db8:5:7::1", "2001:db8:5:7::/64"},
      {"2001:db8:5:7:ffff:1:2:3", "2001:db8:5:7::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kes::accounts::peerOf(c.address), c.peer) << c.address;
}

// The known peers are bounded: beyond the bound the one whose last logon is oldest goes, and a logon keeps
// a peer among them.
TEST(KnownPeersTest, TheOneWhoseLastLogonIsOldestGoesBeyondTheBound) {
  kes::accounts::KnownPeers known(2);
  known.add("192.0.2.1");
  known.add("192.0.2.2");
  known.add("192.0.2.1");
  known.add("192.0.2.3");
  EXPECT_TRUE(known.contains("192.0.2.1"));
  EXPECT_FALSE(known.contains("192.0.2.2"));
  EXPECT_TRUE(known.contains("192.0.2.3"));
  EXPECT_FALSE(known.contains("192.0.2.4"));
}

// The free failures are heard; the last of them holds the pair, and each one past them twice as long, up
// to the cap, and only that pair: another address, another account, or the same account spelled in other
// case are as before.
TEST_F(LogonBrakeTest, HoldsDoubleFromTheLastFreeFailureUpToTheCap) {
  LogonBrake brake({.freeFailures = 3, .firstHoldMs = 1000, .longestHoldMs = 5000, .ceiling = 0});
  const struct {
    unsigned failure;
    ULONGLONG hold;
  } steps[] = {{1, 0}, {2, 0}, {3, 1000}, {4, 2000}, {5, 4000}, {6, 5000}, {7, 5000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failure);
    ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    brake.failed(kPeer, kAdministrator);
    EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), step.hold);
    EXPECT_EQ(brake.holdMs("::ffff:192.0.2.7", kAdministrator), step.hold);
    EXPECT_EQ(brake.holdMs(kPeer, u"s-1-5-21-1004336348-1177238915-682003330-500"), step.hold);
    if (step.hold) {
      EXPECT_EQ(brake.admit(kPeer, kAdministrator), step.hold);
    }
    EXPECT_EQ(brake.holdMs("192.0.2.8", kAdministrator), 0u);
    EXPECT_EQ(brake.holdMs(kPeer, u"PC01\\PAT"), 0u);
    clock_->advanceMs(step.hold);
  }
  // A right password forgets the pair.
  ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  brake.succeeded(kPeer, kAdministrator);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    brake.failed(kPeer, kAdministrator);
  }
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 0u);
}

// Logons sent side by side from a peer that never logged on to the account, none of them settled yet, are
// heard no more than the free failures, from every loopback address of this host alike: the others wait
// for an outcome (here not at all) and are refused. One whose password was never checked gives its place
// back; once one proved right the peer is known, and its logons side by side are all heard.
TEST_F(LogonBrakeTest, LogonsSideBySideAreHeardNoMoreThanTheFreeFailures) {
  LogonBrake brake({.freeFailures = 5, .firstHoldMs = 1000, .longestHoldMs = 60000, .ceiling = 0, .settleWaitMs = 0});
  std::atomic<int> heard{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t)
    threads.emplace_back([&, t] {
      if (brake.admit("127.0.0." + std::to_string(1 + t % 30), kAdministrator) == 0) ++heard;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(heard, 5);
  brake.withdrawn("::1", kAdministrator);
  EXPECT_EQ(brake.admit("127.0.0.1", kAdministrator), 0u);
  EXPECT_NE(brake.admit("127.0.0.1", kAdministrator), 0u);
  brake.succeeded("127.0.0.9", kAdministrator);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(brake.admit("127.0.0.1", kAdministrator), 0u) << i;
}

// A peer known to the account is held as a stranger is once it fails: past its hold, logons sent side by
// side (any local user's, on this host's addresses) are heard one at a time, not all at once.
TEST_F(LogonBrakeTest, AKnownPeerThatFailsIsHeardOneAtATimeSideBySide) {
  LogonBrake brake({.freeFailures = 5, .firstHoldMs = 1000, .longestHoldMs = 60000, .ceiling = 0, .settleWaitMs = 0});
  ASSERT_EQ(brake.admit("127.0.0.1", kAdministrator), 0u);
  brake.succeeded("127.0.0.1", kAdministrator);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(brake.admit("127.0.0.1", kAdministrator), 0u) << i;
    brake.failed("127.0.0.1", kAdministrator);
  }
  clock_->advanceMs(brake.holdMs("127.0.0.1", kAdministrator));
  std::atomic<int> heard{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t)
    threads.emplace_back([&, t] {
      if (brake.admit("127.0.0." + std::to_string(1 + t), kAdministrator) == 0) ++heard;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(heard, 1);
}

// A logon past the free failures waits for one in flight: a wrong one holds it back, a right one lets it
// through.
TEST_F(LogonBrakeTest, ALogonPastTheFreeFailuresAwaitsTheOutcomeOfThoseInFlight) {
  // A clock that counts its readings: the brake reads it once a logon has its lock.
  class CountingClock final : public kes::machine::Clock {
   public:
    ULONGLONG fileTime() const override { return 0; }
    ULONGLONG steadyMs() const override {
      ++reads;
      return 1000;
    }
    void sleepMs(DWORD) override {}
    mutable std::atomic<int> reads{0};
  };
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right);
    const auto clock = std::make_shared<CountingClock>();
    const kes::machine::ScopedClock counted(clock);
    LogonBrake brake({.freeFailures = 1, .firstHoldMs = 1000, .ceiling = 0, .settleWaitMs = 60000});
    ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    const int before = clock->reads.load();
    std::atomic<ULONGLONG> waited{~0ULL};
    std::thread second([&] { waited = brake.admit(kPeer, kAdministrator); });
    // The second logon has read the clock under the brake's lock, which it lets go only to wait: the
    // outcome, taking the lock, comes while it waits.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // against a hang only
    while (clock->reads.load() == before && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    EXPECT_GT(clock->reads.load(), before);
    if (right) {
      brake.succeeded(kPeer, kAdministrator);
    } else {
      brake.failed(kPeer, kAdministrator);
    }
    second.join();
    EXPECT_EQ(waited, right ? 0u : 1000u);
  }
}

// All the peers that never logged on to an account share one ceiling of wrong passwords in its window;
// past it they are refused unheard, while a peer that logged on to the account before (whose first logon
// left the ceiling as it was) is held by its own failures alone. A new window starts afresh.
TEST_F(LogonBrakeTest, StrangersShareOneCeilingPerAccount) {
  LogonBrake brake({.freeFailures = 5, .ceiling = 10, .ceilingWindowMs = 600000});
  brake.admit("198.51.100.1", kAdministrator);
  brake.succeeded("198.51.100.1", kAdministrator);  // the owner, known from now on
  int heard = 0;
  for (int peer = 0; peer < 30; ++peer)
    for (int guess = 0; guess < 2; ++guess)
      if (brake.admit("192.0.2." + std::to_string(peer), kAdministrator) == 0) ++heard;
  EXPECT_EQ(heard, 10);
  EXPECT_EQ(brake.holdMs("192.0.2.200", kAdministrator), 600000u);
  EXPECT_EQ(brake.admit("192.0.2.200", u"PC01\\pat"), 0u);
  for (int guess = 0; guess < 4; ++guess) EXPECT_EQ(brake.admit("198.51.100.1", kAdministrator), 0u) << guess;
  clock_->advanceMs(599999);
  EXPECT_EQ(brake.admit("192.0.2.201", kAdministrator), 1u);
  clock_->advanceMs(1);
  EXPECT_EQ(brake.admit("192.0.2.201", kAdministrator), 0u);
}

// A pair quiet for the forgetting time starts from nothing.
TEST_F(LogonBrakeTest, AQuietPairIsForgotten) {
  LogonBrake brake({.freeFailures = 2, .firstHoldMs = 1000, .longestHoldMs = 60000, .forgetMs = 600000, .ceiling = 0});
  const auto fail = [&] {
    ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    brake.failed(kPeer, kAdministrator);
  };
  for (ULONGLONG hold : {0u, 1000u, 2000u, 4000u}) {
    fail();
    EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), hold);
    clock_->advanceMs(hold);
  }
  clock_->advanceMs(600000 - 4001);
  fail();
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 8000u);
  clock_->advanceMs(600000);
  fail();
  EXPECT_EQ(brake.holdMs(kPeer, kAdministrator), 0u);
}

// The memory stays bounded however many addresses fail, yet nothing that holds is forgotten to make room:
// once only such pairs are left, a logon naming a pair the brake does not know is refused unheard, and a
// peer naming too many accounts it never logged on to is refused new names while others go on.
// A brake full of peers known to their accounts still hears a new peer, and forgets none of them for it:
// the new peer is heard as a stranger, under the account's ceiling.
TEST_F(LogonBrakeTest, ABrakeFullOfKnownPeersStillHearsANewOne) {
  LogonBrake brake({.freeFailures = 2, .ceiling = 3, .capacity = 2});
  for (const char* peer : {"10.0.0.1", "10.0.0.2"}) {
    ASSERT_EQ(brake.admit(peer, kAdministrator), 0u);
    brake.succeeded(peer, kAdministrator);
    clock_->advanceMs(1);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(brake.admit("10.0.0.3", kAdministrator), 0u) << i;
    brake.failed("10.0.0.3", kAdministrator);
  }
  EXPECT_GT(brake.admit("10.0.0.4", kAdministrator), 0u);  // the ceiling holds the strangers
  EXPECT_EQ(brake.size(), 2u);
  for (const char* peer : {"10.0.0.1", "10.0.0.2"}) {
    ASSERT_EQ(brake.admit(peer, kAdministrator), 0u) << peer;
    brake.succeeded(peer, kAdministrator);
  }
}

TEST_F(LogonBrakeTest, ThePairsKeptAreBoundedAndNoneThatHoldsIsForgotten) {
  LogonBrake brake({.freeFailures = 2, .firstHoldMs = 1000, .longestHoldMs = 1000, .forgetMs = 5000, .ceiling = 0,
                    .capacity = 3});
  const auto fail = [&](const char* peer, std::u16string_view account = kAdministrator) {
    if (brake.admit(peer, account)) return false;
    brake.failed(peer, account);
    return true;
  };
  for (const char* peer : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    EXPECT_TRUE(fail(peer));
    clock_->advanceMs(1);
  }
  EXPECT_TRUE(fail("10.0.0.1"));
  EXPECT_TRUE(fail("10.0.0.4"));  // no room: heard without a place, every pair kept counts a failure
  EXPECT_EQ(brake.size(), 3u);
  EXPECT_EQ(brake.holdMs("10.0.0.4", kAdministrator), 0u);
  EXPECT_EQ(brake.holdMs("10.0.0.1", kAdministrator), 1000u);
  EXPECT_TRUE(fail("10.0.0.2"));
  EXPECT_EQ(brake.holdMs("10.0.0.2", kAdministrator), 1000u);  // its first failure was kept
  clock_->advanceMs(5000);
  EXPECT_TRUE(fail("10.0.0.5"));  // forgotten pairs make room
  EXPECT_EQ(brake.size(), 1u);

  // Many accounts named by one peer: past its share they are heard without a place, each under its own
  // ceiling; a known owner's logons and other peers' go on, and the stranger's held pair is still held.
  LogonBrake names({.freeFailures = 2, .firstHoldMs = 1000, .ceiling = 10, .capacity = 100, .namesPerPeer = 8});
  ASSERT_EQ(names.admit("10.0.0.9", kAdministrator), 0u);
  names.succeeded("10.0.0.9", kAdministrator);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(names.admit("10.0.0.7", kAdministrator), 0u);
    names.failed("10.0.0.7", kAdministrator);
  }
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    const std::u16string named = u"S-1-5-21-9-9-9-" + kes::text::toUtf16(std::to_string(1000 + i));
    if (names.admit("10.0.0.7", named)) {
      ++refused;
      continue;
    }
    names.failed("10.0.0.7", named);
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(names.size(), 1u + 8u);
  EXPECT_EQ(names.holdMs("10.0.0.7", kAdministrator), 1000u);
  EXPECT_EQ(names.admit("10.0.0.9", kAdministrator), 0u);
  names.succeeded("10.0.0.9", kAdministrator);
  EXPECT_EQ(names.admit("10.0.0.8", u"PC01\\nobody1"), 0u);
  names.withdrawn("10.0.0.8", u"PC01\\nobody1");

  // Many threads at once keep the bound too.
  LogonBrake shared({.settleWaitMs = 0, .capacity = 64});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string peer = "10.1." + std::to_string(t) + "." + std::to_string(i % 100);
        const std::u16string account = u"PC01\\user" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        if (shared.admit(peer, account)) continue;
        if (i % 7 == 0) {
          shared.succeeded(peer, account);
        } else {
          shared.failed(peer, account);
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(shared.size(), 64u);
}

namespace {

// A brake kept with the computer, in a file of a fresh folder.
class LogonBrakeFileTest : public LogonBrakeTest {
 protected:
  // The file keeps times on the computer's clock.
  LogonBrakeFileTest() : LogonBrakeTest(133'000'000'000'000'000ULL) {}
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  std::filesystem::path file() const { return folder_.path() / "logonbrake"; }

  kes::testing::TempFolder folder_{"kes-brake"};
};

constexpr char kOwner[] = "198.51.100.4";
constexpr LogonBrake::Limits kLimits{.freeFailures = 3, .firstHoldMs = 1000, .ceiling = 10, .settleWaitMs = 0};

void Fail(LogonBrake& brake, const char* peer, std::u16string_view account = kAdministrator) {
  ASSERT_EQ(brake.admit(peer, account), 0u);
  brake.failed(peer, account);
}

}  // namespace

// The agent and its session helpers hold a peer with one brake: the helper takes the agent's limits from
// the computer's file, and each hears of the other's failures and holds.
TEST_F(LogonBrakeFileTest, TheAgentAndItsHelpersAreOneBrake) {
  LogonBrake agent(kLimits, file());
  LogonBrake helper({}, file(), true);
  Fail(agent, kPeer);
  Fail(helper, kPeer);
  Fail(agent, kPeer);  // the third: held
  EXPECT_EQ(helper.holdMs(kPeer, kAdministrator), 1000u);
  EXPECT_EQ(helper.admit(kPeer, kAdministrator), 1000u);
  clock_->advanceMs(1000);
  Fail(helper, kPeer);
  EXPECT_EQ(agent.holdMs(kPeer, kAdministrator), 2000u);
  // Strangers fill the ceiling through either.
  for (int i = 0; i < 6; ++i) Fail(i % 2 ? agent : helper, ("203.0.113." + std::to_string(i)).c_str());
  EXPECT_GT(agent.admit("203.0.113.99", kAdministrator), 0u);
  EXPECT_GT(helper.admit("203.0.113.98", kAdministrator), 0u);
}

// A link left at the lock's name is not taken: the brake makes and locks no file wherever it leads, and
// holds a peer in memory as it does when its file cannot be had.
TEST_F(LogonBrakeFileTest, ALinkAtTheLockNameIsNotFollowed) {
  const std::filesystem::path elsewhere = folder_.path() / "elsewhere";
  std::filesystem::create_symlink(elsewhere, file().string() + ".lock");
  LogonBrake brake(kLimits, file());
  for (int i = 0; i < 3; ++i) Fail(brake, kPeer);
  EXPECT_EQ(brake.admit(kPeer, kAdministrator), 1000u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
}

// The owner is never the one held: a peer that logged on to the account stays known to it across a
// restart of the brake's process, so that strangers' failures past the ceiling leave the owner's logons
// heard, and only its own failures hold it.
TEST_F(LogonBrakeFileTest, AKnownOwnerOutlivesARestart) {
  {
    LogonBrake before(kLimits, file());
    ASSERT_EQ(before.admit(kOwner, kAdministrator), 0u);
    before.succeeded(kOwner, kAdministrator);
  }
  LogonBrake after(kLimits, file());
  for (int i = 0; i < 10; ++i) Fail(after, ("203.0.113." + std::to_string(i)).c_str());
  EXPECT_GT(after.admit("203.0.113.50", kAdministrator), 0u);
  ASSERT_EQ(after.admit(kOwner, kAdministrator), 0u);
  after.succeeded(kOwner, kAdministrator);
}

namespace {

// What a door hands the brake: only an account a store keeps is admitted there; a name no store keeps
// is refused before it, as the agent's and the central server's doors refuse it.
struct Named {
  std::u16string account;
  bool kept;
};

std::u16string Kept(int i) { return u"S-1-5-21-9-9-9-" + kes::text::toUtf16(std::to_string(1000 + i)); }
Named MadeUp(int i) { return {u"PC01\\NOBODY" + kes::text::toUtf16(std::to_string(i)), false}; }

// One logon through the door: true when its password was heard (and it was right or wrong as told).
bool Logon(LogonBrake& brake, const std::string& peer, const Named& named, bool right) {
  if (!named.kept || brake.admit(peer, named.account)) return false;
  if (right) {
    brake.succeeded(peer, named.account);
  } else {
    brake.failed(peer, named.account);
  }
  return true;
}

}  // namespace

// Whatever strangers name, from one peer (all of this host), 32 peers or enough to fill the brake, no right
// password of another user or of an account's owner is refused because of it: made-up names take no
// place, kept names past a peer's share or the brake's room are heard under each account's ceiling, a peer
// known to its account is never forgotten, and a new peer is heard.
TEST_F(LogonBrakeTest, NoRightPasswordIsRefusedForWhatAStrangerNamed) {
  enum class What { MadeUpNames, KeptNames, OwnerKnownBefore, NewPeer };
  const struct {
    const char* scale;
    int peers;
    int names;  // each
  } scales[] = {{"one peer", 1, 256}, {"32 peers", 32, 64}, {"a full brake", 32, 260}};
  const kes::accounts::LogonBrakeLimits limits{.settleWaitMs = 0};
  const std::u16string owner = u"S-1-5-21-9-9-9-500", other = u"S-1-5-21-9-9-9-2001";
  const std::string ownerPeer = "192.0.2.200";
  for (const auto& scale : scales)
    for (const What what : {What::MadeUpNames, What::KeptNames, What::OwnerKnownBefore, What::NewPeer}) {
      SCOPED_TRACE(std::string(scale.scale) + " " + std::to_string(static_cast<int>(what)));
      LogonBrake brake(limits);
      ASSERT_TRUE(Logon(brake, ownerPeer, {owner, true}, true));
      const auto stranger = [&](int p) { return scale.peers == 1 ? std::string("127.0.0.1") : "203.0.113." + std::to_string(p); };
      for (int p = 0; p < scale.peers; ++p)
        for (int i = 0; i < scale.names; ++i) {
          const int n = p * scale.names + i;
          const Named named = what == What::MadeUpNames ? MadeUp(n) : Named{Kept(n), true};
          EXPECT_EQ(Logon(brake, stranger(p), named, false), named.kept) << n;
          // Strangers guess at the owner's account too, past its ceiling.
          if (what == What::OwnerKnownBefore && i < 2) Logon(brake, stranger(p), {owner, true}, false);
        }
      EXPECT_LE(brake.size(), limits.capacity);
      if (what == What::MadeUpNames) { EXPECT_EQ(brake.size(), 1u); }
      // Another user of this host (the same peer as a local stranger) and the owner from its own address.
      const std::string local = scale.peers == 1 ? "127.0.0.2" : "192.0.2.1";
      if (what != What::NewPeer) {
        EXPECT_TRUE(Logon(brake, local, {other, true}, true));
        EXPECT_TRUE(Logon(brake, ownerPeer, {owner, true}, true));
      } else {
        EXPECT_TRUE(Logon(brake, "198.51.100.7", {other, true}, true));
        EXPECT_TRUE(Logon(brake, "198.51.100.8", {owner, true}, true));
      }
      // The owner stays known to its account.
      EXPECT_EQ(brake.holdMs(ownerPeer, owner), 0u);
    }
}

// A logon the account's ceiling did not count (there was no room for the account's ceiling then) gives
// no place back when it is withdrawn, though the account has a ceiling by then: a stranger's failure stays
// counted.
TEST_F(LogonBrakeTest, OnlyALogonTheCeilingCountedGivesItsPlaceBack) {
  LogonBrake brake({.freeFailures = 100, .firstHoldMs = 1000, .ceiling = 1, .ceilingWindowMs = 1000, .capacity = 1});
  constexpr char16_t kOther[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";
  ASSERT_EQ(brake.admit("192.0.2.1", kAdministrator), 0u);
  brake.failed("192.0.2.1", kAdministrator);  // the one ceiling there is room for: the administrator's
  ASSERT_EQ(brake.admit("192.0.2.2", kOther), 0u);  // no room for the other account's ceiling: not counted
  clock_->advanceMs(1000);
  ASSERT_EQ(brake.admit("192.0.2.3", kOther), 0u);  // the old window past, the other account has the ceiling
  brake.failed("192.0.2.3", kOther);
  brake.withdrawn("192.0.2.2", kOther);
  EXPECT_GT(brake.admit("192.0.2.4", kOther), 0u) << "a withdrawn logon took a stranger's failure off the ceiling";
}

// A logon waiting for those in flight waits on the process's clock: moving it ends the wait.
TEST_F(LogonBrakeTest, TheSettleWaitReadsTheProcessClock) {
  LogonBrake brake({.freeFailures = 1, .firstHoldMs = 1000, .ceiling = 0, .settleWaitMs = 90000});
  ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
  std::atomic<ULONGLONG> waited{~0ULL};
  std::thread second([&] { waited = brake.admit(kPeer, kAdministrator); });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // against a hang only
  while (waited.load() == ~0ULL && std::chrono::steady_clock::now() < guard) {
    clock_->advanceMs(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(waited.load(), ~0ULL) << "the wait did not end with the clock";
  second.join();
  EXPECT_EQ(waited, 1000u);
}

// Two numbers, nothing else, each within an unsigned.
TEST(ParseLogonBrakeLimitsTest, TakesTwoNumbersAndNothingElse) {
  const struct {
    const char* text;
    bool taken;
  } cases[] = {{"5,10", true},     {"0,0", true},       {"4294967295,1", true}, {"5,-1", false},
               {"-5,1", false},    {"4294967296,1", false}, {"5,99999999999", false}, {"5", false},
               {"5,", false},      {",5", false},       {"5, 1", false},        {" 5,1", false},
               {"5,1x", false},    {"5,1,2", false},    {"+5,1", false},        {"", false}};
  for (const auto& c : cases) {
    kes::accounts::LogonBrakeLimits limits;
    EXPECT_EQ(kes::accounts::parseLogonBrakeLimits(c.text, limits), c.taken) << c.text;
  }
  kes::accounts::LogonBrakeLimits limits;
  ASSERT_TRUE(kes::accounts::parseLogonBrakeLimits("7,12", limits));
  EXPECT_EQ(limits.freeFailures, 7u);
  EXPECT_EQ(limits.ceiling, 12u);
}

// The process's brake takes its configuration before its first use only; a later one is refused aloud.
TEST(SharedLogonBrakeTest, AConfigurationAfterTheFirstUseIsRefused) {
  (void)LogonBrake::shared();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LogonBrake::configureShared({.freeFailures = 1}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("already in use"), std::string::npos);
}

namespace {

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A count the disk cannot hold is never lost: the file stays as it was, the brake keeps the counts to write
// again and says so once, and refuses unheard every logon that would count until they are written; with
// room back, the next logon writes them all, and a restarted brake holds what the running one held.
TEST_F(LogonBrakeFileTest, ACountTheDiskCannotHoldIsNeverLost) {
  {
    LogonBrake brake(kLimits, file());
    for (int i = 0; i < 20; ++i) Fail(brake, "203.0.113.1", Kept(i));
    for (int i = 0; i < 9; ++i) Fail(brake, ("198.51.100." + std::to_string(i)).c_str());
  }
  const std::string before = Contents(file());
  std::string said;
  const int status = kes::testing::onFullDisk(
      64,
      [&] {
        LogonBrake brake(kLimits, file());
        int wrong = 0;
        // Strangers' guesses: none heard while their counts cannot be written.
        for (int i = 0; i < 10; ++i)
          if (brake.admit("192.0.2." + std::to_string(i), Kept(i)) == 0) wrong |= 1;
        if (Contents(file()) != before) wrong |= 2;
        kes::testing::roomBack();
        // The tenth stranger of the account fills its ceiling, written with the rest.
        if (brake.admit("192.0.2.50", kAdministrator) != 0) wrong |= 4;
        brake.failed("192.0.2.50", kAdministrator);
        if (Contents(file()) == before) wrong |= 8;
        return wrong;
      },
      said);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said.find("cannot write"), said.rfind("cannot write")) << said;
  EXPECT_NE(said.find("cannot write"), std::string::npos) << said;
  LogonBrake restarted(kLimits, file());
  EXPECT_GT(restarted.admit("192.0.2.99", kAdministrator), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(restarted.holdMs("203.0.113.1", Kept(i)), 0u);
  EXPECT_EQ(restarted.size(), 30u);
}

// A file that does not read exactly as a brake writes it (torn, of another program, with a number past 64
// bits or a line longer than any a brake writes) is refused, said once: the brake holds every logon that
// would count rather than open to peers the file may hold, and never writes over it. Removed, the brake
// starts from what it held, with the counts it owed meanwhile.
TEST_F(LogonBrakeFileTest, AFileThatDoesNotReadExactlyHoldsEveryLogonUntilItIsRemoved) {
  const std::string head = "kestrava-logonbrake 1\nG 7\n";
  const std::string pair = "E 192.0.2.9 S-1 1 0 0 0 0\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"garbage", "garbage"},
      {"empty", ""},
      {"zeros", std::string(4096, '\0')},
      {"no generation", "kestrava-logonbrake 1\n" + pair},
      {"torn", head + pair.substr(0, 12)},
      {"a wrapping number", head + "E 192.0.2.9 S-1 5 0 99999999999999999999 0 0\n"},
      {"a number past 64 bits", head + "C S-1 18446744073709551616 0\n"},
      {"a bad escape", head + "E a%ZZ b 1 2 3 4 0\n"},
      {"known neither 0 nor 1", head + "E a b 1 2 3 4 2\n"},
      {"a sign", head + "E a b -1 2 3 4 0\n"},
      {"limits twice", head + "L 1 2 3 4 5 6 7 8 9\nL 1 2 3 4 5 6 7 8 9\n"},
      {"an unknown line", head + pair + "X 1\n"},
      {"an empty line", head + "\n" + pair},
      {"a line too long", head + "E " + std::string(1 << 20, 'a') + " S-1 1 0 0 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
    testing::internal::CaptureStderr();
    {
      LogonBrake brake(kLimits, file());
      EXPECT_EQ(brake.holdMs(kOwner, kAdministrator), kLimits.firstHoldMs);
      EXPECT_EQ(brake.admit(kOwner, kAdministrator), kLimits.firstHoldMs);
      EXPECT_EQ(brake.admit(kPeer, u"S-1"), kLimits.firstHoldMs);
      EXPECT_EQ(Contents(file()), c.text);
      std::filesystem::remove(file());
      Fail(brake, kPeer);
      EXPECT_EQ(brake.size(), 1u);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot read"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot read"), said.rfind("cannot read")) << said;
    LogonBrake restarted(kLimits, file());
    EXPECT_EQ(restarted.size(), 1u);
  }
  // A failure whose logon was let through before the file went bad is owed, and written once it is gone:
  // with it, two more hold the peer.
  std::filesystem::remove(file());
  {
    LogonBrake brake(kLimits, file());
    ASSERT_EQ(brake.admit(kPeer, kAdministrator), 0u);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << "garbage";
    testing::internal::CaptureStderr();
    brake.failed(kPeer, kAdministrator);
    EXPECT_EQ(Contents(file()), "garbage");
    std::filesystem::remove(file());
    EXPECT_EQ(brake.admit("198.51.100.9", u"PC01\\PAT"), 0u);
    (void)testing::internal::GetCapturedStderr();
  }
  LogonBrake restarted(kLimits, file());
  Fail(restarted, kPeer);
  EXPECT_EQ(restarted.holdMs(kPeer, kAdministrator), 0u);
  Fail(restarted, kPeer);
  EXPECT_EQ(restarted.holdMs(kPeer, kAdministrator), 1000u);
}

// Counts another process wrote while this brake owed its own (the disk full for its larger state) are
// read again and kept: its next write holds both, not its own alone.
TEST_F(LogonBrakeFileTest, CountsOthersWroteWhileThisBrakeOwedItsOwnAreKept) {
  const LogonBrake::Limits limits{.freeFailures = 1, .firstHoldMs = 1000, .ceiling = 0, .settleWaitMs = 0};
  // The agent's pair is too long for the disk's room; the helper's fits.
  const std::u16string longName = u"PC01\\" + std::u16string(400, u'x');
  std::string said;
  const int status = kes::testing::onFullDisk(
      320,
      [&] {
        int wrong = 0;
        LogonBrake agent(limits, file());
        if (agent.admit("203.0.113.1", longName) != 0) wrong |= 1;
        agent.failed("203.0.113.1", longName);  // owed
        LogonBrake helper({}, file(), true);
        if (helper.admit(kPeer, kAdministrator) != 0) wrong |= 2;
        helper.failed(kPeer, kAdministrator);  // written
        if (Contents(file()).find("192.0.2.7") == std::string::npos) wrong |= 4;
        kes::testing::roomBack();
        // The agent's next logon writes what it owes.
        if (agent.admit(kOwner, kAdministrator) != 0) wrong |= 8;
        agent.succeeded(kOwner, kAdministrator);
        return wrong;
      },
      said);
  EXPECT_EQ(status, 0) << said;
  LogonBrake restarted(limits, file());
  EXPECT_EQ(restarted.holdMs(kPeer, kAdministrator), 1000u);
  EXPECT_EQ(restarted.holdMs("203.0.113.1", longName), 1000u);
  EXPECT_EQ(restarted.size(), 3u);
}
