#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/varianthelper.h"
#include "scopeaction/model/member.h"
#include "scopeaction/model/tests/fixtures.h"

// A test arms this thread's allocations of one size to fail from the Nth on, to see what a load leaves
// when it ends with an exception; unarmed, allocation is malloc's.
namespace {
thread_local std::size_t failingSize = 0;
thread_local int allocationsLeft = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (size == failingSize && allocationsLeft >= 0 && allocationsLeft-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kes::testing::Child;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_MEMBER DynaAttribute(const char16_t* locator, SAO_DATATYPE type) {
  SAO_MEMBER member;
  const QString path = QString::fromUtf16(locator);
  member.SetAsAttribute(u"Computer", W(path.section(u'.', -1)), u"", type, SDST_NONE, 0, 1, 0, 0, 0, 0, u"", 1);
  member.locator = path;
  return member;
}

// A dynamic value built from literal text and members, as the editor builds it.
class Definition {
 public:
  Definition& Text(const char16_t* text) {
    value.UpdateDefString(W(value.GetDisplayString() + QString::fromUtf16(text)));
    return *this;
  }
  Definition& Member(const SAO_MEMBER& member) {
    LONG at = static_cast<LONG>(value.GetDisplayString().size());
    value.AddSAOMember(&member, &at);
    return *this;
  }
  SAO_DYNA_VALUE value;
};

TEST(DynamicValue, KeysAndParts) {
  Definition d;
  d.Text(u"Host ").Member(DynaAttribute(u"Computer.Name", SDT_TEXT)).Text(u" of ").Member(DynaAttribute(u"Domain", SDT_TEXT));
  EXPECT_EQ(d.value.GetDisplayString(), QStringLiteral("Host {Computer:Name(0)} of {Domain(1)}"));
  QStringList parts;
  EXPECT_EQ(d.value.ParseParts(&parts), 4);
  EXPECT_EQ(parts, (QStringList{"Host ", "{Computer:Name(0)}", " of ", "{Domain(1)}"}));
  EXPECT_EQ(d.value.GetMemberList().size(), 2u);

  EXPECT_TRUE(d.value.IsPartMemberKey(u"{Domain(1)}"));
  EXPECT_FALSE(d.value.IsPartMemberKey(u"{(0)}"));
  EXPECT_FALSE(d.value.IsPartMemberKey(u"Domain(1)}"));
  EXPECT_TRUE(d.value.IsPartMemberKey(6));
  EXPECT_FALSE(d.value.IsPartMemberKey(2));
  EXPECT_EQ(d.value.GetPartAtPos(5), QStringLiteral("{Computer:Name(0)}"));
  EXPECT_EQ(d.value.GetPartAtPos(99), QString());
  EXPECT_EQ(d.value.GetPartIndex(10, 1), 5);
  EXPECT_EQ(d.value.GetPartIndex(10, 0), 23);
  EXPECT_EQ(d.value.GetPartIndex(5, 1), 0);  // a part's end belongs to that part
  EXPECT_EQ(d.value.GetPartIndex(-1, 1), 0);
  EXPECT_EQ(d.value.GetPartIndex(999, 0), d.value.GetDisplayString().size() - 1);

  SAO_MEMBER found;
  EXPECT_EQ(d.value.GetSAOMember(u"{Domain(1)}", &found), 1);
  EXPECT_EQ(found.locator, QStringLiteral("Domain"));
  EXPECT_EQ(d.value.GetSAOMember(u"{Domain(7)}", &found), 0);

  EXPECT_EQ(d.value.DelSAOMember(2), 0);
  EXPECT_EQ(d.value.DelSAOMember(8), 1);
  EXPECT_EQ(d.value.GetDisplayString(), QStringLiteral("Host  of {Domain(1)}"));
  EXPECT_EQ(d.value.GetMemberList().size(), 1u);
  d.value.DelSAOMember(u"{Domain(1)}");
  EXPECT_EQ(d.value.GetDisplayString(), QStringLiteral("Host  of "));
  EXPECT_TRUE(d.value.GetMemberList().empty());

  // Unmatched braces end the text as one part.
  SAO_DYNA_VALUE open;
  open.UpdateDefString(u"a{b}c{d");
  EXPECT_EQ(open.ParseParts(&parts), 4);
  EXPECT_EQ(parts, (QStringList{"a", "{b}", "c", "{d"}));
}

TEST(DynamicValue, InsertionPositionIsClamped) {
  SAO_DYNA_VALUE value;
  value.UpdateDefString(u"ab");
  LONG at = 1;
  const SAO_MEMBER member = DynaAttribute(u"Computer.Name", SDT_TEXT);
  EXPECT_EQ(value.AddSAOMember(&member, &at), QStringLiteral("a{Computer:Name(0)}b"));
  EXPECT_EQ(at, 19);
  at = 500;
  value.AddSAOMember(&member, &at);
  EXPECT_EQ(value.GetDisplayString(), QStringLiteral("a{Computer:Name(0)}b{Computer:Name(1)}"));
  at = -4;
  value.AddSAOMember(&member, &at);
  EXPECT_TRUE(value.GetDisplayString().startsWith(QStringLiteral("{Computer:Name(2)}a")));
}

TEST(DynamicValue, UpdateDefString) {
  Definition d;
  d.Member(DynaAttribute(u"Computer.Name", SDT_TEXT)).Text(u"-").Member(DynaAttribute(u"Computer.Site", SDT_TEXT));
  EXPECT_EQ(d.value.UpdateDefString(u"{Computer:Site(1)} only"), 1);
  ASSERT_EQ(d.value.GetMemberList().size(), 1u);
  EXPECT_EQ(d.value.GetMemberList().front().locator, QStringLiteral("Computer.Site"));

  EXPECT_EQ(d.value.UpdateDefString(u"{Computer:Site(1)} and {Computer:Other(9)}"), 0);
  EXPECT_FALSE(d.value.IsDefined());
  EXPECT_TRUE(d.value.GetMemberList().empty());

  SAO_DYNA_VALUE never;
  EXPECT_EQ(never.UpdateDefString(u"{Computer:Name(0)}"), 0);
  EXPECT_EQ(never.GetDisplayString(), QString());
  EXPECT_EQ(never.UpdateDefString(u"no keys {ab}"), 1);
}

TEST(DynamicValue, CompatibleTypes) {
  struct {
    SAO_DATATYPE member;
    SAO_DATATYPE target;
    bool compatible;
  } const cases[] = {
      {SDT_BOOLEAN, SDT_BYTE, true},   {SDT_INT32, SDT_BYTE, false},       {SDT_INT32, SDT_DOUBLE, true},
      {SDT_TEXT, SDT_INT32, false},    {SDT_DATETIME, SDT_TEXT, true},     {SDT_INT64, SDT_BOOLEAN, true},
      {SDT_TEXT, SDT_BOOLEAN, false},  {SDT_TIMESPAN, SDT_DATETIME, true}, {SDT_INT32, SDT_DATETIME, false},
      {SDT_OBJECT, SDT_TEXT, false},   {SDT_NONE, SDT_TEXT, false},        {SDT_TEXT, SDT_OBJECT, false},
      {SDT_OBJECT, SDT_OBJECT, false}, {SDT_TEXT, SDT_TEXT, true},
  };
  for (const auto& c : cases) {
    const SAO_MEMBER member = DynaAttribute(u"Computer.X", c.member);
    EXPECT_EQ(SAO_DYNA_VALUE::IsDynaCompatible(&member, c.target), c.compatible) << c.member << " " << c.target;
  }
  SAO_MEMBER array = DynaAttribute(u"Computer.X", SDT_TEXT);
  array.bIsArray = 1;
  EXPECT_FALSE(SAO_DYNA_VALUE::IsDynaCompatible(&array, SDT_TEXT));
}

class Compile : public ::testing::Test {
 protected:
  void SetUp() override {
    name = DynaAttribute(u"Computer.Name", SDT_TEXT);
    name.SetValue(u"WS01");
    memory = DynaAttribute(u"Computer.MemoryMB", SDT_UINT32);
    memory.SetValue(2048L);
    installed = DynaAttribute(u"Computer.InstalledOn", SDT_DATETIME);
    installed.SetValueAsString(u"20240205143000.000000+060");
    day.SetAsPreDefAtr(SDA_TIMESPAN_DAY);
    day.locator = QStringLiteral("Time Span: 1 Day");
    day.CompilePredefinedValue();
    unc.SetAsPreDefAtr(SDA_CURRENT_DATETIME_UNC);
    unc.locator = QStringLiteral("Current Date and Time (UNC)");
    unc.SetValueAsString(u"20240205143000.000000+060");
    queried = {name, memory, installed, day, unc};
  }
  SAO_MEMBER name, memory, installed, day, unc;
  SAO_MEMBER_LIST queried;
};

TEST_F(Compile, TextJoinsLiteralsAndDisplayTexts) {
  Definition d;
  d.Text(u"Report of ").Member(name).Text(u" (").Member(memory).Text(u" MB) ").Member(unc);
  CComVariant out;
  EXPECT_EQ(d.value.CompileFinalValue(queried, SDT_TEXT, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  const QString text = CVariantHelper::GetVariantFriendlyValue(&out);
  EXPECT_EQ(text, QStringLiteral("Report of WS01 (2048 MB) Monday, February 5, 2024 2_30 PM"));
  EXPECT_EQ(Uxfiles::NormalizeNameForFile(text), text);
}

TEST_F(Compile, NumbersBooleansDatesAndIntervals) {
  Definition sum;
  sum.Member(memory).Text(u" / 1024 + 0.5");
  CComVariant out;
  EXPECT_EQ(sum.value.CompileFinalValue(queried, SDT_DOUBLE, &out), S_OK);
  EXPECT_EQ(out.vt, VT_R8);
  EXPECT_EQ(out.dblVal, 2.5);
  EXPECT_EQ(sum.value.CompileFinalValue(queried, SDT_INT32, &out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 2);  // 2.5 rounds half to even

  Definition big;
  big.Member(memory).Text(u"*1000000000000");
  EXPECT_EQ(big.value.CompileFinalValue(queried, SDT_BYTE, &out), DISP_E_OVERFLOW);
  EXPECT_EQ(out.vt, VT_I4);  // untouched

  Definition flag;
  flag.Member(memory).Text(u" > 1024 + 1");
  EXPECT_EQ(flag.value.CompileFinalValue(queried, SDT_BOOLEAN, &out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 1);

  Definition next;
  next.Member(installed).Text(u"+").Member(day);
  EXPECT_EQ(next.value.CompileFinalValue(queried, SDT_DATETIME, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("20240206143000.000000+060"));

  Definition span;
  span.Member(day).Text(u"*2");
  EXPECT_EQ(span.value.CompileFinalValue(queried, SDT_TIMESPAN, &out), S_OK);
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("00000002000000.000000:000"));
}

TEST_F(Compile, Failures) {
  Definition d;
  d.Member(memory).Text(u"+1");
  CComVariant out(u"previous");
  EXPECT_EQ(d.value.CompileFinalValue(queried, static_cast<SAO_DATATYPE>(SDT_INT32 | 0x2000), &out), E_INVALIDARG);
  EXPECT_EQ(d.value.CompileFinalValue({name}, SDT_INT32, &out), static_cast<HRESULT>(0x8007208F));
  Definition bad;
  bad.Member(name).Text(u"+1");
  EXPECT_EQ(bad.value.CompileFinalValue(queried, SDT_INT32, &out), static_cast<HRESULT>(0x8007000D));
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("previous"));
  EXPECT_EQ(d.value.CompileFinalValue(queried, SDT_OBJECT, &out), S_OK);
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("previous"));
}

// Float and double members enter an expression as plain decimals, however large or small.
TEST_F(Compile, FloatingMembersEnterAsPlainDecimals) {
  const struct Case {
    SAO_DATATYPE type;
    const char16_t* value;
    const char16_t* rest;
    SAO_DATATYPE target;
    double expected;
  } cases[] = {
      {SDT_DOUBLE, u"1000000", u"+1", SDT_DOUBLE, 1000001},
      {SDT_FLOAT, u"100000", u"+1", SDT_DOUBLE, 100001},
      {SDT_DOUBLE, u"0.0000005", u"*2000000", SDT_DOUBLE, 1},
      {SDT_DOUBLE, u"-250000000000000000000", u"/1000000000000000000", SDT_DOUBLE, -250},
      {SDT_DOUBLE, u"1000000", u">999999", SDT_BOOLEAN, 1},
      {SDT_FLOAT, u"0.1", u"*10", SDT_INT32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.value).toStdString() + QString::fromUtf16(c.rest).toStdString());
    SAO_MEMBER number = DynaAttribute(u"Computer.Number", c.type);
    ASSERT_EQ(number.SetValueAsString(c.value), S_OK);
    Definition d;
    d.Member(number).Text(c.rest);
    CComVariant out;
    ASSERT_EQ(d.value.CompileFinalValue({number}, c.target, &out), S_OK);
    CComVariant read;
    ASSERT_EQ(VariantChangeType(&read, &out, 0, VT_R8), S_OK);
    EXPECT_EQ(read.dblVal, c.expected);
  }
}

// A member without a value gives no number, date, flag or text: none is computed from nothing. A member
// whose value is the empty text joins as empty.
TEST_F(Compile, MembersWithoutValuesComputeNothing) {
  const SAO_MEMBER unset = DynaAttribute(u"Computer.Sessions", SDT_INT32);
  const SAO_MEMBER undated = DynaAttribute(u"Computer.LastLogon", SDT_DATETIME);
  SAO_MEMBER_LIST members = queried;
  members.push_back(unset);
  members.push_back(undated);
  const struct Case {
    const SAO_MEMBER* member;
    const char16_t* rest;
    SAO_DATATYPE target;
  } cases[] = {
      {&unset, u"+5", SDT_INT32},      {&unset, u"", SDT_DOUBLE},          {&unset, u"=0", SDT_BOOLEAN},
      {&undated, u"", SDT_DATETIME},   {&undated, u"*2", SDT_TIMESPAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member->locator.toStdString() + QString::fromUtf16(c.rest).toStdString());
    Definition d;
    d.Member(*c.member).Text(c.rest);
    CComVariant out(u"previous");
    EXPECT_EQ(d.value.CompileFinalValue(members, c.target, &out), static_cast<HRESULT>(0x8007000D));
    EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("previous"));
  }

  Definition sum;
  sum.Member(memory).Text(u"+").Member(unset);
  CComVariant out(u"previous");
  EXPECT_EQ(sum.value.CompileFinalValue(members, SDT_INT32, &out), static_cast<HRESULT>(0x8007000D));
  for (const SAO_MEMBER* member : {&unset, &undated}) {
    Definition joined;
    joined.Text(u"[").Member(name).Text(u"|").Member(*member).Text(u"]");
    EXPECT_EQ(joined.value.CompileFinalValue(members, SDT_TEXT, &out), static_cast<HRESULT>(0x8007000D))
        << member->locator.toStdString();
    EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("previous"));
  }
  SAO_MEMBER empty = DynaAttribute(u"Computer.Comment", SDT_TEXT);
  ASSERT_EQ(empty.SetValue(u""), S_OK);
  members.push_back(empty);
  Definition joined;
  joined.Text(u"[").Member(empty).Text(u"]");
  EXPECT_EQ(joined.value.CompileFinalValue(members, SDT_TEXT, &out), S_OK);
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&out), QStringLiteral("[]"));
}

