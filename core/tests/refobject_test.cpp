#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/refobject.h"

using namespace CoreObjects;
using namespace std::chrono_literals;

namespace {

int gFreed = 0;

// A handle type whose body counts how often it is freed.
class Counted : public URefObject {
 public:
  Counted() : body_(new int(0)) {}
  Counted(const Counted& o) : URefObject(o), body_(o.body_) {}
  ~Counted() override { Release(); }
  void FreeBody() override {
    ++gFreed;
    delete body_;
  }
  void Renew() override {
    URefObject::Renew();
    body_ = new int(0);
  }

 private:
  int* body_;
};

}  // namespace

TEST(URefObject, CopiesShareAndTheLastReleaseFreesOnce) {
  gFreed = 0;
  {
    Counted a;
    EXPECT_EQ(a.GetShareCount(), 0);
    Counted b(a);
    EXPECT_EQ(a.GetShareCount(), 1);
    EXPECT_EQ(b.GetShareCount(), 1);
    EXPECT_EQ(a.GetRefId(), b.GetRefId());
    {
      Counted c(b);
      EXPECT_EQ(a.GetShareCount(), 2);
    }
    EXPECT_EQ(gFreed, 0);
    b.Renew();
    EXPECT_NE(a.GetRefId(), b.GetRefId());
    EXPECT_EQ(a.GetShareCount(), 0);
    EXPECT_EQ(gFreed, 0);
  }
  EXPECT_EQ(gFreed, 2);
}

TEST(ULock, FreshLockIsFreeAndNotRecursive) {
  ULock lock;
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.Lock(0));
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.Lock(0));
  std::thread([&] { lock.Unlock(); }).join();  // any thread may unlock
  EXPECT_TRUE(lock.Lock(0));
  lock.Unlock();
}

TEST(ULock, ConcurrentFirstUseGivesTheLockToOneCaller) {
  for (int round = 0; round < 50; ++round) {
    ULock lock;
    std::atomic<int> winners{0};
    std::thread t1([&] { winners += lock.Lock(0); });
    std::thread t2([&] { winners += lock.Lock(0); });
    t1.join();
    t2.join();
    EXPECT_EQ(winners, 1);
  }
}

// Every release wakes a waiter when one waits, whichever thread releases, however the calls interleave: a
// lost wake-up would leave a waiter to its time limit (a hang guard far beyond the test's run).
TEST(ULock, ContendedWaitersAreEachWokenAndExclusive) {
  ULock lock;
  constexpr int kThreads = 8, kRounds = 3000;
  long inside = 0;
  std::atomic<int> overlaps{0}, timeouts{0};
  std::atomic<bool> held{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!lock.Lock(10000)) {
          ++timeouts;
          continue;
        }
        if (held.exchange(true)) ++overlaps;
        ++inside;
        held = false;
        lock.Unlock();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(inside, long{kThreads} * kRounds);
  EXPECT_FALSE(lock.IsLocked());
}

