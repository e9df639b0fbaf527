#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "services/inventory/tests/inventory_fixture.h"

extern char** environ;

namespace Services::KCoS::Datastore::testing {
namespace {

const std::string kNode = "LDAP://CN=PC1,DC=example,DC=net";
constexpr char kWriterDatabase[] = "KES_INVENTORY_WRITER_DATABASE";

NETOBJ_INFO Numbered(int i) { return NETOBJ_INFO{1, kes::text::toUtf16("PC" + std::to_string(i)), u""}; }

// Lets a worker held by a test go, once: at the latest when it leaves scope, so that whatever fails, the worker
// is let go before anything waits on it.
struct LetGo {
  std::promise<void>& release;
  bool given = false;
  void now() {
    if (!std::exchange(given, true)) release.set_value();
  }
  ~LetGo() { now(); }
};

// Without the inventory schema every attempt fails: the worker reports three attempts and gives up.
TEST_F(InventoryTest, AQueuedUpdateThatKeepsFailingIsTriedThreeTimes) {
  Messages messages;
  const retcode rc = Service().UpdateInventory(pc1_, 15, Objects({u"C:"}), true);
  EXPECT_TRUE(rc.IsSuccess());
  service_.reset();  // returns once the queue is drained

  EXPECT_EQ(messages.Console(),
            (std::vector<std::string>{
                "Update for System Drives inventory failed for node " + kNode + " in attempt 1. Reattempting update.",
                "Update for System Drives inventory failed for node " + kNode + " in attempt 2. Reattempting update.",
                "Update for System Drives inventory failed for node " + kNode +
                    " in attempt 3. Skipping this inventory update."}));
  for (const char* attempt : {"attempt [1]. The error was [", "attempt [2]. The error was [", "attempt [3]. The error was ["})
    EXPECT_GE(messages.TraceCount("Update for System Drives inventory failed for node " + kNode + " in " + attempt), 1)
        << attempt;
  ASSERT_EQ(pauses_.size(), 2u);  // between the attempts, none after the last
  for (DWORD ms : pauses_) EXPECT_LT(ms, 2000u);
}

TEST_F(InventoryTest, AQueuedUpdateThatSucceedsOnTheSecondAttemptSaysSo) {
  Initialized();
  Messages messages;
  stores_.failuresLeft[4] = 1;
  ASSERT_TRUE(Service().UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), true).IsSuccess());
  service_.reset();

  EXPECT_EQ(messages.Console(),
            (std::vector<std::string>{
                "Update for User Environment Variables inventory failed for node " + kNode +
                    " in attempt 1. Reattempting update.",
                "Update for User Environment Variables inventory for node " + kNode + " successful in attempt 2."}));
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 1);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 1);
}

TEST_F(InventoryTest, DestroyingTheServiceProcessesEveryQueuedUpdate) {
  Initialized();
  Messages messages;
  for (int i = 0; i < 20; ++i) {
    const std::u16string name = kes::text::toUtf16("LDAP://CN=PC" + std::to_string(i) + ",DC=example,DC=net");
    ASSERT_TRUE(Service().UpdateInventory(NETOBJ_INFO{1, name, u""}, 3, Objects({u"PATH"}), true).IsSuccess());
  }
  service_.reset();
  EXPECT_EQ(Count(u"NetworkObjects"), 20);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 20);
  EXPECT_TRUE(messages.Console().empty());
}

