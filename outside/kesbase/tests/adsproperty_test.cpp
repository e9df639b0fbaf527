#include <gtest/gtest.h>

#include "outside/kesbase/adsproperty.h"

namespace {

TEST(ADsPropertyTest, SyntaxTableGivesTypesAndNames) {
  struct Case {
    const char* oid;
    VARTYPE vt;
    ADSTYPE ads;
    const char* name;
  };
  const Case cases[] = {
      {"2.5.5.1", VT_BSTR, ADSTYPE_DN_STRING, "Distinguished Name"},
      {"2.5.5.8", VT_BOOL, ADSTYPE_BOOLEAN, "Boolean"},
      {"2.5.5.9", VT_I4, ADSTYPE_INTEGER, "Integer"},
      {"2.5.5.11", VT_DATE, ADSTYPE_UTC_TIME, "UTC Time"},
      {"2.5.5.12", VT_BSTR, ADSTYPE_CASE_IGNORE_STRING, "Unicode String"},
      {"2.5.5.16", VT_DISPATCH, ADSTYPE_LARGE_INTEGER, "Large Integer"},
      {"2.5.5.17", VT_ARRAY | VT_UI1, ADSTYPE_OCTET_STRING, "Security Identifier"},
      {"2.5.5.18", VT_EMPTY, ADSTYPE_INVALID, ""},
      {"2.5.5.1 ", VT_EMPTY, ADSTYPE_INVALID, ""},
      {"", VT_EMPTY, ADSTYPE_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    ADsProperty p;
    p.m_Syntax = c.oid;
    EXPECT_EQ(p.GetVarType(), c.vt);
    EXPECT_EQ(p.GetADsType(), c.ads);
    EXPECT_EQ(p.GetSyntaxName(), QString(c.name));
  }
  for (int n = 1; n <= 17; ++n)
    EXPECT_NE(ADsProperty::GetADsType(QString("2.5.5.%1").arg(n)), ADSTYPE_INVALID) << n;
}

TEST(ADsPropertyTest, SerializeRoundTripsAndMalformedLinesAreRefused) {
  ADsProperty p;
  p.m_Name = "pwdLastSet";
  p.m_FriendlyName = "Pwd|Last\\Set";
  p.m_Syntax = "2.5.5.16";
  p.m_PropertySet = "Account Restrictions";
  p.m_SystemOnly = true;
  const QString line = p.Serialize();
  EXPECT_EQ(line, u"pwdLastSet|Pwd\\|Last\\\\Set|2.5.5.16|Account Restrictions|0|1");
  ADsProperty read;
  ASSERT_TRUE(read.DeSerialize(line));
  EXPECT_EQ(read, p);
  ADsProperty empty;
  empty.m_Name = "x";
  ASSERT_TRUE(read.DeSerialize(empty.Serialize()));
  EXPECT_EQ(read, empty);

  const char* malformed[] = {
      "",
      "a|b|c|d|0",
      "a|b|c|d|0|1|",
      "|b|c|d|0|0",
      "a|b|c|d|2|0",
      "a|b|c|d|0|true",
      "a|b\\c|c|d|0|0",
      "a|b|c|d|0|0\\",
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    ADsProperty kept = p;
    EXPECT_FALSE(kept.DeSerialize(text));
    EXPECT_EQ(kept, p);
  }
}

}  // namespace