TEST(ULock, AWaitEndsAtItsTimeOrAtTheRelease) {
  ULock lock;
  ASSERT_TRUE(lock.Lock(INFINITE));
  bool late = true;
  std::thread([&] { late = lock.Lock(20); }).join();
  EXPECT_FALSE(late);
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = lock.Lock(INFINITE); });
  std::thread([&] { lock.Unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
}

TEST(OSignal, WaitForThreeResults) {
  OSignal a, b, c;
  EXPECT_EQ(WaitForThree(0, a, b, c, false), 1);
  b.Set();
  EXPECT_EQ(WaitForThree(0, a, b, c, false), 3);
  EXPECT_EQ(WaitForThree(0, a, b, c, true), 1);
  a.Set();
  c.Set();
  EXPECT_EQ(WaitForThree(0, a, b, c, true), 2);
  EXPECT_EQ(WaitForFour(0, OSignal(), b, c, a, false), 3);
  EXPECT_EQ(WaitForTwo(c, a, false), 2);
}

TEST(OSignal, CopiesShareTheEvent) {
  OSignal a;
  OSignal b = a;
  b.Set();
  EXPECT_TRUE(a.IsSet());
  a.SetState(false);
  EXPECT_FALSE(b.IsSet());
}

TEST(OSignalTimer, FiresOnceAfterItsDelay) {
  const auto start = std::chrono::steady_clock::now();
  OSignalTimer t(100);
  EXPECT_FALSE(t.IsSet());
  EXPECT_TRUE(t.Wait(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
  t.Reset();
  EXPECT_FALSE(t.Wait(150));  // it fired once and stays reset
}

TEST(OSignalTimer, SetByHandStaysSetAndRestartReplacesTheTimer) {
  OSignalTimer early(10000);
  early.Set();
  EXPECT_TRUE(early.IsSet());

  OSignalTimer t(10000);
  t.StartTimer(20);  // replaces the long timer
  EXPECT_TRUE(t.Wait(5000));
}

TEST(OSignalTimer, ASignalSetEndsItsTimer) {
  OSignalTimer t(50);
  t.Set();
  t.Reset();
  EXPECT_FALSE(t.Wait(300));  // the timer ended when the signal was set; reset, it stays so
}

// Timers share one thread: a long one started first must not hold back a short one, nor a stopped
// one fire, nor a restarted one fire at its first time.
TEST(OSignalTimer, ManyTimersFireEachAtItsOwnTime) {
  OSignalTimer long1(60000);
  std::vector<OSignalTimer> timers;
  for (DWORD ms : {200u, 20u, 120u, 60u}) timers.emplace_back(ms);
  OSignalTimer restarted(250);
  restarted.StartTimer(60000);
  std::vector<OSignalTimer> stopped;
  for (int i = 0; i < 3; ++i) stopped.emplace_back(30);
  stopped.clear();
  for (OSignalTimer& t : timers) EXPECT_TRUE(t.Wait(5000)) << "a hang guard";
  EXPECT_FALSE(long1.IsSet());
  EXPECT_FALSE(restarted.Wait(300));  // past its first time
}

// The timers' thread is woken only for a timer due before its own wake-up: one due after a stopped one
// still fires once the thread wakes for nothing, and a short one started after a long one fires first.
TEST(OSignalTimer, TimersAfterAStoppedOrALongOneFire) {
  std::optional<OSignalTimer> stopped(std::in_place, 30);
  OSignalTimer later(120);
  stopped.reset();
  EXPECT_TRUE(later.Wait(5000)) << "a hang guard";

  OSignalTimer longer(400);
  OSignalTimer shorter(20);
  EXPECT_TRUE(shorter.Wait(5000)) << "a hang guard";
  EXPECT_FALSE(longer.IsSet());
}

TEST(OSignalTimer, DestroyingWhileTheTimerWaitsEndsTheThread) {
  const auto start = std::chrono::steady_clock::now();
  { OSignalTimer t(60000); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a hang guard, below the timer's 60 s";
}

// A copy that cannot take the other's lock says so and takes nothing: a cache must not answer with what the
// caller held before.
TEST(OContainer, ACopyFromALockedContainerTakesNothingAndSaysSo) {
  struct Ints : OVector<int> {
    using OVector<int>::List;
  };
  Ints from, to, shared;
  from.List()->assign({1, 2, 3});
  to.List()->assign({9});
  ASSERT_TRUE(from.Lock(INFINITE));
  EXPECT_FALSE(to.CopyFrom(from));
  EXPECT_EQ(*to.List(), std::vector<int>{9});
  from.Unlock();
  EXPECT_TRUE(to.CopyFrom(from));
  EXPECT_EQ(*to.List(), (std::vector<int>{1, 2, 3}));
  shared = from;
  EXPECT_TRUE(shared.CopyFrom(from)) << "a copy of itself holds it already";
}
