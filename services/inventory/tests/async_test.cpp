#include <gtest/gtest.h>

#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

const std::string kNode = "LDAP://CN=PC1,DC=example,DC=net";

// Without the inventory schema every attempt fails: the worker reports three attempts and gives up.
TEST_F(InventoryTest, AQueuedUpdateThatKeepsFailingIsTriedThreeTimes) {
  Messages messages;
  const retcode rc = Service().UpdateInventory(pc1_, 15, Objects({u"C:"}), true);
  EXPECT_TRUE(rc.IsSuccess());
  service_.reset();  // returns once the queue is drained

  EXPECT_EQ(messages.Console(),
            (std::vector<std::string>{
                "Update for System Drives inventory failed for node " + kNode + " in attempt 1. Reattempting update.",
                "Update for System Drives inventory failed for node " + kNode + " in attempt 2. Reattempting update.",
                "Update for System Drives inventory failed for node " + kNode +
                    " in attempt 3. Skipping this inventory update."}));
  for (const char* attempt : {"attempt [1]. The error was [", "attempt [2]. The error was [", "attempt [3]. The error was ["})
    EXPECT_GE(messages.TraceCount("Update for System Drives inventory failed for node " + kNode + " in " + attempt), 1)
        << attempt;
  ASSERT_EQ(pauses_.size(), 2u);  // between the attempts, none after the last
  for (DWORD ms : pauses_) EXPECT_LT(ms, 2000u);
}

TEST_F(InventoryTest, AQueuedUpdateThatSucceedsOnTheSecondAttemptSaysSo) {
  Initialized();
  Messages messages;
  stores_.failuresLeft[4] = 1;
  ASSERT_TRUE(Service().UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), true).IsSuccess());
  service_.reset();

  EXPECT_EQ(messages.Console(),
            (std::vector<std::string>{
                "Update for User Environment Variables inventory failed for node " + kNode +
                    " in attempt 1. Reattempting update.",
                "Update for User Environment Variables inventory for node " + kNode + " successful in attempt 2."}));
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 4"), 1);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 1);
}

TEST_F(InventoryTest, DestroyingTheServiceProcessesEveryQueuedUpdate) {
  Initialized();
  Messages messages;
  for (int i = 0; i < 20; ++i) {
    const std::u16string name = kes::text::toUtf16("LDAP://CN=PC" + std::to_string(i) + ",DC=example,DC=net");
    ASSERT_TRUE(Service().UpdateInventory(NETOBJ_INFO{1, name, u""}, 3, Objects({u"PATH"}), true).IsSuccess());
  }
  service_.reset();
  EXPECT_EQ(Count(u"NetworkObjects"), 20);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 20);
  EXPECT_TRUE(messages.Console().empty());
}

TEST(AsyncUpdateObjectTest, KeysOfAQueuedRequest) {
  OAsyncInvUpdateObject request;
  EXPECT_TRUE(request.GetNetObj().sBindstring.empty());
  EXPECT_EQ(request.GetUpdateData().GetCount(), 0);

  request.SetNetObj(NETOBJ_INFO{1, u"machine", u"M"});
  request.SetUserObj(NETOBJ_INFO{0, u"user", u"U"});
  ODataObjectList data;
  ODataObject item;
  item.SetStringW("Value", u"x");
  data.AddTail(item);
  request.SetUpdateData(data);

  const OAsyncInvUpdateObject copy(request.Clone());
  EXPECT_EQ(copy.GetNetObj().sBindstring, u"machine");
  EXPECT_EQ(copy.GetUserObj().sDisplayName, u"U");
  ASSERT_EQ(copy.GetUpdateData().GetCount(), 1);
  EXPECT_EQ(copy.GetUpdateData().GetAt(1).GetStringW("Value"), u"x");
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
