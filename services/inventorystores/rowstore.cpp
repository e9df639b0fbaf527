// Per-computer row stores: one table, one row per item, each keyed by the computer's id.
#include "core/longarray.h"
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

KestravaDL::SelectQuery BuildNodeRowsQuery(const StoreTable& table, const StoreTable& nodes, const NETOBJ_INFO& node,
                                           const char16_t* key, std::initializer_list<std::u16string_view> leftOut) {
  SelectQuery query;
  query.tables.push_back(table.Name());
  query.SetColumns(ColumnsExcept(table.Schema(), leftOut));
  query.AddWhere(key, CompareOp::Equal, NodeIdSubSelect(nodes, node));
  return query;
}

NodeRowInventory::NodeRowInventory(const NodeRowTraits& traits, DBAdapter* adapter)
    : traits_(traits),
      adapter_(adapter),
      table_(traits.table, adapter),
      nodes_(InventoryTableId::NetworkObjects, adapter) {
  if (traits.sizedWith) sized_.emplace(*traits.sizedWith, adapter);
}

retcode NodeRowInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  SelectQuery query = traits_.readsKey ? BuildNodeRowsQuery(table_, nodes_, node, traits_.key, {})
                                     : BuildNodeRowsQuery(table_, nodes_, node, traits_.key, {traits_.key});
  return AsInventoryFailure(ReadInto(adapter_, query, rows, [this](ODataObject& row) { FromStored(row); }),
                            traits_.queryFailure);
}

retcode NodeRowInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  retcode result = DeleteInventory(systemId);
  if (!result.IsSuccess()) return result;
  const char* key = ColumnNamed(table_.Schema(), traits_.key).PropertyName().c_str();
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const ODataObject object = objects.GetNext(position);
    std::unique_ptr<DBTableRow> row = table_.RowFrom(object);
    ToStored(*row, object);
    row->SetInt32(key, systemId);
    const retcode inserted = table_->InsertRow(*row);
    if (traits_.insertFailure == 0) {
      result = inserted;
      if (!inserted.IsSuccess()) return result;
    } else if (!inserted.IsSuccess()) {
      result = AsInventoryFailure(inserted, traits_.insertFailure);
    }
  }
  return result;
}

retcode NodeRowInventory::ClearInventory() { return AsInventoryFailure(table_->DeleteAllRows(), traits_.clearFailure); }

retcode NodeRowInventory::DeleteInventory(std::int32_t systemId) {
  return AsInventoryFailure(DeleteById(table_, traits_.key, systemId), traits_.deleteFailure);
}

retcode NodeRowInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  if (sized_) return SetMultiTableStatistics(setting, tableStatistics, {&table_, &*sized_}, table_);
  return SetSingleTableStatistics(setting, tableStatistics, table_);
}

void ConTypesRowInventory::ToStored(DBTableRow& row, const ODataObject& object) {
  row.SetStringW("ConTypes", object.GetObject("ConTypes").ToStringW());
}

// Text that is not an array's reads as an empty array.
void ConTypesRowInventory::FromStored(ODataObject& row) {
  CoreObjects::OLongArray types;
  types.FromStringW(row.GetStringW("ConTypes"));
  row.SetObject("ConTypes", types);
}

}  // namespace Services::KCoS::Datastore