TEST_F(Compile, IntoTheOwningValue) {
  SAO_MEMBER target = DynaAttribute(u"Computer.Flag", SDT_BOOLEAN);
  LONG at = 0;
  target.GetDynaCtrl()->AddSAOMember(&memory, &at);
  target.GetDynaCtrl()->UpdateDefString(W(target.GetDynaCtrl()->GetDisplayString() + QStringLiteral("*2")));
  EXPECT_EQ(target.SetDynaRequiredMembers(queried), S_OK);
  EXPECT_EQ(target.IsValueInitialized(), 1);
  EXPECT_EQ(target.value.vt, VT_BOOL);
  SAO_MEMBER yes = DynaAttribute(u"Computer.Flag", SDT_BOOLEAN);
  yes.SetValue(1);
  EXPECT_TRUE(target == yes);

  SAO_MEMBER list = DynaAttribute(u"Computer.List", SDT_TEXT);
  list.bIsArray = 1;
  list.GetDynaCtrl()->AddSAOMember(&name, &at);
  EXPECT_EQ(list.SetDynaRequiredMembers(queried), E_INVALIDARG);
  EXPECT_EQ(list.IsValueInitialized(), 0);
}

// --- the definition block --------------------------------------------------------------------

TEST(DynamicValueBlock, RoundTrip) {
  Definition d;
  SAO_MEMBER secret = DynaAttribute(u"Computer.Password", SDT_TEXT);
  secret.SetValue(u"inner secret");
  d.Text(u"[").Member(DynaAttribute(u"Computer.Name", SDT_TEXT)).Text(u"] ").Member(secret);
  auto document = NewDocument();
  const LONG element = document->InsertObject(u"value", 0);
  EXPECT_EQ(d.value.SaveData(document.get(), element), 0u);
  const QString xml = document->GetXMLstring(0, 0);
  EXPECT_TRUE(xml.contains(QStringLiteral("<DynaValueDef><displayStr>[{Computer:Name(0)}] {Computer:Password(1)}")));
  EXPECT_EQ(xml.count(QStringLiteral("<dynaMember>")), 2);
  EXPECT_FALSE(xml.contains(QStringLiteral("inner secret")));

  auto again = Reread(*document);
  SAO_DYNA_VALUE loaded;
  EXPECT_EQ(loaded.LoadData(again.get(), Child(*again, u"value")), 0u);
  EXPECT_EQ(loaded.GetDisplayString(), d.value.GetDisplayString());
  ASSERT_EQ(loaded.GetMemberList().size(), 2u);
  SAO_MEMBER back;
  EXPECT_EQ(loaded.GetSAOMember(u"{Computer:Password(1)}", &back), 1);
  EXPECT_EQ(back.GetValueAsString(), QStringLiteral("inner secret"));

  SAO_DYNA_VALUE empty;
  auto none = NewDocument();
  const LONG nothing = none->InsertObject(u"value", 0);
  empty.SaveData(none.get(), nothing);
  EXPECT_FALSE(none->GetXMLstring(0, 0).contains(QStringLiteral("DynaValueDef")));
}

