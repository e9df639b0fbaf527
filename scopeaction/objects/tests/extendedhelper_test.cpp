// The extended Active Directory attributes: the schema's supported attributes and their sets, the stored
// choice numbered after its sort, member types from the syntaxes, values read and written through the
// user and group objects, and no members without Active Directory.
#include <gtest/gtest.h>

#include "outside/kesbase/uxnetadsibase.h"
#include "scopeaction/objects/extendedhelper.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/tests/scope_fixture.h"
#include "scopeaction/objects/userobjects.h"

namespace kes::testing {
namespace {

class ExtendedHelperTest : public ScopeObjectsTest {
 protected:
  static ADsProperty Attribute(const char* name, const char* syntax, bool multi = false, bool system = false,
                               const char* set = "Other") {
    ADsProperty p;
    p.m_Name = QString::fromUtf8(name);
    p.m_FriendlyName = p.m_Name + QStringLiteral(" (friendly)");
    p.m_Syntax = QString::fromUtf8(syntax);
    p.m_PropertySet = QString::fromUtf8(set);
    p.m_MultiValued = multi;
    p.m_SystemOnly = system;
    return p;
  }
};

TEST_F(ExtendedHelperTest, SchemaSetsAndAttributesOfTheClass) {
  SA_ADSI_ExtendedHelper user(ADSIEX_USER);
  EXPECT_EQ(user.getOtypeClassName(), QStringLiteral("User"));
  EXPECT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_COMPUTER).getOtypeClassName(), QStringLiteral("Computer"));
  EXPECT_EQ(SA_ADSI_ExtendedHelper(static_cast<ADSIEX_OTYPE>(7)).getOtypeClassName(), QString());
  QStringList sets;
  EXPECT_EQ(user.adexGetAvailablePropertySets(&sets), 4);
  EXPECT_EQ(sets, QStringList({"Account Restrictions", "General Information", "Other", "Personal Information"}));
  std::vector<ADsProperty> attributes;
  EXPECT_EQ(user.adexGetAvailableAD_Attributes(u"account restrictions", &attributes), 2);
  EXPECT_EQ(attributes[0].m_Name, QStringLiteral("pwdLastSet"));

  // Copies share the list read once; a class the schema lacks fails, with the console told.
  SA_ADSI_ExtendedHelper copy = user;
  std::filesystem::remove(root_ / "directory.ldif");
  EXPECT_EQ(copy.adexGetAvailablePropertySets(&sets), 4);
  SA_ADSI_ExtendedHelper fresh(ADSIEX_GROUP);
  EXPECT_EQ(fresh.adexGetAvailablePropertySets(&sets), 0);
  EXPECT_TRUE(sets.isEmpty());
  ASSERT_EQ(Console().size(), 1);
  EXPECT_TRUE(Console()[0].startsWith(QStringLiteral("48 Failed to query Active Directory attributes. Extended Active "
                                                     "Directory Attributes in Scope Action will not be available.\n")));
}

