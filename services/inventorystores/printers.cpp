// Printers of user nodes: one shared catalogue, a link table per store.
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

PrinterInventory::PrinterInventory(const PrinterTraits& traits, DBAdapter* adapter)
    : traits_(traits),
      adapter_(adapter),
      printers_(InventoryTableId::Printers, adapter),
      link_(traits.link, adapter),
      nodeUsers_(InventoryTableId::NetworkObjUsers, adapter) {}

retcode PrinterInventory::QueryInventory(std::int32_t machineId, std::int32_t userId, ODataObjectList rows) {
  std::int32_t pairId = -1;
  if (const retcode rc = FindNetObjUserID(nodeUsers_, machineId, userId, pairId); !rc.IsSuccess()) return rc;
  SelectQuery query;
  query.tables = {printers_.Name(), link_.Name(), nodeUsers_.Name()};
  std::vector<const KestravaDL::ColumnDef*> columns = ColumnsExcept(printers_.Schema(), {u"ID"}, true);
  for (const auto* column : ColumnsExcept(link_.Schema(), {u"ID"}, true)) columns.push_back(column);
  query.SetColumns(columns);
  const std::u16string link = link_.Name() + u".";
  query.AddWhere(link + u"NetObjUserID", CompareOp::Equal, Decimal(pairId));
  query.AddWhere(u"Printers.ID", CompareOp::Equal, link + u"PrinterID");
  query.AddWhere(u"NetworkObjUsers.ID", CompareOp::Equal, link + u"NetObjUserID");
  return ReadInto(adapter_, query, rows);
}

retcode PrinterInventory::UpdateInventory(std::int32_t, std::int32_t netObjUserId, ODataObjectList objects) {
  retcode result = DeleteById(link_, u"NetObjUserID", netObjUserId);
  if (!result.IsSuccess()) return result;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const ODataObject printer = objects.GetNext(position);
    std::unique_ptr<DBTableRow> entry = printers_.RowFrom(printer);
    std::int32_t printerId = -1;
    if (result = FindOrInsert(printers_, *entry, printerId, found_); !result.IsSuccess())
      return result;
    std::unique_ptr<DBTableRow> link = link_.RowFrom(printer);
    link->RemoveProperty("ID");
    link->SetInt32("NetObjUserID", netObjUserId);
    link->SetInt32("PrinterID", printerId);
    if (result = link_->InsertRow(*link); !result.IsSuccess()) return result;
  }
  return result;
}

retcode PrinterInventory::ClearInventory() {
  found_.clear();
  const retcode rc = link_->DeleteAllRows();
  if (!rc.IsSuccess() || !traits_.removesUnused) return rc;
  return DeleteUnusedPrinters();
}

retcode PrinterInventory::DeleteInventory(std::int32_t machineId, std::int32_t userId, std::int32_t netObjUserId) {
  found_.clear();
  if (traits_.deletesByPair) {
    netObjUserId = -1;
    if (const retcode rc = FindNetObjUserID(nodeUsers_, machineId, userId, netObjUserId); !rc.IsSuccess()) return rc;
    if (netObjUserId == -1) return StoreSuccess();
  }
  const retcode rc = DeleteById(link_, u"NetObjUserID", netObjUserId);
  if (!rc.IsSuccess() || !traits_.removesUnused) return rc;
  return DeleteUnusedPrinters();
}

// Rows that neither store's links name.
retcode PrinterInventory::DeleteUnusedPrinters() {
  KestravaDL::WhereClause where;
  where.AddComparison(u"ID", CompareOp::NotIn, u"Select PrinterID from NetObjUsersToPrinters");
  where.AddComparison(u"ID", CompareOp::NotIn, u"Select PrinterID from NetObjToPrinters");
  return printers_->DeleteWhere(where);
}

retcode PrinterInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetMultiTableStatistics(setting, tableStatistics, {&link_, &printers_}, link_);
}

}  // namespace Services::KCoS::Datastore
