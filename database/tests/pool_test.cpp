#include "database/pool.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "database/tests/fixture.h"
#include "database/tests/provider_scope.h"

namespace KestravaDL {
namespace {

using testing::SqliteSettings;
using testing::TempScripts;
using testing::TraceCapture;

// A stopwatch that moves only when the pool pauses, and runs a hook at each pause.
class FakeWaiter : public PoolWaiter {
 public:
  void Start() override { elapsed_ = 0; }
  double ElapsedMs() override { return elapsed_; }
  void Pause(DWORD ms) override {
    ++pauses;
    elapsed_ += ms;
    if (onPause) onPause(pauses);
  }

  int pauses = 0;
  std::function<void(int)> onPause;

 private:
  double elapsed_ = 0;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripts_.Write("SQLITE/RootSchema_Sqlite.sql", "CREATE TABLE Created (Stamp INTEGER);\n");
    pool_.SetWaiter(waiter_);
  }
  retcode Initialize(bool create = true) { return pool_.Initialize(SqliteSettings(path_), create); }

  TempScripts scripts_;
  std::u16string path_ = scripts_.WidePath("pool.db3");
  std::shared_ptr<FakeWaiter> waiter_ = std::make_shared<FakeWaiter>();
  DBAdapterPool pool_;
};

TEST_F(PoolTest, FailedProbeLeavesThePoolEmpty) {
  const retcode rc = Initialize(false);
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 2);
  EXPECT_EQ(pool_.TryAcquire(), nullptr);
  EXPECT_EQ(pool_.GetHeldAdapter(), nullptr);
}

TEST_F(PoolTest, HandsOutAtMostItsSize) {
  const retcode rc = Initialize();
  ASSERT_TRUE(rc.IsSuccess());
  EXPECT_EQ(rc.GetKind(), RCK_HRESULT);  // the probe created the file
  DBAdapter* held = pool_.GetHeldAdapter();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetConnectionName(), u"Connection0");
  EXPECT_NE(held->GetConnection(), nullptr);
  EXPECT_TRUE(IsSqliteProvider());

  std::vector<DBAdapter*> taken;
  while (DBAdapter* adapter = pool_.TryAcquire()) {
    EXPECT_TRUE(adapter->IsInUse());
    EXPECT_NE(adapter->GetConnection(), nullptr);
    taken.push_back(adapter);
  }
  ASSERT_EQ(taken.size(), DBAdapterPool::kAdapterCount - 1u);
  EXPECT_EQ(taken.back()->GetConnectionName(), u"Connection63");

  TraceCapture trace;
  {
    DBAdapterGuard guard(pool_);
    EXPECT_FALSE(guard);
  }
  EXPECT_EQ(waiter_->pauses, 101);  // 10000 ms at 100 ms a pass, the last pass included
  EXPECT_EQ(trace.Count("Could not allocate any DB adapter at the moment"), 1);

  for (DBAdapter* adapter : taken) pool_.Release(adapter);
  EXPECT_FALSE(taken.front()->IsInUse());
}

TEST_F(PoolTest, AnAdapterGivenBackDuringTheWaitIsTaken) {
  ASSERT_TRUE(Initialize().IsSuccess());
  std::vector<DBAdapter*> taken;
  while (DBAdapter* adapter = pool_.TryAcquire()) taken.push_back(adapter);
  waiter_->onPause = [&](int pause) {
    if (pause == 3) pool_.Release(taken[5]);
  };
  DBAdapterGuard guard(pool_);
  EXPECT_EQ(guard.GetAdapter(), taken[5]);
  EXPECT_EQ(waiter_->pauses, 3);
  for (DBAdapter* adapter : taken)
    if (adapter != taken[5]) pool_.Release(adapter);
}

TEST_F(PoolTest, GuardGivesTheAdapterBackOnEveryPath) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* first = nullptr;
  try {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    first = guard.GetAdapter();
    EXPECT_TRUE(guard->GetConnection()->ExecuteScalar(u"INSERT INTO Created VALUES (1)").IsSuccess());
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {
  }
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsInUse());
  DBAdapterGuard again(pool_);
  EXPECT_EQ(again.GetAdapter(), first);
}

TEST_F(PoolTest, AnSqliteConnectionServesItsThreadAgain) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* adapter = nullptr;
  QtSqlConnection* connection = nullptr;
  {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    adapter = guard.GetAdapter();
    connection = adapter->GetConnection();
  }
  {
    DBAdapterGuard guard(pool_);
    EXPECT_EQ(guard.GetAdapter(), adapter);
    EXPECT_EQ(guard->GetConnection(), connection);
  }

  // Another thread never works on this thread's connection: it opens its own.
  QtSqlConnection* othersConnection = nullptr;
  std::thread worker([&] {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    othersConnection = guard->GetConnection();
    EXPECT_TRUE(othersConnection->ExecuteScalar(u"INSERT INTO Created VALUES (2)").IsSuccess());
  });
  worker.join();
  EXPECT_NE(othersConnection, nullptr);
  {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->GetConnection()->ExecuteScalar(u"INSERT INTO Created VALUES (3)").IsSuccess());
  }
}

