// The configuration object's accessors, the kind-8 messages and the statement texts.
#include <gtest/gtest.h>

#include "core/cryptor.h"
#include "core/retcode.h"
#include "database/provider.h"
#include "platform/text/utf.h"
#include "services/configuration/configobjects.h"
#include "services/configuration/configsql.h"
#include "services/configuration/configtables.h"

namespace Services::KCoS::KesConfigManagement {
namespace {

std::string Utf8(const std::u16string& text) { return kes::text::toUtf8(text); }

TEST(ConfigRetcode, MessagesByCode) {
  const char kGeneric[] = "A configuration object operation failed.";
  const struct {
    std::int64_t code;
    const char* text;
  } cases[] = {
      {0, kGeneric},
      {2, kGeneric},
      {15, kGeneric},
      {16, "The specified object already exists."},
      {17, "Specified operation cannot be performed as one or more objects involved are not owned by current user."},
      {18, "The old object set for update does not contain any values."},
      {19, "The new object specified for update does not contain any values."},
      {20, "You have already published this object on this service group."},
      {21, kGeneric},
      {-1, kGeneric},
      {(std::int64_t{1} << 32) | 16, kGeneric},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8(FormatConfigRetcode(retcode::Make(RCK_CONFIG, c.code))), c.text) << c.code;

  const retcode rc = MakeConfigRetcode(-3);
  EXPECT_EQ(rc.GetKind(), RCK_CONFIG);
  EXPECT_EQ(rc.GetCode(), -3);
  EXPECT_TRUE(rc.GetText().empty());
}

TEST(ConfigObject, AccessorsOnTheSharedBody) {
  OKesConfigObject object;
  EXPECT_EQ(object.GetInt32("ID"), 0);
  EXPECT_EQ(object.CountProperty("ID"), 1);
  EXPECT_TRUE(object.GetOwner().GetStringW("displayName").empty());

  object.ResetPublishedDate();
  EXPECT_EQ(object.CountProperty("PublishedDate"), 1);
  object.SetTime("PublishedDate", 1700000000);
  object.ResetPublishedDate();
  EXPECT_EQ(object.CountProperty("PublishedDate"), 1);
  EXPECT_EQ(object.GetTime("PublishedDate"), 0u);
  EXPECT_EQ(object.GetPropertyType("PublishedDate"), CoreObjects::DT_TIME);

  OKesAccount owner;
  owner.SetStringW("displayName", u"KESTRAVA\\anna");
  object.SetOwner(owner);
  const OKesConfigObject view(static_cast<const ODataObject&>(object));
  EXPECT_EQ(Utf8(view.GetOwner().GetStringW("displayName")), "KESTRAVA\\anna");
}

TEST(ConfigObject, DefinitionTextsAndDecoding) {
  ODataObject definition;
  definition.SetStringW("_scPath", u"C:\\Scripts\\run.cmd");
  definition.SetInt32("_TOSec", 60);
  const std::u16string plain = DefinitionText(definition, 1);
  EXPECT_EQ(plain, definition.ToStringW(false));
  const std::u16string encrypted = DefinitionText(definition, kEncryptedType);
  EXPECT_NE(encrypted, plain);

  // One meant to be encrypted is never stored in clear: without the cipher there is no text to store.
  std::u16string stored;
  EXPECT_TRUE(DefinitionText(definition, kEncryptedType, stored).IsSuccess());
  CryptorTesting::ForceAesFailure(true);
  EXPECT_FALSE(DefinitionText(definition, kEncryptedType, stored).IsSuccess());
  EXPECT_TRUE(stored.empty());
  CryptorTesting::ForceAesFailure(false);

  const auto rowsOf = [](std::initializer_list<std::pair<int, std::u16string>> texts) {
    ODataObjectList rows;
    for (const auto& [type, text] : texts) {
      ODataObject row;
      row.SetInt32("Type", type);
      row.SetStringW("ODefinition", text);
      rows.AddTail(row);
    }
    return rows;
  };
  ODataObjectList rows = rowsOf({{1, plain}, {5, encrypted}, {9, u""}});
  ASSERT_TRUE(DecodeDefinitions(rows).IsSuccess());
  int position = rows.GetHeadPosition();
  EXPECT_EQ(Utf8(OKesConfigObject(rows.GetNext(position)).GetODefinition().GetStringW("_scPath")), "C:\\Scripts\\run.cmd");
  EXPECT_EQ(OKesConfigObject(rows.GetNext(position)).GetODefinition().GetInt32("_TOSec"), 60);
  // A row stored without a definition has none.
  EXPECT_TRUE(OKesConfigObject(rows.GetNext(position)).GetODefinition().IsEmpty());
  // Text that does not read is a failure, not an empty definition to act on.
  for (const std::u16string bad : {u"XYZ", u"ZZ", u"0"}) {
    SCOPED_TRACE(Utf8(bad));
    EXPECT_EQ(DecodeDefinitions(rowsOf({{1, plain}, {5, bad}})).GetCode(), static_cast<std::int64_t>(ERROR_INVALID_DATA));
  }
}

TEST(ConfigSql, NumbersAndIdLists) {
  EXPECT_EQ(Utf8(TypeText(5)), "5");
  EXPECT_EQ(Utf8(TypeText(999999)), "999999");
  EXPECT_EQ(Utf8(TypeText(1000000)), "1e+06");
  EXPECT_EQ(Utf8(TypeText(-2)), "-2");

  ODataObjectList objects;
  EXPECT_EQ(Utf8(IdListText(objects)), "");
  for (int id : {12, 15, 20}) {
    ODataObject object;
    object.SetInt32("ID", id);
    objects.AddTail(object);
  }
  EXPECT_EQ(Utf8(IdListText(objects)), "12,15,20");
}

TEST(ConfigSql, EnforcedAndPublishedTexts) {
  EXPECT_EQ(Utf8(BuildEnforcedObjectsSQL(5, 3, 0)),
            "Select ID, Type, Name, Description, ODefinition, CreatorID from KesConfigObjects, EnforcedKesConfigObjects "
            "Where ID IN ( select ObjectID from GroupTreeEnforcedObjectView where  RefServiceGroupId = 3) AND Type = 5 "
            "AND ID = ObjectID AND EnforcedOn IN ( select EnforcedOn from GroupTreeEnforcedObjectView where  "
            "RefServiceGroupId = 3)");
  EXPECT_EQ(Utf8(BuildEnforcedObjectsSQL(1, 7, 42)),
            "Select ID, Type, Name, Description, ODefinition, CreatorID from KesConfigObjects, EnforcedKesConfigObjects "
            "Where ID IN ( select ObjectID from GroupTreeEnforcedObjectView where  RefServiceGroupId = 7 AND ObjectID = "
            "42) AND Type = 1 AND ID = ObjectID AND EnforcedOn IN ( select EnforcedOn from GroupTreeEnforcedObjectView "
            "where  RefServiceGroupId = 7)");
  EXPECT_EQ(Utf8(BuildPublishedObjectsSQL(4, 1)),
            "Select ID, Type, Name, Description, ODefinition, CreatorID, PublishedDate from KesConfigObjects, "
            "PublishedKesConfigObjects Where ID IN ( select ObjectID from GroupTreePublishObjectView where  "
            "RefServiceGroupId = 1) AND Type = 4 AND ID = ObjectID");
}

// The duplicate checks for both providers: text literals N'...' and lock hints on SQL Server, quotes
// doubled, the name compared with "=".
TEST(ConfigSql, DuplicateChecksForBothProviders) {
  OKesConfigObject object;
  object.SetInt32("Type", 1);
  object.SetStringW("Name", u"O'Brien 100%");
  ODataObject definition;
  definition.SetInt32("x", 1);
  object.SetObject("ODefinition", definition);
  const std::string hex = Utf8(definition.ToStringW(false));
  KesConfigObjectsTable objects(nullptr);
  PrivateKesConfigObjectsTable privateLinks(nullptr);
  PublishedKesConfigObjectsTable publishedLinks(nullptr);

  const std::int32_t saved = KestravaDL::CurrentProviderKind;
  const struct {
    KestravaDL::DBProvider provider;
    std::string identical;
    std::string published;
  } cases[] = {
      {KestravaDL::DBProvider::Sqlite3,
       "SELECT  CreatorID,ObjectID  FROM PrivateKesConfigObjects  WHERE  ((CreatorID = 50) AND (ObjectID IN (SELECT  ID  "
       "FROM KesConfigObjects  WHERE  ((ODefinition = '" + hex + "') AND (Name = 'O''Brien 100%') AND (Type = 1)) ))) ",
       "SELECT DISTINCT  ObjectID  FROM PublishedKesConfigObjects  WHERE  ((ObjectID IN (SELECT  ID  FROM KesConfigObjects  "
       "WHERE  ((Type = 1) AND (Name = 'O''Brien 100%') AND (ODefinition = '" + hex + "')) )) AND (CreatorID = 50) AND "
       "(PublishedTo = 3)) "},
      {KestravaDL::DBProvider::SqlServer,
       "SELECT  CreatorID,ObjectID  FROM PrivateKesConfigObjects WITH (NOLOCK)   WHERE  ((CreatorID = 50) AND (ObjectID IN "
       "(SELECT  ID  FROM KesConfigObjects WITH (NOLOCK)   WHERE  ((ODefinition = N'" + hex + "') AND (Name = N'O''Brien "
       "100%') AND (Type = 1)) ))) ",
       "SELECT DISTINCT  ObjectID  FROM PublishedKesConfigObjects WITH (NOLOCK)   WHERE  ((ObjectID IN (SELECT  ID  FROM "
       "KesConfigObjects WITH (NOLOCK)   WHERE  ((Type = 1) AND (Name = N'O''Brien 100%') AND (ODefinition = N'" + hex +
       "')) )) AND (CreatorID = 50) AND (PublishedTo = 3)) "},
  };
  for (const auto& c : cases) {
    KestravaDL::CurrentProviderKind = static_cast<std::int32_t>(c.provider);
    EXPECT_EQ(Utf8(BuildIdenticalLinkQuery(objects.Schema(), privateLinks.Schema(), 50, object).BuildSQL()), c.identical);
    EXPECT_EQ(Utf8(BuildPublishedCopyQuery(objects.Schema(), publishedLinks.Schema(), 50, 3, object).BuildSQL()),
              c.published);
  }
  KestravaDL::CurrentProviderKind = saved;
}

}  // namespace
}  // namespace Services::KCoS::KesConfigManagement
