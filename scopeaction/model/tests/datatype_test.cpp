#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/cryptor.h"
#include "outside/kesbase/varianthelper.h"
#include "scopeaction/model/member.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

using kes::testing::Child;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_DATATYPE_BASE Value(SAO_DATATYPE type, int isArray = 0) {
  SAO_DATATYPE_BASE value(u"saoMember");
  value.propType = type;
  value.bIsArray = isArray;
  return value;
}

QString Shown(const SAO_DATATYPE_BASE& value) { return CVariantHelper::GetVariantFriendlyValue(&value.value); }

struct SetterCase {
  const char* what;
  SAO_DATATYPE type;
  std::function<HRESULT(SAO_DATATYPE_BASE&)> set;
  HRESULT result;
  int flag;
  VARTYPE vt;
  const char16_t* text;  // the friendly text of the stored VARIANT
};

LARGE_INTEGER Large(LONGLONG value) {
  LARGE_INTEGER large;
  large.QuadPart = value;
  return large;
}

const SetterCase kSetters[] = {
    {"boolean setter on a boolean", SDT_BOOLEAN, [](auto& v) { return v.SetValue(5); }, S_OK, 1, VT_BOOL, u"True"},
    {"boolean setter false", SDT_BOOLEAN, [](auto& v) { return v.SetValue(0); }, S_OK, 1, VT_BOOL, u"False"},
    {"boolean setter stores 1", SDT_TEXT, [](auto& v) { return v.SetValue(7); }, S_OK, 1, VT_BSTR, u"1"},
    {"boolean setter stores 0", SDT_TEXT, [](auto& v) { return v.SetValue(0); }, S_OK, 1, VT_BSTR, u"0"},
    {"text trimmed", SDT_INT32, [](auto& v) { return v.SetValue(u" 12 "); }, S_OK, 1, VT_I4, u"12"},
    {"letters", SDT_INT32, [](auto& v) { return v.SetValueAsString(u"twelve"); }, DISP_E_TYPEMISMATCH, 0, VT_BSTR,
     u"twelve"},
    {"number setter", SDT_TEXT, [](auto& v) { return v.SetValue(-42L); }, S_OK, 1, VT_BSTR, u"-42"},
    {"number on unsigned", SDT_UINT32, [](auto& v) { return v.SetValue(3000000000L); }, S_OK, 1, VT_UI4, u"3000000000"},
    {"number out of range", SDT_BYTE, [](auto& v) { return v.SetValue(256L); }, DISP_E_OVERFLOW, 0, VT_BSTR, u"256"},
    {"large integer", SDT_INT64, [](auto& v) { return v.SetValue(Large(-5000000000LL)); }, S_OK, 1, VT_I8,
     u"-5000000000"},
    {"2^64-1", SDT_UINT64, [](auto& v) { return v.SetValue(18446744073709551615ULL); }, S_OK, 1, VT_UI8,
     u"18446744073709551615"},
    {"2^63", SDT_UINT64, [](auto& v) { return v.SetValue(9223372036854775808ULL); }, S_OK, 1, VT_UI8,
     u"9223372036854775808"},
    {"float six decimals", SDT_TEXT, [](auto& v) { return v.SetValue(2.5f); }, S_OK, 1, VT_BSTR, u"2.500000"},
    {"float", SDT_FLOAT, [](auto& v) { return v.SetValue(2.9f); }, S_OK, 1, VT_R4, u"2.9"},
    {"date of 0", SDT_DATETIME, [](auto& v) { return v.SetValue(0LL); }, S_OK, 1, VT_BSTR, u""},
    {"negative date", SDT_DATETIME, [](auto& v) { return v.SetValue(-1LL); }, S_OK, 1, VT_BSTR, u""},
    {"date", SDT_DATETIME, [](auto& v) { return v.SetValue(1707139800LL); }, S_OK, 1, VT_BSTR,
     u"20240205143000.000000+060"},
    {"OLE date 0", SDT_DATETIME, [](auto& v) { return v.SetValue(0.0); }, S_OK, 1, VT_BSTR, u""},
    {"OLE date", SDT_DATETIME, [](auto& v) { return v.SetValue(45327.6041666667); }, S_OK, 1, VT_BSTR,
     u"20240205143000.000000+060"},
    {"text on an object", SDT_OBJECT, [](auto& v) { return v.SetValueAsString(u"SA_ComputerShare"); },
     DISP_E_TYPEMISMATCH, 0, VT_BSTR, u"SA_ComputerShare"},
};

