// The store of each inventory type and the factories the inventory data service makes stores with.
#include "services/inventorystores/stores.h"

namespace Services::KCoS::Datastore {

namespace {

using ComputerMaker = std::unique_ptr<ICompInventory> (*)(KestravaDL::DBAdapter*);
using UserMaker = std::unique_ptr<ICompUserInventory> (*)(KestravaDL::DBAdapter*);

template <typename Store>
std::unique_ptr<ICompInventory> MakeComputer(KestravaDL::DBAdapter* adapter) {
  return std::make_unique<Store>(adapter);
}

template <typename Store>
std::unique_ptr<ICompUserInventory> MakeUser(KestravaDL::DBAdapter* adapter) {
  return std::make_unique<Store>(adapter);
}

struct StoreOfType {
  ComputerMaker computer;
  UserMaker user;
};

// Types 1 to 29 in order; each has a store of exactly one level.
constexpr StoreOfType kStores[] = {
    {MakeComputer<LoggedInUsersInventory>, nullptr},       // 1
    {MakeComputer<SoftwareProductsInventory>, nullptr},    // 2
    {MakeComputer<SysEnvVarInfoInventory>, nullptr},       // 3
    {nullptr, MakeUser<UsrEnvVarInfoInventory>},           // 4
    {MakeComputer<KestravaAgentInventory>, nullptr},       // 5
    {MakeComputer<OSInfoInventory>, nullptr},              // 6
    {MakeComputer<WinLoginEventsInventory>, nullptr},      // 7
    {MakeComputer<KocRC_AuditEventsInventory>, nullptr},   // 8
    {MakeComputer<SysSoftServicesInventory>, nullptr},     // 9
    {MakeComputer<SysSoftDevicesInventory>, nullptr},      // 10
    {MakeComputer<CPUInventory>, nullptr},                 // 11
    {MakeComputer<VideoOutputsInventory>, nullptr},        // 12
    {nullptr, MakeUser<SystemPrinterInventory>},           // 13
    {nullptr, MakeUser<UserPrinterInventory>},             // 14
    {MakeComputer<SystemDrivesInventory>, nullptr},        // 15
    {nullptr, MakeUser<UserDrivesInventory>},              // 16
    {MakeComputer<BusDevicesInventory>, nullptr},          // 17
    {MakeComputer<PnPDevicesInventory>, nullptr},          // 18
    {MakeComputer<BoardSlotsInventory>, nullptr},          // 19
    {MakeComputer<MotherboardsInventory>, nullptr},        // 20
    {MakeComputer<NetworkConfigsInventory>, nullptr},      // 21
    {MakeComputer<NetworkAdaptersInventory>, nullptr},     // 22
    {MakeComputer<BoardConnectorsInventory>, nullptr},     // 23
    {MakeComputer<SystemSharesInventory>, nullptr},        // 24
    {MakeComputer<WUSSettingsInventory>, nullptr},         // 25
    {MakeComputer<WUSHistoryInventory>, nullptr},          // 26
    {MakeComputer<SystemMemoryInventory>, nullptr},        // 27
    {MakeComputer<WinStartupProgramsInventory>, nullptr},  // 28
    {MakeComputer<WinAutoLoginsInventory>, nullptr},       // 29
};
static_assert(std::size(kStores) == kInventoryTypeCount);

const StoreOfType* StoreOf(std::int32_t type) {
  return type >= 1 && type <= kInventoryTypeCount ? &kStores[type - 1] : nullptr;
}

}  // namespace

std::unique_ptr<ICompInventory> MakeComputerStore(std::int32_t type, KestravaDL::DBAdapter* adapter) {
  const StoreOfType* store = StoreOf(type);
  return store && store->computer ? store->computer(adapter) : nullptr;
}

std::unique_ptr<ICompUserInventory> MakeUserStore(std::int32_t type, KestravaDL::DBAdapter* adapter) {
  const StoreOfType* store = StoreOf(type);
  return store && store->user ? store->user(adapter) : nullptr;
}

void RegisterInventoryStores() {
  RegisterInventoryStoreFactories(
      [](int index, KestravaDL::DBAdapter* adapter) { return MakeComputerStore(index + 1, adapter); },
      [](int index, KestravaDL::DBAdapter* adapter) { return MakeUserStore(index + 4, adapter); });
}

LibraryStartup::Step InventoryStoresStep() {
  return {"InventoryStores", RegisterInventoryStores, [] { RegisterInventoryStoreFactories({}, {}); }};
}

}  // namespace Services::KCoS::Datastore
