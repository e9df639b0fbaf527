// Texts whose first unit SQLite takes for a UTF-16 byte-order mark (U+FEFF, U+FFFE) are stored as they are at
// every door that binds a text: on SQLite's own handle and through Qt's driver, which binds every text as UTF-16.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QSqlDriver>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "database/boundinsert.h"
#include "database/tests/sqlite_database.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using kes::text::toUtf8;

struct MarkCase {
  const char* name;
  std::u16string text;
  const char* hex;     // stored from the text as it is: half a surrogate pair as SQLite reads it today
  const char* rowHex;  // stored from a row, whose half of a surrogate pair becomes U+FFFD
};

const char16_t kMarkThenLone[] = {0xFEFF, 0xD800, u'x', 0};
const char16_t kSwappedMarkThenLone[] = {0xFFFE, u'a', 0xDC00, 0};

const MarkCase kMarkCases[] = {
    {"Mark", u"\uFEFF", "EFBBBF", "EFBBBF"},
    {"MarkThenText", u"\uFEFFab", "EFBBBF6162", "EFBBBF6162"},
    {"SwappedMarkThenText", u"\uFFFEab", "EFBFBE6162", "EFBFBE6162"},
    {"TwoMarks", u"\uFEFF\uFEFFx", "EFBBBFEFBBBF78", "EFBBBFEFBBBF78"},
    {"MarkAfterText", u"a\uFEFF", "61EFBBBF", "61EFBBBF"},
    {"MarkThenLoneSurrogate", kMarkThenLone, "EFBBBFF09081B8", "EFBBBFEFBFBD78"},
    {"SwappedMarkThenLoneSurrogate", kSwappedMarkThenLone, "EFBFBE61EDB080", "EFBFBE61EFBFBD"},
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

class BoundMarkTest : public testing::SqliteDatabase, public ::testing::WithParamInterface<MarkCase> {
 protected:
  void SetUp() override {
    SqliteDatabase::SetUp();
    roles_.SetAdapter(adapter_.get());
    ASSERT_EQ(sqlite3_open_v2(toUtf8(path_).c_str(), &raw_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(raw_); }

  QtSqlConnection& Connection() { return *adapter_->GetConnection(); }

  // Runs `write` while another connection, sharing no cache, holds the file's write lock until the layer's
  // SQLite handle first finds it busy: the statement fails there and runs again through Qt's driver, which
  // finds the lock gone.
  void ThroughQt(const std::function<void()>& write) {
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open_v2(toUtf8(path_).c_str(), &blocker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const QVariant handle = Connection().Database().driver()->handle();
    sqlite3* layer = *static_cast<sqlite3* const*>(handle.constData());
    struct Lock {
      sqlite3* blocker;
      int met = 0;
    } lock{blocker};
    sqlite3_busy_handler(
        layer,
        [](void* context, int) {
          auto& held = *static_cast<Lock*>(context);
          ++held.met;
          sqlite3_exec(held.blocker, "COMMIT", nullptr, nullptr, nullptr);
          return 0;
        },
        &lock);
    write();
    sqlite3_busy_timeout(layer, SqliteBusyTimeout());
    sqlite3_close(blocker);
    EXPECT_EQ(lock.met, 1) << "the statement did not meet the lock on SQLite's handle";
  }

  void InsertRow(const std::u16string& name) {
    auto row = roles_.CreateRow();
    row->SetStringW("Name", name);
    EXPECT_TRUE(roles_.InsertRow(*row).IsSuccess());
  }
  void InsertBound(const std::u16string& name) {
    retcode rc;
    ASSERT_TRUE(ExecuteBound(Connection(), u"INSERT INTO Roles (Name) VALUES (?)", {name}, rc));
    EXPECT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
  }

  // The one row's name as SQLite shows its bytes; EXPECTs that the layer reads it as SQLite itself reads it
  // in UTF-16 (which gives U+FFFD for U+FFFE), and removes it.
  std::string Stored() {
    std::string hex = "(none)";
    std::u16string read = u"(none)";
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(raw_, "SELECT hex(Name), Name FROM Roles", -1, &select, nullptr) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      hex = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
      read.assign(static_cast<const char16_t*>(sqlite3_column_text16(select, 1)),
                  static_cast<std::size_t>(sqlite3_column_bytes16(select, 1)) / 2);
    }
    sqlite3_finalize(select);
    std::vector<std::unique_ptr<testing::RolesRow>> rows;
    EXPECT_TRUE(roles_.SelectAllRows(rows).IsSuccess());
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) { EXPECT_EQ(rows.front()->GetStringW("Name"), read) << hex; }
    EXPECT_EQ(sqlite3_exec(raw_, "DELETE FROM Roles", nullptr, nullptr, nullptr), SQLITE_OK);
    return hex;
  }

  testing::RolesTable roles_;
  sqlite3* raw_ = nullptr;
};

TEST_P(BoundMarkTest, StoredAsTheyAreAtEveryDoor) {
  const MarkCase& c = GetParam();
  InsertRow(c.text);
  EXPECT_EQ(Stored(), c.rowHex) << "a row on SQLite's handle";
  ThroughQt([&] { InsertRow(c.text); });
  EXPECT_EQ(Stored(), c.rowHex) << "a row through Qt";
  InsertBound(c.text);
  EXPECT_EQ(Stored(), c.hex) << "a bound text on SQLite's handle";
  ThroughQt([&] { InsertBound(c.text); });
  EXPECT_EQ(Stored(), c.hex) << "a bound text through Qt";

  const ColumnDef value(u"Value", ColumnType::Text);
  std::vector<ODataObject> rows;
  retcode rc;
  ASSERT_TRUE(SelectBound(Connection(), u"SELECT hex(?) AS Value", {c.text}, {&value}, rows, rc));
  ASSERT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(toUtf8(rows.front().GetStringW("Value")), c.hex) << "a look-up's bound text";
}

INSTANTIATE_TEST_SUITE_P(Texts, BoundMarkTest, ::testing::ValuesIn(kMarkCases),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

class RefusedTextTest : public testing::SqliteDatabase {};

// A text longer than SQLite takes is refused where it is bound, whichever way it is handed over: the
// statement fails, where it would have run with a NULL in the text's place.
TEST_F(RefusedTextTest, ATextLongerThanSqliteTakesFailsTheStatement) {
  QtSqlConnection& connection = *adapter_->GetConnection();
  sqlite3* handle = *static_cast<sqlite3* const*>(connection.Database().driver()->handle().constData());
  const std::u16string select = u"SELECT ? IS NULL AS Value";
  const ColumnDef value(u"Value", ColumnType::Int);
  std::vector<ODataObject> rows;
  retcode rc;
  // Prepared while any length is taken, and kept.
  ASSERT_TRUE(SelectBound(connection, select, {std::u16string(u"short")}, {&value}, rows, rc));
  ASSERT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
  const int limit = sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, 8);
  const char16_t loneInLong[] = {u'l', u'o', u'n', u'g', u'e', u'r', u' ', 0xD800, u'x', 0};
  for (const BoundValue& text : std::vector<BoundValue>{std::u16string(u"a longer name"), std::u16string(loneInLong),
                                                        std::string("a longer name")}) {
    rows.clear();
    ASSERT_TRUE(SelectBound(connection, select, {text}, {&value}, rows, rc));
    EXPECT_FALSE(rc.IsSuccess()) << text.index();
    EXPECT_TRUE(rows.empty()) << text.index();
  }
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, limit);
}

}  // namespace
}  // namespace KestravaDL
