#include "database/table.h"

#include "database/adapter.h"
#include "database/boundinsert.h"
#include "database/tablerow.h"

namespace KestravaDL {

using CoreObjects::ODataObject;

namespace {

bool Connected(const DBAdapter* adapter) { return adapter && adapter->GetConnection(); }

// A LIKE against an empty value, which is NULL to the statement builder and would be refused there: a
// NULL pattern fits no row, so the look-up has its answer without running.
bool MatchesNoRow(const SelectQuery& query) {
  for (const auto& level : query.where.Levels())
    for (const WhereCondition& condition : level)
      if ((condition.op == CompareOp::Like || condition.op == CompareOp::NotLike) && condition.value.empty()) return true;
  return false;
}

}  // namespace

// Inventories insert many rows of a few shapes: a prepared statement per shape spares parsing each row.
retcode DBTableBase::InsertRow(DBTableRow& row) {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  if (retcode bound; InsertBound(*adapter_->GetConnection(), row, bound)) return bound;
  return adapter_->ExecuteScalar(row.GetSQL(SqlStatementKind::Insert));
}

retcode DBTableBase::UpdateRow(DBTableRow& row) {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  return adapter_->ExecuteScalar(row.GetSQL(SqlStatementKind::Update));
}

retcode DBTableBase::DeleteRow(DBTableRow& row) {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  return adapter_->ExecuteScalar(row.GetSQL(SqlStatementKind::Delete));
}

SelectQuery DBTableBase::BuildMatchQuery(const ColumnDef& selected, const DBTableRow& row, bool forWrite) const {
  SelectQuery query;
  query.lockForWrite = forWrite;
  query.tables.push_back(schema_.TableName());
  query.SetColumns({&selected});
  std::u16string value;
  CompareOp op;
  for (const auto& column : schema_.Columns()) {
    if (MatchOperator(column->GetType(), op) && ReadColumnValue(row, *column, value))
      query.AddWhere(column->Name(), op, value);
  }
  return query;
}

SelectQuery DBTableBase::BuildCountQuery() const {
  SelectQuery query;
  query.tables.push_back(schema_.TableName());
  query.SetColumn(std::make_unique<ColumnDef>(u"Count(*) AS Count", ColumnType::Int));
  return query;
}

std::u16string DBTableBase::BuildDeleteWhereSQL(const WhereClause& where) const {
  return u"DELETE FROM " + schema_.TableName() + u" WHERE " + where.BuildSQL();
}

std::u16string DBTableBase::BuildDeleteAllSQL() const { return u"DELETE FROM " + schema_.TableName(); }

// A look-up whose values bind runs through a statement kept for its shape, built from the row directly;
// any other through its query. Only SQLite binds, and there the caller's write transaction holds the
// database's write lock already: a look-up for a write needs no other.
retcode DBTableBase::MatchRows(const ColumnDef& selected, const DBTableRow& row, std::vector<ODataObject>& rows,
                               bool forWrite) {
  rows.clear();
  std::u16string statement;
  std::vector<BoundValue> values;
  if (retcode rc; BuildBoundMatch(schema_, selected, row, statement, values) &&
                  SelectBound(*adapter_->GetConnection(), statement, values, {&selected}, rows, rc)) {
    if (!rc.IsSuccess()) rows.clear();
    return rc;
  }
  SelectQuery query = BuildMatchQuery(selected, row, forWrite);
  if (MatchesNoRow(query)) return retcode::FromHRESULT(0);
  return adapter_->SelectRows(query, rows, false);
}

retcode DBTableBase::RowExists(const DBTableRow& row, bool& exists) {
  exists = false;
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  if (schema_.Columns().empty()) return MakeDatabaseRetcode(13);
  std::vector<ODataObject> rows;
  const retcode rc = MatchRows(*schema_.Columns().front(), row, rows);
  exists = rc.IsSuccess() && !rows.empty();
  return rc;
}

retcode DBTableBase::FindRowID(const DBTableRow& row, std::int32_t& id) { return LookUpRowID(row, id, false); }

retcode DBTableBase::FindRowIDForWrite(const DBTableRow& row, std::int32_t& id) { return LookUpRowID(row, id, true); }

retcode DBTableBase::LookUpRowID(const DBTableRow& row, std::int32_t& id, bool forWrite) {
  const ColumnDef* column = nullptr;
  if (!FindColumn(u"ID", column)) return MakeDatabaseRetcode(13);
  id = -1;
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  std::vector<ODataObject> rows;
  const retcode rc = MatchRows(*column, row, rows, forWrite);
  if (rc.IsSuccess() && !rows.empty()) id = rows.front().GetInt32("ID");
  return rc;
}

std::int32_t DBTableBase::GetRowCount() {
  if (!Connected(adapter_)) return -1;
  SelectQuery query = BuildCountQuery();
  ODataObject result;
  if (!adapter_->ExecuteNonScalar(query, result, false).IsSuccess()) return -1;
  const ODataObject first = result.GetList("Rows").GetHead();
  if (first.GetPropertyType("Count") != CoreObjects::DT_INT32) return -1;
  return first.GetInt32("Count");
}

retcode DBTableBase::UpdateRowsWhere(const ODataObject& condition, const DBTableRow& row) {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  std::u16string statement;
  std::vector<BoundValue> values;
  if (retcode bound; BuildBoundUpdateWhere(row, condition, statement, values) &&
                     ExecuteBound(*adapter_->GetConnection(), statement, values, bound))
    return bound;
  return adapter_->ExecuteScalar(row.BuildUpdateWhereSQL(condition));
}

// BuildDeleteWhereSQL's text of a clause of placeholders, which its levels' columns and operators alone make.
const std::u16string& DBTableBase::DeleteText(const WhereClause& placed) const {
  std::u16string shape(1, u'D');
  AddToShape(shape, schema_.TableName());
  for (const auto& level : placed.Levels()) {
    shape += u'|';
    for (const WhereCondition& condition : level) {
      shape += static_cast<char16_t>(condition.op);
      AddToShape(shape, condition.column);
    }
  }
  return TextOfShape(shape, [&] { return BuildDeleteWhereSQL(placed); });
}

// A computer's rows are deleted by its id before each update: one kept statement per shape.
retcode DBTableBase::DeleteWhere(const WhereClause& where) {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  WhereClause placed;
  std::vector<BoundValue> values;
  if (retcode bound; BuildBoundWhere(where, placed, values) &&
                     ExecuteBound(*adapter_->GetConnection(), DeleteText(placed), values, bound))
    return bound;
  return adapter_->ExecuteScalar(BuildDeleteWhereSQL(where));
}

retcode DBTableBase::DeleteAllRows() {
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  return adapter_->ExecuteScalar(BuildDeleteAllSQL());
}

bool DBTableBase::FindColumn(std::u16string_view name, const ColumnDef*& column) const {
  for (const auto& candidate : schema_.Columns()) {
    column = candidate.get();
    if (candidate->Name() == name) return true;
  }
  return false;
}

retcode DBTableBase::SelectRowValues(const std::vector<const ColumnDef*>& columns, CoreObjects::ODataObjectList& rows) {
  rows.RemoveAll();
  if (!Connected(adapter_)) return MakeDatabaseRetcode(3);
  SelectQuery query;
  query.tables.push_back(schema_.TableName());
  query.SetColumns(columns);
  ODataObject result;
  const retcode rc = adapter_->ExecuteNonScalar(query, result, false);
  if (rc.IsSuccess()) rows = result.GetList("Rows");
  return rc;
}

}  // namespace KestravaDL
