#include "services/inventorystores/storecommon.h"

#include <string>

#include "database/adapter.h"
#include "database/boundinsert.h"
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

using KestravaDL::DBTableBase;
using KestravaDL::DBTableSchema;

namespace {

template <InventoryTableId Id>
std::unique_ptr<DBTableRow> MakeRow(DBTableBase& table) {
  return static_cast<InventoryTable<Id>&>(table).CreateRow();
}

// One element of the table statistics as the stores read it.
struct TableFigures {
  std::u16string name;  // empty when the element has none
  std::int64_t rows = 0;
  bool hasSpace = false;
  std::int64_t spaceKB = 0;
};

TableFigures ReadFigures(const ODataObject& element) {
  TableFigures figures;
  element.ReadStringW(figures.name, "TableName");
  figures.rows = element.GetInt32("RowCounts");
  figures.hasSpace = element.CountProperty("TotalSpaceKB") > 0;
  figures.spaceKB = element.GetInt32("TotalSpaceKB");
  return figures;
}

}  // namespace

StoreTable::StoreTable(InventoryTableId id, DBAdapter* adapter) {
  switch (id) {
#define KES_STORE_TABLE(name, table, row)       \
  case InventoryTableId::name:                  \
    table_ = std::make_unique<table>(adapter);  \
    createRow_ = &MakeRow<InventoryTableId::name>; \
    break;
    KES_INVENTORY_TABLES(KES_STORE_TABLE)
#undef KES_STORE_TABLE
  }
}

std::unique_ptr<DBTableRow> StoreTable::RowFrom(const ODataObject& object) const {
  std::unique_ptr<DBTableRow> row = NewRow();
  row->FillFrom(object);
  return row;
}

std::int64_t EstimateRowSize(const DBTableSchema& schema) {
  std::int64_t size = 0;
  for (const auto& column : schema.Columns()) {
    switch (static_cast<std::int32_t>(column->GetType())) {
      case 0: size += 4; break;
      case 1: size += 25; break;
      case 2:
      case 3:
      case 4:
      case 6:
      case 7:
      case 9: size += 8; break;
      case 5:
      case 10: size += 50; break;
      default: break;
    }
  }
  return size;
}

retcode SetSingleTableStatistics(ODataObject setting, const ODataObjectList& statistics, const StoreTable& table) {
  OInventoryDBStatistic statistic;
  for (int position = 1; position <= statistics.GetCount(); ++position) {
    const TableFigures figures = ReadFigures(statistics.GetAt(position));
    if (figures.name != table.Name()) continue;
    statistic.SetInt32("inventoryDBRowCnt", static_cast<std::int32_t>(figures.rows));
    const double megabytes = figures.hasSpace ? figures.spaceKB / 1024.0
                                              : figures.rows * EstimateRowSize(table.Schema()) / 1048576.0;
    statistic.SetFloat("inventoryDBSize", static_cast<float>(megabytes));
    break;
  }
  setting.SetObject("Dbstats", statistic);
  return StoreSuccess();
}

retcode SetMultiTableStatistics(ODataObject setting, const ODataObjectList& statistics,
                                std::initializer_list<const StoreTable*> tables, const StoreTable& counted) {
  OInventoryDBStatistic statistic;
  const std::vector<const StoreTable*> list(tables);
  std::vector<std::int64_t> kilobytes(list.size(), 0);
  std::vector<bool> met(list.size(), false);
  std::size_t matches = 0;
  for (int position = 1; position <= statistics.GetCount() && matches < list.size(); ++position) {
    const TableFigures figures = ReadFigures(statistics.GetAt(position));
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (met[i] || figures.name != list[i]->Name()) continue;
      if (list[i] == &counted) statistic.SetInt32("inventoryDBRowCnt", static_cast<std::int32_t>(figures.rows));
      kilobytes[i] = figures.hasSpace ? figures.spaceKB : figures.rows * EstimateRowSize(list[i]->Schema()) / 1024;
      met[i] = true;
      ++matches;
      break;
    }
  }
  if (matches == list.size()) {
    std::int64_t sum = 0;
    for (const std::int64_t kb : kilobytes) sum += kb;
    statistic.SetFloat("inventoryDBSize", static_cast<float>(sum / 1024.0));
  }
  setting.SetObject("Dbstats", statistic);
  return StoreSuccess();
}

retcode DeleteOrphanRows(const std::u16string& conditionText, DBTableBase& table) {
  DBAdapter* adapter = table.GetAdapter();
  if (!adapter) return MakeDatabaseRetcode(3);
  return adapter->ExecuteScalar(u"DELETE FROM " + table.Schema().TableName() + u" WHERE " + conditionText);
}

retcode AsInventoryFailure(const retcode& rc, std::int32_t code) {
  if (code == 0) return rc;
  return rc.IsSuccess() ? StoreSuccess() : MakeInventoryRetcode(code, rc.GetText().c_str());
}

