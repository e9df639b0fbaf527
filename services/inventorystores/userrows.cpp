// Per-user rows: one table keyed by the user node, the "NetworkObjUsers" row of a computer and a user.
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

retcode FindNetObjUserID(const StoreTable& nodeUsers, std::int32_t machineId, std::int32_t userId, std::int32_t& id) {
  std::unique_ptr<DBTableRow> row = nodeUsers.NewRow();
  row->SetInt32("MachineID", machineId);
  row->SetInt32("UserID", userId);
  return nodeUsers->FindRowID(*row, id);
}

UserRowInventory::UserRowInventory(InventoryTableId table, DBAdapter* adapter)
    : adapter_(adapter), table_(table, adapter), nodeUsers_(InventoryTableId::NetworkObjUsers, adapter) {}

retcode UserRowInventory::QueryInventory(std::int32_t machineId, std::int32_t userId, ODataObjectList rows) {
  SelectQuery pair;
  pair.tables.push_back(nodeUsers_.Name());
  pair.SetColumns({&ColumnNamed(nodeUsers_.Schema(), u"ID")});
  pair.AddWhere(u"MachineID", CompareOp::Equal, Decimal(machineId));
  pair.AddWhere(u"UserID", CompareOp::Equal, Decimal(userId));
  SelectQuery query;
  query.tables.push_back(table_.Name());
  query.SetColumns(ColumnsExcept(table_.Schema(), {u"NetObjUserID"}));
  query.AddWhere(u"NetObjUserID", CompareOp::Equal, u"(" + pair.BuildSQL() + u")");
  return ReadInto(adapter_, query, rows);
}

retcode UserRowInventory::UpdateInventory(std::int32_t, std::int32_t netObjUserId, ODataObjectList objects) {
  retcode result = DeleteById(table_, u"NetObjUserID", netObjUserId);
  if (!result.IsSuccess()) return result;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    std::unique_ptr<DBTableRow> row = table_.RowFrom(objects.GetNext(position));
    row->SetInt32("NetObjUserID", netObjUserId);
    if (result = table_->InsertRow(*row); !result.IsSuccess()) return result;
  }
  return result;
}

retcode UserRowInventory::ClearInventory() { return table_->DeleteAllRows(); }

retcode UserRowInventory::DeleteInventory(std::int32_t machineId, std::int32_t userId, std::int32_t) {
  std::int32_t pairId = -1;
  const retcode found = FindNetObjUserID(nodeUsers_, machineId, userId, pairId);
  if (!found.IsSuccess()) return found;
  if (pairId == -1) return StoreSuccess();
  return DeleteById(table_, u"NetObjUserID", pairId);
}

retcode UserRowInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetSingleTableStatistics(setting, tableStatistics, table_);
}

}  // namespace Services::KCoS::Datastore