TEST_F(PoolTest, AMissingFileIsCreatedAgainByTheNextTurn) {
  ASSERT_TRUE(Initialize().IsSuccess());
  { DBAdapterGuard guard(pool_); }
  ASSERT_TRUE(QFile::remove(QString::fromStdU16String(path_)));
  DBAdapterGuard guard(pool_);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdU16String(path_)));
  EXPECT_TRUE(guard->GetConnection()->ExecuteScalar(u"INSERT INTO Created VALUES (1)").IsSuccess());
}

TEST_F(PoolTest, AFileMadeAnewIsNotServedByTheOldConnection) {
  ASSERT_TRUE(Initialize().IsSuccess());
  { DBAdapterGuard guard(pool_); }
  {
    QtSqlConnection other(u"other");
    ASSERT_TRUE(other.OpenSqlite(scripts_.WidePath("other.db3"), true).IsSuccess());
    ASSERT_TRUE(other.ExecuteScalar(u"CREATE TABLE Marker (X INTEGER)").IsSuccess());
  }
  ASSERT_TRUE(QFile::remove(QString::fromStdU16String(path_)));
  ASSERT_TRUE(QFile::rename(scripts_.Path("other.db3"), QString::fromStdU16String(path_)));
  DBAdapterGuard guard(pool_);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->GetConnection()->ExecuteScalar(u"INSERT INTO Marker VALUES (1)").IsSuccess());
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackWithItsConnection) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* adapter = nullptr;
  {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    adapter = guard.GetAdapter();
    ASSERT_TRUE(guard->BeginTransaction().IsSuccess());
    ASSERT_TRUE(guard->GetConnection()->ExecuteScalar(u"INSERT INTO Created VALUES (7)").IsSuccess());
  }
  EXPECT_EQ(adapter->GetConnection(), nullptr);
  EXPECT_FALSE(adapter->InTransaction());
  DBAdapterGuard guard(pool_);
  ASSERT_TRUE(guard);
  const ColumnDef count(u"N", ColumnType::Int);
  SelectQuery query(u"SELECT Count(*) FROM Created", {&count});
  CoreObjects::ODataObject result;
  ASSERT_TRUE(guard->ExecuteNonScalar(query, result, false).IsSuccess());
  EXPECT_EQ(result.GetList("Rows").GetHead().GetInt32("N"), 0);
}

TEST_F(PoolTest, UninitialisedPoolGivesEmptyGuardsAfterTheWait) {
  DBAdapterGuard guard(pool_);
  EXPECT_FALSE(guard);
  EXPECT_EQ(waiter_->pauses, 101);
  EXPECT_EQ(pool_.Acquire(0), nullptr);
  EXPECT_EQ(waiter_->pauses, 102);  // two passes and one pause
}

TEST_F(PoolTest, AFailedConnectEndsThePass) {
  ASSERT_TRUE(Initialize().IsSuccess());
  QFile::remove(QString::fromStdU16String(path_));
  scripts_.Remove("SQLITE/RootSchema_Sqlite.sql");
  TraceCapture trace;
  EXPECT_EQ(pool_.TryAcquire(), nullptr);
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0].rfind("Could not connect a free DB Adapter to DB. The error was : ", 0), 0u);
  EXPECT_EQ(pool_.GetLastError().GetCode(), 14);
}

TEST_F(PoolTest, ReleaseFreesAnSqliteWriteHoldLeftOpen) {
  ASSERT_TRUE(Initialize().IsSuccess());
  std::thread worker([&] {
    DBAdapterGuard guard(pool_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->BeginTransaction().IsSuccess());  // begun and never ended
  });
  worker.join();
  ASSERT_EQ(SqliteWriteMutex.wait(0), WAIT_OBJECT_0);
  SqliteWriteMutex.release();
  EXPECT_FALSE(SqliteWriteMutex.release());  // a release by a thread that does not own it changes nothing
}

