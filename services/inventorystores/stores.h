// The inventory category stores: one store per inventory type, each knowing the tables of its category,
// how the category's data objects map onto their rows, which rows computers share and how rows that no
// computer uses any more are removed. The inventory data service makes a store through the factories
// that RegisterInventoryStores installs, calls one operation inside its own transaction (a store never
// begins, commits or rolls back one) and deletes the store. A store serves one operation on one thread
// and keeps nothing between operations. The ids that say whose a row is, and the links' ids, are set
// over any value an item brings: items come from the computers, and one must not write another's rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/startup.h"
#include "services/inventory/inventorystores.h"
#include "services/inventorystores/storecommon.h"

namespace KestravaDL {
class QtSqlConnection;
}

namespace Services::KCoS::Datastore {

// Installs the factories of the inventory data service; the start-up step does it while the library runs.
void RegisterInventoryStores();
LibraryStartup::Step InventoryStoresStep();
// A new store of the type, whatever is registered; null for a type of the other level or outside 1 to 29.
std::unique_ptr<ICompInventory> MakeComputerStore(std::int32_t type, KestravaDL::DBAdapter* adapter);
std::unique_ptr<ICompUserInventory> MakeUserStore(std::int32_t type, KestravaDL::DBAdapter* adapter);

// The operations of the interfaces, as each store declares them.
#define KES_COMPUTER_STORE_OPERATIONS                                                                     \
  retcode QueryInventory(NETOBJ_INFO node, CoreObjects::ODataObjectList rows) override;                  \
  retcode UpdateInventory(std::int32_t systemId, CoreObjects::ODataObjectList objects) override;         \
  retcode ClearInventory() override;                                                                      \
  retcode DeleteInventory(std::int32_t systemId) override;                                                \
  retcode GetDBStatistics(CoreObjects::ODataObject setting, CoreObjects::ODataObjectList tableStatistics) \
      override;
#define KES_USER_STORE_OPERATIONS                                                                          \
  retcode QueryInventory(std::int32_t machineId, std::int32_t userId, CoreObjects::ODataObjectList rows)  \
      override;                                                                                            \
  retcode UpdateInventory(std::int32_t machineId, std::int32_t netObjUserId,                               \
                          CoreObjects::ODataObjectList objects) override;                                  \
  retcode ClearInventory() override;                                                                       \
  retcode DeleteInventory(std::int32_t machineId, std::int32_t userId, std::int32_t netObjUserId) override; \
  retcode GetDBStatistics(CoreObjects::ODataObject setting, CoreObjects::ODataObjectList tableStatistics)  \
      override;

// --- one table, rows keyed by the computer ------------------------------------------------------------

// How one per-computer row store differs from the others.
struct NodeRowTraits {
  InventoryTableId table;
  const char16_t* key;  // the column that holds the computer's "NetworkObjects" ID
  bool readsKey;        // whether rows read back carry the key column
  // Inventory codes that failures become; 0 keeps the database's failure. A store with an insert code
  // writes the remaining objects after a failed INSERT and returns the last failure.
  std::int32_t queryFailure = 0;
  std::int32_t insertFailure = 0;
  std::int32_t deleteFailure = 0;
  std::int32_t clearFailure = 0;
  // A further table whose size the category's statistics include.
  std::optional<InventoryTableId> sizedWith = std::nullopt;
};

class NodeRowInventory : public ICompInventory {
 public:
  NodeRowInventory(const NodeRowTraits& traits, KestravaDL::DBAdapter* adapter);

  KES_COMPUTER_STORE_OPERATIONS

 protected:
  // Column values that the table keeps in another form than the object: set into the row before it is
  // written, and turned back in a row read.
  virtual void ToStored(KestravaDL::DBTableRow&, const CoreObjects::ODataObject&) {}
  virtual void FromStored(CoreObjects::ODataObject&) {}

