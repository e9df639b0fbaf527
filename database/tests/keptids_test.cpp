// Ids kept with a connection across its transactions: found again while nothing can have changed their rows,
// and gone once anything may have.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "database/boundinsert.h"
#include "database/tests/sqlite_database.h"

namespace KestravaDL {
namespace {

class KeptIdsTest;

struct Between {
  const char* name;
  // What happens after the transaction that kept the id ends, and inside the next one.
  void (*after)(KeptIdsTest& db, DBAdapter& adapter);
  void (*within)(DBAdapter& adapter);
  bool found;
};

class KeptIdsTest : public testing::SqliteDatabase, public ::testing::WithParamInterface<Between> {
 public:
  std::unique_ptr<DBAdapter> Other() { return Open(u"other"); }
  const std::u16string& File() const { return path_; }
};

void Nothing(KeptIdsTest&, DBAdapter&) {}
void NothingWithin(DBAdapter&) {}

void Bound(DBAdapter& adapter, const std::u16string& statement, const std::vector<BoundValue>& values) {
  retcode rc;
  ASSERT_TRUE(ExecuteBound(*adapter.GetConnection(), statement, values, rc));
  ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
}

const Between kCases[] = {
    {"Nothing", Nothing, NothingWithin, true},
    {"AnotherRowAdded", Nothing,
     [](DBAdapter& adapter) { Bound(adapter, u"INSERT INTO Roles (ID, Name) VALUES (?, ?)", {std::int64_t{2}, u"b"}); },
     true},
    {"AnotherTablesRowDeleted", Nothing,
     [](DBAdapter& adapter) {
       Bound(adapter, u"INSERT INTO Max_IDs (TableName, Max_ID) VALUES (?, ?)", {u"Other", std::int64_t{1}});
       Bound(adapter, u"DELETE FROM Max_IDs WHERE TableName = ?", {u"Other"});
     },
     true},
    {"RowDeletedByABoundStatement", Nothing,
     [](DBAdapter& adapter) { Bound(adapter, u"DELETE FROM Roles WHERE ID = ?", {std::int64_t{1}}); }, false},
    {"RowUpdated", Nothing,
     [](DBAdapter& adapter) { Bound(adapter, u"UPDATE Roles SET Name = ? WHERE ID = ?", {u"c", std::int64_t{1}}); },
     false},
    {"TableEmptiedByText", Nothing,
     [](DBAdapter& adapter) { ASSERT_TRUE(adapter.ExecuteScalar(u"DELETE FROM Roles").IsSuccess()); }, false},
    {"AnotherConnectionCommitted",
     [](KeptIdsTest& db, DBAdapter&) {
       const auto other = db.Other();
       ASSERT_TRUE(other->ExecuteScalar(u"UPDATE Roles SET Name = 'd' WHERE ID = 1").IsSuccess());
     },
     NothingWithin, false},
    {"AnotherProcessCommitted",
     [](KeptIdsTest& db, DBAdapter&) {
       // A connection of its own, sharing no cache: as another process meets the file.
       sqlite3* raw = nullptr;
       ASSERT_EQ(sqlite3_open_v2(kes::text::toUtf8(db.File()).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                 SQLITE_OK);
       EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM Roles WHERE ID = 1", nullptr, nullptr, nullptr), SQLITE_OK);
       sqlite3_close(raw);
     },
     NothingWithin, false},
    {"TransactionRolledBack",
     [](KeptIdsTest&, DBAdapter& adapter) {
       ASSERT_TRUE(adapter.BeginTransaction().IsSuccess());
       Bound(adapter, u"INSERT INTO Roles (ID, Name) VALUES (?, ?)", {std::int64_t{3}, u"e"});
       KeepId(*adapter.GetConnection(), u"Roles", "e", 3);
       ASSERT_TRUE(adapter.RollbackTransaction().IsSuccess());
     },
     NothingWithin, false},
};

TEST_P(KeptIdsTest, FoundOnlyWhileNothingCanHaveChangedTheRow) {
  DBAdapter& adapter = *adapter_;
  QtSqlConnection& connection = *adapter.GetConnection();
  std::int32_t id = 0;
  // Outside a transaction nothing is kept or found.
  KeepId(connection, u"Roles", "a", 1);
  ASSERT_TRUE(adapter.BeginTransaction().IsSuccess());
  EXPECT_FALSE(FindKeptId(connection, u"Roles", "a", id));
  Bound(adapter, u"INSERT INTO Roles (ID, Name) VALUES (?, ?)", {std::int64_t{1}, u"a"});
  KeepId(connection, u"Roles", "a", 1);
  ASSERT_TRUE(adapter.CommitTransaction().IsSuccess());
  EXPECT_FALSE(FindKeptId(connection, u"Roles", "a", id));

  GetParam().after(*this, adapter);
  ASSERT_TRUE(adapter.BeginTransaction().IsSuccess());
  GetParam().within(adapter);
  EXPECT_EQ(FindKeptId(connection, u"Roles", "a", id), GetParam().found);
  EXPECT_FALSE(FindKeptId(connection, u"Roles", "e", id));
  EXPECT_FALSE(FindKeptId(connection, u"Other", "a", id));
  if (GetParam().found) { EXPECT_EQ(id, 1); }
  ASSERT_TRUE(adapter.CommitTransaction().IsSuccess());
}

// One connection's transactions on the test file, and the id its kept ids answer.
class KeptIdsNamedTest : public testing::SqliteDatabase {
 protected:
  QtSqlConnection& Connection() { return *adapter_->GetConnection(); }
  void Begin() { ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess()); }
  void Commit() { ASSERT_TRUE(adapter_->CommitTransaction().IsSuccess()); }
  bool Found(const std::u16string& table, const std::string& key) { return FindKeptId(Connection(), table, key, id_); }
  // A row of Roles made and its id kept for the key, under the table's name as given.
  void RowKept(const std::u16string& table, const std::string& key, std::int64_t id) {
    Bound(*adapter_, u"INSERT INTO Roles (ID, Name) VALUES (?, ?)", {id, kes::text::toUtf16(key)});
    KeepId(Connection(), table, key, static_cast<std::int32_t>(id));
  }
  std::int32_t id_ = 0;
};

// SQL names tables whatever their case: ids kept under one spelling go when the schema's spelling changes a row.
TEST_F(KeptIdsNamedTest, AreEndedByAChangeToTheirTableWhateverItsSpelling) {
  Begin();
  RowKept(u"ROLES", "a", 1);
  Commit();
  Begin();
  EXPECT_TRUE(Found(u"ROLES", "a"));
  Bound(*adapter_, u"DELETE FROM roles WHERE ID = ?", {std::int64_t{1}});
  EXPECT_FALSE(Found(u"ROLES", "a"));
  Commit();
}

// A row SQLite deletes by a REPLACE rule is neither reported nor counted: a table declaring one, and every table of
// a file whose triggers might, keep nothing.
TEST_F(KeptIdsNamedTest, NothingIsKeptWhereRowsMayGoUnreported) {
  struct Case {
    const char* name;
    const char16_t* schema;
    const char16_t* table;
  } cases[] = {
      {"a REPLACE rule on a key", u"CREATE TABLE Swapped (ID INTEGER, Name TEXT UNIQUE ON CONFLICT REPLACE)", u"Swapped"},
      {"a trigger in the file",
       u"CREATE TRIGGER Copied AFTER INSERT ON Roles BEGIN INSERT OR REPLACE INTO Roles (ID, Name) VALUES (new.ID + 100, "
       u"new.Name); END",
       u"Roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(adapter_->ExecuteScalar(c.schema).IsSuccess());
    Begin();
    KeepId(Connection(), c.table, "x", 1);
    EXPECT_FALSE(Found(c.table, "x"));
    Commit();
  }
}

// A trigger declared after a table's check, by a statement the layer did not build or by another connection, is
// seen before any id of the table is kept again.
TEST_F(KeptIdsNamedTest, ATriggerDeclaredAfterTheTablesCheckIsSeen) {
  const char16_t* trigger = u"CREATE TRIGGER Copied AFTER INSERT ON Roles BEGIN SELECT 1; END";
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "by this connection" : "by another connection");
    Begin();
    RowKept(u"Roles", "a", here ? 1 : 3);
    Bound(*adapter_, u"DELETE FROM Roles WHERE ID = ?", {std::int64_t{here ? 1 : 3}});
    if (here) { ASSERT_TRUE(adapter_->ExecuteScalar(trigger).IsSuccess()); }
    Commit();
    if (!here) { ASSERT_TRUE(Open(u"other")->ExecuteScalar(trigger).IsSuccess()); }
    Begin();
    RowKept(u"Roles", "b", here ? 2 : 4);
    EXPECT_FALSE(Found(u"Roles", "b"));
    Commit();
    ASSERT_TRUE(adapter_->ExecuteScalar(u"DROP TRIGGER Copied").IsSuccess());
  }
}

// Keys are rows' values a peer chose: a long one is not kept, and the keys of a connection hold a few MiB at most.
TEST_F(KeptIdsNamedTest, LongKeysAreNotKeptAndAllKeysHoldAFewMegabytes) {
  Begin();
  const std::string longKey(4096, 'k');
  KeepId(Connection(), u"Roles", longKey, 1);
  EXPECT_FALSE(Found(u"Roles", longKey));
  const auto keyOf = [](int i) { return std::to_string(i) + std::string(1000, 'k'); };
  KeepId(Connection(), u"Roles", keyOf(0), 1);
  ASSERT_TRUE(Found(u"Roles", keyOf(0)));
  // 8 MiB of keys in all: the first ones cannot all stay.
  for (int i = 1; i < 8192; ++i) KeepId(Connection(), u"Roles", keyOf(i), i + 1);
  EXPECT_FALSE(Found(u"Roles", keyOf(0)));
  EXPECT_TRUE(Found(u"Roles", keyOf(8191)));
  EXPECT_EQ(id_, 8192);
  Commit();
}

INSTANTIATE_TEST_SUITE_P(Between, KeptIdsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Between>& info) { return std::string(info.param.name); });