TEST(DynamicValueBlock, InvalidDefinitionsLoadAsNotDynamicAndAreKeptAsRead) {
  const struct Case {
    const char16_t* element;  // under "value"; empty: none
    bool unreadable;
  } cases[] = {
      {u"<DynaValueDef><displayStr></displayStr></DynaValueDef>", true},
      {u"<DynaValueDef><displayStr>{A(0)}</displayStr><dynaMember><keyString></keyString></dynaMember></DynaValueDef>",
       true},
      {u"<DynaValueDef><displayStr>{A(0)}</displayStr><dynaMember></dynaMember></DynaValueDef>", true},
      {u"<DynaValueDef><displayStr>{A(0)} {A(0)}</displayStr>"
       u"<dynaMember><keyString>{A(0)}</keyString><Type>2</Type><Name>A</Name><Locator>A</Locator></dynaMember>"
       u"<dynaMember><keyString>{A(0)}</keyString><Type>2</Type><Name>B</Name><Locator>B</Locator></dynaMember>"
       u"</DynaValueDef>",
       true},
      {u"<DynaValueDef><displayStr>X {Name(0)}</displayStr></DynaValueDef>", true},
      {u"<DynaValueDef><displayStr>{A(0)}+{B(1)}</displayStr>"
       u"<dynaMember><keyString>{A(0)}</keyString><Type>2</Type><Name>A</Name><Locator>A</Locator></dynaMember>"
       u"</DynaValueDef>",
       true},
      {u"<DynaValueDef />", true},
      {u"", false},
  };
  for (const Case& c : cases) {
    const QString element = QString::fromUtf16(c.element);
    SCOPED_TRACE(element.toStdString());
    auto document = Parse(QStringLiteral("<KesDOG><value>%1</value></KesDOG>").arg(element));
    SAO_DYNA_VALUE value;
    value.UpdateDefString(u"old");
    value.LoadData(document.get(), Child(*document, u"value"));
    EXPECT_FALSE(value.IsDefined());
    EXPECT_TRUE(value.GetMemberList().empty());
    EXPECT_EQ(value.IsUnreadable(), c.unreadable);

    // Copied and saved, the element is written back as it was read, not left out.
    const SAO_DYNA_VALUE copy = value;
    EXPECT_EQ(copy.IsUnreadable(), c.unreadable);
    auto saved = NewDocument();
    copy.SaveData(saved.get(), saved->InsertObject(u"value", 0));
    const QString xml = saved->GetXMLstring(0, 0);
    if (c.unreadable) {
      auto original = Parse(QStringLiteral("<KesDOG>%1</KesDOG>").arg(element));
      EXPECT_TRUE(xml.contains(original->GetXMLstring(Child(*original, u"DynaValueDef"), 0))) << xml.toStdString();
    } else {
      EXPECT_FALSE(xml.contains(QStringLiteral("DynaValueDef")));
    }

    // A definition given anew replaces it.
    SAO_DYNA_VALUE edited = value;
    edited.UpdateDefString(u"new");
    EXPECT_FALSE(edited.IsUnreadable());
  }
}

