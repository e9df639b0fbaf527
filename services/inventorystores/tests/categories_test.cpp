// Every inventory type through its store: update from a fixture, read back, update with changes, read
// back, delete. One fixture per type, all run by one test.
#include <algorithm>

#include "core/longarray.h"
#include "services/inventorystores/tests/storedb.h"
#include "services/operator/objects/inventoryrecords.h"

namespace Services::KCoS::Datastore::testing {
namespace {

using Id = InventoryTableId;

struct Category {
  std::int32_t type;
  const char* name;
  std::vector<Id> tables;                  // whose columns an item carries; emptied by a deletion
  std::vector<std::u16string_view> leftOut;  // columns the items do not carry
  int count;                               // items of the first round; the second sends one less
  void (*decorate)(ODataObject& item, int index, int round) = nullptr;
  // What a read gives for an item sent, when not the item itself.
  void (*readBack)(ODataObject& item) = nullptr;
  // The whole read after a round, when the store does not give back what it was sent.
  ODataObjectList (*readList)(int round) = nullptr;
  std::vector<Id> alsoStored = {};  // further tables that a deletion empties
  std::vector<Id> kept = {};        // tables a deletion leaves as they are
};

void PrintTo(const Category& category, std::ostream* out) { *out << category.type << ' ' << category.name; }

int ItemCount(const Category& category, int round) { return std::max(1, category.count - round); }

ODataObjectList Items(const Category& category, int round) {
  ODataObjectList items;
  for (int index = 0; index < ItemCount(category, round); ++index) {
    ODataObject item = GeneratedItem(category.tables, index, round, category.leftOut);
    if (category.decorate) category.decorate(item, index, round);
    items.AddTail(item);
  }
  return items;
}

// --- what some categories add to the generated columns, and what their reads give back -------------

void SessionUser(ODataObject& session, int index, int) {
  session.SetInt32("Type", 2);
  session.SetStringW("BindString", u"WinNT://KES/user" + Decimal(index % 2) + (index == 1 ? u"'s" : u""));
}

void Dependencies(ODataObject& service, int index, int round) {
  if (index % 2 == 0) Operator::OMacService(service).SetDepends(LongArray({index, 7 + round, -1}));
}

void ConnectorTypes(ODataObject& item, int index, int round) {
  if (index != 1) item.SetObject("ConTypes", LongArray({3 + round, 12, index}));
}

void Adapters(ODataObject& config, int index, int round) {
  ODataObjectList adapters;
  adapters.AddTail(GeneratedItem({Id::NetworkAdapters}, index, round));
  Operator::OSysNetConfig(config).SetNetAdapters(adapters);
}
void WithoutAdapters(ODataObject& config) { config.RemoveProperty("NetAdapters"); }

void ProgramType(ODataObject& program, int index, int) { program.SetInt32("Type", index % 2); }
void TypeAsWinType(ODataObject& program) {
  program.SetInt32("WinType", program.GetInt32("Type"));
  program.RemoveProperty("Type");
}

void MemoryTree(ODataObject& info, int, int round) {
  ODataObjectList arrays;
  for (int a = 0; a < 2 - round; ++a) {
    Operator::OMacMemoryArray array(GeneratedItem({Id::SystemMemoryArrays}, a, round));
    ODataObjectList devices;
    for (int d = 0; d < 3; ++d) devices.AddTail(GeneratedItem({Id::SystemMemoryDevices}, d + a, round));
    array.SetMemDevs(devices);
    arrays.AddTail(array);
  }
  Operator::OMacMemoryInfo(info).SetMemArrays(arrays);
}

void BoardDevices(ODataObject& board, int index, int round) {
  ODataObjectList devices;
  for (int d = 0; d < 3; ++d) devices.AddTail(GeneratedItem({Id::BoardDevices}, d + index, round));
  Operator::OMacBaseBoardInfo(board).SetBoardDev(devices);
}

ODataObjectList Reversed(const ODataObjectList& list) {
  ODataObjectList reversed;
  for (int position = 1; position <= list.GetCount(); ++position) reversed.AddHead(list.GetAt(position));
  return reversed;
}

const Category& BoardsCategory();

// Boards come back newest first with their devices reversed; an update adds boards and keeps the old.
ODataObjectList BoardsRead(int round) {
  ODataObjectList stored;
  for (int r = 0; r <= round; ++r) {
    const ODataObjectList sent = Items(BoardsCategory(), r);
    for (int position = 1; position <= sent.GetCount(); ++position) {
      Operator::OMacBaseBoardInfo board(sent.GetAt(position).Clone());
      board.SetBoardDev(Reversed(board.GetBoardDev()));
      stored.AddTail(board);
    }
  }
  return Reversed(stored);
}

const std::vector<Category>& Categories() {
  static const std::vector<Category> categories = {
      {1, "LoggedInUsers", {Id::LoggedInUsers}, {}, 3, SessionUser},
      {2, "SoftwareProducts", {Id::SoftwareProducts, Id::NetObjToProducts}, {}, 3},
      {3, "SystemEnvironmentVariables", {Id::SystemEnvVars}, {}, 3},
      {4, "UserEnvironmentVariables", {Id::UserEnvVars}, {}, 3},
      {5, "Agents", {Id::KestravaAgents}, {}, 1},
      {6, "OperatingSystem", {Id::OperatingSystems, Id::CompSystemMakes, Id::NetObjToSysInfo}, {u"OtherDesc"}, 1},
      {7, "LoginEvents", {Id::WinLoginEvents}, {}, 3},
      {8, "AuditEvents", {Id::KocRC_AuditEvents}, {}, 3},
      {9, "Services", {Id::SysSoftServices, Id::NetObjToSysSoftService}, {u"Depends"}, 3, Dependencies},
      {10, "Drivers", {Id::SysSoftDevices, Id::NetObjToSysSoftDevice}, {u"Depends"}, 3, Dependencies},
      {11, "CPUs", {Id::CentralProcessingUnits, Id::NetObjToCPU}, {}, 2},
      {12, "VideoOutputs", {Id::VideoOutputs}, {}, 2},
      {13, "SystemPrinters", {Id::Printers, Id::NetObjToPrinters}, {}, 3},
      {14, "UserPrinters", {Id::Printers, Id::NetObjUsersToPrinters}, {}, 3, nullptr, nullptr, nullptr, {},
       {Id::Printers}},
      {15, "SystemDrives", {Id::SystemDrives}, {}, 3},
      {16, "UserDrives", {Id::UserDrives}, {}, 3},
      {17, "BusDevices", {Id::BoardBusDevices}, {}, 3},
      {18, "PnPDevices", {Id::PnPDevices}, {}, 3},
      {19, "Slots", {Id::BoardSlots}, {u"ConTypes"}, 3, ConnectorTypes},
      {20, "Motherboards", {Id::MotherBoards}, {}, 2, BoardDevices, nullptr, BoardsRead,
       {Id::BoardDevices, Id::MotherboardToBoardDevices}},
      {21, "NetworkConfiguration", {Id::NetworkConfigs}, {}, 1, Adapters, WithoutAdapters},
      {22, "NetworkAdapters", {Id::NetworkAdapters}, {}, 3},
      {23, "BoardConnectors", {Id::BoardConnectors}, {u"ConTypes"}, 3, ConnectorTypes},
      {24, "Shares", {Id::SysFolderShares}, {}, 3},
      {25, "UpdateSettings", {Id::WUSSettings}, {}, 1},
      {26, "UpdateHistory", {Id::WUSHistoryItems, Id::NetObjToWUSHistory}, {}, 3},
      {27, "Memory", {Id::SystemMemoryInfo}, {}, 1, MemoryTree, nullptr, nullptr,
       {Id::SystemMemoryArrays, Id::SystemMemoryDevices, Id::NetObjToMemInfo, Id::MemInfoToMemArrays,
        Id::MemArrayToMemDevices}},
      {28, "StartupPrograms", {Id::WinStartupPrograms, Id::NetObjToWinStartupPrograms}, {u"WinType"}, 3,
       ProgramType, TypeAsWinType},
      {29, "AutoLogon", {Id::WinAutoLogins}, {}, 1},
  };
  return categories;
}

const Category& BoardsCategory() { return Categories()[19]; }

class CategoryTest : public StoreDatabase, public ::testing::WithParamInterface<Category> {
 protected:
  void SetUp() override {
    StoreDatabase::SetUp();
    RegisterInventoryStores();
    computer_ = AddNode(1, u"WinNT://KES/PC-O'Neil");
    user_ = AddNode(2, u"WinNT://KES/alice");
    pair_ = AddPair(computer_, user_);
    other_ = AddNode(1, u"WinNT://KES/PC-2");
  }