// Texts go to SQLite in the file's form; one holding half of a surrogate pair, which that form cannot carry,
// is handed over as it is, and every text is stored as SQLite stores it from the caller's UTF-16.
class BoundTextTest : public testing::SqliteDatabase {};

TEST_F(BoundTextTest, StoredAsSqliteStoresTheirUtf16) {
  const char16_t lone[] = {u'a', static_cast<char16_t>(0xDC00), u'b', static_cast<char16_t>(0xD800), 0};
  const std::u16string texts[] = {u"", u"plain", u"Gr\u00fc\u00dfe \u20ac", u"\U0001F600 pair", lone,
                                  std::u16string(u"a\0b", 3)};
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE Texts (Value TEXT)").IsSuccess());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(kes::text::toUtf8(path_).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto hexOf = [&](const std::u16string& text, bool layer) {
    EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM Texts", nullptr, nullptr, nullptr), SQLITE_OK);
    if (layer) {
      retcode rc;
      EXPECT_TRUE(ExecuteBound(*adapter_->GetConnection(), u"INSERT INTO Texts (Value) VALUES (?)", {text}, rc));
      EXPECT_TRUE(rc.IsSuccess());
    } else {
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(raw, "INSERT INTO Texts (Value) VALUES (?)", -1, &insert, nullptr);
      sqlite3_bind_text16(insert, 1, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_finalize(insert);
    }
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(raw, "SELECT hex(Value) || typeof(Value) FROM Texts", -1, &read, nullptr);
    std::string hex = sqlite3_step(read) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(read, 0))
                                                       : "(none)";
    sqlite3_finalize(read);
    return hex;
  };
  for (const std::u16string& text : texts) EXPECT_EQ(hexOf(text, true), hexOf(text, false)) << kes::text::toUtf8(text);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace KestravaDL