// The worker holds the first update until three more have queued behind it, so that those make one batch.
TEST_F(InventoryTest, AFailingUpdateOfABatchFailsAloneAndTheOthersAreStored) {
  Initialized();
  Messages messages;
  std::promise<void> entered, release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{true};
  stores_.onUpdate = [&](std::int32_t type) {
    if (type == 29 && holding.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  stores_.failuresLeft[15] = 4;  // the batch, then each of the update's own three attempts
  ASSERT_TRUE(Service().UpdateInventory(pc1_, 29, Objects({u"hold"}), true).IsSuccess());
  entered.get_future().wait();
  ASSERT_TRUE(Service().UpdateInventory(pc1_, 3, Objects({u"PATH"}), true).IsSuccess());
  ASSERT_TRUE(Service().UpdateInventory(pc2_, 15, Objects({u"C:"}), true).IsSuccess());
  ASSERT_TRUE(Service().UpdateUserInventory(pc2_, alice_, 4, Objects({u"TEMP"}), true).IsSuccess());
  release.set_value();
  service_.reset();

  EXPECT_EQ(stores_.Updates(3), 2);  // in the batch, and again alone
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 1);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 1);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 15"), 0);
  EXPECT_EQ(Count(u"NetworkObjects"), 3);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 3);
  const std::string pc2 = "LDAP://CN=PC2,DC=example,DC=net";
  EXPECT_EQ(messages.Console(),
            (std::vector<std::string>{
                "Update for System Drives inventory failed for node " + pc2 + " in attempt 1. Reattempting update.",
                "Update for System Drives inventory failed for node " + pc2 + " in attempt 2. Reattempting update.",
                "Update for System Drives inventory failed for node " + pc2 +
                    " in attempt 3. Skipping this inventory update."}));
}

// The worker is held on its first batch: updates queue up to the bound, the next one waits for room rather
// than the queue growing, and once the worker goes on every update is stored. Should the service go while
// the producer waits, that update is refused, not queued behind a worker that has gone, and every update
// queued before it is still stored.
class FullQueueTest : public InventoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullQueueTest, AFullQueueHoldsItsProducerUntilThereIsRoomAndDropsNothing) {
  const bool serviceGoes = GetParam();
  std::promise<void> entered, release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{true};
  stores_.onUpdate = [&](std::int32_t) {
    if (holding.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  // Told once: true when an update waited for room, false when the producer queued everything without.
  std::promise<bool> waited;
  std::atomic<bool> told{false};
  const auto tell = [&](bool full) {
    if (!told.exchange(true)) waited.set_value(full);
  };
  queueFull_ = [&] { tell(true); };
  Initialized();

  constexpr std::size_t kBound = IInventoryDataImpl::kQueueLimit;
  std::atomic<std::size_t> queued{0};
  auto producer = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i <= kBound; ++i) {
      if (!Service().UpdateInventory(Numbered(static_cast<int>(i)), 3, Objects({u"PATH"}), true).IsSuccess()) break;
      ++queued;
    }
    tell(false);
  });
  // Whatever fails below, the worker is let go before the producer's end is waited for.
  LetGo letGo{release};
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no batch began";
  std::future<bool> outcome = waited.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the producer hung";
  EXPECT_TRUE(outcome.get()) << "the queue took every update while its worker was held";
  EXPECT_EQ(queued.load(), kBound);

  std::future<void> going;
  if (serviceGoes) {
    going = std::async(std::launch::async, [&] { service_.reset(); });
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the producer was kept";
    EXPECT_EQ(queued.load(), kBound);
  }
  letGo.now();
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the producer was never let on";
  if (serviceGoes) {
    ASSERT_EQ(going.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the service never went";
  } else {
    EXPECT_EQ(queued.load(), kBound + 1);
    service_.reset();
  }
  EXPECT_EQ(Count(u"NetworkObjects"), static_cast<std::int64_t>(queued.load()));
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), static_cast<std::int64_t>(queued.load()));
}

INSTANTIATE_TEST_SUITE_P(WorkerGoesOnOrServiceGoes, FullQueueTest, ::testing::Bool());

// A run waiting for its queued inventory stops waiting once it is cancelled; the writes go on, and a later
// wait sees them through.
TEST_F(InventoryTest, AWaitForQueuedWritesEndsWhenItsStopIsAsked) {
  Initialized();
  std::promise<void> entered, release;
  const std::shared_future<void> released = release.get_future().share();
  stores_.onUpdate = [&](std::int32_t) {
    if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      entered.set_value();
      released.wait();
    }
  };
  const std::uint64_t mark = Service().QueuedWritesMark();
  ASSERT_TRUE(Service().UpdateInventory(pc1_, 3, Objects({u"PATH"}), true).IsSuccess());
  entered.get_future().wait();
  std::stop_source cancel;
  auto waiting = std::async(std::launch::async, [&] { return Service().SettleQueuedWrites(mark, cancel.get_token()); });
  // Whatever fails below, the worker is let go before the waits are, or their ends would wait on it.
  LetGo letGo{release};
  cancel.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait outlived its cancel";
  EXPECT_TRUE(waiting.get().empty());
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 0);

  auto settled = std::async(std::launch::async, [&] { return Service().SettleQueuedWrites(mark, {}); });
  letGo.now();
  ASSERT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(settled.get().empty());
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 1);
}

