#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/coalesced.h"
#include "platform/sync/event.h"
#include "platform/sync/sharedbykey.h"
#include "platform/sync/storefile.h"
#include "platform/testing/temp_root.h"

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

// Objects shared per key: one per key while held, made again once released or after a failed make.
TEST(SharedByKey, OneObjectPerKeyWhileHeldAndAnotherAfterward) {
  SharedByKey<int, int> cache;
  int made = 0;
  const auto make = [&](std::shared_ptr<int>& out) -> DWORD {
    out = std::make_shared<int>(++made);
    return ERROR_SUCCESS;
  };
  std::shared_ptr<int> a, again, b;
  ASSERT_EQ(cache.open(1, a, make), 0u);
  ASSERT_EQ(cache.open(1, again, make), 0u);
  ASSERT_EQ(cache.open(2, b, make), 0u);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  a.reset();
  again.reset();
  std::shared_ptr<int> fresh;
  ASSERT_EQ(cache.open(1, fresh, make), 0u);
  EXPECT_EQ(*fresh, 3);

  std::shared_ptr<int> refused;
  EXPECT_EQ(cache.open(3, refused, [](std::shared_ptr<int>&) -> DWORD { return ERROR_ACCESS_DENIED; }), DWORD{ERROR_ACCESS_DENIED});
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(cache.open(3, refused, make), 0u);
  EXPECT_EQ(*refused, 4);
}

// Kept objects let go of end at once when nobody holds them; one still held lives on, is handed out again
// and kept again; the others stay kept.
TEST(SharedByKey, KeptObjectsLetGoOfEndUnlessHeld) {
  SharedByKey<int, int> cache(4);
  const auto make = [](std::shared_ptr<int>& out) -> DWORD {
    static int made = 0;
    out = std::make_shared<int>(++made);
    return ERROR_SUCCESS;
  };
  std::weak_ptr<int> seen[3];
  std::shared_ptr<int> held;
  for (int key = 0; key < 3; ++key) {
    std::shared_ptr<int> opened;
    ASSERT_EQ(cache.open(key, opened, make), 0u);
    seen[key] = opened;
    if (key == 1) held = opened;
  }
  cache.letGoOf([](int) { return true; });
  EXPECT_TRUE(seen[0].expired());
  EXPECT_TRUE(seen[2].expired());
  std::shared_ptr<int> again;
  ASSERT_EQ(cache.open(1, again, make), 0u);
  EXPECT_EQ(again, held);
  held.reset();
  again.reset();
  EXPECT_FALSE(seen[1].expired()) << "kept again when opened again";

  std::shared_ptr<int> other;
  ASSERT_EQ(cache.open(3, other, make), 0u);
  const std::weak_ptr<int> otherSeen = other;
  other.reset();
  const int picked = *seen[1].lock();
  cache.letGoOf([&](int value) { return value == picked; });
  EXPECT_TRUE(seen[1].expired());
  EXPECT_FALSE(otherSeen.expired()) << "one not picked stays kept";
}

// Ten thousand keys opened and let go leave a table of about the number held, not of every key ever seen.
TEST(SharedByKey, ReleasedKeysAreSweptWhileHeldOnesStay) {
  SharedByKey<int, int> cache;
  const auto make = [](std::shared_ptr<int>& out) -> DWORD {
    out = std::make_shared<int>(0);
    return ERROR_SUCCESS;
  };
  std::vector<std::shared_ptr<int>> held(10);
  for (int key = 0; key < 10; ++key) ASSERT_EQ(cache.open(key, held[key], make), 0u);
  for (int key = 10; key < 10000; ++key) {
    std::shared_ptr<int> passing;
    ASSERT_EQ(cache.open(key, passing, make), 0u);
  }
  EXPECT_LT(cache.slotCount(), 200u);
  for (int key = 0; key < 10; ++key) {
    std::shared_ptr<int> same;
    ASSERT_EQ(cache.open(key, same, make), 0u);
    EXPECT_EQ(same, held[key]) << key;
  }
}

