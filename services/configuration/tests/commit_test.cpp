// A commit that the database refuses is the operation's result, and nothing the operation changed stays.
#include <gtest/gtest.h>

#include <functional>

#include "services/configuration/tests/config_fixture.h"

namespace Services::KCoS::KesConfigManagement::testing {
namespace {

// The connections wait 50 ms for another's lock, so that a reader outlasts a commit's wait.
class RefusedCommitTest : public ConfigServiceTest {
 protected:
  // Every object and link, as text.
  std::string Stored() {
    std::string text;
    for (const char16_t* sql : {u"SELECT ID || ' ' || Name FROM KesConfigObjects ORDER BY ID",
                                u"SELECT ObjectID FROM PrivateKesConfigObjects ORDER BY ObjectID",
                                u"SELECT ObjectID || '>' || EnforcedOn FROM EnforcedKesConfigObjects ORDER BY ObjectID",
                                u"SELECT ObjectID || '>' || PublishedTo FROM PublishedKesConfigObjects ORDER BY ObjectID"}) {
      for (const std::string& value : Texts(sql)) text += value + ",";
      text += ";";
    }
    return text;
  }

  KestravaDL::testing::BusyTimeoutScope busy_{50};
};

TEST_F(RefusedCommitTest, TheFailedCommitIsTheResultAndNothingIsStored) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kAnna);
  const OKesAccount anna = Account(kAnna);
  const OKesServiceGroup group = Group(kGroupA);
  ASSERT_EQ(service_.AddPrivateObjects(1, anna, List({Object(u"Enforced", 1, u"e")}), 0).GetCode(), 0);
  ODataObjectList toEnforce;
  ASSERT_EQ(service_.GetPrivateObjects(1, anna, toEnforce).GetCode(), 0);
  ASSERT_EQ(service_.EnforceObjects(1, group, toEnforce).GetCode(), 0);
  ASSERT_EQ(service_.PublishObjects(1, anna, group, List({Object(u"Published", 1, u"p")})).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(1, anna, List({Object(u"Private", 1, u"q")}), 0).GetCode(), 0);
  ODataObjectList privates, enforced, published;
  ASSERT_EQ(service_.GetPrivateObjects(1, anna, privates).GetCode(), 0);
  ASSERT_EQ(service_.GetEnforcedObjects(1, group, enforced).GetCode(), 0);
  ASSERT_EQ(service_.GetPublishedObjects(1, group, published).GetCode(), 0);
  ASSERT_EQ(Names(privates), std::vector<std::string>{"Private"});
  ASSERT_EQ(Names(enforced), std::vector<std::string>{"Enforced"});
  ASSERT_EQ(Names(published), std::vector<std::string>{"Published"});

  struct Case {
    const char* what;
    std::function<retcode()> change;
  };
  const Case cases[] = {
      {"DeletePrivateObjects", [&] { return service_.DeletePrivateObjects(anna, privates); }},
      {"DeletePrivateObjectsOfType", [&] { return service_.DeletePrivateObjectsOfType(anna, 1); }},
      {"DeleteAllPrivateObjects", [&] { return service_.DeleteAllPrivateObjects(anna); }},
      {"EnforceObjects", [&] { return service_.EnforceObjects(1, group, privates); }},
      {"UnenforceAllObjects", [&] { return service_.UnenforceAllObjects(group); }},
      {"UnenforceObjectsOfType", [&] { return service_.UnenforceObjectsOfType(group, 1); }},
      {"UnenforceObjects", [&] { return service_.UnenforceObjects(group, enforced); }},
      {"PublishObjects", [&] { return service_.PublishObjects(1, anna, group, privates); }},
      {"UnpublishAllObjects", [&] { return service_.UnpublishAllObjects(group); }},
      {"UnpublishObjectsOfType", [&] { return service_.UnpublishObjectsOfType(group, 1); }},
      {"UnpublishObjects", [&] { return service_.UnpublishObjects(group, published); }},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KestravaDL::testing::ReadLock reader(scripts_.WidePath("central.db3"));
    ASSERT_TRUE(reader.Held());
    const retcode rc = c.change();
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
    EXPECT_EQ(rc.GetCode(), 7) << Utf8(rc.GetText());
    reader.Release();
    EXPECT_EQ(Stored(), before);
    EXPECT_TRUE(KestravaDL::testing::WriteMutexFree());
  }
}

}  // namespace
}  // namespace Services::KCoS::KesConfigManagement::testing
