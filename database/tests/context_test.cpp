#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "database/messages.h"
#include "database/pool.h"
#include "database/tests/provider_scope.h"
#include "database/tests/sqlite_database.h"
#include "platform/sync/event.h"
#include "platform/tests/await.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using kes::text::toUtf8;
using testing::WriteMutexFree;

void ExpectContextFailure(const retcode& rc, std::int64_t code) {
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), code) << toUtf8(rc.GetText());
}

std::u16string InsertRole(int id) { return u"INSERT INTO Roles (ID, Name) VALUES (" + kes::text::toUtf16(std::to_string(id)) + u", 'r')"; }

class TransactionTest : public testing::SqliteDatabase {
 protected:
  std::int32_t Roles() { return Number(u"SELECT Count(*) FROM Roles"); }
};

TEST_F(TransactionTest, SqliteTransactionsOfTwoThreadsFollowOneAnother) {
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(1)).IsSuccess());
  EXPECT_FALSE(WriteMutexFree());

  std::atomic<bool> begun{false};
  retcode secondBegin, secondCommit;
  std::int32_t seenBySecond = -1;
  std::thread second([&] {
    auto adapter = Open(u"second");
    secondBegin = adapter->BeginTransaction();
    begun = true;
    adapter->ExecuteScalar(InsertRole(2));
    seenBySecond = Number(u"SELECT Count(*) FROM Roles", adapter.get());
    secondCommit = adapter->CommitTransaction();
  });
  // The second begin is held at the write mutex until the first transaction ends.
  const bool held = kes::testing::Await([] { return SqliteWriteMutex.waiting() == 1; });
  EXPECT_TRUE(held) << "hang guard";
  EXPECT_FALSE(begun);
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
  second.join();
  EXPECT_TRUE(secondBegin.IsSuccess()) << toUtf8(secondBegin.GetText());
  EXPECT_TRUE(secondCommit.IsSuccess()) << toUtf8(secondCommit.GetText());
  EXPECT_EQ(seenBySecond, 2);  // the first transaction was committed before the second began
  EXPECT_EQ(Roles(), 2);
  EXPECT_TRUE(WriteMutexFree());
}

TEST_F(TransactionTest, TheGuardEndsAnAbandonedTransaction) {
  DBAdapterPool pool;
  ASSERT_TRUE(pool.Initialize(testing::SqliteSettings(path_), false).IsSuccess());
  std::thread worker([&] {
    DBAdapterGuard guard(pool);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->BeginTransaction().IsSuccess());
    ASSERT_TRUE(guard->ExecuteScalar(InsertRole(1)).IsSuccess());
    // leaves on an error path without commit or rollback
  });
  worker.join();
  EXPECT_TRUE(WriteMutexFree());
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
  EXPECT_EQ(Roles(), 0);  // closing the connection rolled the insert back
}

TEST_F(TransactionTest, TransactionsDoNotNest) {
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  ExpectContextFailure(adapter_->BeginTransaction(), 6);
  EXPECT_TRUE(adapter_->InTransaction());
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(1)).IsSuccess());
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
  EXPECT_FALSE(adapter_->InTransaction());
  EXPECT_TRUE(WriteMutexFree());  // the refused begin left no second hold behind

  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(2)).IsSuccess());
  EXPECT_TRUE(adapter_->RollbackTransaction().IsSuccess());
  EXPECT_TRUE(WriteMutexFree());
  EXPECT_EQ(Roles(), 1);
}

TEST_F(TransactionTest, AFailedBeginKeepsNoHold) {
  // A transaction the adapter does not know of makes the database refuse the begin.
  ASSERT_TRUE(adapter_->GetConnection()->BeginTransaction().IsSuccess());
  ExpectContextFailure(adapter_->BeginTransaction(), 17);
  EXPECT_FALSE(adapter_->InTransaction());
  EXPECT_TRUE(WriteMutexFree());
  // Ending a transaction the adapter did not begin gives up no hold of the thread's.
  EXPECT_TRUE(adapter_->RollbackTransaction().IsSuccess());
  EXPECT_TRUE(WriteMutexFree());
}

