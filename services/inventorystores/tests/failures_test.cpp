// Failures of the database reach the caller, leave the transaction to the caller, and are not hidden by
// later successes; the caller's rollback then restores the previous inventory.
#include <cstring>
#include <tuple>

#include "services/inventorystores/tests/categories.h"

namespace Services::KCoS::Datastore::testing {
namespace {

class FailureTest : public StoreDatabase {
 protected:
  void SetUp() override {
    StoreDatabase::SetUp();
    owner_ = AddOwner(u"WinNT://KES/PC-1", u"WinNT://KES/alice");
  }

  static ODataObjectList FiveItems(const Category& category) {
    ODataObjectList items;
    for (int index = 0; index < 5; ++index) items.AddTail(Item(category, index, 1));
    return items;
  }

  Owner owner_{};
};

struct ThirdInsert {
  std::int32_t type;
  InventoryTableId table;  // the table whose third INSERT of the update fails
};

class ThirdInsertTest : public FailureTest, public ::testing::WithParamInterface<ThirdInsert> {};

void PrintTo(const ThirdInsert& failure, std::ostream* out) { *out << failure.type; }

// The computer had an inventory; the service rolls the update that fails halfway back as a whole.
TEST_P(ThirdInsertTest, FailedUpdateIsRolledBackWhole) {
  const Category& category = CategoryOf(GetParam().type);
  const std::u16string table = GetInventoryTableDecl(GetParam().table).name;
  StoreCalls store(Service(), category.type);
  const ODataObjectList before = Items(category, 0);
  ASSERT_TRUE(store.Update(owner_, before).IsSuccess());
  FailInsertsAfter(table, 2);

  const retcode rc = store.Update(owner_, FiveItems(category));
  EXPECT_FALSE(rc.IsSuccess());
  EXPECT_NE(rc.GetText().find(u"refused by test"), std::u16string::npos) << kes::text::toUtf8(rc.GetText());
  EXPECT_TRUE(ListHolds(ReadOf(category, before), store.Read(owner_)));
}

INSTANTIATE_TEST_SUITE_P(Stores, ThirdInsertTest,
                         ::testing::Values(ThirdInsert{1, InventoryTableId::LoggedInUsers},
                                           ThirdInsert{2, InventoryTableId::NetObjToProducts},
                                           ThirdInsert{9, InventoryTableId::NetObjToSysSoftService},
                                           ThirdInsert{13, InventoryTableId::NetObjToPrinters},
                                           ThirdInsert{15, InventoryTableId::SystemDrives},
                                           ThirdInsert{16, InventoryTableId::UserDrives},
                                           ThirdInsert{20, InventoryTableId::MotherboardToBoardDevices},
                                           ThirdInsert{23, InventoryTableId::BoardConnectors},
                                           ThirdInsert{25, InventoryTableId::WUSSettings},
                                           ThirdInsert{27, InventoryTableId::MemArrayToMemDevices}),
                         [](const ::testing::TestParamInfo<ThirdInsert>& info) {
                           return std::to_string(info.param.type) + CategoryOf(info.param.type).name;
                         });

// A store stops at the failed INSERT; the update-settings store writes the rest and reports code 3.
TEST_F(FailureTest, RowStoresStopAtTheFailedInsertButUpdateSettingsGoOn) {
  const std::tuple<std::int32_t, const char16_t*, const char*> stores[] = {{15, u"SystemDrives", "dtType"},
                                                                          {25, u"WUSSettings", "startMode"}};
  for (const auto& [type, table, column] : stores) {
    SCOPED_TRACE(type);
    const ODataObjectList items = FiveItems(CategoryOf(type));
    const std::u16string name(column, column + std::strlen(column));
    Execute(u"CREATE TRIGGER refuse_third BEFORE INSERT ON " + std::u16string(table) + u" WHEN NEW." + name +
            u" = " + Decimal(items.GetAt(3).GetInt32(column)) + u" BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(Adapter()->BeginTransaction().IsSuccess());
    const retcode rc = MakeComputerStore(type, Adapter())->UpdateInventory(owner_.computer, items);
    const bool goesOn = type == 25;
    EXPECT_EQ(Count(table), goesOn ? 4 : 2);
    EXPECT_EQ(rc.GetKind(), goesOn ? RCK_INVENTORY : RCK_DATABASE);
    EXPECT_EQ(rc.GetCode(), goesOn ? kInvUpdateFailed : 17);
    EXPECT_TRUE(Adapter()->RollbackTransaction().IsSuccess());
    Execute(u"DROP TRIGGER refuse_third");
  }
}

// The delete step of an update fails: the store reports it and leaves the transaction open for its
// caller to roll back.
TEST_F(FailureTest, FailedDeleteStepLeavesTheTransactionToTheCaller) {
  const std::pair<std::int32_t, const char16_t*> stores[] = {
      {5, u"KestravaAgents"}, {21, u"NetworkConfigs"}, {6, u"NetObjToSysInfo"}, {15, u"SystemDrives"}};
  for (const auto& [type, table] : stores) {
    SCOPED_TRACE(type);
    StoreCalls store(Service(), type);
    const ODataObjectList before = Items(CategoryOf(type), 0);
    ASSERT_TRUE(store.Update(owner_, before).IsSuccess());
    FailDeletes(table);

    ASSERT_TRUE(Adapter()->BeginTransaction().IsSuccess());
    const retcode rc = MakeComputerStore(type, Adapter())->UpdateInventory(owner_.computer, Items(CategoryOf(type), 1));
    EXPECT_FALSE(rc.IsSuccess());
    EXPECT_TRUE(Adapter()->InTransaction());
    EXPECT_TRUE(Adapter()->RollbackTransaction().IsSuccess());
    EXPECT_TRUE(ListHolds(ReadOf(CategoryOf(type), before), store.Read(owner_)));
  }
}

// Two memory-information objects; the first one's array cannot be stored. The later success of the
// second does not hide that.
TEST_F(FailureTest, MemoryUpdateReportsAnEarlierFailure) {
  const Category& memory = CategoryOf(27);
  ODataObjectList items;
  items.AddTail(Item(memory, 0, 0));
  items.AddTail(Item(memory, 0, 1));
  const ODataObject firstArray = items.GetHead().GetList("MemArrays").GetHead();
  Execute(u"CREATE TRIGGER refuse BEFORE INSERT ON SystemMemoryArrays WHEN NEW.Tag = '" +
          firstArray.GetStringW("Tag") + u"' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_FALSE(StoreCalls(Service(), 27).Update(owner_, items).IsSuccess());
}

// Every memory-information row of a computer goes, and every board row, with what hangs below them.
TEST_F(FailureTest, DeletionRemovesEveryTreeOfTheComputer) {
  const Category& memory = CategoryOf(27);
  ODataObjectList infos;
  infos.AddTail(Item(memory, 0, 0));
  infos.AddTail(Item(memory, 0, 1));
  StoreCalls memoryStore(Service(), 27);
  ASSERT_TRUE(memoryStore.Update(owner_, infos).IsSuccess());
  EXPECT_EQ(Count(u"NetObjToMemInfo"), 2);

  StoreCalls boardStore(Service(), 20);
  ASSERT_TRUE(boardStore.Update(owner_, Items(CategoryOf(20), 0)).IsSuccess());
  ASSERT_TRUE(boardStore.Update(owner_, Items(CategoryOf(20), 1)).IsSuccess());
  EXPECT_EQ(Count(u"MotherBoards"), 3);

  ASSERT_TRUE(memoryStore.Delete(owner_).IsSuccess());
  ASSERT_TRUE(boardStore.Delete(owner_).IsSuccess());
  for (const char16_t* table :
       {u"SystemMemoryInfo", u"SystemMemoryArrays", u"SystemMemoryDevices", u"NetObjToMemInfo", u"MemInfoToMemArrays",
        u"MemArrayToMemDevices", u"MotherBoards", u"BoardDevices", u"MotherboardToBoardDevices"})
    EXPECT_EQ(Count(table), 0) << kes::text::toUtf8(table);
}

// Without a database every operation fails, none crashes; statistics need none.
TEST(NoDatabaseTest, EveryStoreFailsWithoutAnAdapter) {
  for (std::int32_t type = 1; type <= kInventoryTypeCount; ++type) {
    SCOPED_TRACE(type);
    ODataObjectList rows, items = Items(CategoryOf(type), 0);
    if (auto store = MakeComputerStore(type, nullptr)) {
      EXPECT_FALSE(store->QueryInventory(Node(1, u"WinNT://KES/PC-1"), rows).IsSuccess());
      EXPECT_FALSE(store->UpdateInventory(1, items).IsSuccess());
      EXPECT_FALSE(store->DeleteInventory(1).IsSuccess());
      EXPECT_FALSE(store->ClearInventory().IsSuccess());
    } else {
      auto userStore = MakeUserStore(type, nullptr);
      ASSERT_NE(userStore, nullptr);
      EXPECT_FALSE(userStore->QueryInventory(1, 2, rows).IsSuccess());
      EXPECT_FALSE(userStore->UpdateInventory(1, 3, items).IsSuccess());
      EXPECT_FALSE(userStore->DeleteInventory(1, 2, 3).IsSuccess());
      EXPECT_FALSE(userStore->ClearInventory().IsSuccess());
    }
    EXPECT_EQ(rows.GetCount(), 0);
  }
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
