// The forty-nine tables of the inventory schema. Each table is declared once, as data (name, columns
// with type code and flag, keys), and one class template builds a table object from its declaration;
// the named table and row classes are instances of it, one per table, so each table keeps its own row
// type and its own class-wide mutex. Declarations are constant and may be read from any thread; a table
// object and its rows belong to the thread that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "database/schema.h"
#include "database/tablerow.h"
#include "platform/sync/event.h"

namespace Services::KCoS::Datastore {

// X(table name, table class, row class), in the order of the declarations.
#define KES_INVENTORY_TABLES(X)                                                                   \
  X(NetworkObjects, NetworkObjectTable, NetworkObjectTableRow)                                    \
  X(NetworkObjUsers, NetworkObjUsersTable, NetworkObjUsersTableRow)                               \
  X(BoardBusDevices, BoardBusDeviceTable, BoardBusDeviceTableRow)                                 \
  X(BoardConnectors, BoardConnectorsTable, BoardConnectorsTableRow)                               \
  X(BoardSlots, BoardSlotsTable, BoardSlotsTableRow)                                              \
  X(KocRC_AuditEvents, KocRC_AuditEventsTable, KocRC_AuditEventsTableRow)                         \
  X(KestravaAgents, KestravaAgentsTable, KestravaAgentsTableRow)                                  \
  X(LoggedInUsers, LoggedInUsersTable, LoggedInUsersTableRow)                                     \
  X(NetworkAdapters, NetworkAdaptersTable, NetworkAdaptersTableRow)                               \
  X(NetworkConfigs, NetworkConfigsTable, NetworkConfigsTableRow)                                  \
  X(PnPDevices, PnPDeviceTable, PnPDeviceTableRow)                                                \
  X(SystemDrives, SystemDrivesTable, SystemDrivesTableRow)                                        \
  X(SystemEnvVars, SystemEnvVarsTable, SystemEnvVarsTableRow)                                     \
  X(VideoOutputs, VideoOutputsTable, VideoOutputsTableRow)                                        \
  X(WinLoginEvents, WinLoginEventTable, WinLoginEventTableRow)                                    \
  X(WUSSettings, WUSSettingsTable, WUSSettingsTableRow)                                           \
  X(SysFolderShares, SysFolderSharesTable, SysFolderSharedTableRow)                               \
  X(WinAutoLogins, WinAutoLoginsTable, WinAutoLoginsTableRow)                                     \
  X(CentralProcessingUnits, CentralProcessingUnitTable, CentralProcessingUnitTableRow)            \
  X(NetObjToCPU, NetObjToCPUTable, NetObjToCPUTableRow)                                           \
  X(CompSystemMakes, SystemMakeTable, SystemMakeTableRow)                                         \
  X(OperatingSystems, OperatingSystemsTable, OperatingSystemsTableRow)                            \
  X(NetObjToSysInfo, NetObjToSysInfoTable, NetObjToSysInfoTableRow)                               \
  X(SystemMemoryInfo, SystemMemoryInfoTable, SystemMemoryInfoTableRow)                            \
  X(SystemMemoryArrays, SystemMemoryArraysTable, SystemMemoryArraysTableRow)                      \
  X(SystemMemoryDevices, SystemMemoryDevicesTable, SystemMemoryDevicesTableRow)                   \
  X(NetObjToMemInfo, NetObjToMemInfoTable, NetObjToMemInfoTableRow)                               \
  X(MemInfoToMemArrays, MemInfoToMemArraysTable, MemInfoToMemArraysTableRow)                      \
  X(MemArrayToMemDevices, MemArrayToMemDevicesTable, MemArrayToMemDevicesTableRow)                \
  X(MotherBoards, MotherBoardsTable, MotherBoardsTableRow)                                        \
  X(BoardDevices, BoardDevicesTable, BoardDevicesTableRow)                                        \
  X(MotherboardToBoardDevices, MotherboardToBoardDevicesTable, MotherboardToBoardDevicesTableRow) \
  X(UserDrives, UserDrivesTable, UserDrivesTableRow)                                              \
  X(UserEnvVars, UserEnvVarsTable, UserEnvVarsTableRow)                                           \
  X(Printers, PrintersTable, PrintersTableRow)                                                    \
  X(NetObjToPrinters, NetObjToPrintersTable, NetObjToPrintersTableRow)                            \
  X(NetObjUsersToPrinters, NetObjUsersToPrintersTable, NetObjUsersToPrintersTableRow)             \
  X(InventoryUpdateRefresh, InventoryUpdateRefreshTable, InventoryUpdateRefreshTableRow)          \
  X(InventoryUpdateTimestamps, InventoryUpdateTimestampTable, InventoryUpdateTimestampTableRow)   \
  X(SoftwareProducts, SoftwareProductTable, SoftwareProductTableRow)                              \
  X(NetObjToProducts, NetObjToProductTable, NetObjToProductTableRow)                              \
  X(SysSoftDevices, SysSoftDevicesTable, SysSoftDevicesTableRow)                                  \
  X(NetObjToSysSoftDevice, NetObjToSysSoftDeviceTable, NetObjToSysSoftDeviceTableRow)             \
  X(SysSoftServices, SysSoftServicesTable, SysSoftServicesTableRow)                               \
  X(NetObjToSysSoftService, NetObjToSysSoftServiceTable, NetObjToSysSoftServiceTableRow)          \
  X(WUSHistoryItems, WUSHistoryItemsTable, WUSHistoryItemsTableRow)                               \
  X(NetObjToWUSHistory, NetObjToWUSHistoryTable, NetObjToWUSHistoryTableRow)                      \
  X(WinStartupPrograms, WinStartupProgramsTable, WinStartupProgramsTableRow)                      \
  X(NetObjToWinStartupPrograms, NetObjToWinStartupProgramsTable, NetObjToWinStartupProgramsTableRow)

enum class InventoryTableId : int {
#define KES_INVENTORY_TABLE_ID(name, table, row) name,
  KES_INVENTORY_TABLES(KES_INVENTORY_TABLE_ID)
#undef KES_INVENTORY_TABLE_ID
};
inline constexpr int kInventoryTableCount = 49;

struct InventoryColumnDecl {
  const char16_t* name;
  KestravaDL::ColumnType type;
  std::uint8_t flag;  // 1: the column may stay without a value
};

// A primary-key part names only its column; a foreign key also the table and column it refers to.
struct InventoryKeyDecl {
  KestravaDL::KeyKind kind;
  const char16_t* column;
  const char16_t* refTable;
  const char16_t* refColumn;
};

struct InventoryTableDecl {
  InventoryTableId id;
  const char16_t* name;
  // The name the table's rows carry into their INSERT and DELETE texts; the schema's name elsewhere.
  const char16_t* rowTableName;
  std::span<const InventoryColumnDecl> columns;
  std::span<const InventoryKeyDecl> keys;
};

// Every declaration, in InventoryTableId order.
std::span<const InventoryTableDecl> InventoryTableDecls();
const InventoryTableDecl& GetInventoryTableDecl(InventoryTableId id);

// Sets the table name, then the columns and keys of the declaration, in declaration order.
void BuildInventorySchema(KestravaDL::DBTableSchema& schema, const InventoryTableDecl& decl);
// The schema of the table, built once per process on first use and never changed; a table object shares it.
const KestravaDL::DBTableSchema& InventorySchema(InventoryTableId id);

// The class-wide mutex of a table class: one per class, created once per process on first use and kept
// until the process ends, so a handle never changes while anyone holds it. Nothing in the system waits
// on it; it is handed out for callers that want to serialise their own work on one table.
kes::sync::Mutex* InventoryTableMutex(InventoryTableId id);

template <InventoryTableId Id>
class InventoryTableRow : public KestravaDL::DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

template <InventoryTableId Id>
class InventoryTable : public KestravaDL::DBTable<InventoryTableRow<Id>> {
 public:
  using Row = InventoryTableRow<Id>;

  explicit InventoryTable(KestravaDL::DBAdapter* adapter) : KestravaDL::DBTable<Row>(adapter) {
    this->schema_.ShareFrom(InventorySchema(Id));
  }

  std::unique_ptr<Row> CreateRow() override {
    return std::make_unique<Row>(GetInventoryTableDecl(Id).rowTableName, &this->schema_);
  }
  kes::sync::Mutex* GetTableMutex() override { return InventoryTableMutex(Id); }
};

#define KES_INVENTORY_TABLE_CLASS(name, table, row)                 \
  using table = InventoryTable<InventoryTableId::name>;             \
  using row = InventoryTableRow<InventoryTableId::name>;
KES_INVENTORY_TABLES(KES_INVENTORY_TABLE_CLASS)
#undef KES_INVENTORY_TABLE_CLASS

}  // namespace Services::KCoS::Datastore