TEST(DynamicValueBlock, NewKeysGoAboveTheLoadedOnes) {
  auto document = Parse(QStringLiteral(
      "<KesDOG><value><DynaValueDef><displayStr>x {Computer:Name(3)}</displayStr>"
      "<dynaMember><keyString>{Computer:Name(3)}</keyString><Type>2</Type><Name>Name</Name>"
      "<RootOwner>Computer</RootOwner><Locator>Computer.Name</Locator><propType>8</propType></dynaMember>"
      "</DynaValueDef></value></KesDOG>"));
  SAO_DYNA_VALUE value;
  value.LoadData(document.get(), Child(*document, u"value"));
  ASSERT_TRUE(value.IsDefined());
  LONG at = static_cast<LONG>(value.GetDisplayString().size());
  const SAO_MEMBER other = DynaAttribute(u"Computer.Name", SDT_TEXT);
  EXPECT_EQ(value.AddSAOMember(&other, &at), QStringLiteral("x {Computer:Name(3)}{Computer:Name(4)}"));

  auto saved = NewDocument();
  const LONG element = saved->InsertObject(u"value", 0);
  value.SaveData(saved.get(), element);
  auto again = Reread(*saved);
  SAO_DYNA_VALUE reloaded;
  reloaded.LoadData(again.get(), Child(*again, u"value"));
  EXPECT_EQ(reloaded.GetMemberList().size(), 2u);
  SAO_MEMBER member;
  EXPECT_EQ(reloaded.GetSAOMember(u"{Computer:Name(3)}", &member), 1);
  EXPECT_EQ(reloaded.GetSAOMember(u"{Computer:Name(4)}", &member), 1);
}

