// Table objects: a table's schema, the adapter its statements run on, and the operations every service
// uses on its tables (row statements, existence and id look-ups, counts, conditional updates and
// deletes, row ids from the "Max_IDs" counters). One implementation in DBTableBase serves all tables;
// DBTable<Row> adds what needs the row class. A table object is used by the thread that holds its
// adapter; the operations take no lock of their own except the row-id allocator's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/query.h"
#include "database/schema.h"
#include "platform/sync/event.h"

namespace KestravaDL {

class DBAdapter;
class DBTableRow;

class DBTableBase : public CoreObjects::ODataObject {
 public:
  explicit DBTableBase(DBAdapter* adapter) : adapter_(adapter) {}
  DBTableBase(const DBTableBase&) = delete;
  DBTableBase& operator=(const DBTableBase&) = delete;

  DBAdapter* GetAdapter() const { return adapter_; }
  void SetAdapter(DBAdapter* adapter) { adapter_ = adapter; }
  DBTableSchema& Schema() { return schema_; }
  const DBTableSchema& Schema() const { return schema_; }

  // Every operation below answers kind 5 code 3 when the table has no adapter or the adapter is not
  // connected. Row statements that match no row succeed.
  retcode InsertRow(DBTableRow& row);
  retcode UpdateRow(DBTableRow& row);
  retcode DeleteRow(DBTableRow& row);

  // Whether a row matches every value set in the given row; a row holding no value matches any row.
  // A failed query is returned as such, never as "no row".
  retcode RowExists(const DBTableRow& row, bool& exists);
  // The "ID" of the first row matching every value set in the given row; -1 when none matches. A failed
  // query is returned and sets -1; a table without an "ID" column answers kind 5 code 13 and leaves id.
  retcode FindRowID(const DBTableRow& row, std::int32_t& id);
  // The same look-up for a caller that writes on its answer in its transaction: on SQL Server what it read
  // stays locked until the transaction ends, so two such look-ups of one missing row cannot both miss it.
  retcode FindRowIDForWrite(const DBTableRow& row, std::int32_t& id);
  // The number of rows; -1 when the count cannot be read.
  std::int32_t GetRowCount();
  // Sets the values held by the row in every row matching the values held by the condition bag.
  retcode UpdateRowsWhere(const CoreObjects::ODataObject& condition, const DBTableRow& row);
  // An empty clause deletes nothing: the database refuses the statement.
  retcode DeleteWhere(const WhereClause& where);
  retcode DeleteAllRows();
  // The column of that exact name. Without one, false, and column holds the last column compared
  // (unchanged for a schema without columns).
  bool FindColumn(std::u16string_view name, const ColumnDef*& column) const;

  // The next id of this table from its "Max_IDs" counter: read and advanced in one step that no other
  // thread or process can split, the counter created when the table has none (starting after the
  // table's highest "ID"). 0 with the failure when the counter cannot be advanced.
  retcode GetNextID(std::int32_t& id);

  // The statement texts of the operations above.
  SelectQuery BuildMatchQuery(const ColumnDef& selected, const DBTableRow& row, bool forWrite = false) const;
  SelectQuery BuildCountQuery() const;
  std::u16string BuildDeleteWhereSQL(const WhereClause& where) const;
  std::u16string BuildDeleteAllSQL() const;

 protected:
  // The rows holding every value set in the row, read for the selected column only.
  retcode MatchRows(const ColumnDef& selected, const DBTableRow& row, std::vector<CoreObjects::ODataObject>& rows,
                    bool forWrite = false);
  retcode LookUpRowID(const DBTableRow& row, std::int32_t& id, bool forWrite);
  // The DELETE text of a clause holding placeholders only, kept by its shape.
  const std::u16string& DeleteText(const WhereClause& placed) const;
  // The rows of a query of this table's name over the given columns.
  retcode SelectRowValues(const std::vector<const ColumnDef*>& columns, CoreObjects::ODataObjectList& rows);

  DBAdapter* adapter_;
  DBTableSchema schema_;
};

// Base of the table classes. A table class sets the table name and adds its columns and keys in its
// constructor, and supplies its row class.
template <typename Row>
class DBTable : public DBTableBase {
 public:
  explicit DBTable(DBAdapter* adapter) : DBTableBase(adapter) {}

  virtual std::unique_ptr<Row> CreateRow() = 0;
  // The class-wide lock its service creates; null when the service makes none.
  virtual kes::sync::Mutex* GetTableMutex() = 0;

  // Every row of the table, filled with the given columns. A failed query is returned as such (with no
  // rows), never as an empty table.
  retcode SelectRows(const std::vector<const ColumnDef*>& columns, std::vector<std::unique_ptr<Row>>& rows) {
    rows.clear();
    CoreObjects::ODataObjectList values;
    const retcode rc = SelectRowValues(columns, values);
    if (!rc.IsSuccess()) return rc;
    for (int position = values.GetHeadPosition(); position != 0;) {
      std::unique_ptr<Row> row = CreateRow();
      row->FillFrom(values.GetNext(position));
      rows.push_back(std::move(row));
    }
    return rc;
  }
  retcode SelectAllRows(std::vector<std::unique_ptr<Row>>& rows) { return SelectRows(schema_.ColumnList(), rows); }
};

}  // namespace KestravaDL
