#include <gtest/gtest.h>

#include <functional>

#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

using kes::text::toUtf8;

struct Read {
  retcode rc;
  int rows;
  std::int64_t stamp;
};

class InventoryQueryTest : public InventoryTest {
 protected:
  Read Query(const NETOBJ_INFO& node, std::int32_t type) {
    ODataObjectList rows;
    rows.AddTail(ODataObject());  // a failed read leaves the caller's list alone
    std::int64_t stamp = -1;
    const retcode rc = Service().QueryInventory(node, type, rows, &stamp);
    return {rc, rows.GetCount(), stamp};
  }
  Read QueryUser(const NETOBJ_INFO& machine, const NETOBJ_INFO& user, std::int32_t type) {
    ODataObjectList rows;
    std::int64_t stamp = -1;
    const retcode rc = Service().QueryUserInventory(machine, user, type, rows, &stamp);
    return {rc, rows.GetCount(), stamp};
  }
};

void Expect(const Read& read, std::uint8_t kind, std::int64_t code, int rows, std::int64_t stamp, const char* what) {
  EXPECT_EQ(read.rc.GetKind(), kind) << what;
  EXPECT_EQ(read.rc.GetCode(), code) << what;
  EXPECT_EQ(read.rows, rows) << what;
  EXPECT_EQ(read.stamp, stamp) << what;
}

TEST_F(InventoryQueryTest, QueriesTellNothingStoredFromStoredEmpty) {
  IInventoryDataImpl& service = Initialized();
  Expect(Query(pc1_, 15), RCK_DATABASE, 16, 1, 0, "node never stored");
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false).IsSuccess());
  const std::int64_t stored = now_;
  Expect(Query(pc1_, 15), RCK_HRESULT, 0, 0, stored, "stored with no objects");
  Expect(Query(pc1_, 3), RCK_HRESULT, 0, 1, stored, "stored");
  Expect(Query(pc1_, 22), RCK_DATABASE, 16, 0, 0, "category never stored");
  Expect(Query(pc1_, 4), RCK_HRESULT, 50, 1, 0, "user-level type");
  Expect(Query(pc1_, 30), RCK_HRESULT, 50, 1, 0, "no category");
  Expect(QueryUser(pc1_, pc1_, 1), RCK_HRESULT, 50, 0, 0, "machine-level type for a user");
}

// A read that fails is not an empty category: its failure reaches the caller whether or not the
// category was ever stored, and the caller's empty list is not taken for an answer.
TEST_F(InventoryQueryTest, AFailedReadIsReportedNotTakenForNoRows) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  struct Case {
    const char* name;
    std::int32_t type;
    std::function<retcode(ODataObjectList)> read;
  } const cases[] = {
      {"stored category", 15, [&](ODataObjectList rows) { return service.QueryInventory(pc1_, 15, rows, nullptr); }},
      {"category never stored", 3, [&](ODataObjectList rows) { return service.QueryInventory(pc1_, 3, rows, nullptr); }},
      {"user category", 4,
       [&](ODataObjectList rows) { return service.QueryUserInventory(pc1_, alice_, 4, rows, nullptr); }},
  };
  for (const Case& c : cases) {
    stores_.failuresLeft[c.type] = 1;
    ODataObjectList rows;
    EXPECT_EQ(c.read(rows), stores_.failure) << c.name;
    EXPECT_EQ(rows.GetCount(), 0) << c.name;
  }
}

// The time stamp tells a stored empty category from one never stored: when it cannot be read the query
// fails with no rows, rather than answering "never stored" or a success with no time.
TEST_F(InventoryQueryTest, AnUnreadableTimeStampFailsTheQuery) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 16, Objects({u"H:"}), false).IsSuccess());
  const std::function<Read()> cases[] = {
      [&] { return Query(pc1_, 15); },            // stored with no objects
      [&] { return Query(pc1_, 3); },             // stored with objects
      [&] { return QueryUser(pc1_, alice_, 4); },  // a user's, stored with no objects
      [&] { return QueryUser(pc1_, alice_, 16); },
  };
  ASSERT_TRUE(sql_.Run(u"ALTER TABLE InventoryUpdateTimestamps RENAME TO Hidden").IsSuccess());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Read read = cases[i]();
    EXPECT_FALSE(read.rc.IsSuccess()) << "case " << i;
    EXPECT_FALSE(read.rc.GetKind() == RCK_DATABASE && read.rc.GetCode() == 16) << "case " << i;
    EXPECT_EQ(read.rows, 0) << "case " << i;
    EXPECT_EQ(read.stamp, 0) << "case " << i;
  }
  ASSERT_TRUE(sql_.Run(u"ALTER TABLE Hidden RENAME TO InventoryUpdateTimestamps").IsSuccess());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Read read = cases[i]();
    EXPECT_TRUE(read.rc.IsSuccess()) << "case " << i;
    EXPECT_EQ(read.stamp, now_) << "case " << i;
  }
}

