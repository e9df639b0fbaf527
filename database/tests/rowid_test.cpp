#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "database/rowid.h"
#include "database/pool.h"
#include "database/tests/id_allocation.h"
#include "database/tests/provider_scope.h"
#include "database/tests/sqlite_database.h"

namespace KestravaDL {
namespace {

using testing::RolesTable;
using kes::text::toUtf8;

// A table without an "ID" column, whose name has the "_" that LIKE reads as any one character.
class LinkTable : public DBTable<DBTableRow> {
 public:
  LinkTable(DBAdapter* adapter, const char16_t* name) : DBTable(adapter) {
    schema_.SetTableName(name);
    schema_.AddColumn(u"RoleID", ColumnType::Id);
  }
  std::unique_ptr<DBTableRow> CreateRow() override { return std::make_unique<DBTableRow>(schema_.TableName(), &schema_); }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }
};

// Gives the process's pool back as a test found it, on every way out: filled anew from the settings it
// had, and waiting in real time.
class PoolRestore {
 public:
  PoolRestore() : pool_(DBAdapterPool::Instance()), settings_(pool_.GetSettings()), filled_(pool_.GetAdapterCount() > 0) {}
  ~PoolRestore() {
    pool_.Drain();
    if (filled_) pool_.Initialize(settings_, false);
    pool_.SetWaiter(nullptr);
  }
  PoolRestore(const PoolRestore&) = delete;
  PoolRestore& operator=(const PoolRestore&) = delete;

 private:
  DBAdapterPool& pool_;
  const DBConnectionSettings settings_;
  const bool filled_;
};

class RowIdTest : public testing::SqliteDatabase {
 protected:
  void SetCounter(const std::u16string& table, int value) {
    ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('" + table + u"', " +
                                        kes::text::toUtf16(std::to_string(value)) + u")")
                    .IsSuccess());
  }
  std::int32_t Next(DBTableBase& table) {
    std::int32_t id = -7;
    const retcode rc = table.GetNextID(id);
    EXPECT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
    return id;
  }
};

TEST_F(RowIdTest, CountsOnFromTheStoredCounter) {
  SetCounter(u"Roles", 41);
  RolesTable roles(adapter_.get());
  EXPECT_EQ(Next(roles), 42);
  EXPECT_EQ(Counter(u"Roles"), 42);
  EXPECT_EQ(Next(roles), 43);
  EXPECT_EQ(Counter(u"Roles"), 43);
}

TEST_F(RowIdTest, ATableWithoutCounterGetsOneAfterItsHighestId) {
  ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Roles (ID, Name) VALUES (1, 'a'), (5, 'b')").IsSuccess());
  RolesTable roles(adapter_.get());
  EXPECT_EQ(Next(roles), 6);
  EXPECT_EQ(Next(roles), 7);
  EXPECT_EQ(Counter(u"Roles"), 7);

  LinkTable links(adapter_.get(), u"Role_Links");  // no ID column: counts from 1
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE Role_Links (RoleID INTEGER)").IsSuccess());
  EXPECT_EQ(Next(links), 1);
  EXPECT_EQ(Next(links), 2);
}

TEST_F(RowIdTest, AnUnderscoreMatchesOnlyItself) {
  SetCounter(u"RoleXLinks", 500);
  SetCounter(u"Role_Links", 10);
  LinkTable underscore(adapter_.get(), u"Role_Links");
  LinkTable other(adapter_.get(), u"RoleXLinks");
  EXPECT_EQ(Next(underscore), 11);
  EXPECT_EQ(Counter(u"RoleXLinks"), 500);
  EXPECT_EQ(Next(other), 501);
  EXPECT_EQ(Counter(u"Role_Links"), 11);
}

TEST_F(RowIdTest, FailuresHandOutZero) {
  RolesTable roles(adapter_.get());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"DROP TABLE Max_IDs").IsSuccess());
  std::int32_t id = -7;
  const retcode rc = roles.GetNextID(id);
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 17);
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(adapter_->InTransaction());

  DBAdapter idle(u"idle", testing::SqliteSettings(path_));
  RolesTable unconnected(&idle);
  id = -7;
  EXPECT_EQ(unconnected.GetNextID(id).GetCode(), 3);
  EXPECT_EQ(id, 0);
}

// A counter that cannot give the next id exactly (past the 32-bit ids, or below the first id)
// hands out none: the row it would give would share its id with another.
TEST_F(RowIdTest, ACounterThatGivesNoExactIdHandsOutNone) {
  const struct {
    const char16_t* stored;
  } cases[] = {{u"4294967296"}, {u"-1"}, {u"-4294967297"}, {u"2147483647"}};
  RolesTable roles(adapter_.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.stored));
    ASSERT_TRUE(adapter_->ExecuteScalar(u"DELETE FROM Max_IDs WHERE TableName = 'Roles'").IsSuccess());
    ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('Roles', " +
                                        std::u16string(c.stored) + u")")
                    .IsSuccess());
    std::int32_t id = -7;
    const retcode rc = roles.GetNextID(id);
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
    EXPECT_FALSE(rc.IsSuccess());
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(adapter_->InTransaction());
  }
  // The counter stays where it was.
  EXPECT_EQ(Counter(u"Roles"), 2147483647);
}