  const NodeRowTraits& traits_;
  KestravaDL::DBAdapter* adapter_;
  StoreTable table_;
  StoreTable nodes_;
  std::optional<StoreTable> sized_;
};

// The read of a per-computer table: every column but those named, for the node's rows.
KestravaDL::SelectQuery BuildNodeRowsQuery(const StoreTable& table, const StoreTable& nodes, const NETOBJ_INFO& node,
                                           const char16_t* key, std::initializer_list<std::u16string_view> leftOut);

// "ConTypes" is a nested long array in the object and its hex text in the table.
class ConTypesRowInventory : public NodeRowInventory {
 public:
  using NodeRowInventory::NodeRowInventory;

 protected:
  void ToStored(KestravaDL::DBTableRow& row, const CoreObjects::ODataObject& object) override;
  void FromStored(CoreObjects::ODataObject& row) override;
};

template <const NodeRowTraits& Traits, typename Base = NodeRowInventory>
class NodeRowStore final : public Base {
 public:
  explicit NodeRowStore(KestravaDL::DBAdapter* adapter) : Base(Traits, adapter) {}
};

inline constexpr NodeRowTraits kSystemDrivesRows{InventoryTableId::SystemDrives, u"SystemID", false};
inline constexpr NodeRowTraits kWinLoginEventRows{InventoryTableId::WinLoginEvents, u"SystemID", true};
inline constexpr NodeRowTraits kAuditEventRows{InventoryTableId::KocRC_AuditEvents, u"SystemID", true};
inline constexpr NodeRowTraits kNetworkAdapterRows{InventoryTableId::NetworkAdapters, u"SystemID", true};
inline constexpr NodeRowTraits kPnPDeviceRows{InventoryTableId::PnPDevices, u"SystemID", true};
inline constexpr NodeRowTraits kBusDeviceRows{InventoryTableId::BoardBusDevices, u"SystemID", true,
                                            kInvQueryFailed};
inline constexpr NodeRowTraits kWUSSettingsRows{InventoryTableId::WUSSettings, u"SystemID", true, 0,
                                              kInvUpdateFailed, kInvDeleteFailed, kInvDeleteFailed};
inline constexpr NodeRowTraits kAgentRows{InventoryTableId::KestravaAgents, u"SystemId", false};
inline constexpr NodeRowTraits kSystemEnvVarRows{InventoryTableId::SystemEnvVars, u"NetObjID", false};
inline constexpr NodeRowTraits kShareRows{InventoryTableId::SysFolderShares, u"SystemID", true};
inline constexpr NodeRowTraits kBoardConnectorRows{InventoryTableId::BoardConnectors, u"SystemID", false, kInvQueryFailed};
inline constexpr NodeRowTraits kBoardSlotRows{InventoryTableId::BoardSlots, u"SystemID", false,
                                            kInvQueryFailed, 0, 0, kInvDeleteFailed};
inline constexpr NodeRowTraits kVideoOutputRows{InventoryTableId::VideoOutputs, u"SystemID", false};
inline constexpr NodeRowTraits kAutoLogonRows{InventoryTableId::WinAutoLogins, u"SystemID", false};
inline constexpr NodeRowTraits kNetworkConfigRows{InventoryTableId::NetworkConfigs, u"SystemID", true,
                                                0, 0, 0, 0, InventoryTableId::NetworkAdapters};

using SystemDrivesInventory = NodeRowStore<kSystemDrivesRows>;            // type 15
using WinLoginEventsInventory = NodeRowStore<kWinLoginEventRows>;         // type 7
using KocRC_AuditEventsInventory = NodeRowStore<kAuditEventRows>;         // type 8
using NetworkAdaptersInventory = NodeRowStore<kNetworkAdapterRows>;       // type 22
using PnPDevicesInventory = NodeRowStore<kPnPDeviceRows>;                 // type 18
using BusDevicesInventory = NodeRowStore<kBusDeviceRows>;                 // type 17
using WUSSettingsInventory = NodeRowStore<kWUSSettingsRows>;              // type 25
using KestravaAgentInventory = NodeRowStore<kAgentRows>;                  // type 5
using SysEnvVarInfoInventory = NodeRowStore<kSystemEnvVarRows>;           // type 3
using SystemSharesInventory = NodeRowStore<kShareRows>;                   // type 24
using BoardConnectorsInventory = NodeRowStore<kBoardConnectorRows, ConTypesRowInventory>;  // type 23
using BoardSlotsInventory = NodeRowStore<kBoardSlotRows, ConTypesRowInventory>;            // type 19
using VideoOutputsInventory = NodeRowStore<kVideoOutputRows>;             // type 12
using WinAutoLoginsInventory = NodeRowStore<kAutoLogonRows>;              // type 29
using NetworkConfigsInventory = NodeRowStore<kNetworkConfigRows>;         // type 21

// Type 1: the sessions of a computer, each naming its user's "NetworkObjects" row, which the update
// finds by type and bind string or adds. Rows read back carry the user's node columns.
inline constexpr NodeRowTraits kLoggedInUserRows{InventoryTableId::LoggedInUsers, u"SystemId", true};
class LoggedInUsersInventory final : public NodeRowInventory {
 public:
  explicit LoggedInUsersInventory(KestravaDL::DBAdapter* adapter) : NodeRowInventory(kLoggedInUserRows, adapter) {}