  bool UserLevel() const { return IsUserInventoryType(GetParam().type); }

  retcode Update(const ODataObjectList& items) {
    EXPECT_TRUE(Adapter()->BeginTransaction().IsSuccess());
    retcode rc;
    if (UserLevel()) rc = CreateUserInventoryStore(GetParam().type - 4, Adapter())->UpdateInventory(computer_, pair_, items);
    else rc = CreateInventoryStore(GetParam().type - 1, Adapter())->UpdateInventory(computer_, items);
    if (rc.IsSuccess()) EXPECT_TRUE(Adapter()->CommitTransaction().IsSuccess());
    else Adapter()->RollbackTransaction();
    return rc;
  }
  retcode Delete() {
    EXPECT_TRUE(Adapter()->BeginTransaction().IsSuccess());
    retcode rc;
    if (UserLevel()) rc = CreateUserInventoryStore(GetParam().type - 4, Adapter())->DeleteInventory(computer_, user_, pair_);
    else rc = CreateInventoryStore(GetParam().type - 1, Adapter())->DeleteInventory(computer_);
    EXPECT_TRUE(Adapter()->CommitTransaction().IsSuccess());
    return rc;
  }
  ODataObjectList Read() {
    ODataObjectList rows;
    retcode rc;
    if (UserLevel()) rc = CreateUserInventoryStore(GetParam().type - 4, Adapter())->QueryInventory(computer_, user_, rows);
    else rc = CreateInventoryStore(GetParam().type - 1, Adapter())->QueryInventory(Node(1, u"WinNT://KES/PC-O'Neil"), rows);
    EXPECT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    return rows;
  }
  ODataObjectList Expected(int round) {
    const Category& category = GetParam();
    if (category.readList) return category.readList(round);
    ODataObjectList items = Items(category, round);
    if (category.readBack)
      for (int position = 1; position <= items.GetCount(); ++position) {
        ODataObject item = items.GetAt(position);
        category.readBack(item);
      }
    return items;
  }

  std::int32_t computer_ = 0, user_ = 0, pair_ = 0, other_ = 0;
};

TEST_P(CategoryTest, StoresReadsReplacesAndDeletes) {
  const Category& category = GetParam();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const retcode rc = Update(Items(category, round));
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    EXPECT_TRUE(ListHolds(Expected(round), Read()));
  }

  ASSERT_TRUE(Delete().IsSuccess());
  const ODataObjectList rows = Read();
  for (int position = 1; position <= rows.GetCount(); ++position) EXPECT_TRUE(rows.GetAt(position).IsEmpty());
  std::vector<Id> stored = category.tables;
  stored.insert(stored.end(), category.alsoStored.begin(), category.alsoStored.end());
  for (const Id table : stored) {
    if (std::find(category.kept.begin(), category.kept.end(), table) != category.kept.end()) continue;
    const std::u16string name = GetInventoryTableDecl(table).name;
    EXPECT_EQ(Count(name), 0) << kes::text::toUtf8(name);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, CategoryTest, ::testing::ValuesIn(Categories()),
                         [](const ::testing::TestParamInfo<Category>& info) {
                           return std::to_string(info.param.type) + info.param.name;
                         });

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