// Eight threads open and let go of a few hundred keys at once, so sweeps run while other threads make
// and drop objects of the same keys; a key held throughout keeps its one object. (Run under the thread
// sanitizer, this is what shows a sweep reading a slot its last opener wrote.)
TEST(SharedByKey, SweepsWhileManyThreadsOpenAndLetGo) {
  SharedByKey<int, int> cache;
  const auto make = [](std::shared_ptr<int>& out) -> DWORD {
    out = std::make_shared<int>(0);
    return ERROR_SUCCESS;
  };
  std::shared_ptr<int> held;
  ASSERT_EQ(cache.open(0, held, make), 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        std::shared_ptr<int> passing, same;
        if (cache.open(1 + (i * 7 + t) % 300, passing, make) || !passing) ++failures;
        if (cache.open(0, same, make) || same != held) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A slow make holds up its own key only: another key opens meanwhile, and a second opener of the slow key
// gets the object the first one made.
TEST(SharedByKey, ASlowMakeHoldsUpOnlyItsOwnKey) {
  SharedByKey<int, int> cache;
  Event started = Event::create(Reset::Manual, false);
  Event release = Event::create(Reset::Manual, false);
  std::shared_ptr<int> slow, follower;
  std::atomic<int> makes{0};
  std::thread maker([&] {
    cache.open(1, slow, [&](std::shared_ptr<int>& out) -> DWORD {
      ++makes;
      started.set();
      release.wait(INFINITE);
      out = std::make_shared<int>(1);
      return ERROR_SUCCESS;
    });
  });
  ASSERT_EQ(started.wait(5000), WAIT_OBJECT_0);
  std::thread second([&] {
    cache.open(1, follower, [&](std::shared_ptr<int>& out) -> DWORD {
      ++makes;
      out = std::make_shared<int>(2);
      return ERROR_SUCCESS;
    });
  });
  std::shared_ptr<int> other;
  Event otherOpened = Event::create(Reset::Manual, false);
  std::thread third([&] {
    cache.open(2, other, [](std::shared_ptr<int>& out) -> DWORD {
      out = std::make_shared<int>(3);
      return ERROR_SUCCESS;
    });
    otherOpened.set();
  });
  EXPECT_EQ(otherOpened.wait(5000), WAIT_OBJECT_0) << "another key waited for the slow make";
  release.set();
  maker.join();
  second.join();
  third.join();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(*other, 3);
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(slow, follower);
}

// The asker goes on while the work runs; asks during a run fold into one more; a later ask runs it again;
// the destructor waits for the run still owed.
TEST(CoalescedWork, AsksNeverWaitAndThoseDuringARunFoldIntoOneMore) {
  std::mutex mu;
  std::condition_variable changed;
  int runs = 0;
  bool release = false;
  const auto runsReach = [&](int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= n; });
  };
  {
    CoalescedWork work([&] {
      std::unique_lock lock(mu);
      ++runs;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    work.ask();
    ASSERT_TRUE(runsReach(1));
    for (int i = 0; i < 3; ++i) work.ask();  // the first run is still held: these return at once
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(runs, 1);
      release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(runsReach(2));
    work.ask();
    ASSERT_TRUE(runsReach(3));
    work.ask();
  }
  EXPECT_EQ(runs, 4);
}

// Stores tell their own process's connections by the id kept: a forked child must not take its parent's.
TEST(ProcessId, IsTheCallersOwnAfterAForkToo) {
  ASSERT_EQ(processId(), ::getpid());
  const pid_t parent = processId();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(processId() == ::getpid() && processId() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(processId(), parent);
}

// A file that cannot take the log (here through a VFS without shared memory, where SQLite answers the
// switch to WAL with the mode it stays in) is refused and left unmade; the same file readies in WAL once
// it can.
TEST(StoreFile, AFileThatCannotTakeTheLogIsLeftUnmade) {
  const kes::testing::TempFolder folder("storefile");
  const std::filesystem::path file = folder.path() / "store.db";
  const StoreSchema schema{3, "PRAGMA synchronous=NORMAL", "PRAGMA page_size=512",
                           [](int rc) -> DWORD { return 0x10000u + static_cast<DWORD>(rc); }};
  int made = 0;
  // Readies the file on a connection of its own; the mode and the version it is left in.
  const auto ready = [&](std::string& mode, int& version) -> DWORD {
    sqlite3* db = nullptr;
    if (const int rc = openStoreConnection(file, false, db); rc != SQLITE_OK) {
      closeStoreConnection(db);
      return 0x10000u + static_cast<DWORD>(rc);
    }
    int stored = 0;
    DWORD err = storedVersion(db, schema, stored);
    if (!err) err = readyStoreFile(db, schema, stored, [&]() -> DWORD {
      ++made;
      return sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS
                                                                                             : ERROR_GEN_FAILURE;
    });
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    storedVersion(db, schema, version);
    closeStoreConnection(db);
    return err;
  };

  sqlite3_vfs* const usual = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* const withoutSharedMemory = sqlite3_vfs_find("unix-none");
  ASSERT_NE(withoutSharedMemory, nullptr);
  std::string mode;
  int version = -1;
  {
    ASSERT_EQ(sqlite3_vfs_register(withoutSharedMemory, 1), SQLITE_OK);
    const auto putBack = [](sqlite3_vfs* vfs) { sqlite3_vfs_register(vfs, 1); };
    const std::unique_ptr<sqlite3_vfs, decltype(putBack)> restore(usual, putBack);
    EXPECT_EQ(ready(mode, version), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  }
  EXPECT_EQ(made, 0);
  EXPECT_EQ(version, 0);
  EXPECT_NE(mode, "wal");

  EXPECT_EQ(ready(mode, version), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(mode, "wal");
}
