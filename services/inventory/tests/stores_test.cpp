#include "services/inventory/inventorystores.h"

#include <gtest/gtest.h>

namespace Services::KCoS::Datastore {
namespace {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

class NullMachineStore : public ICompInventory {
 public:
  retcode QueryInventory(NETOBJ_INFO, ODataObjectList) override { return {}; }
  retcode UpdateInventory(std::int32_t, ODataObjectList) override { return {}; }
  retcode ClearInventory() override { return {}; }
  retcode DeleteInventory(std::int32_t) override { return {}; }
  retcode GetDBStatistics(ODataObject, ODataObjectList) override { return {}; }
};

class NullUserStore : public ICompUserInventory {
 public:
  retcode QueryInventory(std::int32_t, std::int32_t, ODataObjectList) override { return {}; }
  retcode UpdateInventory(std::int32_t, std::int32_t, ODataObjectList) override { return {}; }
  retcode ClearInventory() override { return {}; }
  retcode DeleteInventory(std::int32_t, std::int32_t, std::int32_t) override { return {}; }
  retcode GetDBStatistics(ODataObject, ODataObjectList) override { return {}; }
};

// The factories are asked only for the indexes their level serves, whatever the registered ones do.
TEST(InventoryStoreFactoriesTest, EachLevelServesItsOwnTypes) {
  const InventoryStoreFactories saved = GetInventoryStoreFactories();
  RegisterInventoryStoreFactories({}, {});
  EXPECT_EQ(CreateInventoryStore(0, nullptr), nullptr);
  EXPECT_EQ(CreateUserInventoryStore(0, nullptr), nullptr);

  std::vector<int> machineAsked, userAsked;
  RegisterInventoryStoreFactories(
      [&](int index, KestravaDL::DBAdapter*) {
        machineAsked.push_back(index);
        return std::make_unique<NullMachineStore>();
      },
      [&](int index, KestravaDL::DBAdapter*) {
        userAsked.push_back(index);
        return std::make_unique<NullUserStore>();
      });
  std::vector<int> machineTypes, userTypes;
  for (int type = -2; type <= 32; ++type) {
    if (CreateInventoryStore(type - 1, nullptr)) machineTypes.push_back(type);
    if (CreateUserInventoryStore(type - 4, nullptr)) userTypes.push_back(type);
  }
  EXPECT_EQ(machineTypes.size(), 25u);
  EXPECT_EQ(machineTypes.front(), 1);
  EXPECT_EQ(machineTypes.back(), 29);
  EXPECT_EQ(userTypes, (std::vector<int>{4, 13, 14, 16}));
  EXPECT_EQ(machineAsked.size(), 25u);
  EXPECT_EQ(userAsked, (std::vector<int>{0, 9, 10, 12}));
  EXPECT_EQ(CreateInventoryStore(INT32_MIN, nullptr), nullptr);
  EXPECT_EQ(CreateUserInventoryStore(INT32_MAX, nullptr), nullptr);

  RegisterInventoryStoreFactories(saved.machine, saved.user);
}

}  // namespace
}  // namespace Services::KCoS::Datastore
