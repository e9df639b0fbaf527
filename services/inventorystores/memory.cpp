// System memory: memory information, its arrays and their devices, joined by three link tables.
//
// The links below the first level carry no computer id, so a memory-information or array row that two
// computers shared would show one computer's arrays to the other, and one computer's update or deletion
// would change the other's tree. Those rows are therefore made afresh for each computer; only device rows,
// which have nothing below them, are shared by value.
#include "services/inventorystores/storeparts.h"
#include "records/inventoryrecords.h"

namespace Services::KCoS::Datastore {

using Operator::OMacMemoryArray;
using Operator::OMacMemoryInfo;

namespace {

std::uint64_t Read64(const ODataObject& row, const char* name) {
  std::uint64_t value = 0;
  std::uint64_t size = sizeof value;
  return row.GetProperty(name, &value, size) ? value : 0;
}

// A link row naming both ids, each replacing whatever the object brought under that name.
retcode InsertLink(const StoreTable& table, const ODataObject& object, const char* parent, std::int32_t parentId,
                   const char* child, std::int32_t childId) {
  std::unique_ptr<DBTableRow> link = table.RowFrom(object);
  link->SetInt32(parent, parentId);
  link->SetInt32(child, childId);
  return table->InsertRow(*link);
}

}  // namespace

SystemMemoryInventory::SystemMemoryInventory(DBAdapter* adapter)
    : adapter_(adapter),
      infos_(InventoryTableId::SystemMemoryInfo, adapter),
      devices_(InventoryTableId::SystemMemoryDevices, adapter),
      arrays_(InventoryTableId::SystemMemoryArrays, adapter),
      infoLinks_(InventoryTableId::NetObjToMemInfo, adapter),
      arrayLinks_(InventoryTableId::MemInfoToMemArrays, adapter),
      deviceLinks_(InventoryTableId::MemArrayToMemDevices, adapter),
      nodes_(InventoryTableId::NetworkObjects, adapter) {}

retcode SystemMemoryInventory::ReadLinkedIds(const StoreTable& link, const char16_t* byColumn, std::int32_t id,
                                             const char16_t* column, std::vector<std::int32_t>& ids) {
  SelectQuery query;
  query.tables.push_back(link.Name());
  const KestravaDL::ColumnDef& selected = ColumnNamed(link.Schema(), column);
  query.SetColumns({&selected});
  query.AddWhere(byColumn, CompareOp::Equal, Decimal(id));
  std::vector<ODataObject> rows;
  const retcode rc = ReadRows(adapter_, query, rows);
  for (const ODataObject& row : rows) ids.push_back(row.GetInt32(selected.PropertyName().c_str()));
  return rc;
}

retcode SystemMemoryInventory::ReadCatalogueRow(const StoreTable& table, std::int32_t id, ODataObject& row,
                                                bool& found) {
  SelectQuery query;
  query.tables.push_back(table.Name());
  query.SetColumns(ColumnsExcept(table.Schema(), {u"ID"}));
  query.AddWhere(u"ID", CompareOp::Equal, Decimal(id));
  std::vector<ODataObject> rows;
  const retcode rc = ReadRows(adapter_, query, rows);
  found = !rows.empty();
  if (found) row = rows.front();
  return rc;
}

retcode SystemMemoryInventory::ReadArrays(std::int32_t memInfoId, ODataObjectList arrays) {
  std::vector<std::int32_t> arrayIds;
  if (const retcode rc = ReadLinkedIds(arrayLinks_, u"MemInfoID", memInfoId, u"MemArrayID", arrayIds); !rc.IsSuccess())
    return rc;
  for (const std::int32_t arrayId : arrayIds) {
    std::vector<std::int32_t> deviceIds;
    if (const retcode rc = ReadLinkedIds(deviceLinks_, u"MemArrayID", arrayId, u"MemDevID", deviceIds); !rc.IsSuccess())
      return rc;
    ODataObjectList devices;
    for (const std::int32_t deviceId : deviceIds) {
      ODataObject device;
      bool found = false;
      if (const retcode rc = ReadCatalogueRow(devices_, deviceId, device, found); !rc.IsSuccess()) return rc;
      if (found) devices.AddTail(device);
    }
    OMacMemoryArray array;
    bool found = false;
    if (const retcode rc = ReadCatalogueRow(arrays_, arrayId, array, found); !rc.IsSuccess()) return rc;
    if (!found) continue;
    array.SetMemDevs(devices);
    arrays.AddTail(array);
  }
  return StoreSuccess();
}

retcode SystemMemoryInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  std::int32_t computerId = -1;
  if (const retcode rc = FindNodeId(nodes_, node, computerId); !rc.IsSuccess()) return rc;
  std::vector<std::int32_t> infoIds;
  if (const retcode rc = ReadLinkedIds(infoLinks_, u"NetObjID", computerId, u"MemInfoID", infoIds); !rc.IsSuccess())
    return rc;