// A thread in a transaction that uses the pool meanwhile keeps its write hold: otherwise another
// thread's transaction would start beside it and fail on the database's lock.
TEST_F(PoolTest, OnlyTheAdapterInATransactionEndsItsWriteHold) {
  ASSERT_TRUE(Initialize().IsSuccess());
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"a second adapter taken and given back",
       [&] {
         DBAdapterGuard second(pool_);
         ASSERT_TRUE(second);
         EXPECT_TRUE(second->ExecuteScalar(u"SELECT Count(*) FROM Created").IsSuccess());
       }},
      {"the pool initialised", [&] { ASSERT_TRUE(Initialize().IsSuccess()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DBAdapter holder(u"holder", SqliteSettings(path_));
    ASSERT_TRUE(holder.Connect(false).IsSuccess());
    ASSERT_TRUE(holder.BeginTransaction().IsSuccess());
    c.meanwhile();
    EXPECT_FALSE(testing::WriteMutexFree());
    EXPECT_TRUE(holder.CommitTransaction().IsSuccess());
    EXPECT_TRUE(testing::WriteMutexFree());
  }
}

TEST_F(PoolTest, ThreadsShareThePool) {
  ASSERT_TRUE(Initialize().IsSuccess());
  pool_.SetWaiter(nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        DBAdapterGuard guard(pool_);
        if (!guard || !guard->GetConnection()->ExecuteScalar(u"SELECT Count(*) FROM Created").IsSuccess()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int free = 0;
  while (DBAdapter* adapter = pool_.TryAcquire()) ++free, (void)adapter;
  EXPECT_EQ(free, DBAdapterPool::kAdapterCount - 1);
}

TEST(ProviderTest, NoSqliteBeforeAnyAdapter) {
  testing::ProviderScope none(DBProvider::None);
  EXPECT_FALSE(IsSqliteProvider());
  DBAdapter adapter(DBConnectionSettings(u"x", u"", u"", u"", 2));
  EXPECT_TRUE(IsSqliteProvider());
  EXPECT_EQ(adapter.GetConnectionName(), u"");
}

}  // namespace
}  // namespace KestravaDL

namespace KestravaDL {
namespace {

using testing::SqliteSettings;
using testing::TempScripts;
using testing::TraceCapture;

class DrainTest : public PoolTest {};

TEST_F(DrainTest, WaitsForAdaptersInUseThenEmptiesThePool) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* taken = pool_.TryAcquire();
  ASSERT_NE(taken, nullptr);
  waiter_->onPause = [&](int pauses) {
    if (pauses == 3) pool_.Release(taken);
  };
  pool_.Drain();
  EXPECT_EQ(waiter_->pauses, 3);
  EXPECT_EQ(pool_.GetAdapterCount(), 0u);
  EXPECT_EQ(pool_.GetHeldAdapter(), nullptr);
  EXPECT_EQ(pool_.TryAcquire(), nullptr);

  // Filled again by the next start.
  ASSERT_TRUE(Initialize().IsSuccess());
  EXPECT_EQ(pool_.GetAdapterCount(), static_cast<std::size_t>(DBAdapterPool::kAdapterCount));
}

// An adapter its user never gives back within the limit is named and left alone, never destroyed
// under it; the next fill keeps it for its user.
TEST_F(DrainTest, NeverDestroysAnAdapterUnderItsUser) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* taken = pool_.TryAcquire();
  ASSERT_NE(taken, nullptr);
  TraceCapture trace;
  pool_.Drain(1000);
  EXPECT_EQ(waiter_->pauses, 11);
  EXPECT_EQ(pool_.GetAdapterCount(), 1u);
  ASSERT_NE(taken->GetConnection(), nullptr);
  EXPECT_TRUE(taken->ExecuteScalar(u"SELECT 1").IsSuccess());
  EXPECT_EQ(trace.Count("DBAdapterPool::Drain : adapter Connection1 is still in use and is left to its user"), 1);

  ASSERT_TRUE(Initialize().IsSuccess());
  EXPECT_TRUE(taken->ExecuteScalar(u"SELECT 1").IsSuccess());
  pool_.Release(taken);
  pool_.Drain(0);
  EXPECT_EQ(pool_.GetAdapterCount(), 0u);
}

// A second fill gives back the first one's own adapter, so nothing is left in use for a drain to wait on.
TEST_F(DrainTest, ASecondFillLeavesNothingInUse) {
  ASSERT_TRUE(Initialize().IsSuccess());
  ASSERT_TRUE(Initialize().IsSuccess());
  pool_.Drain(1000);
  EXPECT_EQ(waiter_->pauses, 0);
  EXPECT_EQ(pool_.GetAdapterCount(), 0u);
}

TEST_F(DrainTest, ReleaseCurrentEndsTheTransactionAndItsWriteHold) {
  ASSERT_TRUE(Initialize().IsSuccess());
  DBAdapter* taken = pool_.TryAcquire();
  ASSERT_NE(taken, nullptr);
  ASSERT_TRUE(taken->BeginTransaction().IsSuccess());
  ASSERT_TRUE(taken->ExecuteScalar(u"INSERT INTO Created VALUES (1)").IsSuccess());
  pool_.ReleaseCurrent(taken);
  EXPECT_FALSE(taken->IsInUse());
  EXPECT_EQ(taken->GetConnection(), nullptr);
  // The write mutex is free again: another thread's transaction starts at once.
  std::thread([&] {
    EXPECT_EQ(SqliteWriteMutex.wait(0), WAIT_OBJECT_0);
    SqliteWriteMutex.release();
  }).join();
}

}  // namespace
}  // namespace KestravaDL