TEST_F(TransactionTest, RunInTransactionJoinsOrBrackets) {
  int runs = 0;
  EXPECT_TRUE(adapter_->RunInTransaction([&] {
    ++runs;
    EXPECT_TRUE(adapter_->InTransaction());
    return adapter_->ExecuteScalar(InsertRole(1));
  }).IsSuccess());
  EXPECT_FALSE(adapter_->InTransaction());

  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());  // joined: the outer rollback undoes the steps
  EXPECT_TRUE(adapter_->RunInTransaction([&] { return adapter_->ExecuteScalar(InsertRole(2)); }).IsSuccess());
  EXPECT_TRUE(adapter_->InTransaction());
  ASSERT_TRUE(adapter_->RollbackTransaction().IsSuccess());

  ExpectContextFailure(adapter_->RunInTransaction([&] {
    adapter_->ExecuteScalar(InsertRole(3));
    return adapter_->ExecuteScalar(u"INSERT INTO Nowhere VALUES (1)");
  }), 17);
  EXPECT_EQ(Roles(), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(WriteMutexFree());
}

TEST_F(TransactionTest, AFailedCommitLeavesNoTransactionOpen) {
  // A deferred foreign key is checked at the commit, which then fails and leaves SQLite's transaction open.
  ASSERT_TRUE(adapter_->ExecuteScalar(u"PRAGMA foreign_keys = ON").IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE Rights (RoleID INTEGER REFERENCES Roles(ID) "
                                      u"DEFERRABLE INITIALLY DEFERRED)")
                  .IsSuccess());
  ExpectContextFailure(adapter_->RunInTransaction([&] {
    return adapter_->ExecuteScalar(u"INSERT INTO Rights VALUES (42)");
  }), 7);
  EXPECT_FALSE(adapter_->InTransaction());
  EXPECT_TRUE(WriteMutexFree());
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  EXPECT_EQ(Number(u"SELECT Count(*) FROM Rights"), 0);
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
}

// Connections that wait 50 ms for another's lock instead of 10 s.
class BusyTransactionTest : public TransactionTest {
 protected:
  testing::BusyTimeoutScope busy_{50};
};

TEST_F(BusyTransactionTest, ACommitAReaderHoldsOffFailsAndStoresNothing) {
  testing::ReadLock reader(path_);
  ASSERT_TRUE(reader.Held());
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(1)).IsSuccess());
  ExpectContextFailure(adapter_->CommitTransaction(), 7);
  EXPECT_FALSE(adapter_->InTransaction());
  EXPECT_TRUE(WriteMutexFree());
  reader.Release();
  EXPECT_EQ(Roles(), 0);
  EXPECT_TRUE(adapter_->RunInTransaction([&] { return adapter_->ExecuteScalar(InsertRole(2)); }).IsSuccess());
  EXPECT_EQ(Roles(), 1);
}

TEST_F(TransactionTest, OtherProvidersTakeNoWriteMutex) {
  testing::ProviderScope provider(DBProvider::SqlServer);
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  EXPECT_TRUE(WriteMutexFree());
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
}

// Whether this process holds SQLite's reserved lock on the file (the byte after its pending byte), as
// another process sees it: locks are only reported to other processes.
bool ReservedLockHeld(const std::u16string& path) {
  const std::string file = toUtf8(path);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001;
    lock.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(TransactionTest, ConnectingLeavesTheLocksOfOtherConnections) {
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(1)).IsSuccess());
  ASSERT_TRUE(ReservedLockHeld(path_));
  auto other = Open(u"other");
  EXPECT_TRUE(ReservedLockHeld(path_));  // else another process could write at the same time
  EXPECT_TRUE(adapter_->CommitTransaction().IsSuccess());
  EXPECT_FALSE(ReservedLockHeld(path_));
}

