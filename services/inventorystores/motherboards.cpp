// Main boards: per-computer board rows, a catalogue of on-board devices shared by all boards, and links.
#include "services/inventorystores/storeparts.h"
#include "records/inventoryrecords.h"

namespace Services::KCoS::Datastore {

using Operator::OMacBaseBoardInfo;
using Operator::OMacBaseboardDevice;

MotherboardsInventory::MotherboardsInventory(DBAdapter* adapter)
    : nodes_(InventoryTableId::NetworkObjects, adapter),
      adapter_(adapter),
      boards_(InventoryTableId::MotherBoards, adapter),
      links_(InventoryTableId::MotherboardToBoardDevices, adapter),
      devices_(InventoryTableId::BoardDevices, adapter) {}

retcode MotherboardsInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  SelectQuery query;
  query.tables.push_back(boards_.Name());
  query.SetColumns(boards_.Schema().ColumnList());
  query.AddWhere(u"SystemId", CompareOp::Equal, NodeIdSubSelect(nodes_, node));
  std::vector<ODataObject> boardRows;
  if (const retcode rc = ReadRows(adapter_, query, boardRows); !rc.IsSuccess()) return rc;

  std::vector<ODataObject> boards;
  for (const ODataObject& boardRow : boardRows) {
    OMacBaseBoardInfo board;
    board.SetProduct(boardRow.GetStringW("Product"));
    board.SetManuf(boardRow.GetStringW("Manuf"));
    SelectQuery deviceQuery;
    deviceQuery.tables = {devices_.Name(), links_.Name()};
    deviceQuery.SetColumns(ColumnsExcept(devices_.Schema(), {u"ID"}));
    deviceQuery.AddWhere(u"BoardDevices.ID", CompareOp::Equal, u"MotherboardToBoardDevices.BoardDeviceID");
    deviceQuery.AddWhere(u"MotherboardToBoardDevices.MotherBoardID", CompareOp::Equal,
                         Decimal(boardRow.GetInt32("ID")));
    std::vector<ODataObject> deviceRows;
    if (const retcode rc = ReadRows(adapter_, deviceQuery, deviceRows); !rc.IsSuccess()) return rc;
    ODataObjectList devices;
    for (const ODataObject& deviceRow : deviceRows) {
      OMacBaseboardDevice device;
      device.SetName(deviceRow.GetStringW("Name"));
      device.SetDevType(deviceRow.GetInt32("DevType"));
      device.SetEnabled(deviceRow.GetBool("Enabled"));
      devices.AddHead(device);
    }
    board.SetBoardDev(devices);
    boards.push_back(board);
  }
  for (const ODataObject& board : boards) rows.AddHead(board);
  return StoreSuccess();
}

retcode MotherboardsInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  for (int position = objects.GetHeadPosition(); position != 0;)
    if (const retcode rc = StoreBoard(systemId, objects.GetNext(position)); !rc.IsSuccess()) return rc;
  return StoreSuccess();
}

// Adds the board, its devices and its links unless they are stored already.
retcode MotherboardsInventory::StoreBoard(std::int32_t systemId, const ODataObject& object) {
  const OMacBaseBoardInfo board(object);
  std::unique_ptr<DBTableRow> boardRow = boards_.RowFrom(board);
  boardRow->SetInt32("SystemId", systemId);
  std::int32_t boardId = -1;
  if (const retcode rc = FindOrInsert(boards_, *boardRow, boardId); !rc.IsSuccess()) return rc;

  const ODataObjectList devices = board.GetBoardDev();
  for (int position = devices.GetHeadPosition(); position != 0;) {
    std::unique_ptr<DBTableRow> deviceRow = devices_.RowFrom(devices.GetNext(position));
    std::int32_t deviceId = -1;
    if (const retcode rc = FindOrInsert(devices_, *deviceRow, deviceId); !rc.IsSuccess()) return rc;
    std::unique_ptr<DBTableRow> link = links_.NewRow();
    link->AddLong("MotherBoardID", boardId);
    link->AddLong("BoardDeviceID", deviceId);
    bool linked = false;
    if (const retcode rc = links_->RowExists(*link, linked); !rc.IsSuccess()) return rc;
    if (linked) continue;
    if (const retcode rc = links_->InsertRow(*link); !rc.IsSuccess()) return rc;
  }
  return StoreSuccess();
}

retcode MotherboardsInventory::ClearInventory() {
  return ClearTables({&links_, &boards_, &devices_});
}

retcode MotherboardsInventory::DeleteInventory(std::int32_t systemId) {
  SelectQuery query;
  query.tables.push_back(boards_.Name());
  query.SetColumns({&ColumnNamed(boards_.Schema(), u"ID")});
  query.AddWhere(u"SystemId", CompareOp::Equal, Decimal(systemId));
  std::vector<ODataObject> boardRows;
  const retcode found = ReadRows(adapter_, query, boardRows);
  if (!found.IsSuccess() || boardRows.empty()) return found;
  for (const ODataObject& boardRow : boardRows)
    if (const retcode rc = DeleteById(links_, u"MotherBoardID", boardRow.GetInt32("ID")); !rc.IsSuccess()) return rc;
  if (const retcode rc = DeleteOrphanRows(
          u"NOT EXISTS (SELECT * FROM MotherboardToBoardDevices where BoardDevices.ID = "
          u"MotherboardToBoardDevices.BoardDeviceID)",
          *devices_);
      !rc.IsSuccess())
    return rc;
  return DeleteById(boards_, u"SystemId", systemId);
}

retcode MotherboardsInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetMultiTableStatistics(setting, tableStatistics, {&devices_, &boards_, &links_}, devices_);
}

}  // namespace Services::KCoS::Datastore
