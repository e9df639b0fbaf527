// Every inventory type through its store: update from a fixture, read back, update with changes, read
// back, delete, and clear. One fixture per type, all run by one test.
#include <algorithm>

#include "services/inventorystores/tests/categories.h"

namespace Services::KCoS::Datastore::testing {
namespace {

class CategoryTest : public StoreDatabase, public ::testing::WithParamInterface<Category> {
 protected:
  void SetUp() override {
    StoreDatabase::SetUp();
    owner_ = AddOwner(u"WinNT://KES/PC-O'Neil", u"WinNT://KES/alice");
  }

  void ExpectNothingStored(StoreCalls& store) {
    const Category& category = GetParam();
    const ODataObjectList rows = store.Read(owner_);
    for (int position = 1; position <= rows.GetCount(); ++position) EXPECT_TRUE(rows.GetAt(position).IsEmpty());
    std::vector<InventoryTableId> tables = category.tables;
    tables.insert(tables.end(), category.alsoStored.begin(), category.alsoStored.end());
    for (const InventoryTableId table : tables) {
      if (std::find(category.kept.begin(), category.kept.end(), table) != category.kept.end()) continue;
      const std::u16string name = GetInventoryTableDecl(table).name;
      EXPECT_EQ(Count(name), 0) << kes::text::toUtf8(name);
    }
  }

  Owner owner_{};
};

TEST_P(CategoryTest, StoresReadsReplacesAndDeletes) {
  const Category& category = GetParam();
  StoreCalls store(Service(), category.type);
  ODataObjectList stored;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ODataObjectList items = Items(category, round);
    const retcode rc = store.Update(owner_, items);
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    if (!category.readOrder) stored.RemoveAll();
    stored.AppendList(items);
    EXPECT_TRUE(ListHolds(ReadOf(category, stored), store.Read(owner_)));
  }

  ASSERT_TRUE(store.Delete(owner_).IsSuccess());
  ExpectNothingStored(store);

  // Clearing the type removes every computer's rows of it.
  const Owner other = AddOwner(u"WinNT://KES/PC-2", u"WinNT://KES/bob");
  ASSERT_TRUE(store.Update(owner_, Items(category, 0)).IsSuccess());
  ASSERT_TRUE(store.Update(other, Items(category, 1)).IsSuccess());
  ASSERT_TRUE(Service().ClearInventoryType(category.type).IsSuccess());
  ExpectNothingStored(store);
}

// Whose inventory a row is follows the call, never the item: an item that carries another owner's ids
// (a peer's data can hold any property) is stored as the sender's and leaves the other owner's rows alone;
// nor does an item choose the id of a catalogue row, which later rows would then collide with.
TEST_P(CategoryTest, ItemsCarryingAnotherOwnersIdsAreStoredAsTheSenders) {
  const Category& category = GetParam();
  StoreCalls store(Service(), category.type);
  constexpr std::int32_t kCarriedId = 999999;
  const Owner sender = AddOwner(u"WinNT://KES/PC-2", u"WinNT://KES/bob");
  const ODataObjectList ownItems = Items(category, 0);
  ASSERT_TRUE(store.Update(owner_, ownItems).IsSuccess());

  const ODataObjectList sent = Items(category, 1);
  ODataObjectList forged;
  for (int position = 1; position <= sent.GetCount(); ++position) {
    ODataObject item = sent.GetAt(position).Clone();
    for (const char* key : {"SystemID", "SystemId", "NetObjID", "MachineID"}) item.SetInt32(key, owner_.computer);
    item.SetInt32("UserId", owner_.user);
    item.SetInt32("NetObjUserID", owner_.pair);
    item.SetInt32("ID", kCarriedId);
    forged.AddTail(item);
  }
  const retcode rc = store.Update(sender, forged);
  ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  EXPECT_TRUE(ListHolds(ReadOf(category, ownItems), store.Read(owner_)));
  EXPECT_EQ(store.Read(sender).GetCount(), ReadOf(category, sent).GetCount());
  for (const auto& tables : {category.tables, category.alsoStored})
    for (const InventoryTableId table : tables) {
      const InventoryTableDecl& decl = GetInventoryTableDecl(table);
      const auto hasId = [](const InventoryColumnDecl& column) { return std::u16string_view(column.name) == u"ID"; };
      if (std::any_of(decl.columns.begin(), decl.columns.end(), hasId)) {
        EXPECT_EQ(Count(decl.name + std::u16string(u" WHERE ID = ") + Decimal(kCarriedId)), 0)
            << kes::text::toUtf8(decl.name);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryType, CategoryTest, ::testing::ValuesIn(Categories()),
                         [](const ::testing::TestParamInfo<Category>& info) {
                           return std::to_string(info.param.type) + info.param.name;
                         });

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