TEST(TypedValue, SettersByTypeAndInput) {
  for (const SetterCase& c : kSetters) {
    SCOPED_TRACE(c.what);
    SAO_DATATYPE_BASE value = Value(c.type);
    EXPECT_EQ(c.set(value), c.result);
    EXPECT_EQ(value.IsValueInitialized(), c.flag);
    EXPECT_EQ(value.value.vt, c.vt);
    EXPECT_EQ(Shown(value), QString::fromUtf16(c.text));
    if (!c.flag || c.type == SDT_DATETIME) continue;
    // What is shown reads back to the same value.
    SAO_DATATYPE_BASE again = Value(c.type);
    EXPECT_EQ(again.SetValueAsString(W(value.GetValueAsString())), S_OK);
    EXPECT_EQ(CVariantHelper::VarCompare(&again.value, &value.value, 0), VARCMP_EQ);
  }
}

TEST(TypedValue, SettersIgnoreTheNumericLocale) {
  kes::testing::CommaDecimalLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no comma-decimal locale could be built";
  SAO_DATATYPE_BASE text = Value(SDT_TEXT);
  text.SetValue(2.5f);
  EXPECT_EQ(Shown(text), QStringLiteral("2.500000"));
  SAO_DATATYPE_BASE number = Value(SDT_DOUBLE);
  EXPECT_EQ(number.SetValueAsString(u"1234.5"), S_OK);
  EXPECT_EQ(number.value.dblVal, 1234.5);
}

TEST(TypedValue, NullClearsTheFlag) {
  SAO_DATATYPE_BASE value = Value(SDT_INT32);
  value.SetValue(u"7");
  CComVariant null;
  null.vt = VT_NULL;
  EXPECT_EQ(value.SetValue(&null), S_OK);
  EXPECT_EQ(value.value.vt, VT_NULL);
  EXPECT_EQ(value.IsValueInitialized(), 0);
  EXPECT_EQ(value.GetValue(), 0);
}

TEST(TypedValue, Getters) {
  SAO_DATATYPE_BASE number = Value(SDT_FLOAT);
  number.SetValue(2.9f);
  EXPECT_EQ(number.GetValue(), 2);
  number.SetValue(-2.9f);
  EXPECT_EQ(number.GetValue(), -2);
  EXPECT_EQ(number.GetValue64(), -2);

  SAO_DATATYPE_BASE large = Value(SDT_DOUBLE);
  large.SetValueAsString(u"1e10");
  EXPECT_EQ(large.GetValue64(), 10000000000LL);
  EXPECT_EQ(large.GetValue(), 0);

  SAO_DATATYPE_BASE all = Value(SDT_UINT64);
  all.SetValue(18446744073709551615ULL);
  EXPECT_EQ(all.GetValue64(), -1);
  EXPECT_EQ(static_cast<ULONGLONG>(all.GetValue64()), std::numeric_limits<ULONGLONG>::max());

  SAO_DATATYPE_BASE unsigned32 = Value(SDT_UINT32);
  unsigned32.SetValue(4000000000L);
  EXPECT_EQ(static_cast<DWORD>(unsigned32.GetValue()), 4000000000u);
  EXPECT_EQ(unsigned32.GetValue64(), 4000000000LL);

  SAO_DATATYPE_BASE flag = Value(SDT_BOOLEAN);
  flag.SetValue(1);
  EXPECT_EQ(flag.GetValue(), -1);
  EXPECT_EQ(flag.GetValue64(), -1);

  SAO_DATATYPE_BASE text = Value(SDT_TEXT);
  text.SetValue(u"  hello  ");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.GetValue())), u"hello");

  SAO_DATATYPE_BASE unset = Value(SDT_INT32);
  EXPECT_EQ(unset.GetValue(), 0);
  EXPECT_FALSE(unset.GetValueDateTime().IsValid());
}

