// Two computers whose inventories share catalogue rows: what one of them stores, replaces or deletes
// never changes what the other reads, and catalogue rows that nobody names any more are removed.
#include <functional>
#include <string>
#include <vector>

#include "services/inventorystores/tests/categories.h"

namespace Services::KCoS::Datastore::testing {
namespace {

struct Shared {
  std::int32_t type;
  InventoryTableId catalogue;  // the table whose rows the two computers share
  int added;                   // catalogue rows the second computer adds to those of the first
};

void PrintTo(const Shared& shared, std::ostream* out) { *out << shared.type; }

class SharingTest : public StoreDatabase, public ::testing::WithParamInterface<Shared> {
 protected:
  void SetUp() override {
    StoreDatabase::SetUp();
    first_ = AddOwner(u"WinNT://KES/PC-1", u"WinNT://KES/alice");
    second_ = AddOwner(u"WinNT://KES/PC-2", u"WinNT://KES/bob");
  }

  // The items of the given indexes; a category of one item per computer takes the first index only.
  static ODataObjectList ItemsOf(const Category& category, std::initializer_list<int> indexes, int round) {
    ODataObjectList items;
    for (const int index : indexes) {
      items.AddTail(Item(category, index, round));
      if (category.count == 1) break;
    }
    return items;
  }

  std::vector<std::int64_t> Counts(const Category& category) {
    std::vector<std::int64_t> counts;
    for (const auto& list : {category.tables, category.alsoStored})
      for (const InventoryTableId table : list) counts.push_back(Count(GetInventoryTableDecl(table).name));
    return counts;
  }

