// Row counts and sizes of the inventory tables, handed to the category stores of the requested types.
#include "services/inventory/inventoryservice.h"
#include "services/inventory/inventorystores.h"
#include "services/inventory/serviceparts.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::ColumnDef;
using KestravaDL::ColumnType;
using KestravaDL::DBAdapter;

// SQL Server's own figures for every user table; a tab joins the two halves.
const char16_t kInventorySpaceQuery[] =
    u"SELECT t.NAME AS TableName,  p.rows AS RowCounts,  SUM(a.total_pages) * 8 AS TotalSpaceKB, "
    u"SUM(a.used_pages) * 8 AS UsedSpaceKB, (SUM(a.total_pages) - SUM(a.used_pages)) * 8 AS UnusedSpaceKB"
    u"\t"
    u"FROM sys.tables t INNER JOIN      sys.indexes i ON t.OBJECT_ID = i.object_id INNER JOIN sys.partitions p "
    u"ON i.object_id = p.OBJECT_ID AND i.index_id = p.index_id INNER JOIN sys.allocation_units a ON "
    u"p.partition_id = a.container_id WHERE t.NAME NOT LIKE 'dt%' AND t.is_ms_shipped = 0 AND i.OBJECT_ID > 255 "
    u"GROUP BY t.Name, p.Rows ORDER BY t.Name ";

std::vector<std::u16string> IInventoryDataImpl::CountedTableNames() {
  using Id = InventoryTableId;
  static constexpr Id kCounted[] = {
      Id::BoardConnectors,       Id::BoardSlots,          Id::BoardBusDevices,      Id::CentralProcessingUnits,
      Id::KocRC_AuditEvents,     Id::KestravaAgents,      Id::LoggedInUsers,        Id::MotherBoards,
      Id::NetworkAdapters,       Id::NetworkConfigs,      Id::OperatingSystems,     Id::PnPDevices,
      Id::SoftwareProducts,      Id::NetObjToProducts,    Id::SystemEnvVars,        Id::NetObjToSysSoftDevice,
      Id::SysSoftDevices,        Id::NetObjToSysSoftService, Id::SysSoftServices,   Id::SystemDrives,
      Id::SystemMemoryInfo,      Id::SystemMemoryDevices, Id::SystemMemoryArrays,   Id::NetObjToMemInfo,
      Id::MemInfoToMemArrays,    Id::MemArrayToMemDevices, Id::Printers,            Id::UserDrives,
      Id::NetObjToPrinters,      Id::NetObjUsersToPrinters, Id::UserEnvVars,        Id::VideoOutputs,
      Id::SysFolderShares,       Id::WinLoginEvents,      Id::WUSHistoryItems,      Id::NetObjToWUSHistory,
      Id::WUSSettings,           Id::NetObjToCPU,         Id::MotherboardToBoardDevices, Id::BoardDevices,
      Id::CompSystemMakes,       Id::NetObjToSysInfo,     Id::WinStartupPrograms,   Id::WinAutoLogins,
      Id::NetObjToWinStartupPrograms,
  };
  static_assert(std::size(kCounted) == 45);
  std::vector<std::u16string> names;
  for (const Id id : kCounted) names.emplace_back(GetInventoryTableDecl(id).name);
  return names;
}

// A table whose count fails is left out: its store then finds no figures for it.
retcode IInventoryDataImpl::GetTableRowCounts(DBAdapter* adapter, ODataObjectList rows) {
  const ColumnDef count(u"RowCounts", ColumnType::Id, 1);
  for (const std::u16string& name : CountedTableNames()) {
    std::vector<ODataObject> result;
    if (!QueryRows(adapter, u"select count(*) as RowCounts from " + name, {&count}, result).IsSuccess()) continue;
    ODataObject row = result.empty() ? ODataObject() : result.back();
    row.SetStringW("TableName", name);
    rows.AddHead(row);
  }
  return Success();
}

retcode IInventoryDataImpl::GetDBStatistics(DBAdapter* adapter, ODataObjectList settings) {
  ODataObjectList tables;
  if (adapter->GetProvider() == static_cast<std::int32_t>(KestravaDL::DBProvider::SqlServer)) {
    const ColumnDef name(u"TableName", ColumnType::Text, 1);
    const ColumnDef rowCount(u"RowCounts", ColumnType::Id, 1);
    const ColumnDef total(u"TotalSpaceKB", ColumnType::Id, 1);
    const ColumnDef used(u"UsedSpaceKB", ColumnType::Id, 1);
    const ColumnDef unused(u"UnusedSpaceKB", ColumnType::Id, 1);
    std::vector<ODataObject> result;
    const retcode rc = QueryRows(adapter, kInventorySpaceQuery, {&name, &rowCount, &total, &used, &unused}, result);
    if (!rc.IsSuccess()) return rc;
    for (const ODataObject& row : result) tables.AddTail(row);
  } else {
    GetTableRowCounts(adapter, tables);
  }

  for (int position = 1; position <= settings.GetCount(); ++position) {
    const ODataObject setting = settings.GetAt(position);
    const std::int32_t type = setting.GetInt32("Type");
    if (const auto store = CreateInventoryStore(type - 1, adapter)) {
      store->GetDBStatistics(setting, tables);
    } else if (const auto userStore = CreateUserInventoryStore(type - 4, adapter)) {
      userStore->GetDBStatistics(setting, tables);
    }
  }
  return Success();
}

}  // namespace Services::KCoS::Datastore