// A dynamic value `levels` deep: each level's member carries a dynamic value of its own.
std::unique_ptr<KesDOG> NestedDefinition(int levels) {
  QString inner = QStringLiteral("<propType>8</propType>");
  for (int level = 0; level < levels; ++level) {
    inner = QStringLiteral(
                "<DynaValueDef><displayStr>{A(0)}</displayStr><dynaMember><keyString>{A(0)}</keyString>"
                "<Type>2</Type><Name>A</Name><Locator>A</Locator>") +
            inner + QStringLiteral("</dynaMember></DynaValueDef>");
  }
  return Parse(QStringLiteral("<KesDOG><value>") + inner + QStringLiteral("</value></KesDOG>"));
}

// How many levels of the definition load.
int LoadedDepth(KesDOG& document) {
  SAO_DYNA_VALUE value;
  value.LoadData(&document, Child(document, u"value"));
  int depth = 0;
  for (const SAO_DYNA_VALUE* at = &value; at->IsDefined(); at = at->GetMemberList().front().GetDynaCtrl()) ++depth;
  return depth;
}

TEST(DynamicValueBlock, NestingIsBounded) {
  // Past the limit the definitions are dropped.
  const int depth = LoadedDepth(*NestedDefinition(40));
  EXPECT_GT(depth, 1);
  EXPECT_LT(depth, 40);
}

// A load that ends with an exception part of the way down leaves the thread able to load as deep as
// before.
TEST(DynamicValueBlock, ALoadEndedByAnExceptionLeavesNoNestingBehind) {
  const auto document = NestedDefinition(8);
  const int whole = LoadedDepth(*document);
  ASSERT_EQ(whole, 8);
  // Each level's member is one node of its value's list: the Nth fails N levels down.
  failingSize = 2 * sizeof(void*) + sizeof(SAO_MEMBER);
  int failed = 0;
  for (int level = 0; level < whole; ++level) {
    allocationsLeft = level;
    try {
      LoadedDepth(*document);
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    allocationsLeft = -1;
  }
  EXPECT_EQ(failed, whole);
  EXPECT_EQ(LoadedDepth(*document), whole);
}

}  // namespace