TEST(TypedValue, DisplayTexts) {
  SAO_DATATYPE_BASE date = Value(SDT_DATETIME);
  date.SetValueAsString(u"20240205143000.000000+060");
  EXPECT_EQ(date.GetValueAsString(), QStringLiteral("Monday, February 5, 2024 2:30 PM"));
  EXPECT_EQ(date.GetValueDateTime().GetString(), u"20240205143000.000000+060");

  SAO_DATATYPE_BASE span = Value(SDT_TIMESPAN);
  KESTIMESTAMP stamp;
  stamp.SetTimeSpan(90061);
  span.SetValue(stamp);
  EXPECT_EQ(span.GetValueAsString(), QStringLiteral("1 day 1 hour 1 minute 1 second"));

  SAO_DATATYPE_BASE dates = Value(SDT_DATETIME, 1);
  const QStringList texts{"20240205143000.000000+060", ""};
  EXPECT_EQ(dates.SetValueAsString(&texts), S_OK);
  EXPECT_EQ(dates.GetValueAsString(), QStringLiteral("Monday, February 5, 2024 2:30 PM,"));

  SAO_DATATYPE_BASE dynamic = Value(SDT_TEXT);
  dynamic.GetDynaCtrl()->UpdateDefString(u"  plain text  ");
  EXPECT_EQ(dynamic.GetValueAsString(), QStringLiteral("plain text"));
  QStringList shown;
  EXPECT_FALSE(dynamic.GetValueAsString(&shown));
  EXPECT_EQ(shown, QStringList{"  plain text  "});
}

TEST(TypedValue, ArraysFromTexts) {
  SAO_DATATYPE_BASE single = Value(SDT_INT32);
  const QStringList texts{"4", "5", "6"};
  EXPECT_EQ(single.SetValueAsString(&texts), S_OK);
  EXPECT_EQ(single.value.vt, VT_I4);
  EXPECT_EQ(single.value.lVal, 4);

  SAO_DATATYPE_BASE array = Value(SDT_INT32, 1);
  EXPECT_EQ(array.getPropertyVartype(), VT_I4 | VT_ARRAY);
  EXPECT_EQ(array.SetValueAsString(&texts), S_OK);
  QStringList back;
  EXPECT_TRUE(array.GetValueAsString(&back));
  EXPECT_EQ(back, texts);

  const QStringList none;
  EXPECT_EQ(array.SetValueAsString(&none), S_OK);
  EXPECT_EQ(array.IsValueInitialized(), 0);
  EXPECT_EQ(array.value.vt, VT_EMPTY);
}

TEST(TypedValue, CopiesAreDeep) {
  SAO_DATATYPE_BASE original = Value(SDT_TEXT);
  original.SetValue(u"first");
  original.SetValueData(u"param");
  original.GetDynaCtrl()->UpdateDefString(u"literal");
  SAO_DATATYPE_BASE copy(original);
  original.SetValue(u"second");
  original.ResetDynamic();
  EXPECT_EQ(copy.GetValueAsString(), QStringLiteral("first"));
  EXPECT_EQ(copy.GetValueData(), QStringLiteral("param"));
  EXPECT_TRUE(copy.IsDynamic());
  copy = original;
  EXPECT_EQ(copy.GetValueAsString(), QStringLiteral("second"));
  EXPECT_FALSE(copy.IsDynamic());
}

// --- the value block -------------------------------------------------------------------------

class ValueBlock : public ::testing::Test {
 protected:
  // Saves the value into a fresh element, rereads the document from its text, loads into a new value.
  SAO_DATATYPE_BASE RoundTrip(const SAO_DATATYPE_BASE& value, int sensitive = 0) {
    auto document = NewDocument();
    const LONG element = document->InsertObject(u"KSAObjectMember", 0);
    EXPECT_EQ(value.SaveData(document.get(), element, sensitive), 0u);
    xml = document->GetXMLstring(0, 1);
    auto again = Reread(*document);
    SAO_DATATYPE_BASE loaded(W(value.tag));
    EXPECT_EQ(loaded.LoadData(again.get(), Child(*again, u"KSAObjectMember"), sensitive, 0), 0u);
    return loaded;
  }
  QString xml;
};

TEST_F(ValueBlock, ArrayOfThreeInOrder) {
  SAO_DATATYPE_BASE array = Value(SDT_TEXT, 1);
  const QStringList texts{"gamma", "alpha", "beta"};
  array.SetValueAsString(&texts);
  const SAO_DATATYPE_BASE loaded = RoundTrip(array);
  EXPECT_EQ(xml.count(QStringLiteral("<saoMember_value>")), 3);
  EXPECT_LT(xml.indexOf(QStringLiteral("gamma")), xml.indexOf(QStringLiteral("alpha")));
  EXPECT_EQ(loaded.IsValueInitialized(), 1);
  QStringList back;
  EXPECT_TRUE(loaded.GetValueAsString(&back));
  EXPECT_EQ(back, texts);
}