// Run by the next test in a process of its own: queues updates of "PC0", "PC1" ... until it is killed.
TEST(InventoryWriterProcess, QueuesUpdatesUntilKilled) {
  const char* file = std::getenv(kWriterDatabase);
  if (!file) GTEST_SKIP() << "run by KillingTheWriterMidBatchLosesNoCommittedUpdate";
  const QString path = QString::fromUtf8(file);
  KestravaDL::SetScriptFolder(QFileInfo(path).path());
  FakeStores stores;
  RegisterInventoryStoreFactories(
      [&](int index, DBAdapter* adapter) { return std::make_unique<FakeMachineStore>(index + 1, adapter, stores); },
      [&](int index, DBAdapter* adapter) { return std::make_unique<FakeUserStore>(index + 4, adapter, stores); });
  KestravaDL::DBAdapterPool pool;
  ASSERT_TRUE(pool.Initialize(KestravaDL::DBConnectionSettings(path.toStdU16String(), u"", u"", u"", 3), false).IsSuccess());
  auto* service = new IInventoryDataImpl(pool);  // never destroyed: the process is killed while it writes
  ASSERT_TRUE(service->Initialize(false).IsSuccess());
  for (int i = 0; i < 100000; ++i) {
    ODataObjectList objects;
    for (const char16_t* value : {u"A", u"B", u"C"}) {
      ODataObject object;
      object.SetStringW("Value", value);
      objects.AddTail(object);
    }
    service->UpdateInventory(Numbered(i), 3, objects, true);
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

// Batches are committed whole or not at all: after the kill the database is sound, and holds a prefix of
// the queued updates, each with all its rows, at least as long as the one seen before the kill.
TEST_F(InventoryTest, KillingTheWriterMidBatchLosesNoCommittedUpdate) {
  Initialized();
  service_.reset();
  const std::string file = (dir_.path() + "/central.db3").toStdString();
  const std::string variable = std::string(kWriterDatabase) + "=" + file;
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=InventoryWriterProcess.QueuesUpdatesUntilKilled";
  char* argv[] = {self, filter, nullptr};
  std::vector<char*> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  pid_t writer = 0;
  ASSERT_EQ(::posix_spawn(&writer, self, nullptr, nullptr, argv, environment.data()), 0);

  std::int64_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = Count(u"InventoryUpdateTimestamps");
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: " << status;
  ASSERT_GE(seen, 300);

  EXPECT_EQ(sql_.Text(u"PRAGMA integrity_check"), "ok");
  const std::int64_t nodes = Count(u"NetworkObjects");
  EXPECT_GE(nodes, seen);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), nodes);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 3 * nodes);
  EXPECT_EQ(Count(u"NetworkObjects WHERE CAST(substr(BindString, 3) AS INTEGER) < " + kes::text::toUtf16(std::to_string(nodes))),
            nodes);
}

TEST(AsyncUpdateObjectTest, KeysOfAQueuedRequest) {
  OAsyncInvUpdateObject request;
  EXPECT_TRUE(request.GetNetObj().sBindstring.empty());
  EXPECT_EQ(request.GetUpdateData().GetCount(), 0);

  request.SetNetObj(NETOBJ_INFO{1, u"machine", u"M"});
  request.SetUserObj(NETOBJ_INFO{0, u"user", u"U"});
  ODataObjectList data;
  ODataObject item;
  item.SetStringW("Value", u"x");
  data.AddTail(item);
  request.SetUpdateData(data);

  const OAsyncInvUpdateObject copy(request.Clone());
  EXPECT_EQ(copy.GetNetObj().sBindstring, u"machine");
  EXPECT_EQ(copy.GetUserObj().sDisplayName, u"U");
  ASSERT_EQ(copy.GetUpdateData().GetCount(), 1);
  EXPECT_EQ(copy.GetUpdateData().GetAt(1).GetStringW("Value"), u"x");
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