TEST_F(RowIdTest, InsideATransactionTheIdFollowsItsOutcome) {
  SetCounter(u"Roles", 41);
  RolesTable roles(adapter_.get());
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  EXPECT_EQ(Next(roles), 42);
  EXPECT_TRUE(adapter_->InTransaction());
  ASSERT_TRUE(adapter_->RollbackTransaction().IsSuccess());
  EXPECT_EQ(Counter(u"Roles"), 41);

  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  EXPECT_EQ(Next(roles), 42);
  ASSERT_TRUE(adapter_->CommitTransaction().IsSuccess());
  EXPECT_EQ(Counter(u"Roles"), 42);
}

std::set<std::int32_t> Distinct(const std::vector<std::int32_t>& ids) { return {ids.begin(), ids.end()}; }

TEST_F(RowIdTest, ThreadsNeverShareAnId) {
  const std::vector<std::int32_t> ids = testing::AllocateIds(path_, 8, 1000);
  ASSERT_EQ(ids.size(), 8000u);
  const std::set<std::int32_t> distinct = Distinct(ids);
  EXPECT_EQ(distinct.size(), 8000u);
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 8000);
  EXPECT_EQ(Counter(u"Roles"), 8000);
}

TEST_F(RowIdTest, ProcessesNeverShareAnId) {
  adapter_.reset();
  QProcess first, second;
  const QStringList arguments{QString::fromStdU16String(path_), QStringLiteral("8"), QStringLiteral("1000")};
  first.start(QStringLiteral(KES_IDWORKER), arguments);
  second.start(QStringLiteral(KES_IDWORKER), arguments);
  std::vector<std::int32_t> ids;
  for (QProcess* process : {&first, &second}) {
    ASSERT_TRUE(process->waitForFinished(120000));
    EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    for (const QByteArray& line : process->readAllStandardOutput().split('\n'))
      if (!line.isEmpty()) ids.push_back(line.toInt());
  }
  ASSERT_EQ(ids.size(), 16000u);
  EXPECT_EQ(Distinct(ids).size(), 16000u);
  adapter_ = Open(u"after");
  EXPECT_EQ(Counter(u"Roles"), 16000);
}

// On SQL Server ids are counted on the pool's own adapter. A drain that gives that adapter back meanwhile
// waits for an allocation running on it, and the allocations after it count on the table's adapter: no id
// is lost or handed out twice, and no connection is closed under its user.
TEST_F(RowIdTest, AllocationsGoOnWhileThePoolIsDrained) {
  const PoolRestore restore;
  DBAdapterPool& pool = DBAdapterPool::Instance();
  pool.SetWaiter(std::make_shared<testing::InstantWaiter>());
  ASSERT_TRUE(pool.Initialize(testing::SqliteSettings(path_), false).IsSuccess());
  SetCounter(u"Roles", 0);  // the server's text that makes one is no SQLite
  RolesTable roles(adapter_.get());
  // Set after the adapters are built: each records its own kind.
  testing::ProviderScope server(DBProvider::SqlServer);
  constexpr int kIds = 200;
  std::vector<std::int32_t> ids;
  std::vector<retcode> failures;
  std::binary_semaphore counting(0);
  std::thread counter([&] {
    for (int i = 0; i < kIds; ++i) {
      if (i == kIds / 10) counting.release();
      std::int32_t id = 0;
      const retcode rc = roles.GetNextID(id);
      if (rc.IsSuccess()) ids.push_back(id);
      else failures.push_back(rc);
    }
  });
  EXPECT_TRUE(counting.try_acquire_for(std::chrono::seconds(60)));  // a hang guard only
  pool.Drain();
  counter.join();
  EXPECT_EQ(pool.GetHeldAdapter(), nullptr);
  EXPECT_TRUE(failures.empty()) << toUtf8(failures.front().GetText());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kIds));
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(Counter(u"Roles"), kIds);
}

TEST(RowIdTextTest, CounterStatementsByProvider) {
  {
    testing::ProviderScope provider(DBProvider::SqlServer);
    EXPECT_EQ(toUtf8(BuildMaxIdAdvanceSQL(u"Roles")),
              "UPDATE Max_IDs WITH (TABLOCK) SET Max_ID = Max_ID + 1 OUTPUT INSERTED.Max_ID WHERE TableName = N'Roles'");
    EXPECT_EQ(toUtf8(BuildMaxIdCreateSQL(u"Roles", true)),
              "INSERT INTO Max_IDs (TableName, Max_ID) SELECT N'Roles', (SELECT COALESCE(MAX(ID), 0) FROM Roles) "
              "WHERE NOT EXISTS (SELECT 1 FROM Max_IDs WHERE TableName = N'Roles')");
    EXPECT_EQ(toUtf8(BuildMaxIdCreateSQL(u"Role_Links", false)),
              "INSERT INTO Max_IDs (TableName, Max_ID) SELECT N'Role_Links', 0 "
              "WHERE NOT EXISTS (SELECT 1 FROM Max_IDs WHERE TableName = N'Role_Links')");
  }
  testing::ProviderScope provider(DBProvider::Sqlite3);
  EXPECT_EQ(toUtf8(BuildMaxIdAdvanceSQL(u"O'Roles")),
            "UPDATE Max_IDs SET Max_ID = Max_ID + 1 WHERE TableName = 'O''Roles' RETURNING Max_ID");
}

}  // namespace
}  // namespace KestravaDL
