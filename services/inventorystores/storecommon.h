// What the category stores share: the table objects a store owns, the statistics of a category, the
// statements that find a node's rows, and find-or-insert of rows shared by value. Stateless helpers;
// a store and its tables serve one operation on the thread that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/query.h"
#include "database/table.h"
#include "database/tablerow.h"
#include "services/inventory/inventorytypes.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

// The statistics of one category: "inventoryDBRowCnt" (rows of its counted table, 32-bit) and
// "inventoryDBSize" (megabytes of its tables, a float). Either may be absent.
class OInventoryDBStatistic : public CoreObjects::ODataObject {
 public:
  OInventoryDBStatistic() = default;
  OInventoryDBStatistic(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
};

// A table object of the inventory schema, owned by a store, with the row class of its table.
class StoreTable {
 public:
  StoreTable(InventoryTableId id, KestravaDL::DBAdapter* adapter);
  StoreTable(StoreTable&&) = default;
  StoreTable& operator=(StoreTable&&) = default;

  KestravaDL::DBTableBase* operator->() const { return table_.get(); }
  KestravaDL::DBTableBase& operator*() const { return *table_; }
  const KestravaDL::DBTableSchema& Schema() const { return table_->Schema(); }
  const std::u16string& Name() const { return table_->Schema().TableName(); }
  std::unique_ptr<KestravaDL::DBTableRow> NewRow() const { return createRow_(*table_); }
  // A new row holding the object's values of this table's columns.
  std::unique_ptr<KestravaDL::DBTableRow> RowFrom(const CoreObjects::ODataObject& object) const;

 private:
  using RowMaker = std::unique_ptr<KestravaDL::DBTableRow> (*)(KestravaDL::DBTableBase&);
  std::unique_ptr<KestravaDL::DBTableBase> table_;
  RowMaker createRow_;
};

// Bytes a row of the table is estimated to take, from the kinds of its columns.
std::int64_t EstimateRowSize(const KestravaDL::DBTableSchema& schema);

// Sets "Dbstats" in the setting from the first element of the statistics named like the table: its
// "RowCounts", and its size from "TotalSpaceKB" or from the estimate. Always succeeds.
retcode SetSingleTableStatistics(CoreObjects::ODataObject setting, const CoreObjects::ODataObjectList& statistics,
                                 const StoreTable& table);
// The same over several tables: the counted table gives the row count, and the size is set once every
// table has been met.
retcode SetMultiTableStatistics(CoreObjects::ODataObject setting, const CoreObjects::ODataObjectList& statistics,
                                std::initializer_list<const StoreTable*> tables, const StoreTable& counted);

// "DELETE FROM <table> WHERE <condition>": removes the catalogue rows that the condition finds unused.
retcode DeleteOrphanRows(const std::u16string& conditionText, KestravaDL::DBTableBase& table);

// Results of the stores.
inline retcode StoreSuccess() { return retcode::FromHRESULT(0); }
// As the inventory code given: a failure with its text, a success as a fresh one; code 0 changes nothing.
retcode AsInventoryFailure(const retcode& rc, std::int32_t code);

// The plain decimal text of an id, as every condition writes it.
std::u16string Decimal(std::int64_t value);

// The schema's columns in order, but those named exactly like one of the names; qualified gives the
// "Table.Column" definitions.
std::vector<const KestravaDL::ColumnDef*> ColumnsExcept(const KestravaDL::DBTableSchema& schema,
                                                        std::initializer_list<std::u16string_view> names,
                                                        bool qualified = false);
// The column of that exact name; it must exist.
const KestravaDL::ColumnDef& ColumnNamed(const KestravaDL::DBTableSchema& schema, std::u16string_view name);

// "(SELECT ID FROM NetworkObjects WHERE BindString = '<bind string>' AND Type = <type>)": the id of the
// node whose stored bind string equals the node's, quotes doubled.
std::u16string NodeIdSubSelect(const StoreTable& nodes, const NETOBJ_INFO& node);
// The same two conditions on "NetworkObjects" for a query that joins it.
void AddNodeConditions(KestravaDL::SelectQuery& query, const NETOBJ_INFO& node);
// The "ID" of the node's "NetworkObjects" row, -1 when it has none.
retcode FindNodeId(const StoreTable& nodes, const NETOBJ_INFO& node, std::int32_t& id);

// Runs the query; on success the list is emptied and holds the result rows in order, each converted
// first when a conversion is given; on failure the list is untouched. Properties bear the bare column
// names, also for table-qualified columns.
using RowConversion = std::function<void(CoreObjects::ODataObject&)>;
retcode ReadInto(KestravaDL::DBAdapter* adapter, KestravaDL::SelectQuery& query, CoreObjects::ODataObjectList rows,
                 const RowConversion& convert = {});
// The query's rows, named as ReadInto names them.
retcode ReadRows(KestravaDL::DBAdapter* adapter, KestravaDL::SelectQuery& query,
                 std::vector<CoreObjects::ODataObject>& rows);

// Empties the tables in order; the first failure stops.
retcode ClearTables(std::initializer_list<const StoreTable*> tables);
// DELETE of the rows whose column holds the id.
retcode DeleteById(const StoreTable& table, const char16_t* column, std::int32_t id);

// Inserts the row with the table's next id in "ID", over any the row was given.
retcode InsertWithNewId(const StoreTable& table, KestravaDL::DBTableRow& row, std::int32_t& id);
// The id of the first row equal to the row in every value it holds, or the row inserted with a new id.
// An "ID" the row was given (from an item: the computers choose those) is dropped first, for the
// database's counter alone hands out ids. A lookup that cannot be run fails: a broken database never
// yields a second copy of a shared row. The look-up is one for a write (FindRowIDForWrite): in the service's
// transaction, two computers bringing one new entry at the same moment make one row for it.
retcode FindOrInsert(const StoreTable& table, KestravaDL::DBTableRow& row, std::int32_t& id);

// The catalogue rows a store found or added, by the values it looked them up with. A store serves one
// transaction, in which nothing but its own updates writes; while it deletes nothing from the table, the
// values find the row they found before, which is then answered without a look-up. The connection keeps them
// for the transactions after (KestravaDL::FindKeptId) for as long as nothing can have changed the row.
using FoundRows = std::unordered_map<std::string, std::int32_t>;
retcode FindOrInsert(const StoreTable& table, KestravaDL::DBTableRow& row, std::int32_t& id,
                     FoundRows& found);

}  // namespace Services::KCoS::Datastore