  // A computer without sessions leaves the list as it was.
  retcode QueryInventory(NETOBJ_INFO node, CoreObjects::ODataObjectList rows) override;
  retcode UpdateInventory(std::int32_t systemId, CoreObjects::ODataObjectList objects) override;
  retcode FindOrAddUserNode(const NETOBJ_INFO& user, std::int32_t& id);
};

// --- shared catalogue with per-computer links ---------------------------------------------------------

// How one catalogue store differs from the others. The link table's computer column is "NetObjID".
struct CatalogueTraits {
  InventoryTableId catalogue;
  InventoryTableId link;
  const char16_t* catalogueId;  // the link column that names the catalogue row
  const char16_t* orphans;      // the condition that finds catalogue rows no link names
  bool countsLink;              // the link table gives the row count, else the catalogue
  bool shared;                  // equal items share one catalogue row, else each gets its own
};

class CatalogueInventory : public ICompInventory {
 public:
  CatalogueInventory(const CatalogueTraits& traits, KestravaDL::DBAdapter* adapter);

  // An update replaces the computer's links; catalogue rows that lose their last link stay until a
  // deletion, which removes the computer's links and then every catalogue row that no link names.
  KES_COMPUTER_STORE_OPERATIONS

 protected:
  virtual void PrepareCatalogueRow(KestravaDL::DBTableRow&, const CoreObjects::ODataObject&) {}
  virtual void PrepareLinkRow(KestravaDL::DBTableRow&, const CoreObjects::ODataObject&) {}
  virtual void FromStored(CoreObjects::ODataObject&) {}

  const CatalogueTraits& traits_;
  KestravaDL::DBAdapter* adapter_;
  StoreTable catalogue_;
  StoreTable link_;
  StoreTable nodes_;
  FoundRows found_;  // of a shared catalogue
};

// Services and drivers: "Depends" is a nested bag of "depends" texts in the object and its hex text in the catalogue.
class ServiceCatalogueInventory : public CatalogueInventory {
 public:
  using CatalogueInventory::CatalogueInventory;

 protected:
  void PrepareCatalogueRow(KestravaDL::DBTableRow& row, const CoreObjects::ODataObject& item) override;
  void FromStored(CoreObjects::ODataObject& row) override;
};

// Startup programs: the program's "Type" is kept in the link column "WinType".
class StartupCatalogueInventory : public CatalogueInventory {
 public:
  using CatalogueInventory::CatalogueInventory;

