// Rows and tables. A row is a property bag whose properties, named like the table's columns, hold the
// column values (a column without a property is "not set"); it writes itself as INSERT, DELETE and UPDATE
// text, every value a literal. A row reads its table's schema (database/table.h), so the table outlives
// its rows. Builders take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/dataobject.h"
#include "database/query.h"
#include "database/schema.h"
#include "database/table.h"

namespace KestravaDL {

enum class SqlStatementKind : std::int32_t { Insert = 1, Delete = 2, Update = 3 };

class DBTableRow : public CoreObjects::ODataObject {
 public:
  DBTableRow(std::u16string tableName, const DBTableSchema* schema)
      : tableName_(std::move(tableName)), schema_(schema) {}

  // INSERT, DELETE or UPDATE text; empty for any other kind. UPDATE throws std::runtime_error when the
  // table has no primary key.
  virtual std::u16string GetSQL(SqlStatementKind kind);
  // Copies the source's values of the table's columns into the row (Date columns excepted).
  virtual void FillFrom(const CoreObjects::ODataObject& source);
  // UPDATE of every set column of this row in the rows matching the values the condition bag holds.
  std::u16string BuildUpdateWhereSQL(const CoreObjects::ODataObject& condition) const;

  std::u16string BuildInsertSQL() const;
  std::u16string BuildDeleteSQL() const;
  std::u16string BuildUpdateSQL() const;

  const std::u16string& GetTableName() const { return tableName_; }
  const DBTableSchema* GetSchema() const { return schema_; }

 private:
  // FillFrom of a row that holds nothing yet; false, with nothing done, when the schema's property names
  // are not plain or the row holds values.
  bool FillEmptyFrom(const CoreObjects::ODataObject& source);

  std::u16string tableName_;
  const DBTableSchema* schema_;
};

// A set column's value as text, unquoted: a decimal, the text itself, or a nested bag's hex text. False
// for a column that is not set, and for Bytes and unknown codes, which no statement writes.
bool ReadColumnValue(const CoreObjects::ODataObject& row, const ColumnDef& column, std::u16string& value);
// How a set value of the column is compared when a row is matched: text (and code 4) and nested bags as text
// literals, times with LIKE, numbers with "="; false for dates and bytes, which are not compared.
bool MatchOperator(ColumnType type, CompareOp& op);

}  // namespace KestravaDL
