#include "services/inventory/inventorytypes.h"

#include <gtest/gtest.h>

#include "platform/text/utf.h"

namespace Services::KCoS::Datastore {
namespace {

using kes::text::toUtf8;

TEST(InventoryTypesTest, NamesAndLevels) {
  EXPECT_EQ(toUtf8(GetInventoryTypeName(16)), "User Mapeed Drives");
  EXPECT_EQ(toUtf8(GetInventoryTypeName(1)), "Logged In Users");
  EXPECT_EQ(toUtf8(GetInventoryTypeName(29)), "Windows Auto Login Information");
  EXPECT_TRUE(GetInventoryTypeName(0).empty());
  EXPECT_TRUE(GetInventoryTypeName(30).empty());

  std::vector<int> user;
  for (int type = -1; type <= 31; ++type)
    if (IsUserInventoryType(type)) user.push_back(type);
  EXPECT_EQ(user, (std::vector<int>{4, 13, 14, 16}));
}

TEST(InventoryTypesTest, NodeRecordRoundTripsThroughItsDataObject) {
  const NETOBJ_INFO node{7, u"LDAP://CN=PC1,DC=example", u"PC1"};
  const NETOBJ_INFO back = NETOBJ_INFO::FromDataObject(node.ToDataObject());
  EXPECT_EQ(back.oType, 7);
  EXPECT_EQ(back.sBindstring, node.sBindstring);
  EXPECT_EQ(back.sDisplayName, node.sDisplayName);

  const NETOBJ_INFO empty = NETOBJ_INFO::FromDataObject(CoreObjects::ODataObject());
  EXPECT_EQ(empty.oType, 0);
  EXPECT_TRUE(empty.sBindstring.empty());
}

TEST(InventoryTypesTest, KindSixResultsAndTheirMessages) {
  const retcode rc = MakeInventoryRetcode(-1);
  EXPECT_EQ(rc.GetKind(), RCK_INVENTORY);
  EXPECT_EQ(rc.GetCode(), -1);  // sign-extended
  EXPECT_TRUE(rc.GetText().empty());

  struct Case {
    std::int64_t code;
    const char* text;
  } const cases[] = {
      {1, "Could not get a valid DB connection for performing the inventory operation."},
      {2, "Current logged in user does not have right for inventory management."},
      {10, "Inventory Database schema creation failed."},
      {11, "An inventory operation failed."},
      {0, "An inventory operation failed."},
      {-1, "An inventory operation failed."},
      {(std::int64_t{1} << 32) | 2, "An inventory operation failed."},  // the whole 64-bit code counts
  };
  for (const Case& c : cases)
    EXPECT_EQ(toUtf8(FormatInventoryRetcode(retcode::Make(RCK_INVENTORY, c.code))), c.text) << c.code;
}

}  // namespace
}  // namespace Services::KCoS::Datastore