  OMacMemoryInfo info;
  for (const std::int32_t infoId : infoIds) {
    info = OMacMemoryInfo();
    info.SetInt32("MemInfoID", infoId);
    ODataObjectList arrays;
    if (const retcode rc = ReadArrays(infoId, arrays); !rc.IsSuccess()) return rc;
    ODataObject sizes;
    bool found = false;
    if (const retcode rc = ReadCatalogueRow(infos_, infoId, sizes, found); !rc.IsSuccess()) return rc;
    if (!found) continue;
    info.SetAvailPFKB(Read64(sizes, "AvailPFKB"));
    info.SetTotalPFKB(Read64(sizes, "TotalPFKB"));
    info.SetAvailPhysKB(Read64(sizes, "AvailPhysKB"));
    info.SetOSPhysKB(Read64(sizes, "OSPhysKB"));
    info.SetMemArrays(arrays);
  }
  rows.AddTail(info);
  return StoreSuccess();
}

retcode SystemMemoryInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  retcode result = DeleteInventory(systemId);
  if (!result.IsSuccess()) return result;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const OMacMemoryInfo info(objects.GetNext(position));
    std::unique_ptr<DBTableRow> row = infos_.RowFrom(info);
    std::int32_t infoId = 0;
    if (result = InsertWithNewId(infos_, *row, infoId); !result.IsSuccess()) return result;
    if (result = InsertLink(infoLinks_, info, "NetObjID", systemId, "MemInfoID", infoId); !result.IsSuccess())
      return result;
    if (result = UpdateMemArrays(infoId, info); !result.IsSuccess()) return result;
  }
  return result;
}

retcode SystemMemoryInventory::UpdateMemArrays(std::int32_t memInfoId, const ODataObject& info) {
  const ODataObjectList arrays = OMacMemoryInfo(info).GetMemArrays();
  for (int position = arrays.GetHeadPosition(); position != 0;) {
    const OMacMemoryArray array(arrays.GetNext(position));
    std::unique_ptr<DBTableRow> row = arrays_.RowFrom(array);
    std::int32_t arrayId = 0;
    if (const retcode rc = InsertWithNewId(arrays_, *row, arrayId); !rc.IsSuccess()) return rc;
    if (const retcode rc = InsertLink(arrayLinks_, array, "MemInfoID", memInfoId, "MemArrayID", arrayId);
        !rc.IsSuccess())
      return rc;
    if (const retcode rc = UpdateMemDevices(arrayId, array); !rc.IsSuccess()) return rc;
  }
  return StoreSuccess();
}

retcode SystemMemoryInventory::UpdateMemDevices(std::int32_t memArrayId, const ODataObject& array) {
  const ODataObjectList devices = OMacMemoryArray(array).GetMemDevs();
  for (int position = devices.GetHeadPosition(); position != 0;) {
    const ODataObject device = devices.GetNext(position);
    std::unique_ptr<DBTableRow> row = devices_.RowFrom(device);
    std::int32_t deviceId = 0;
    if (const retcode rc = FindOrInsert(devices_, *row, deviceId, foundDevices_); !rc.IsSuccess())
      return rc;
    if (const retcode rc = InsertLink(deviceLinks_, device, "MemArrayID", memArrayId, "MemDevID", deviceId);
        !rc.IsSuccess())
      return rc;
  }
  return StoreSuccess();
}

// Every memory-information row of the computer goes with its arrays; then the rows no link names.
retcode SystemMemoryInventory::DeleteInventory(std::int32_t systemId) {
  std::vector<std::int32_t> infoIds;
  const retcode found = ReadLinkedIds(infoLinks_, u"NetObjID", systemId, u"MemInfoID", infoIds);
  if (!found.IsSuccess() || infoIds.empty()) return found;
  for (const std::int32_t infoId : infoIds) {
    std::vector<std::int32_t> arrayIds;
    if (const retcode rc = ReadLinkedIds(arrayLinks_, u"MemInfoID", infoId, u"MemArrayID", arrayIds); !rc.IsSuccess())
      return rc;
    for (const std::int32_t arrayId : arrayIds)
      if (const retcode rc = DeleteById(deviceLinks_, u"MemArrayID", arrayId); !rc.IsSuccess()) return rc;
    if (const retcode rc = DeleteById(arrayLinks_, u"MemInfoID", infoId); !rc.IsSuccess()) return rc;
  }
  if (const retcode rc = DeleteById(infoLinks_, u"NetObjID", systemId); !rc.IsSuccess()) return rc;
  foundDevices_.clear();
  const std::pair<const StoreTable*, const char16_t*> sweeps[] = {
      {&infos_, u"ID NOT IN (Select MemInfoID from NetObjToMemInfo)"},
      {&arrays_, u"ID NOT IN (Select MemArrayID from MemInfoToMemArrays)"},
      {&devices_, u"ID NOT IN (Select MemDevID from MemArrayToMemDevices)"}};
  for (const auto& [table, condition] : sweeps)
    if (const retcode rc = DeleteOrphanRows(condition, **table); !rc.IsSuccess()) return rc;
  return StoreSuccess();
}

retcode SystemMemoryInventory::ClearInventory() {
  foundDevices_.clear();
  return ClearTables({&infoLinks_, &arrayLinks_, &deviceLinks_, &infos_, &devices_, &arrays_});
}

retcode SystemMemoryInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetMultiTableStatistics(setting, tableStatistics,
                                 {&infos_, &devices_, &arrays_, &infoLinks_, &arrayLinks_, &deviceLinks_}, devices_);
}

}  // namespace Services::KCoS::Datastore