TEST_F(InventoryQueryTest, EachUserHasItsOwnUpdateTime) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"A"}), false).IsSuccess());
  const std::int64_t first = now_;
  now_ += 100;
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, bob_, 4, Objects({u"B1", u"B2"}), false).IsSuccess());
  Expect(QueryUser(pc1_, alice_, 4), RCK_HRESULT, 0, 1, first, "alice");
  Expect(QueryUser(pc1_, bob_, 4), RCK_HRESULT, 0, 2, first + 100, "bob");
  Expect(QueryUser(pc2_, bob_, 4), RCK_DATABASE, 16, 0, 0, "unknown machine");
}

TEST_F(InventoryQueryTest, DeletingAllOfAMachineKeepsItsUsersRowsButNotTheirStamps) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc2_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());

  ASSERT_TRUE(service.DeleteInventory(pc1_, 0).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows WHERE Type IN (3, 15)"), 1);  // pc2's
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 1);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 1);  // pc2's
  EXPECT_EQ(Count(u"NetworkObjects"), 3);
  Expect(QueryUser(pc1_, alice_, 4), RCK_HRESULT, 0, 1, 0, "user rows after the machine's deletion");

  ASSERT_TRUE(service.DeleteInventory(pc2_, 13).IsSuccess());  // a user-level type: nothing to do
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 1);
  ASSERT_TRUE(service.DeleteInventory(pc2_, 3).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 0);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 0);
}

TEST_F(InventoryQueryTest, AFailureInTheMiddleOfADeletionUndoesTheEarlierTypes) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  stores_.failuresLeft[5] = 1;
  const retcode rc = service.DeleteInventory(pc1_, 0);
  EXPECT_EQ(rc, stores_.failure);
  EXPECT_EQ(Count(u"FakeRows"), 2);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 2);
}

TEST_F(InventoryQueryTest, UserDeletionsAndUnknownPairs) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 16, Objects({u"H:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc2_, 3, Objects({}), false).IsSuccess());

  const retcode unknown = service.DeleteUserInventory(pc2_, alice_, 0);  // alice never seen on pc2
  EXPECT_EQ(unknown.GetKind(), RCK_DATABASE);
  EXPECT_EQ(unknown.GetCode(), 16);
  EXPECT_EQ(service.DeleteUserInventory(pc1_, alice_, 15).GetCode(), 50);

  ASSERT_TRUE(service.DeleteUserInventory(pc1_, alice_, 16).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 16"), 0);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 1);
  ASSERT_TRUE(service.DeleteUserInventory(pc1_, alice_, 0).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows"), 0);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps WHERE UserID IS NOT NULL"), 0);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 1);  // the pair stays
}

TEST_F(InventoryQueryTest, ClearingTypes) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc2_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc2_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());

  EXPECT_TRUE(service.ClearInventoryType(31).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows"), 4);

  ASSERT_TRUE(service.ClearInventoryType(15).IsSuccess());
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 15"), 0);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps WHERE InventoryType = 15"), 0);
  ASSERT_TRUE(service.ClearInventoryType(4).IsSuccess());  // a user-level type through its store
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 0);

  stores_.cleared.clear();
  ASSERT_TRUE(service.ClearInventoryType(0).IsSuccess());
  EXPECT_EQ(stores_.cleared.size(), 29u);
  EXPECT_EQ(Count(u"FakeRows"), 0);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 0);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 0);
  EXPECT_EQ(Count(u"NetworkObjects"), 3);
  EXPECT_EQ(Count(u"InventoryUpdateRefresh"), 30);
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