TEST_F(ExtendedHelperTest, SupportedSyntaxesAndTheirMemberTypes) {
  struct Case {
    const char* name;
    const char* syntax;
    bool supported;
    SAO_DATATYPE type;
  };
  const Case cases[] = {
      {"pwdLastSet", "2.5.5.16", true, SDT_DATETIME},
      {"LASTLOGON", "2.5.5.16", true, SDT_DATETIME},
      {"uSNCreated", "2.5.5.16", true, SDT_INT64},
      {"objectSid", "2.5.5.17", true, SDT_TEXT},
      {"userAccountControl", "2.5.5.9", true, SDT_INT32},
      {"msNPAllowDialin", "2.5.5.8", true, SDT_BOOLEAN},
      {"whenCreated", "2.5.5.11", true, SDT_DATETIME},
      {"member", "2.5.5.1", true, SDT_TEXT},
      {"thumbnail", "2.5.5.10", true, SDT_TEXT},
      {"nTSecurityDescriptor", "2.5.5.15", false, SDT_NONE},
      {"dnWithBinary", "2.5.5.7", false, SDT_NONE},
  };
  for (const Case& c : cases) {
    const ADsProperty p = Attribute(c.name, c.syntax);
    EXPECT_EQ(SA_ADSI_ExtendedHelper::adexIsAttributeSupported(&p), c.supported) << c.name;
    SAO_MEMBER_LIST members;
    SA_ADSI_ExtendedHelper::adexdeclareADsProperty(u"User", u"Extended AD Properties", &p, 3, &members);
    if (!c.supported) {
      EXPECT_TRUE(members.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(members.size(), 1u) << c.name;
    EXPECT_EQ(members[0].propType, c.type) << c.name;
    EXPECT_EQ(members[0].uID, 20483u);
    EXPECT_EQ(members[0].GetValueData(), QString::fromUtf8(c.name) + u'|' + QString::fromUtf8(c.syntax));
  }
  const ADsProperty system = Attribute("objectSid", "2.5.5.17", false, true);
  SAO_MEMBER_LIST members;
  SA_ADSI_ExtendedHelper::adexdeclareADsProperty(u"User", u"Extended AD Properties", &system, 0, &members);
  EXPECT_EQ(members[0].description, QStringLiteral("objectSid [System: Security Identifier]"));
  EXPECT_EQ(members[0].name, QStringLiteral("objectSid (friendly)"));
  EXPECT_EQ(members[0].rootOwner, QStringLiteral("User"));
  EXPECT_EQ(members[0].parentSet, QStringLiteral("Extended AD Properties"));
  EXPECT_EQ(members[0].settable, 1);
  EXPECT_EQ(members[0].filterB, 0);
  EXPECT_FALSE(SA_ADSI_ExtendedHelper::adexIsAttributeSupported(nullptr));
}

TEST_F(ExtendedHelperTest, StoredChoiceIsSortedNumberedAndCleanedOfUnsupportedAttributes) {
  SA_ADSI_ExtendedHelper user(ADSIEX_USER);
  const std::vector<ADsProperty> chosen = {
      Attribute("telephoneNumber", "2.5.5.12", false, false, "Personal Information"),
      Attribute("nTSecurityDescriptor", "2.5.5.15"),
      Attribute("pwdLastSet", "2.5.5.16", false, false, "Account Restrictions"),
      Attribute("objectSid", "2.5.5.17", false, true),
  };
  ASSERT_EQ(user.adexSaveDefinedAttributes(chosen), 0u);
  std::vector<ADsProperty> loaded;
  user.adexLoadDefinedAttributes(&loaded);
  QStringList names;
  for (const ADsProperty& p : loaded) names << p.m_Name;
  EXPECT_EQ(names, QStringList({"pwdLastSet", "objectSid", "telephoneNumber"}));

  SAO_MEMBER_LIST members;
  EXPECT_EQ(user.adexGetDefineAD_Attributes(u"User", u"Extended AD Properties", &members), 3);
  QStringList declared;
  for (const SAO_MEMBER& m : members) declared << QString::number(m.uID) + u' ' + m.GetValueData();
  EXPECT_EQ(declared, QStringList({"20480 pwdLastSet|2.5.5.16", "20481 objectSid|2.5.5.17",
                                   "20482 telephoneNumber|2.5.5.12"}));
  // The group's own choice is apart.
  EXPECT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_GROUP).adexGetDefineAD_Attributes(u"Group", u"Extended AD Properties",
                                                                            &members),
            0);

  // Definition instances declare them; run instances hand them out for the set of exactly that name.
  SA_UserDomainObject definition(0);
  int extended = 0;
  for (const SAO_MEMBER& m : definition.m_Members) extended += m.uID >= 20480 ? 1 : 0;
  EXPECT_EQ(extended, 3);
  SA_UserDomainObject run(1);
  EXPECT_EQ(run.GetAttributeSetProperties(u"Extended AD Properties", &members), 3);
  EXPECT_EQ(run.GetAttributeSetProperties(u"extended ad properties", &members), 0);

  // Without Active Directory the choice declares nothing.
  std::filesystem::remove(root_ / "directory.ldif");
  EXPECT_EQ(user.adexGetDefineAD_Attributes(u"User", u"Extended AD Properties", &members), 0);
  EXPECT_TRUE(members.empty());
}