std::u16string Decimal(std::int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

std::vector<const ColumnDef*> ColumnsExcept(const DBTableSchema& schema,
                                            std::initializer_list<std::u16string_view> names, bool qualified) {
  std::vector<const ColumnDef*> columns;
  const auto& plain = schema.Columns();
  const auto& chosen = qualified ? schema.QualifiedColumns() : plain;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    bool left = false;
    for (const std::u16string_view name : names) left = left || plain[i]->Name() == name;
    if (!left) columns.push_back(chosen[i].get());
  }
  return columns;
}

const ColumnDef& ColumnNamed(const DBTableSchema& schema, std::u16string_view name) {
  for (const auto& column : schema.Columns())
    if (column->Name() == name) return *column;
  return *schema.Columns().front();
}

std::u16string NodeIdSubSelect(const StoreTable& nodes, const NETOBJ_INFO& node) {
  SelectQuery query;
  query.tables.push_back(nodes.Name());
  query.SetColumns({&ColumnNamed(nodes.Schema(), u"ID")});
  query.AddWhere(u"BindString", CompareOp::EqualText, node.sBindstring);
  query.AddWhere(u"Type", CompareOp::Equal, Decimal(node.oType));
  return u"(" + query.BuildSQL() + u")";
}

void AddNodeConditions(SelectQuery& query, const NETOBJ_INFO& node) {
  query.AddWhere(u"NetworkObjects.BindString", CompareOp::EqualText, node.sBindstring);
  query.AddWhere(u"NetworkObjects.Type", CompareOp::Equal, Decimal(node.oType));
}

retcode FindNodeId(const StoreTable& nodes, const NETOBJ_INFO& node, std::int32_t& id) {
  std::unique_ptr<DBTableRow> row = nodes.NewRow();
  row->SetInt32("Type", node.oType);
  row->SetStringW("BindString", node.sBindstring);
  return nodes->FindRowID(*row, id);
}

retcode ReadRows(DBAdapter* adapter, SelectQuery& query, std::vector<ODataObject>& rows) {
  rows.clear();
  if (!adapter) return MakeDatabaseRetcode(3);
  return adapter->SelectRows(query, rows, true);
}

retcode ReadInto(DBAdapter* adapter, SelectQuery& query, ODataObjectList rows, const RowConversion& convert) {
  std::vector<ODataObject> result;
  const retcode rc = ReadRows(adapter, query, result);
  if (!rc.IsSuccess()) return rc;
  rows.RemoveAll();
  for (ODataObject& row : result) {
    if (convert) convert(row);
    rows.AddTail(row);
  }
  return rc;
}

retcode ClearTables(std::initializer_list<const StoreTable*> tables) {
  for (const StoreTable* table : tables)
    if (const retcode rc = (*table)->DeleteAllRows(); !rc.IsSuccess()) return rc;
  return StoreSuccess();
}

retcode DeleteById(const StoreTable& table, const char16_t* column, std::int32_t id) {
  KestravaDL::WhereClause where;
  where.AddComparison(column, CompareOp::Equal, Decimal(id));
  return table->DeleteWhere(where);
}

retcode InsertWithNewId(const StoreTable& table, DBTableRow& row, std::int32_t& id) {
  if (const retcode rc = table->GetNextID(id); !rc.IsSuccess()) return rc;
  row.SetInt32("ID", id);
  return table->InsertRow(row);
}

retcode FindOrInsert(const StoreTable& table, DBTableRow& row, std::int32_t& id) {
  row.RemoveProperty("ID");
  const retcode rc = table->FindRowIDForWrite(row, id);
  if (!rc.IsSuccess() || id != -1) return rc;
  return InsertWithNewId(table, row, id);
}

retcode FindOrInsert(const StoreTable& table, DBTableRow& row, std::int32_t& id, FoundRows& found) {
  row.RemoveProperty("ID");
  const CoreObjects::OMemObject values = row.Serialize();
  std::string key(reinterpret_cast<const char*>(values.Bytes()), values.GetSize());
  if (const auto known = found.find(key); known != found.end()) {
    id = known->second;
    return StoreSuccess();
  }
  KestravaDL::QtSqlConnection* connection = table->GetAdapter() ? table->GetAdapter()->GetConnection() : nullptr;
  if (connection && KestravaDL::FindKeptId(*connection, table.Name(), key, id)) {
    found.emplace(std::move(key), id);
    return StoreSuccess();
  }
  const retcode rc = FindOrInsert(table, row, id);
  if (!rc.IsSuccess() || id == -1) return rc;
  if (connection) KestravaDL::KeepId(*connection, table.Name(), key, id);
  found.emplace(std::move(key), id);
  return rc;
}

}  // namespace Services::KCoS::Datastore