TEST_F(ValueBlock, EveryFieldRoundTrips) {
  SAO_DATATYPE_BASE value(u"mArg");
  value.propType = SDT_UINT64;
  value.propSubType = SDST_TARGET_PATH;
  value.SetValueData(u"C:\\Temp");
  value.SetValue(18446744073709551615ULL);
  const SAO_DATATYPE_BASE loaded = RoundTrip(value);
  EXPECT_TRUE(xml.contains(QStringLiteral("<mArg_value>")));
  EXPECT_EQ(loaded.propType, SDT_UINT64);
  EXPECT_EQ(loaded.propSubType, SDST_TARGET_PATH);
  EXPECT_EQ(loaded.GetValueData(), QStringLiteral("C:\\Temp"));
  EXPECT_EQ(loaded.value.vt, VT_UI8);
  EXPECT_EQ(loaded.value.ullVal, 18446744073709551615ULL);
}

TEST_F(ValueBlock, SensitiveValuesAreStoredEnciphered) {
  SAO_DATATYPE_BASE secret = Value(SDT_TEXT);
  secret.SetValue(u"Pa55word!");
  const SAO_DATATYPE_BASE loaded = RoundTrip(secret, 1);
  EXPECT_FALSE(xml.contains(QStringLiteral("Pa55word!")));
  const qsizetype at = xml.indexOf(QStringLiteral("<data>")) + 6;
  const QString stored = xml.mid(at, xml.indexOf(QStringLiteral("</data>")) - at);
  EXPECT_FALSE(stored.isEmpty());
  for (QChar c : stored) EXPECT_TRUE(QStringLiteral("0123456789ABCDEF ").contains(c)) << stored.toStdString();
  EXPECT_EQ(loaded.GetValueAsString(), QStringLiteral("Pa55word!"));
}

TEST_F(ValueBlock, FailedEncipheringWarnsAndKeepsClearText) {
  ClearCryptorCache();
  CryptorTesting::ForceAesFailure(true);
  kes::testing::ConsoleCapture console;
  SAO_DATATYPE_BASE secret = Value(SDT_TEXT);
  secret.SetValue(u"open");
  RoundTrip(secret, 1);
  CryptorTesting::ForceAesFailure(false);
  ClearCryptorCache();
  EXPECT_TRUE(xml.contains(QStringLiteral("<data>open</data>")));
  ASSERT_FALSE(console.messages.empty());
  EXPECT_EQ(console.messages[0].first, MB_ICONWARNING);
  EXPECT_EQ(console.messages[0].second,
            "Failed to encrypt the sensitive Scope Action information. The information will be saved in clear text "
            "format.");
}

// A cipher text read while the cipher cannot be set up is no value, and is written back as read: neither its
// hex taken for the secret nor enciphered a second time.
TEST_F(ValueBlock, CipherTextReadWithoutTheCipherIsKeptAsStored) {
  SAO_DATATYPE_BASE secret = Value(SDT_TEXT);
  secret.SetValue(u"Pa55word!");
  auto document = NewDocument();
  const LONG element = document->InsertObject(u"KSAObjectMember", 0);
  ASSERT_EQ(secret.SaveData(document.get(), element, 1), 0u);
  const QString enciphered = document->GetXMLstring(0, 1);

  ClearCryptorCache();
  CryptorTesting::ForceAesFailure(true);
  kes::testing::ConsoleCapture console;
  SAO_DATATYPE_BASE unread(W(secret.tag));
  unread.LoadData(document.get(), element, 1, 0);
  const SAO_DATATYPE_BASE resaved = RoundTrip(unread, 1);
  CryptorTesting::ForceAesFailure(false);
  ClearCryptorCache();

  EXPECT_EQ(unread.IsValueInitialized(), 0);
  EXPECT_TRUE(unread.HasUnconvertedValue());
  EXPECT_NE(unread.GetValueAsString(), QStringLiteral("Pa55word!"));
  EXPECT_EQ(xml.toStdString(), enciphered.toStdString());
  EXPECT_EQ(RoundTrip(resaved, 1).GetValueAsString(), QStringLiteral("Pa55word!"));
}

TEST_F(ValueBlock, LegacyCipherWithTheFlag) {
  // "Pa55word!" as the previous generation enciphered it: narrow text under RC4 with the pass-phrase key.
  auto document = Parse(QStringLiteral(
      "<KesDOG><KSAObjectMember><propType>8</propType><valueInitialized>1</valueInitialized>"
      "<saoMember_value><data>1C 22 92 30 04 7F 1B AF CF</data></saoMember_value></KSAObjectMember></KesDOG>"));
  SAO_DATATYPE_BASE loaded(u"saoMember");
  loaded.LoadData(document.get(), Child(*document, u"KSAObjectMember"), 1, 1);
  EXPECT_EQ(loaded.GetValueAsString(), QStringLiteral("Pa55word!"));
}