 protected:
  void PrepareLinkRow(KestravaDL::DBTableRow& row, const CoreObjects::ODataObject& item) override;
};

template <const CatalogueTraits& Traits, typename Base = CatalogueInventory>
class CatalogueStore final : public Base {
 public:
  explicit CatalogueStore(KestravaDL::DBAdapter* adapter) : Base(Traits, adapter) {}
};

inline constexpr CatalogueTraits kWUSHistoryCatalogue{
    InventoryTableId::WUSHistoryItems, InventoryTableId::NetObjToWUSHistory, u"WUSHistoryID",
    u"ID NOT IN (Select WUSHistoryID from NetObjToWUSHistory)", false, true};
inline constexpr CatalogueTraits kCPUCatalogue{InventoryTableId::CentralProcessingUnits, InventoryTableId::NetObjToCPU,
                                             u"CPUID", u"ID NOT IN (Select CPUID from NetObjToCPU)", false, true};
inline constexpr CatalogueTraits kServiceCatalogue{
    InventoryTableId::SysSoftServices, InventoryTableId::NetObjToSysSoftService, u"SysSoftServiceID",
    u"NOT EXISTS (SELECT * FROM NetObjToSysSoftService where SysSoftServices.ID = "
    u"NetObjToSysSoftService.SysSoftServiceID)",
    false, true};
inline constexpr CatalogueTraits kDriverCatalogue{
    InventoryTableId::SysSoftDevices, InventoryTableId::NetObjToSysSoftDevice, u"SysSoftDeviceID",
    u"ID NOT IN (Select SysSoftDeviceID from NetObjToSysSoftDevice)", true, false};
inline constexpr CatalogueTraits kStartupCatalogue{
    InventoryTableId::WinStartupPrograms, InventoryTableId::NetObjToWinStartupPrograms, u"StartupProgID",
    u"ID NOT IN (Select StartupProgID from NetObjToWinStartupPrograms)", false, true};

using WUSHistoryInventory = CatalogueStore<kWUSHistoryCatalogue>;                                 // type 26
using CPUInventory = CatalogueStore<kCPUCatalogue>;                                               // type 11
using SysSoftServicesInventory = CatalogueStore<kServiceCatalogue, ServiceCatalogueInventory>;    // type 9
using SysSoftDevicesInventory = CatalogueStore<kDriverCatalogue, ServiceCatalogueInventory>;     // type 10
using WinStartupProgramsInventory = CatalogueStore<kStartupCatalogue, StartupCatalogueInventory>;  // type 28

// Type 6: one system-information link row per computer naming a shared operating-system row and a shared
// system-make row. "OtherDesc" is never stored and never compared.
class OSInfoInventory final : public ICompInventory {
 public:
  explicit OSInfoInventory(KestravaDL::DBAdapter* adapter);

  KES_COMPUTER_STORE_OPERATIONS

 private:
  KestravaDL::DBAdapter* adapter_;
  StoreTable systems_;
  StoreTable makes_;
  StoreTable link_;
  StoreTable nodes_;
  FoundRows foundSystems_;
  FoundRows foundMakes_;
};

// Type 2: installed software. The catalogue has no id: a product is its "Name", "Version",
// "ProductCode" and "SystemComponent", which each link row repeats (" " and false for those missing).
class SoftwareProductsInventory final : public ICompInventory {
 public:
  explicit SoftwareProductsInventory(KestravaDL::DBAdapter* adapter);

  KES_COMPUTER_STORE_OPERATIONS

 private:
  retcode InsertProducts(std::int32_t systemId, const CoreObjects::ODataObjectList& objects);
  // key: the product's key values, for Known once it is added.
  retcode ProductExists(const CoreObjects::ODataObject& object, bool& exists, std::u16string& key);
  void Known(std::u16string key);
  static std::string KeptKey(const std::u16string& key);
  KestravaDL::QtSqlConnection* Connection() const;

  KestravaDL::DBAdapter* adapter_;
  StoreTable catalogue_;
  StoreTable nodes_;
  StoreTable link_;
  // The catalogue keys this store has found or added. A store serves one transaction, in which its
  // updates only add catalogue rows, so a key found once stays found: the computers of a batch mostly
  // share their products.
  std::unordered_set<std::u16string> known_;
};

// Type 20: main boards of a computer, each with its on-board devices from a catalogue shared by every
// board. An update only adds what it does not find; rows read back come newest first (boards and
// devices in the reverse of the database's order).
class MotherboardsInventory final : public ICompInventory {
 public:
  explicit MotherboardsInventory(KestravaDL::DBAdapter* adapter);

  // A deletion removes every board of the computer with its links, and the devices no board uses.
  KES_COMPUTER_STORE_OPERATIONS

 private:
  retcode StoreBoard(std::int32_t systemId, const CoreObjects::ODataObject& board);

