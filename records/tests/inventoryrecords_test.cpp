// Accessors of the inventory records that do more than read or write one key.
#include <gtest/gtest.h>

#include <vector>

#include "records/inventoryrecords.h"
#include "records/replies.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

ODataObject OverTheWire(const ODataObject& bag) {
  ODataObject received;
  received.Deserialize(bag.Serialize().Clone());
  return received;
}

// A memory summary as the memory store rebuilds it: modules into arrays, arrays into the summary.
OMacMemoryInfo MemoryOf(const std::vector<std::pair<std::int32_t, int>>& arrays) {
  ODataObjectList arrayList;
  std::uint64_t capacity = 1024;
  for (const auto& [slots, modules] : arrays) {
    ODataObjectList devices;
    for (int m = 0; m < modules; ++m) {
      OMacMemoryDevice device;
      device.SetCapaKB(capacity *= 2);
      devices.AddTail(device);
    }
    OMacMemoryArray array;
    array.SetSlotCount(slots);
    array.SetMemDevs(devices);
    arrayList.AddTail(array);
  }
  OMacMemoryInfo info;
  info.SetAvailPFKB(4);
  info.SetTotalPFKB(3);
  info.SetAvailPhysKB(2);
  info.SetOSPhysKB(1);
  info.SetMemArrays(arrayList);
  return info;
}

TEST(OMacMemoryInfo, SlotCountsAddUpOverTheArrays) {
  const struct {
    std::vector<std::pair<std::int32_t, int>> arrays;  // slots, modules
    std::int64_t total, free;
  } cases[] = {
      {{}, 0, 0},
      {{{4, 2}}, 4, 2},
      {{{4, 2}, {2, 0}}, 6, 4},
      {{{1, 3}}, 1, -2},  // more modules than slots: no floor at 0
      {{{INT32_MAX, 0}, {INT32_MAX, 1}}, 2LL * INT32_MAX, 2LL * INT32_MAX - 1},
  };
  for (const auto& c : cases) {
    const OMacMemoryInfo received(OverTheWire(MemoryOf(c.arrays)));
    EXPECT_EQ(received.GetTotalSlotCount(), c.total);
    EXPECT_EQ(received.GetFreeSlotCount(), c.free);
  }
  EXPECT_EQ(OMacMemoryInfo().GetTotalSlotCount(), 0);
  EXPECT_EQ(OMacMemoryInfo().GetFreeSlotCount(), 0);
}

TEST(OMacMemoryInfo, NestedListsReadBackAsRecords) {
  OMacMemoryInfo info = MemoryOf({{2, 1}, {4, 2}});
  EXPECT_EQ(info.GetOSPhysKB(), 1u);
  EXPECT_EQ(info.GetPropertyType("OSPhysKB"), DT_UINT64);
  EXPECT_EQ(info.GetPropertyType("MemArrays"), DT_LIST);
  info.SetMemArrays(info.GetMemArrays());  // replaces, never adds a second list
  EXPECT_EQ(info.CountProperty("MemArrays"), 1);

  const OMacMemoryInfo received(OverTheWire(info));
  const ODataObjectList arrays = received.GetMemArrays();
  ASSERT_EQ(arrays.GetCount(), 2);
  const OMacMemoryArray second(arrays.GetAt(2));
  EXPECT_EQ(second.GetSlotCount(), 4);
  const ODataObjectList devices = second.GetMemDevs();
  ASSERT_EQ(devices.GetCount(), 2);
  EXPECT_EQ(OMacMemoryDevice(devices.GetAt(1)).GetCapaKB(), 4096u);
  EXPECT_EQ(OMacMemoryDevice(devices.GetAt(2)).GetCapaKB(), 8192u);
  EXPECT_EQ(OMacMemoryArray().GetMemDevs().GetCount(), 0);
}

TEST(OMacBaseBoardInfo, DeviceListIsSetEvenWhenEmpty) {
  OMacBaseBoardInfo board;
  EXPECT_EQ(board.GetBoardDev().GetCount(), 0);
  board.SetBoardDev(ODataObjectList());
  EXPECT_EQ(board.CountProperty("BoardDev"), 1);

  ODataObjectList devices;
  OMacBaseboardDevice sound;
  sound.SetName(u"Onboard Audio");
  sound.SetDevType(7);
  sound.SetEnabled(true);
  devices.AddHead(sound);
  board.SetBoardDev(devices);
  EXPECT_EQ(board.CountProperty("BoardDev"), 1);
  const OMacBaseboardDevice back(OMacBaseBoardInfo(OverTheWire(board)).GetBoardDev().GetHead());
  EXPECT_EQ(back.GetName().GetWString(), u"Onboard Audio");
  EXPECT_EQ(back.GetDevType(), 7);
  EXPECT_TRUE(back.GetEnabled());
}

TEST(OMacService, DependsIsTheFirstNestedArray) {
  OMacService service;
  EXPECT_TRUE(service.GetDepends().IsEmpty());
  OLongArray first;
  first.AddLong("val", 3);
  first.AddLong("val", 10);
  service.AddObject("Depends", first);
  service.AddObject("Depends", OLongArray());
  const OLongArray depends(OMacService(OverTheWire(service)).GetDepends());
  EXPECT_EQ(depends.CountProperty("val"), 2);
  EXPECT_EQ(depends.ToDebugStringW(), u"LongArray[2] = 3 10 ");
}

TEST(OMacBoardConnector, ConnectorTypesOfSlotsAndConnectors) {
  OLongArray types;
  types.AddLong("val", 18);
  types.AddLong("val", -1);
  OMacBoardConnector connector;
  connector.SetConTypes(types);
  OMacSystemSlot slot(OverTheWire(connector));  // same key, same reading
  EXPECT_EQ(slot.GetConTypes().CountProperty("val"), 2);
  EXPECT_EQ(slot.GetConTypes().GetInt32("val", 1), -1);
  EXPECT_EQ(OMacSystemSlot().GetConTypes().CountProperty("val"), 0);
  EXPECT_EQ(OMacSystemSlot().GetConTypes().ToDebugStringW(), u"LongArray[0] = ");
}

TEST(OSysHardwareInfo, MemoryInfoReadsAsItsRecord) {
  OSysHardwareInfo hardware;
  hardware.SetmemInf(MemoryOf({{4, 1}}));
  ODataObjectList cpus;
  cpus.AddTail(OMacCPU());
  hardware.SetCPUs(cpus);
  const OSysHardwareInfo received(OverTheWire(hardware));
  EXPECT_EQ(received.GetmemInf().GetFreeSlotCount(), 3);
  EXPECT_EQ(received.GetCPUs().GetCount(), 1);
  EXPECT_EQ(received.GetDrives().GetCount(), 0);
}

TEST(OListHolder, HoldsTheListUnderTheCallersKey) {
  ODataObjectList vars;
  OEnvVariable path;
  path.SetName(u"PATH");
  vars.AddTail(path);
  const OListHolder holder("vars", vars);
  EXPECT_EQ(holder.GetPropertyType("vars"), DT_LIST);
  EXPECT_EQ(OEnvVariable(holder.GetList("vars").GetHead()).GetName().GetWString(), u"PATH");
}

}  // namespace
