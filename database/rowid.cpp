#include "database/rowid.h"

#include <limits>

#include "database/adapter.h"
#include "database/boundinsert.h"
#include "database/pool.h"
#include "database/provider.h"
#include "database/table.h"

namespace KestravaDL {

using CoreObjects::ODataObject;

std::u16string BuildMaxIdAdvanceSQL(std::u16string_view table) {
  const std::u16string name = QuoteText(table);
  if (IsSqliteProvider())
    return u"UPDATE Max_IDs SET Max_ID = Max_ID + 1 WHERE TableName = " + name + u" RETURNING Max_ID";
  return u"UPDATE Max_IDs WITH (TABLOCK) SET Max_ID = Max_ID + 1 OUTPUT INSERTED.Max_ID WHERE TableName = " + name;
}

std::u16string BuildMaxIdCreateSQL(std::u16string_view table, bool hasIdColumn) {
  const std::u16string name = QuoteText(table);
  const std::u16string start =
      hasIdColumn ? u"(SELECT COALESCE(MAX(ID), 0) FROM " + std::u16string(table) + u")" : std::u16string(u"0");
  return u"INSERT INTO Max_IDs (TableName, Max_ID) SELECT " + name + u", " + start +
         u" WHERE NOT EXISTS (SELECT 1 FROM Max_IDs WHERE TableName = " + name + u")";
}

namespace {

// BuildMaxIdAdvanceSQL's text, made once per table and provider: every new row of a catalogue asks it.
const std::u16string& AdvanceText(std::u16string_view table) {
  std::u16string shape(1, u'A');
  shape += static_cast<char16_t>(CurrentProviderKind.load());
  AddToShape(shape, table);
  return TextOfShape(shape, [table] { return BuildMaxIdAdvanceSQL(table); });
}

// The counter advanced and read back; found is false when the table has none. On SQLite it takes two
// statements kept for every table, its name bound: an UPDATE with RETURNING makes and empties a table of its
// answers at each call. SQLite's ODBC driver returns no rows for an UPDATE either: there too the counter is
// advanced and read in two statements. Both run within the write transaction the caller holds.
retcode Advance(DBAdapter& adapter, std::u16string_view table, std::int32_t& value, bool& found) {
  // Read whole, not held at the ends of the 32-bit range: a counter past them would hand its last id out again.
  static const ColumnDef maxId(u"Max_ID", ColumnType::UInt64);
  found = false;
  QtSqlConnection& connection = *adapter.GetConnection();
  const bool twoSteps = IsSqliteProvider() && adapter.GetConnectionProvider() == static_cast<std::int32_t>(DBProvider::SqlServer);
  const std::vector<BoundValue> name{std::u16string(table)};
  std::vector<ODataObject> rows;
  retcode rc;
  if (!twoSteps && ExecuteBound(connection, u"UPDATE Max_IDs SET Max_ID = Max_ID + 1 WHERE TableName = ?", name, rc)) {
    if (!rc.IsSuccess()) return rc;
    SelectBound(connection, u"SELECT Max_ID FROM Max_IDs WHERE TableName = ?", name, {&maxId}, rows, rc);
  } else {
    std::u16string read;
    if (twoSteps) {
      const std::u16string quoted = QuoteText(table);
      if (rc = adapter.ExecuteScalar(u"UPDATE Max_IDs SET Max_ID = Max_ID + 1 WHERE TableName = " + quoted);
          !rc.IsSuccess())
        return rc;
      read = u"SELECT Max_ID FROM Max_IDs WHERE TableName = " + quoted;
    }
    const std::u16string& text = twoSteps ? read : AdvanceText(table);
    // One text per table, run for every new row of a catalogue: prepared once where the connection allows.
    if (!SelectBound(connection, text, {}, {&maxId}, rows, rc)) {
      SelectQuery query(text, {&maxId});
      rc = adapter.SelectRows(query, rows, false);
    }
  }
  if (!rc.IsSuccess() || rows.empty() || rows.front().CountProperty("Max_ID") == 0) return rc;
  found = true;
  const std::uint64_t next = rows.front().GetUInt64("Max_ID");
  if (next < 1 || next > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return retcode::Make(RCK_DATABASE, 13,
                         (u"The row-id counter of " + std::u16string(table) +
                          u" holds no number that gives a new 32-bit id: no id is handed out.")
                             .c_str());
  value = static_cast<std::int32_t>(next);
  return rc;
}

retcode Allocate(DBAdapter& adapter, std::u16string_view table, bool hasIdColumn, std::int32_t& value) {
  bool found = false;
  retcode rc = Advance(adapter, table, value, found);
  if (!rc.IsSuccess() || found) return rc;
  // Another process may create the counter at the same moment and make this insert fail; the advance
  // after it counts either way.
  const retcode created = adapter.ExecuteScalar(BuildMaxIdCreateSQL(table, hasIdColumn));
  rc = Advance(adapter, table, value, found);
  if (!rc.IsSuccess() || found) return rc;
  return created.IsSuccess() ? MakeDatabaseRetcode(13) : created;
}

// Inside a write transaction: the caller's when it has one open (it holds the database's write lock
// already), else one of its own.
retcode NextIdSqlite(DBAdapter& adapter, std::u16string_view table, bool hasIdColumn, std::int32_t& value) {
  return adapter.RunInTransaction([&] { return Allocate(adapter, table, hasIdColumn, value); });
}

// On the pool's own adapter, so that a counter advanced in a caller's transaction does not keep the
// counters locked until that transaction ends; the mutex gives that one connection to one thread at a
// time. A process whose pool was never filled uses the table's adapter.
retcode NextIdSqlServer(DBAdapter* own, std::u16string_view table, bool hasIdColumn, std::int32_t& value) {
  MutexHold hold(MaxIdsMutex);
  DBAdapter* held = DBAdapterPool::Instance().GetHeldAdapter();
  DBAdapter* adapter = held && held->GetConnection() ? held : own;
  if (!adapter || !adapter->GetConnection()) return MakeDatabaseRetcode(3);
  return Allocate(*adapter, table, hasIdColumn, value);
}

}  // namespace

retcode DBTableBase::GetNextID(std::int32_t& id) {
  id = 0;
  const ColumnDef* idColumn = nullptr;
  const bool hasIdColumn = FindColumn(u"ID", idColumn);
  const std::u16string& table = schema_.TableName();
  std::int32_t value = 0;
  retcode rc;
  if (IsSqliteProvider()) {
    if (!adapter_ || !adapter_->GetConnection()) return MakeDatabaseRetcode(3);
    rc = NextIdSqlite(*adapter_, table, hasIdColumn, value);
  } else {
    rc = NextIdSqlServer(adapter_, table, hasIdColumn, value);
  }
  if (rc.IsSuccess()) id = value;
  return rc;
}

}  // namespace KestravaDL