// A sensitive text in the cipher's form that does not decipher is no value, and is saved back as read;
// a clear text, as a failed encipherment leaves it, is the value.
TEST_F(ValueBlock, SensitiveCipherTextsThatDoNotDecipherAreKeptAsStored) {
  const struct Case {
    const char* what;
    const char* data;
    int sensitive;
    bool kept;
  } cases[] = {
      {"the legacy cipher read without its flag", "1C 22 92 30 04 7F 1B AF CF", 1, true},
      {"damaged cipher text", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", 1, true},
      {"clear text", "open", 1, false},
      {"cipher-like text of a value that is not sensitive", "1C 22 92", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString element = QStringLiteral(
                                "<KSAObjectMember><propType>8</propType><valueInitialized>1</valueInitialized>"
                                "<saoMember_value><data>%1</data></saoMember_value></KSAObjectMember>")
                                .arg(QString::fromUtf8(c.data));
    auto document = Parse(QStringLiteral("<KesDOG>") + element + QStringLiteral("</KesDOG>"));
    kes::testing::ConsoleCapture console;
    SAO_DATATYPE_BASE loaded(u"saoMember");
    loaded.LoadData(document.get(), Child(*document, u"KSAObjectMember"), c.sensitive, 0);
    EXPECT_EQ(loaded.IsValueInitialized(), c.kept ? 0 : 1);
    EXPECT_EQ(loaded.HasUnconvertedValue(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(loaded.GetValueAsString(), QString::fromUtf8(c.data));
    }

    auto saved = NewDocument();
    const LONG out = saved->InsertObject(u"KSAObjectMember", 0);
    loaded.SaveData(saved.get(), out, c.sensitive);
    const QString xml = saved->GetXMLstring(0, 0);
    EXPECT_EQ(xml.contains(QStringLiteral("<data>%1</data>").arg(QString::fromUtf8(c.data))), c.kept || !c.sensitive)
        << xml.toStdString();
  }
}

TEST_F(ValueBlock, FlagWithoutValueElementStaysSet) {
  auto document = Parse(QStringLiteral(
      "<KesDOG><KSAObjectMember><propType>2</propType><valueInitialized>1</valueInitialized></KSAObjectMember>"
      "</KesDOG>"));
  SAO_DATATYPE_BASE loaded(u"saoMember");
  loaded.LoadData(document.get(), Child(*document, u"KSAObjectMember"), 0, 0);
  EXPECT_EQ(loaded.IsValueInitialized(), 1);
  EXPECT_EQ(loaded.value.vt, VT_EMPTY);
  EXPECT_EQ(loaded.GetValueAsString(), QString());
}

TEST_F(ValueBlock, UnconvertibleTextSurvivesLoadAndSave) {
  const QString element = QStringLiteral(
      "<KSAObjectMember>\n"
      "\t\t<Param>p</Param>\n"
      "\t\t<propType>2</propType>\n"
      "\t\t<propSubType>0</propSubType>\n"
      "\t\t<bIsArray>0</bIsArray>\n"
      "\t\t<valueInitialized>1</valueInitialized>\n"
      "\t\t<saoMember_value>\n"
      "\t\t\t<data> twelve &amp; a half </data>\n"
      "\t\t</saoMember_value>\n"
      "\t</KSAObjectMember>");
  auto document = Parse(QStringLiteral("<KesDOG>\n\t") + element + QStringLiteral("\n</KesDOG>"));
  kes::testing::ConsoleCapture console;
  SAO_MEMBER loaded;
  loaded.name = QStringLiteral("Seat count");
  loaded.LoadData(document.get(), Child(*document, u"KSAObjectMember"), 0, 0);
  EXPECT_EQ(loaded.IsValueInitialized(), 0);
  EXPECT_EQ(loaded.GetValue(), 0);
  ASSERT_EQ(console.messages.size(), 1u);
  EXPECT_EQ(console.messages[0].first, MB_ICONWARNING);
  EXPECT_NE(console.messages[0].second.find("\"Seat count\""), std::string::npos) << console.messages[0].second;

  auto saved = NewDocument();
  const LONG out = saved->InsertObject(u"KSAObjectMember", 0);
  loaded.SaveData(saved.get(), out, 0);
  EXPECT_EQ(saved->GetXMLstring(out, 1), document->GetXMLstring(Child(*document, u"KSAObjectMember"), 1));

  // A value set afterwards replaces the kept text.
  SAO_MEMBER copy(loaded);
  copy.SetValue(12L);
  auto again = NewDocument();
  const LONG element2 = again->InsertObject(u"KSAObjectMember", 0);
  copy.SaveData(again.get(), element2, 0);
  EXPECT_TRUE(again->GetXMLstring(0, 0).contains(QStringLiteral("<data>12</data>")));
  EXPECT_FALSE(again->GetXMLstring(0, 0).contains(QStringLiteral("twelve")));
}

TEST_F(ValueBlock, BlocksThatWouldLeavePartOfTheValueOutAreKeptUnconverted) {
  const struct Case {
    const char* what;
    const char* isArray;
    const char* blocks;
    bool converts;
  } cases[] = {
      {"one text", "0", "<saoMember_value><data>a</data></saoMember_value>", true},
      {"an array of two", "1", "<saoMember_value><data>a</data></saoMember_value><saoMember_value><data>b</data></saoMember_value>",
       true},
      {"two texts for one value", "0",
       "<saoMember_value><data>a</data></saoMember_value><saoMember_value><data>b</data></saoMember_value>", false},
      {"a block without its text before the one text", "0",
       "<saoMember_value /><saoMember_value><data>a</data></saoMember_value>", false},
      {"an array block without its text", "1",
       "<saoMember_value><data>a</data></saoMember_value><saoMember_value /><saoMember_value><data>c</data></saoMember_value>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString element = QStringLiteral("<KSAObjectMember><propType>8</propType><bIsArray>%1</bIsArray>"
                                           "<valueInitialized>1</valueInitialized>%2</KSAObjectMember>")
                                .arg(QString::fromUtf8(c.isArray), QString::fromUtf8(c.blocks));
    auto document = Parse(QStringLiteral("<KesDOG>") + element + QStringLiteral("</KesDOG>"));
    kes::testing::ConsoleCapture console;
    SAO_MEMBER loaded;
    loaded.LoadData(document.get(), Child(*document, u"KSAObjectMember"), 0, 0);
    EXPECT_EQ(loaded.HasUnconvertedValue(), !c.converts);
    EXPECT_EQ(loaded.IsValueInitialized(), c.converts ? 1 : 0);
    if (c.converts) continue;
    // Kept as read: saved again, every block is there with its text or none, and the value is still refused.
    auto saved = NewDocument();
    const LONG out = saved->InsertObject(u"KSAObjectMember", 0);
    loaded.SaveData(saved.get(), out, 0);
    const QString xml = saved->GetXMLstring(out, 0);
    for (const char* text : {"<data>a</data>", "<data>b</data>", "<data>c</data>"})
      EXPECT_EQ(xml.contains(QString::fromUtf8(text)), QString::fromUtf8(c.blocks).contains(QString::fromUtf8(text)));
    EXPECT_EQ(xml.count(QStringLiteral("<saoMember_value")), QString::fromUtf8(c.blocks).count(QStringLiteral("<saoMember_value")));
    auto again = Reread(*saved);
    SAO_MEMBER reloaded;
    reloaded.LoadData(again.get(), Child(*again, u"KSAObjectMember"), 0, 0);
    EXPECT_TRUE(reloaded.HasUnconvertedValue());
    EXPECT_EQ(reloaded.IsValueInitialized(), 0);
  }
}

TEST_F(ValueBlock, DynamicDefinitionTravelsWithTheBlock) {
  SAO_DATATYPE_BASE value = Value(SDT_TEXT);
  SAO_MEMBER name;
  name.SetAsAttribute(u"Computer", u"Name", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, 0, 0, 0, u"", 1);
  name.locator = QStringLiteral("Computer.Name");
  LONG at = 0;
  value.GetDynaCtrl()->AddSAOMember(&name, &at);
  const SAO_DATATYPE_BASE loaded = RoundTrip(value);
  EXPECT_TRUE(xml.contains(QStringLiteral("<DynaValueDef>")));
  EXPECT_TRUE(loaded.IsDynamic());
  EXPECT_EQ(loaded.GetValueAsString(), QStringLiteral("{Computer:Name(0)}"));
  SAO_MEMBER_LIST needed;
  EXPECT_TRUE(loaded.GetDynaRequiredMembers(&needed));
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0].locator, QStringLiteral("Computer.Name"));
}

}  // namespace