TEST_F(ExtendedHelperTest, ValuesReadAndWrittenOnTheObjects) {
  ASSERT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_USER)
                .adexSaveDefinedAttributes({Attribute("pwdLastSet", "2.5.5.16"), Attribute("objectSid", "2.5.5.17"),
                                            Attribute("telephoneNumber", "2.5.5.12")}),
            0u);
  ASSERT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_GROUP)
                .adexSaveDefinedAttributes({Attribute("msDS-Cached-Membership-Time-Stamp", "2.5.5.16", true),
                                            Attribute("uSNCreated", "2.5.5.16")}),
            0u);
  SA_UserDomainObject lena(1);
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  SAO_MEMBER pwd = ExtendedMember(lena, "pwdLastSet");
  EXPECT_EQ(lena.QueryObjectProperty(&pwd), S_OK);
  EXPECT_EQ(DateText(pwd), QStringLiteral("@1356998400"));
  EXPECT_TRUE(pwd.GetObjectStatus().Succeeded());
  SAO_MEMBER sid = ExtendedMember(lena, "objectSid");
  EXPECT_EQ(lena.QueryObjectProperty(&sid), S_OK);
  EXPECT_EQ(sid.GetValueAsString(), QStringLiteral("S-1-5-21-67305985-134678021-202050057-1122"));

  SA_GroupDomainObject alpha(1);
  ASSERT_EQ(alpha.Bind(kAlpha), S_OK);
  SAO_MEMBER stamps = ExtendedMember(alpha, "msDS-Cached-Membership-Time-Stamp");
  EXPECT_EQ(stamps.GetIsArray(), 1);
  EXPECT_EQ(alpha.QueryObjectProperty(&stamps), S_OK);
  QStringList texts;
  ASSERT_TRUE(stamps.GetValueAsString(&texts));
  ASSERT_EQ(texts.size(), 2);
  for (const QString& text : texts) {
    KESTIMESTAMP stamp;
    stamp.SetString(W(text));
    EXPECT_TRUE(stamp.IsValid()) << text.toStdString();
  }
  SAO_MEMBER usn = ExtendedMember(alpha, "uSNCreated");
  EXPECT_EQ(usn.propType, SDT_INT64);
  EXPECT_EQ(alpha.QueryObjectProperty(&usn), S_OK);
  EXPECT_EQ(usn.GetValue64(), 41234);

  // An attribute the object does not hold: no value, and the status says why.
  SA_UserDomainObject anna(1);
  ASSERT_EQ(anna.Bind(kAnna), S_OK);
  SAO_MEMBER phone = ExtendedMember(anna, "telephoneNumber");
  EXPECT_EQ(anna.QueryObjectProperty(&phone), static_cast<HRESULT>(0x8000500D));
  EXPECT_FALSE(phone.IsValueInitialized());
  EXPECT_EQ(Status(phone), 0x8000500Du);

  // Written on apply, read back.
  KESTIMESTAMP when;
  when.SetTime(1357560000);
  pwd.SetValueAsString(when.GetString().c_str());
  EXPECT_EQ(lena.SetObjectProperty(&pwd), S_OK);
  phone.SetValueAsString(u"+46 8 555 0199");
  EXPECT_EQ(lena.SetObjectProperty(&phone), S_OK);
  EXPECT_EQ(lena.SetObjectPropertiesApply(), S_OK);
  SA_UserDomainObject again(1);
  ASSERT_EQ(again.Bind(kLena), S_OK);
  SAO_MEMBER pwdAgain = ExtendedMember(again, "pwdLastSet");
  SAO_MEMBER phoneAgain = ExtendedMember(again, "telephoneNumber");
  EXPECT_EQ(again.QueryObjectProperty(&pwdAgain), S_OK);
  EXPECT_EQ(again.QueryObjectProperty(&phoneAgain), S_OK);
  EXPECT_EQ(DateText(pwdAgain), QStringLiteral("@1357560000"));
  EXPECT_EQ(phoneAgain.GetValueAsString(), QStringLiteral("+46 8 555 0199"));
}

TEST_F(ExtendedHelperTest, ConversionsOfSingleValuesAndArrays) {
  CComVariant value;
  value.vt = VT_I8;
  value.llVal = 130020192000000000LL;
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertI64toDISPATCHLI(&value), S_OK);
  EXPECT_EQ(value.vt, VT_DISPATCH);
  CComVariant copy(value);
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoI64(&copy), S_OK);
  EXPECT_EQ(copy.llVal, 130020192000000000LL);
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoGTS(&value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(StampText(value.bstrVal), QStringLiteral("@1357545600"));
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertGTStoDATE(&value), S_OK);
  EXPECT_EQ(value.vt, VT_DATE);
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDATEtoGTS(&value), S_OK);
  EXPECT_EQ(StampText(value.bstrVal), QStringLiteral("@1357545600"));
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertGTStoDISPATCHLI(&value), S_OK);
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoI64(&value), S_OK);
  EXPECT_EQ(value.llVal, 130020192000000000LL);

  CComVariant empty;
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoGTS(&empty), S_OK);
  EXPECT_EQ(std::u16string(empty.bstrVal), u"");
  CComVariant text(u"not a large integer");
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoI64(&text), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoGTS(nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace kes::testing
