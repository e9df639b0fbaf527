// How stores find what they read: a node by its exact bind string, a software product by its key values.
#include "services/inventorystores/tests/categories.h"

#include <algorithm>
#include <functional>

#include "database/tests/fixture.h"
#include "database/tests/provider_scope.h"

namespace Services::KCoS::Datastore::testing {
namespace {

class NodeLookupTest : public StoreDatabase, public ::testing::WithParamInterface<Category> {};

// "_" and "%" are no wildcards and a quote is no end of text: a read finds only the node whose bind
// string is the one given.
TEST_P(NodeLookupTest, ReadsOnlyTheNodeOfThatExactBindString) {
  const Category& category = GetParam();
  StoreCalls store(Service(), category.type);
  const Owner alike = AddOwner(u"WinNT://KES/PCx'1", u"WinNT://KES/alice");
  const Owner look = AddOwner(u"WinNT://KES/PC_'1", u"WinNT://KES/bob");
  ASSERT_TRUE(store.Update(alike, Items(category, 1)).IsSuccess());
  const ODataObjectList items = Items(category, 0);
  ASSERT_TRUE(store.Update(look, items).IsSuccess());

  EXPECT_TRUE(ListHolds(ReadOf(category, items), store.Read(look)));
  Owner pattern = look;
  pattern.node = Node(1, u"WinNT://KES/PC%");
  const ODataObjectList none = store.Read(pattern);
  for (int position = 1; position <= none.GetCount(); ++position) EXPECT_TRUE(none.GetAt(position).IsEmpty());
}

std::vector<Category> ComputerCategories() {
  std::vector<Category> computer;
  for (const Category& category : Categories())
    if (!IsUserInventoryType(category.type)) computer.push_back(category);
  return computer;
}

INSTANTIATE_TEST_SUITE_P(ComputerTypes, NodeLookupTest, ::testing::ValuesIn(ComputerCategories()),
                         [](const ::testing::TestParamInfo<Category>& info) {
                           return std::to_string(info.param.type) + info.param.name;
                         });

class KeptNodeTest : public StoreDatabase {};

// The service's connection keeps its computers' node IDs for its later updates: a node row that another
// connection removed since is made again, and the computer's rows name the new one.
TEST_F(KeptNodeTest, ANodeRowRemovedSinceTheLastUpdateIsMadeAgain) {
  const NETOBJ_INFO node = Node(1, u"WinNT://KES/PC-9");
  const ODataObjectList items = Items(CategoryOf(15), 0);
  const std::u16string nodeId = u"SELECT ID FROM NetworkObjects WHERE BindString = 'WinNT://KES/PC-9'";
  ASSERT_TRUE(Service().UpdateInventory(node, 15, items, false).IsSuccess());
  const std::int64_t first = Number(nodeId);
  ASSERT_GT(first, 0);
  Execute(u"DELETE FROM NetworkObjects");
  Execute(u"DELETE FROM SystemDrives");
  ASSERT_TRUE(Service().UpdateInventory(node, 15, items, false).IsSuccess());
  const std::int64_t second = Number(nodeId);
  EXPECT_GT(second, first);
  EXPECT_EQ(Count(u"SystemDrives WHERE SystemID = " + Decimal(second)), items.GetCount());
}

// A node row found or made inside a writer's transaction is looked up for that write: on SQL Server the
// look-up holds what it read until the transaction ends, so two computers bringing one new node at once
// make one row for it, and neither reads the other's row that may yet be rolled back.
class NodeWriteLookUpTest : public StoreDatabase {};

TEST_F(NodeWriteLookUpTest, LocksWhatItReadsOnSqlServer) {
  const struct {
    const char* what;
    std::function<retcode(KestravaDL::DBAdapter*, std::int32_t&)> findOrAdd;
  } cases[] = {
      {"a computer's node",
       [](KestravaDL::DBAdapter* adapter, std::int32_t& id) {
         return IInventoryDataImpl::FindOrCreateNetworkObject(adapter, Node(1, u"WinNT://KES/PC-7"), id);
       }},
      {"the user node of a session",
       [](KestravaDL::DBAdapter* adapter, std::int32_t& id) {
         return LoggedInUsersInventory(adapter).FindOrAddUserNode(Node(2, u"WinNT://KES/carol"), id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KestravaDL::testing::TraceCapture trace;
    {
      // The server's statement text, which SQLite refuses: the trace names it.
      KestravaDL::testing::ProviderScope server(KestravaDL::DBProvider::SqlServer);
      std::int32_t id = 0;
      EXPECT_FALSE(c.findOrAdd(Adapter(), id).IsSuccess());
    }
    const std::vector<std::string> lines = trace.Lines();
    const auto names = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(names("FROM NetworkObjects WITH (UPDLOCK, HOLDLOCK)"));
    EXPECT_FALSE(names("FROM NetworkObjects WITH (NOLOCK)"));
    EXPECT_EQ(Count(u"NetworkObjects"), 0);
  }
}

ODataObject Product(const char16_t* name, const char16_t* publisher) {
  ODataObject product;
  product.SetStringW("Name", name);
  product.SetStringW("Publisher", publisher);
  return product;
}

ODataObjectList Products(std::initializer_list<ODataObject> products) {
  ODataObjectList list;
  for (const ODataObject& product : products) list.AddTail(product);
  return list;
}

// Two computers and the software store's calls.
class SoftwareKeyTest : public StoreDatabase {
 protected:
  void SetUp() override {
    StoreDatabase::SetUp();
    first_ = AddOwner(u"WinNT://KES/PC-1", u"WinNT://KES/alice");
    second_ = AddOwner(u"WinNT://KES/PC-2", u"WinNT://KES/bob");
  }
  StoreCalls Store() { return StoreCalls(Service(), 2); }

  Owner first_{}, second_{};
};

// A missing version or product code is " ", a missing flag false; an empty version stays empty and is
// another product. Products of equal keys share the first one's other values.
TEST_F(SoftwareKeyTest, MissingKeyValuesHaveDefaultsAndEqualKeysShareOneProduct) {
  StoreCalls store = Store();
  ODataObject emptyVersion = Product(u"Editor", u"Maker");
  emptyVersion.SetStringW("Version", u"");
  ASSERT_TRUE(store.Update(first_, Products({Product(u"Editor", u"Maker"), emptyVersion})).IsSuccess());
  ASSERT_TRUE(store.Update(second_, Products({Product(u"Editor", u"Other maker")})).IsSuccess());
  EXPECT_EQ(Count(u"SoftwareProducts"), 2);

  ODataObject defaults = Product(u"Editor", u"Maker");
  defaults.SetStringW("Version", u" ");
  defaults.SetStringW("ProductCode", u" ");
  defaults.SetBool("SystemComponent", false);
  ODataObject empty = defaults.Clone();
  empty.SetStringW("Version", u"");
  ODataObjectList expected;
  expected.AddTail(defaults);
  expected.AddTail(empty);
  EXPECT_TRUE(ListHolds(expected, store.Read(first_)));
  ODataObjectList shared;
  shared.AddTail(defaults);
  EXPECT_TRUE(ListHolds(shared, store.Read(second_)));
}

// A product without a name has no catalogue row its link could join: the update that brings one is refused
// whole, whether or not a catalogued product has its other key values, and the computer keeps what it had.
TEST_F(SoftwareKeyTest, AnUpdateWithANamelessProductIsRefusedAndChangesNothing) {
  StoreCalls store = Store();
  ASSERT_TRUE(store.Update(first_, Products({Product(u"Editor", u"Maker")})).IsSuccess());
  ASSERT_TRUE(store.Update(second_, Products({Product(u"Tool", u"Maker")})).IsSuccess());
  const ODataObjectList before = store.Read(second_);
  ASSERT_EQ(before.GetCount(), 1);

  const struct {
    const char* what;
    const char16_t* version;  // null: none, as the catalogued product has none
  } cases[] = {{"the other key values of a catalogued product", nullptr}, {"key values of no product", u"2.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ODataObject nameless;
    nameless.SetStringW("Publisher", u"Maker");
    if (c.version) nameless.SetStringW("Version", c.version);
    const retcode rc = store.Update(second_, Products({Product(u"Viewer", u"Maker"), nameless}));
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE) << kes::text::toUtf8(rc.GetText());
    EXPECT_EQ(rc.GetCode(), 14) << kes::text::toUtf8(rc.GetText());
    EXPECT_EQ(Count(u"NetObjToProducts WHERE Name IS NULL"), 0);
    EXPECT_EQ(Count(u"SoftwareProducts"), 2);
    EXPECT_TRUE(ListHolds(before, store.Read(second_)));
    EXPECT_EQ(store.Read(second_).GetCount(), 1);
  }
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
