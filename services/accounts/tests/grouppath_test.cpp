#include "services/accounts/grouppath.h"

#include <gtest/gtest.h>

#include "platform/text/utf.h"

namespace Services::KCoS::KesActManagement {
namespace {

TEST(GroupPath, ComponentsAreWholeAndFoldedAToZ) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    bool has;
  };
  const Case cases[] = {
      {u"/ROOT/Sales", u"sales", true},
      {u"/ROOT/Sales", u"ROOT", true},
      {u"/ROOT/Sales", u"root", true},
      {u"/ROOT/Sales", u"Sale", false},
      {u"/ROOT/Sales", u"ales", false},
      {u"/ROOT/Sales2", u"Sales", false},
      {u"/ROOT/Sales/East", u"Sales/East", true},   // a run of whole components
      {u"/ROOT/Sales/East", u"ROOT/East", false},
      {u"/ROOT/\u00c4rzte", u"\u00e4rzte", false},  // only A to Z fold
      {u"/ROOT/\u00c4rzte", u"\u00c4RZTE", true},
      {u"/ROOT", u"", false},
      {u"/ROOT/", u"", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathHasComponent(c.path, c.name), c.has) << kes::text::toUtf8(c.path) << " " << kes::text::toUtf8(c.name);
}

TEST(GroupPath, NamesAndRenamedPaths) {
  EXPECT_TRUE(IsValidGroupName(u"East"));
  EXPECT_TRUE(IsValidGroupName(u"O'Brien 50%_"));
  EXPECT_FALSE(IsValidGroupName(u""));
  EXPECT_FALSE(IsValidGroupName(u"A/B"));
  EXPECT_FALSE(IsValidGroupName(u"/"));

  EXPECT_EQ(ParentPrefix(u"/ROOT/A/B"), u"/ROOT/A/");
  EXPECT_EQ(ParentPrefix(u"ROOT"), u"");
  EXPECT_EQ(RenamedPath(u"/ROOT/A/B", u"C"), u"/ROOT/A/C");
  EXPECT_EQ(RenamedPath(u"NoSlash", u"C"), u"C");
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