  Owner first_{}, second_{};
};

TEST_P(SharingTest, EachComputerKeepsItsOwnInventory) {
  const Category& category = CategoryOf(GetParam().type);
  const std::u16string catalogue = GetInventoryTableDecl(GetParam().catalogue).name;
  StoreCalls store(Service(), category.type);
  const ODataObjectList firstItems = ItemsOf(category, {0, 1}, 0);
  const ODataObjectList firstRead = ReadOf(category, firstItems);

  ASSERT_TRUE(store.Update(first_, firstItems).IsSuccess());
  const std::vector<std::int64_t> firstAlone = Counts(category);
  const std::int64_t catalogueAlone = Count(catalogue);

  ASSERT_TRUE(store.Update(second_, ItemsOf(category, {0, 2}, 0)).IsSuccess());
  EXPECT_EQ(Count(catalogue), catalogueAlone + GetParam().added);
  EXPECT_TRUE(ListHolds(firstRead, store.Read(first_)));

  ASSERT_TRUE(store.Update(second_, ItemsOf(category, {2, 3}, 1)).IsSuccess());
  EXPECT_TRUE(ListHolds(firstRead, store.Read(first_)));

  ASSERT_TRUE(store.Delete(second_).IsSuccess());
  EXPECT_TRUE(ListHolds(firstRead, store.Read(first_)));
  EXPECT_EQ(Counts(category), firstAlone);
}

// One store serves a whole transaction and remembers the catalogue rows it found or added: a deletion that
// removes a catalogue row nobody names any more leaves no memory of it, so a later computer with the same
// item adds the row again instead of naming one that is gone.
class RememberedRowsTest : public SharingTest {};

TEST_P(RememberedRowsTest, ARowDeletedInTheTransactionIsAddedAgain) {
  const Category& category = CategoryOf(GetParam().type);
  const ODataObjectList items = ItemsOf(category, {0, 1}, 0);
  const std::unique_ptr<ICompInventory> store = CreateInventoryStore(category.type - 1, Adapter());
  ASSERT_TRUE(store);
  ASSERT_TRUE(Adapter()->BeginTransaction().IsSuccess());
  ASSERT_TRUE(store->UpdateInventory(first_.computer, items).IsSuccess());
  ASSERT_TRUE(store->DeleteInventory(first_.computer).IsSuccess());
  ASSERT_TRUE(store->UpdateInventory(second_.computer, items).IsSuccess());
  ASSERT_TRUE(Adapter()->CommitTransaction().IsSuccess());
  EXPECT_TRUE(ListHolds(ReadOf(category, items), StoreCalls(Service(), category.type).Read(second_)));
}

// The connection keeps the catalogue rows its transactions found or added for the transactions after: a
// catalogue row that a later transaction, another connection or a rollback removed is added again for the next
// computer with the item, never named while gone.
TEST_P(RememberedRowsTest, ARowGoneSinceAnEarlierTransactionIsAddedAgain) {
  const Category& category = CategoryOf(GetParam().type);
  const auto inTransaction = [&](const auto& steps, bool commit) {
    const std::unique_ptr<ICompInventory> store = CreateInventoryStore(category.type - 1, Adapter());
    ASSERT_TRUE(store);
    ASSERT_TRUE(Adapter()->BeginTransaction().IsSuccess());
    steps(*store);
    ASSERT_TRUE(commit ? Adapter()->CommitTransaction().IsSuccess() : Adapter()->RollbackTransaction().IsSuccess());
  };
  struct Removal {
    const char* name;
    std::function<void(const ODataObjectList&)> remove;
  };
  const Removal removals[] = {
      {"deleted by this connection",
       [&](const ODataObjectList&) {
         inTransaction([&](ICompInventory& store) { ASSERT_TRUE(store.DeleteInventory(first_.computer).IsSuccess()); },
                       true);
       }},
      {"deleted by another connection",
       [&](const ODataObjectList&) { ASSERT_TRUE(Service().DeleteInventory(first_.node, category.type).IsSuccess()); }},
      {"rolled back",
       [&](const ODataObjectList& items) {
         ASSERT_TRUE(Service().DeleteInventory(first_.node, category.type).IsSuccess());
         inTransaction(
             [&](ICompInventory& store) { ASSERT_TRUE(store.UpdateInventory(first_.computer, items).IsSuccess()); },
             false);
       }},
  };
  int round = 0;
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.name);
    const ODataObjectList items = ItemsOf(category, {0, 1}, round++);
    inTransaction([&](ICompInventory& store) { ASSERT_TRUE(store.UpdateInventory(first_.computer, items).IsSuccess()); },
                  true);
    removal.remove(items);
    inTransaction([&](ICompInventory& store) { ASSERT_TRUE(store.UpdateInventory(second_.computer, items).IsSuccess()); },
                  true);
    EXPECT_TRUE(ListHolds(ReadOf(category, items), StoreCalls(Service(), category.type).Read(second_)));
    ASSERT_TRUE(Service().DeleteInventory(second_.node, category.type).IsSuccess());
  }
}

const Shared kSharedCatalogues[] = {
    {2, InventoryTableId::SoftwareProducts, 1},     {6, InventoryTableId::OperatingSystems, 0},
    {9, InventoryTableId::SysSoftServices, 1},      {10, InventoryTableId::SysSoftDevices, 2},
    {11, InventoryTableId::CentralProcessingUnits, 1}, {13, InventoryTableId::Printers, 1},
    {20, InventoryTableId::BoardDevices, 1},        {26, InventoryTableId::WUSHistoryItems, 1},
    {27, InventoryTableId::SystemMemoryDevices, 0}, {28, InventoryTableId::WinStartupPrograms, 1}};

// The machine-level ones, whose stores the test drives itself: every shared catalogue but the printers'.
std::vector<Shared> MachineLevelCatalogues() {
  std::vector<Shared> machine;
  for (const Shared& shared : kSharedCatalogues)
    if (shared.type != 13) machine.push_back(shared);
  return machine;
}

std::string CatalogueName(const ::testing::TestParamInfo<Shared>& info) {
  return std::to_string(info.param.type) + CategoryOf(info.param.type).name;
}

INSTANTIATE_TEST_SUITE_P(SharedCatalogues, SharingTest, ::testing::ValuesIn(kSharedCatalogues), CatalogueName);
INSTANTIATE_TEST_SUITE_P(SharedCatalogues, RememberedRowsTest, ::testing::ValuesIn(MachineLevelCatalogues()),
                         CatalogueName);

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
