#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/sync/event.h"

using namespace kes::sync;

TEST(Event, AutoResetIsConsumedByOneWait) {
  Event e = Event::create(Reset::Auto, true);
  EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
  Event m = Event::create(Reset::Manual, true);
  EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
  m.reset();
  EXPECT_EQ(m.wait(10), WAIT_TIMEOUT);
  EXPECT_EQ(Event().wait(0), WAIT_FAILED);
}

TEST(Event, WaitForMultipleReportsFirstInArgumentOrder) {
  std::array<Event, 3> ev{Event::create(Reset::Manual, false), Event::create(Reset::Manual, true),
                          Event::create(Reset::Manual, true)};
  EXPECT_EQ(waitForMultiple(ev, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(waitForMultiple(ev, true, 0), WAIT_TIMEOUT);
  ev[0].set();
  EXPECT_EQ(waitForMultiple(ev, true, 0), WAIT_OBJECT_0);
  std::array<Event, 2> withNull{ev[0], Event()};
  EXPECT_EQ(waitForMultiple(withNull, false, 0), WAIT_FAILED);
}

TEST(Event, WaitAllConsumesAutoResetEventsTogether) {
  std::array<Event, 2> ev{Event::create(Reset::Auto, true), Event::create(Reset::Auto, false)};
  EXPECT_EQ(waitForMultiple(ev, true, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ev[0].isSet());  // a failed wait-all leaves the first one set
  ev[1].set();
  EXPECT_EQ(waitForMultiple(ev, true, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ev[0].isSet());
  EXPECT_FALSE(ev[1].isSet());
}

TEST(Event, SetFromAnotherThreadWakesWaiter) {
  Event e = Event::create(Reset::Auto, false);
  std::thread t([e] { e.set(); });
  EXPECT_EQ(e.wait(INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Mutex, RecursiveOwnedAndSafeAgainstForeignRelease) {
  Mutex m;
  EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
  std::thread other([m] {
    EXPECT_FALSE(m.release());
    EXPECT_EQ(m.wait(10), WAIT_TIMEOUT);
  });
  other.join();
  EXPECT_TRUE(m.release());
  EXPECT_TRUE(m.release());
  EXPECT_FALSE(m.release());
  std::thread taker([m] {
    EXPECT_EQ(m.wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(m.release());
  });
  taker.join();
}