TEST_F(TransactionTest, AnAdapterWithoutConnectionAnswersCode3) {
  DBAdapter idle(u"idle", testing::SqliteSettings(path_));
  ODataObject result;
  result.SetInt32("stale", 1);
  CoreObjects::OStringList names;
  SelectQuery query;
  ExpectContextFailure(idle.ExecuteScalar(u"SELECT 1"), 3);
  ExpectContextFailure(idle.ExecuteNonScalar(query, result, false), 3);
  EXPECT_TRUE(result.IsEmpty());
  ExpectContextFailure(idle.GetTableNames(names), 3);
  ExpectContextFailure(idle.BeginTransaction(), 3);
  EXPECT_TRUE(WriteMutexFree());
}

TEST_F(TransactionTest, QueriesAndTableNames) {
  ASSERT_TRUE(adapter_->ExecuteScalar(InsertRole(4)).IsSuccess());
  testing::RolesTable table;
  const auto qualified = table.Schema().QualifiedColumnList();
  SelectQuery query;
  query.tables.push_back(u"Roles");
  query.SetColumns({qualified[0], qualified[1]});
  ODataObject result;
  ASSERT_TRUE(adapter_->ExecuteNonScalar(query, result, true).IsSuccess());
  ASSERT_EQ(result.GetList("Rows").GetCount(), 1);
  EXPECT_EQ(result.GetList("Rows").GetHead().GetInt32("ID"), 4);
  ASSERT_TRUE(adapter_->ExecuteNonScalar(query, result, false).IsSuccess());
  ASSERT_EQ(result.GetList("Rows").GetCount(), 1);
  EXPECT_EQ(result.GetList("Rows").GetHead().GetStringW("Roles.Name"), u"r");

  testing::TraceCapture trace;
  query.tables = {u"Nowhere"};
  ExpectContextFailure(adapter_->ExecuteNonScalar(query, result, false), 17);
  EXPECT_TRUE(result.IsEmpty());
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0],
            "ExecuteNonScalar [SELECT  Roles.ID,Roles.Name  FROM Nowhere ]  failed with error : "
            "[no such table: Nowhere Unable to execute statement] ");

  CoreObjects::OStringList names;
  names.Add(CoreObjects::OString(u"kept"));
  ASSERT_TRUE(adapter_->GetTableNames(names).IsSuccess());
  ASSERT_EQ(names.GetCount(), 4);
  EXPECT_EQ(names.GetAt(1), CoreObjects::OString(u"kept"));
  EXPECT_EQ(names.GetAt(4), CoreObjects::OString(u"Roles"));
}

TEST(DatabaseMessagesTest, TextsByCode) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Database operation is successful"},
      {3, "Connection Failed."},
      {13, "Database field is not found when query is executed"},
      {18, "Service Database schema is matching"},
      {20, "Lower Service version Database schema has been found"},
      {24, "Database schema update failed."},
      {2, "A database operation failed."},
      {21, "A database operation failed."},
      {25, "A database operation failed."},
      {-1, "A database operation failed."},
      {0x100000003, "A database operation failed."},
  };
  for (const auto& [code, text] : cases)
    EXPECT_EQ(toUtf8(FormatDatabaseRetcode(retcode::Make(RCK_DATABASE, code))), text) << code;

  LibraryStartup startup;
  startup.Add(DatabaseMessagesStep());
  startup.Start();
  std::u16string message;
  FormatRetcodeMessage(message, retcode::Make(RCK_DATABASE, 17, u"Syntax error occurred in specified SQL statement : x"));
  EXPECT_EQ(toUtf8(message), "A database operation failed.\nSyntax error occurred in specified SQL statement : x");
  startup.Shutdown();
  FormatRetcodeMessage(message, retcode::Make(RCK_DATABASE, 18));
  EXPECT_NE(toUtf8(message), "Service Database schema is matching");
}

}  // namespace
}  // namespace KestravaDL