  StoreTable nodes_;
  KestravaDL::DBAdapter* adapter_;
  StoreTable boards_;
  StoreTable links_;
  StoreTable devices_;
};

// Type 27: the memory tree of a computer: memory information, its arrays and their devices. Memory
// information and array rows belong to one computer; device rows are shared by value between arrays.
// A read appends one memory-information object (the computer's last) to the list.
class SystemMemoryInventory final : public ICompInventory {
 public:
  explicit SystemMemoryInventory(KestravaDL::DBAdapter* adapter);

  KES_COMPUTER_STORE_OPERATIONS

 private:
  retcode UpdateMemArrays(std::int32_t memInfoId, const CoreObjects::ODataObject& info);
  retcode UpdateMemDevices(std::int32_t memArrayId, const CoreObjects::ODataObject& array);
  retcode ReadArrays(std::int32_t memInfoId, CoreObjects::ODataObjectList arrays);
  // The ids in one column of the rows of a link table whose other column holds the id.
  retcode ReadLinkedIds(const StoreTable& link, const char16_t* byColumn, std::int32_t id, const char16_t* column,
                        std::vector<std::int32_t>& ids);
  // The row of a catalogue table with that "ID", without the "ID"; false when there is none.
  retcode ReadCatalogueRow(const StoreTable& table, std::int32_t id, CoreObjects::ODataObject& row, bool& found);

  KestravaDL::DBAdapter* adapter_;
  StoreTable infos_;
  StoreTable devices_;
  StoreTable arrays_;
  StoreTable infoLinks_;
  StoreTable arrayLinks_;
  StoreTable deviceLinks_;
  StoreTable nodes_;
  FoundRows foundDevices_;
};

// --- rows keyed by a user node ("NetworkObjUsers" ID of a computer and user) --------------------------

// The "ID" of the user node of the computer and user, -1 when there is none.
retcode FindNetObjUserID(const StoreTable& nodeUsers, std::int32_t machineId, std::int32_t userId,
                         std::int32_t& id);

// Types 4 and 16: one table of rows keyed by "NetObjUserID".
class UserRowInventory : public ICompUserInventory {
 public:
  UserRowInventory(InventoryTableId table, KestravaDL::DBAdapter* adapter);

  KES_USER_STORE_OPERATIONS

 protected:
  KestravaDL::DBAdapter* adapter_;
  StoreTable table_;
  StoreTable nodeUsers_;
};

template <InventoryTableId Table>
class UserRowStore final : public UserRowInventory {
 public:
  explicit UserRowStore(KestravaDL::DBAdapter* adapter) : UserRowInventory(Table, adapter) {}
};
using UserDrivesInventory = UserRowStore<InventoryTableId::UserDrives>;       // type 16
using UsrEnvVarInfoInventory = UserRowStore<InventoryTableId::UserEnvVars>;   // type 4

// Types 13 and 14: printers of a user node in the one "Printers" catalogue, each store with its own
// link table. Only the system-printer store removes catalogue rows, those neither link table names.
struct PrinterTraits {
  InventoryTableId link;
  bool removesUnused;   // deletion and clearing remove the catalogue rows no link names
  bool deletesByPair;   // deletion finds the user node again from the computer and user
};

class PrinterInventory : public ICompUserInventory {
 public:
  PrinterInventory(const PrinterTraits& traits, KestravaDL::DBAdapter* adapter);

  KES_USER_STORE_OPERATIONS

 private:
  retcode DeleteUnusedPrinters();

  const PrinterTraits& traits_;
  KestravaDL::DBAdapter* adapter_;
  StoreTable printers_;
  StoreTable link_;
  StoreTable nodeUsers_;
  FoundRows found_;
};

template <const PrinterTraits& Traits>
class PrinterStore final : public PrinterInventory {
 public:
  explicit PrinterStore(KestravaDL::DBAdapter* adapter) : PrinterInventory(Traits, adapter) {}
};
inline constexpr PrinterTraits kSystemPrinterLinks{InventoryTableId::NetObjToPrinters, true, false};
inline constexpr PrinterTraits kUserPrinterLinks{InventoryTableId::NetObjUsersToPrinters, false, true};
using SystemPrinterInventory = PrinterStore<kSystemPrinterLinks>;  // type 13
using UserPrinterInventory = PrinterStore<kUserPrinterLinks>;      // type 14

}  // namespace Services::KCoS::Datastore
