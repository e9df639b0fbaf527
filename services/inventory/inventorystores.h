// The category stores as the inventory service sees them: the two store interfaces and the two
// factories that make a store of an inventory type on an adapter. The stores live in a module above
// this one, which registers its factories at start-up; until it does (and for the indexes a level does
// not serve) the factories make no store. A store serves one operation on one thread; registration and
// the factories themselves are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "services/inventory/inventorytypes.h"

namespace KestravaDL {
class DBAdapter;
}

namespace Services::KCoS::Datastore {

// A machine-level store: rows keyed by the computer's "NetworkObjects" ID. A returned code other than 0
// is a failure.
class ICompInventory {
 public:
  virtual ~ICompInventory() = default;
  // Empties rows and fills it with the computer's rows of the category.
  virtual retcode QueryInventory(NETOBJ_INFO node, CoreObjects::ODataObjectList rows) = 0;
  // Replaces the computer's rows of the category by rows made from the objects.
  virtual retcode UpdateInventory(std::int32_t systemId, CoreObjects::ODataObjectList objects) = 0;
  // The category's rows of every computer.
  virtual retcode ClearInventory() = 0;
  virtual retcode DeleteInventory(std::int32_t systemId) = 0;
  // Sets "Dbstats" in the setting from the table statistics rows ("TableName", "RowCounts" and, on SQL
  // Server, "TotalSpaceKB").
  virtual retcode GetDBStatistics(CoreObjects::ODataObject setting, CoreObjects::ODataObjectList tableStatistics) = 0;
};

// A user-level store: rows keyed by the "NetworkObjUsers" ID of a computer and user pair.
class ICompUserInventory {
 public:
  virtual ~ICompUserInventory() = default;
  virtual retcode QueryInventory(std::int32_t machineId, std::int32_t userId, CoreObjects::ODataObjectList rows) = 0;
  virtual retcode UpdateInventory(std::int32_t machineId, std::int32_t netObjUserId,
                                  CoreObjects::ODataObjectList objects) = 0;
  virtual retcode ClearInventory() = 0;
  virtual retcode DeleteInventory(std::int32_t machineId, std::int32_t userId, std::int32_t netObjUserId) = 0;
  virtual retcode GetDBStatistics(CoreObjects::ODataObject setting, CoreObjects::ODataObjectList tableStatistics) = 0;
};

// index = type - 1 for the machine level, type - 4 for the user level.
using InventoryStoreFactory = std::function<std::unique_ptr<ICompInventory>(int index, KestravaDL::DBAdapter*)>;
using UserInventoryStoreFactory =
    std::function<std::unique_ptr<ICompUserInventory>(int index, KestravaDL::DBAdapter*)>;

// Replaces both factories; an empty one removes its level's. GetInventoryStoreFactories gives the pair
// in place, so a caller that swaps them can put them back.
void RegisterInventoryStoreFactories(InventoryStoreFactory machine, UserInventoryStoreFactory user);

struct InventoryStoreFactories {
  InventoryStoreFactory machine;
  UserInventoryStoreFactory user;
};
InventoryStoreFactories GetInventoryStoreFactories();

// A new machine-level store of type index + 1; null outside 0 to 28, for the user-level types, and when
// no factory is registered or it makes none.
std::unique_ptr<ICompInventory> CreateInventoryStore(int index, KestravaDL::DBAdapter* adapter);
// A new user-level store of type index + 4; null for every index but 0, 9, 10 and 12 (types 4, 13, 14,
// 16), and when no factory is registered or it makes none.
std::unique_ptr<ICompUserInventory> CreateUserInventoryStore(int index, KestravaDL::DBAdapter* adapter);

}  // namespace Services::KCoS::Datastore
