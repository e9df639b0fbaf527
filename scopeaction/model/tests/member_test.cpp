#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "scopeaction/model/member.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

using kes::testing::Child;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_MEMBER MemberAttribute(const char16_t* name, SAO_DATATYPE type, const char16_t* locator = u"Computer.Attr") {
  SAO_MEMBER member;
  member.SetAsAttribute(u"Computer", name, u"", type, SDST_NONE, 0, 1, 1, 0, 0, 0, u"", 3);
  member.locator = QString::fromUtf16(locator);
  return member;
}

SAO_MEMBER Method() {
  SAO_MEMBER method;
  method.SetAsMethod(u"Computer", u"Send Message", u"Sends a message", 1, 0, 7, u"", 12);
  method.locator = QStringLiteral("Computer.Send Message");
  method.AddMethodArgument(u"Text", u"the message", SDT_TEXT, SDST_MULTILINE_TEXT, 0, 1, 1, u"alpha");
  method.AddMethodArgument(u"Subject", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, u"beta");
  method.AddMethodArgument(u"Title", u"", SDT_TEXT, SDST_NONE, 0, 1, 1, u"gamma-delta", u"param");
  method.AddMethodArgument(u"Seconds", u"", SDT_UINT32, SDST_NONE, 0, 0, 1, u"30");
  return method;
}

// A member saved into a fresh element, the document reread from its text, loaded into a new member.
SAO_MEMBER RoundTrip(const SAO_MEMBER& member, QString* xml = nullptr) {
  auto document = NewDocument();
  const LONG element = document->InsertObject(u"KSAObjectMember", 0);
  EXPECT_EQ(member.SaveReportMember(document.get(), element), 0u);
  if (xml) *xml = document->GetXMLstring(element, 0);
  auto again = Reread(*document);
  SAO_MEMBER loaded;
  EXPECT_EQ(loaded.LoadReportMember(again.get(), Child(*again, u"KSAObjectMember"), 0), 0u);
  return loaded;
}

TEST(Member, KindNoneWritesNothing) {
  SAO_MEMBER empty;
  empty.name = QStringLiteral("ignored");
  QString xml;
  const SAO_MEMBER loaded = RoundTrip(empty, &xml);
  EXPECT_EQ(xml, QStringLiteral("<KSAObjectMember/>"));
  EXPECT_EQ(loaded.type, SMT_NONE);
  EXPECT_TRUE(loaded.name.isEmpty());
}

TEST(Member, ElementRoundTrip) {
  SAO_MEMBER method = Method();
  method.description = QStringLiteral("Sends \"quoted\" <text>");
  method.parentSet = QStringLiteral("Messages");
  method.runtimeParams = QStringLiteral("path=C:\\");
  const SAO_MEMBER loaded = RoundTrip(method);
  EXPECT_EQ(loaded.type, SMT_METHOD);
  EXPECT_EQ(loaded.uID, 12u);
  EXPECT_EQ(loaded.name, method.name);
  EXPECT_EQ(loaded.description, method.description);
  EXPECT_EQ(loaded.rootOwner, QStringLiteral("Computer"));
  EXPECT_EQ(loaded.locator, method.locator);
  EXPECT_EQ(loaded.parentSet, QStringLiteral("Messages"));
  EXPECT_EQ(loaded.runtimeParams, method.runtimeParams);
  ASSERT_EQ(loaded.GetMethodArgCount(), 4);
  EXPECT_EQ(loaded.arguments[1].name, QStringLiteral("Subject"));
  EXPECT_EQ(loaded.arguments[1].Required, 0);
  EXPECT_EQ(loaded.arguments[2].uiDisplay, 1);
  EXPECT_EQ(loaded.arguments[3].uiDisplay, 0);
  EXPECT_EQ(loaded.arguments[3].propType, SDT_UINT32);
  EXPECT_EQ(loaded.arguments[3].GetValue(), 30);
  EXPECT_EQ(loaded.arguments[2].GetValueData(), QStringLiteral("param"));
  EXPECT_EQ(loaded.arguments[0].propSubType, SDST_MULTILINE_TEXT);
  EXPECT_EQ(loaded.GetMethodArgString(0xFFFFFFFFu), method.GetMethodArgString(0xFFFFFFFFu));

  SAO_MEMBER predefined;
  predefined.SetAsPreDefAtr(SDA_TIMESPAN_HOUR);
  const SAO_MEMBER span = RoundTrip(predefined);
  EXPECT_EQ(span.sdaType, SDA_TIMESPAN_HOUR);
  EXPECT_TRUE(span.IsPredefinedValue());
}

TEST(Member, SensitiveNames) {
  struct {
    const char16_t* name;
    bool sensitive;
  } const cases[] = {
      {u"Password", true}, {u"Admin PASSWORD", true}, {u"newpassword2", true}, {u"pass word", false}, {u"Pass", false}};
  for (const auto& c : cases) {
    SAO_MEMBER member = MemberAttribute(c.name, SDT_TEXT);
    member.SetValue(u"Secret value");
    QString xml;
    const SAO_MEMBER loaded = RoundTrip(member, &xml);
    EXPECT_EQ(xml.contains(QStringLiteral("Secret value")), !c.sensitive) << QString::fromUtf16(c.name).toStdString();
    EXPECT_EQ(loaded.GetValueAsString(), QStringLiteral("Secret value"));
  }

  SAO_MEMBER method = Method();
  method.AddMethodArgument(u"Account Password", u"", SDT_TEXT, SDST_NONE, 0, 0, 1, u"hunter2");
  QString xml;
  const SAO_MEMBER loaded = RoundTrip(method, &xml);
  EXPECT_FALSE(xml.contains(QStringLiteral("hunter2")));
  EXPECT_TRUE(xml.contains(QStringLiteral("gamma-delta")));
  EXPECT_EQ(loaded.arguments[4].GetValueAsString(), QStringLiteral("hunter2"));
}

TEST(Member, MethodArgumentText) {
  const SAO_MEMBER method = Method();
  EXPECT_EQ(method.GetMethodArgString(0xFFFFFFFFu), QStringLiteral("alpha, beta, gamma-delta"));
  EXPECT_EQ(method.GetMethodArgString(20), QStringLiteral("alpha, beta, gam..."));
  EXPECT_EQ(method.GetMethodArgString(24), QStringLiteral("alpha, beta, gamma-d..."));
  EXPECT_EQ(method.GetMethodArgString(25), QStringLiteral("alpha, beta, gamma-delta"));
  EXPECT_EQ(method.GetMethodArgString(3), QStringLiteral("..."));

  SAO_MEMBER hidden = Method();
  hidden.arguments[1].uiDisplay = 0;
  hidden.arguments[2].ResetValue();
  EXPECT_EQ(hidden.GetMethodArgString(0xFFFFFFFFu), QStringLiteral("alpha"));
}

TEST(Member, ArgumentValuesByNameAndIndex) {
  SAO_MEMBER method = Method();
  EXPECT_EQ(method.SetArgValueAsString(u"sEcOnDs", u"45"), S_OK);
  EXPECT_EQ(method.arguments[3].value.ulVal, 45u);
  EXPECT_EQ(method.SetArgValueAsString(u"Seconds", u"soon"), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(method.arguments[3].IsValueInitialized(), 0);
  EXPECT_EQ(method.SetArgValueAsString(u"Minutes", u"1"), E_INVALIDARG);
  EXPECT_EQ(method.SetArgValueAsString(2, u"hello"), S_OK);
  EXPECT_EQ(method.arguments[2].GetValueAsString(), QStringLiteral("hello"));
  EXPECT_EQ(method.SetArgValueAsString(4, u"x"), E_INVALIDARG);
  EXPECT_EQ(method.SetArgValueAsString(-1, u"x"), E_INVALIDARG);
}

TEST(Member, PredefinedValuesPerTarget) {
  struct {
    SAO_DATATYPE target;
    std::vector<SAO_DEFINED_ATTRIBUTE> expected;
  } const cases[] = {
      {SDT_TEXT, {SDA_CURRENT_DATETIME, SDA_CURRENT_DATETIME_UNC, SDA_INCREMENTOR}},
      {SDT_DATETIME, {SDA_CURRENT_DATETIME, SDA_INCREMENTOR, SDA_TIMESPAN_MINUTE, SDA_TIMESPAN_HOUR, SDA_TIMESPAN_DAY}},
      {SDT_INT32, {SDA_CURRENT_DATETIME, SDA_INCREMENTOR}},
      {SDT_TIMESPAN, {SDA_CURRENT_DATETIME, SDA_INCREMENTOR}},
  };
  for (const auto& c : cases) {
    SAO_MEMBER_LIST members(2);
    SAO_MEMBER::GetAvailablePreDefAtrs(&members, c.target);
    std::vector<SAO_DEFINED_ATTRIBUTE> found;
    for (const SAO_MEMBER& member : members) {
      found.push_back(member.sdaType);
      EXPECT_EQ(member.type, SMT_ATTRIBUTE);
      EXPECT_EQ(member.uID, static_cast<std::uint32_t>(member.sdaType));
      EXPECT_EQ(member.readable, 1);
      EXPECT_EQ(member.methodFlag, 1);
      EXPECT_EQ(member.filterB, 1);
    }
    EXPECT_EQ(found, c.expected) << c.target;
  }
  SAO_MEMBER unc;
  unc.SetAsPreDefAtr(SDA_CURRENT_DATETIME_UNC);
  EXPECT_EQ(unc.name, QStringLiteral("Current Date and Time (UNC)"));
  EXPECT_EQ(unc.propType, SDT_DATETIME);
  SAO_MEMBER counter;
  counter.SetAsPreDefAtr(SDA_INCREMENTOR);
  EXPECT_EQ(counter.propType, SDT_UINT32);
  SAO_MEMBER unknown;
  unknown.SetAsPreDefAtr(static_cast<SAO_DEFINED_ATTRIBUTE>(9));
  EXPECT_TRUE(unknown.name.isEmpty());
  EXPECT_EQ(unknown.propType, SDT_NONE);
}

TEST(Member, PredefinedValuesCompile) {
  SAO_MEMBER day;
  day.SetAsPreDefAtr(SDA_TIMESPAN_DAY);
  day.SetObjectStatus(E_FAIL);
  day.CompilePredefinedValue();
  EXPECT_EQ(day.GetValueDateTime().GetTimeSpan(), 86400);
  EXPECT_FALSE(day.GetObjectStatus().GetListRetcode() == retcode::FromHRESULT(E_FAIL));

  SAO_MEMBER now;
  now.SetAsPreDefAtr(SDA_CURRENT_DATETIME);
  now.CompilePredefinedValue();
  EXPECT_TRUE(now.GetValueDateTime().IsValid());
  EXPECT_FALSE(now.GetValueDateTime().IsInterval());
}

TEST(Member, IncrementorCountsFromZeroAfterAReset) {
  SAO_MEMBER::RESET_GLOBAL_INCREMENTOR();
  std::vector<SAO_MEMBER> members(3);
  for (SAO_MEMBER& member : members) {
    member.SetAsPreDefAtr(SDA_INCREMENTOR);
    member.CompilePredefinedValue();
  }
  EXPECT_EQ(members[0].GetValue(), 0);
  EXPECT_EQ(members[1].GetValue(), 1);
  EXPECT_EQ(members[2].GetValue(), 2);
}

TEST(Member, IncrementorGivesEachValueOnceAcrossThreads) {
  SAO_MEMBER::RESET_GLOBAL_INCREMENTOR();
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::vector<std::intptr_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      SAO_MEMBER member;
      member.SetAsPreDefAtr(SDA_INCREMENTOR);
      for (int i = 0; i < kEach; ++i) {
        member.CompilePredefinedValue();
        seen[t].push_back(member.GetValue());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::intptr_t> all;
  for (const auto& values : seen) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

struct CompareCase {
  const char* what;
  SAO_DATATYPE type;
  const char16_t* left;
  const char16_t* right;
  bool equal, less, greater;
};

const CompareCase kCompares[] = {
    {"numbers", SDT_INT32, u"5", u"7", false, true, false},
    {"equal numbers", SDT_INT32, u"7", u"7", true, false, false},
    {"unsigned 64", SDT_UINT64, u"18446744073709551615", u"1", false, false, true},
    {"doubles", SDT_DOUBLE, u"2.5", u"2.25", false, false, true},
    {"texts ignore case", SDT_TEXT, u"Server01", u"SERVER01", true, false, false},
    {"texts never ordered", SDT_TEXT, u"a", u"b", false, false, false},
    {"booleans equal", SDT_BOOLEAN, u"True", u"1", true, false, false},
    {"booleans never ordered", SDT_BOOLEAN, u"True", u"False", false, false, false},
    {"dates", SDT_DATETIME, u"20240205143000.000000+060", u"20240206143000.000000+060", false, true, false},
    {"dates by text ignoring case", SDT_DATETIME, u"20240205143000.000000+060", u"20240205143000.000000+060", true,
     false, false},
    {"an unset date is below a set one", SDT_DATETIME, u"", u"20240205143000.000000+060", false, true, false},
    {"a set date is above an unset one", SDT_DATETIME, u"20240205143000.000000+060", u"", false, false, true},
    // A date given that does not read is neither before nor after any date.
    {"a date that does not read", SDT_DATETIME, u"130020192000000000", u"20240205143000.000000+060", false, false,
     false},
    {"intervals", SDT_TIMESPAN, u"00000002000000.000000:000", u"00000001000000.000000:000", false, false, true},
};

TEST(Member, ComparisonByDataType) {
  for (const CompareCase& c : kCompares) {
    SCOPED_TRACE(c.what);
    SAO_MEMBER left = MemberAttribute(u"Attr", c.type), right = MemberAttribute(u"Attr", c.type);
    if (*c.left) left.SetValueAsString(c.left);
    if (*c.right) right.SetValueAsString(c.right);
    EXPECT_EQ(left == right, c.equal);
    EXPECT_EQ(left < right, c.less);
    EXPECT_EQ(left > right, c.greater);
  }
}

TEST(Member, ComparisonGuards) {
  SAO_MEMBER a = MemberAttribute(u"Attr", SDT_INT32), b = MemberAttribute(u"Attr", SDT_INT32);
  a.SetValue(1L);
  b.SetValue(1L);
  EXPECT_TRUE(a == b);
  b.childObjectFlag = 1;
  EXPECT_FALSE(a == b);
  b = a;
  b.locator = QStringLiteral("computer.attr");
  EXPECT_FALSE(a == b);
  b = a;
  b.name = QStringLiteral("attr");
  EXPECT_FALSE(a == b);

  // Methods and management functions are never equal, less or greater.
  SAO_MEMBER m1 = Method(), m2 = Method();
  EXPECT_FALSE(m1 == m2);
  EXPECT_FALSE(m1 < m2);
  EXPECT_FALSE(m1 > m2);
  SAO_MEMBER f1, f2;
  f1.SetAsManagementFnc(u"Computer", u"Manage", u"", 90, 1, 1, 0);
  f2 = f1;
  EXPECT_FALSE(f1 == f2);

  // Child objects compare by class and parameters.
  static const SAO_RUNTIME_CLASS share{u"SA_ComputerShare", nullptr};
  SAO_MEMBER c1, c2;
  c1.SetAsObjectAttribute(u"Computer", u"Shares", u"", &share, u"p", 1, 1, u"", 4);
  c2 = c1;
  EXPECT_TRUE(c1 == c2);
  EXPECT_FALSE(c1 < c2);
  c2.runtimeParams = QStringLiteral("q");
  EXPECT_FALSE(c1 == c2);
}

TEST(Member, Paths) {
  SAO_MEMBER share = MemberAttribute(u"Name", SDT_TEXT, u"Computer.Shares.Share.Name");
  share.rootOwner = QStringLiteral("Share");
  share.runtimeParams = QStringLiteral("share params");
  EXPECT_EQ(share.GetParentLocator(), QStringLiteral("Computer.Shares.Share"));
  EXPECT_TRUE(share.IsChildObjectMember());
  EXPECT_EQ(share.GetObjectRootChildObject(u"Computer"), QStringLiteral("Shares"));
  EXPECT_EQ(share.GetObjectRootChildObjectParam(u"Computer"), QStringLiteral("Shares"));
  EXPECT_EQ(share.GetObjectRootChildObject(u"Share"), QString());
  EXPECT_EQ(share.GetObjectRootChildObject(u"SHARE"), QString());

  SAO_MEMBER own = MemberAttribute(u"Name", SDT_TEXT, u"Computer.Name");
  EXPECT_FALSE(own.IsChildObjectMember());
  EXPECT_EQ(own.GetObjectRootChildObject(u"Computer"), QString());
  EXPECT_EQ(own.GetParentLocator(), QStringLiteral("Computer"));
  own.locator = QStringLiteral("Computer");
  EXPECT_EQ(own.GetParentLocator(), QString());

  // The child object named like the root owner hands out the run-time parameters.
  SAO_MEMBER self = MemberAttribute(u"Path", SDT_TEXT, u"Computer.FileSys.Path");
  self.rootOwner = QStringLiteral("FileSys");
  self.runtimeParams = QStringLiteral("C:\\Data");
  EXPECT_EQ(self.GetObjectRootChildObjectParam(u"Computer"), QStringLiteral("C:\\Data"));
  self.runtimeParams.clear();
  EXPECT_EQ(self.GetObjectRootChildObjectParam(u"Computer"), QStringLiteral("FileSys"));

  // The root type must start the locator or follow a dot, and be followed by one.
  SAO_MEMBER other = MemberAttribute(u"Name", SDT_TEXT, u"MyComputer.Shares.Name");
  other.rootOwner = QStringLiteral("Share");
  EXPECT_EQ(other.GetObjectRootChildObject(u"Computer"), QString());
}

class FakeObject : public SAO_RuntimeObject {
 public:
  HRESULT SetRuntimeParams(const char16_t* params) override {
    received = QString::fromUtf16(params);
    return S_OK;
  }
  QString received;
};

TEST(Member, ChildObjectClassesByName) {
  static const SAO_RUNTIME_CLASS kFake{u"SA_TestObject",
                                       [] { return std::unique_ptr<SAO_RuntimeObject>(new FakeObject); }};
  SAO_RegisterObjectClass(&kFake);
  SAO_MEMBER child;
  child.SetAsObjectAttribute(u"Computer", u"Things", u"", nullptr, nullptr, 1, 0, nullptr, 2);
  EXPECT_EQ(child.IsValueInitialized(), 0);
  EXPECT_EQ(child.SetValueAsString(u"sa_testobject"), S_OK);
  EXPECT_EQ(child.valueClass, nullptr);
  EXPECT_EQ(child.SetValueAsString(u"SA_TestObject"), S_OK);
  EXPECT_EQ(child.valueClass, &kFake);
  child.SetRuntimeParams(u"runtime");
  QString params;
  EXPECT_EQ(child.GetValueObjectClass(&params), &kFake);
  EXPECT_EQ(params, QStringLiteral("runtime"));
  std::unique_ptr<SAO_RuntimeObject> object = child.GetValueObjectClass();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(static_cast<FakeObject*>(object.get())->received, QStringLiteral("runtime"));
  SAO_UnregisterObjectClass(u"SA_TestObject");
  EXPECT_EQ(SAO_GetObjectClass(u"SA_TestObject"), nullptr);
}

TEST(Member, WmiTestIsZeroWithoutOne) {
  SAO_MEMBER member = MemberAttribute(u"Name", SDT_TEXT);
  QString key, value;
  EXPECT_EQ(member.IsWMI_Object(&key, &value), 0);
  SAO_MEMBER::SetWMIMemberTest([](const SAO_MEMBER* m, QString* k, QString*) {
    *k = m->name;
    return 1;
  });
  EXPECT_EQ(member.IsWMI_Object(&key, &value), 1);
  EXPECT_EQ(key, QStringLiteral("Name"));
  SAO_MEMBER::SetWMIMemberTest(nullptr);
}

TEST(Member, CopiesHaveTheirOwnStatus) {
  SAO_MEMBER original = Method();
  original.SetObjectStatus(E_ACCESSDENIED);
  SAO_MEMBER copy(original);
  copy.SetObjectStatus(S_OK);
  copy.arguments[0].SetValueAsString(u"changed");
  EXPECT_EQ(original.GetObjectStatus().GetListRetcode(), retcode::FromHRESULT(E_ACCESSDENIED));
  EXPECT_EQ(original.arguments[0].GetValueAsString(), QStringLiteral("alpha"));

  // A shared status is the same result object.
  Services::KCoS::Operator::OQryResult shared;
  copy.SetObjectStatus(shared);
  shared.SetListRetcode(retcode::FromHRESULT(E_FAIL));
  EXPECT_EQ(copy.GetObjectStatus().GetListRetcode(), retcode::FromHRESULT(E_FAIL));

  // Copied from a member without a status, a copy still gets its own: made new, or assigned over one
  // whose status another holder shares.
  const SAO_MEMBER plain = Method();
  SAO_MEMBER made(plain);
  made.SetObjectStatus(E_FAIL);
  SAO_MEMBER assigned = Method();
  Services::KCoS::Operator::OQryResult held;
  held.SetListRetcode(retcode::FromHRESULT(E_ACCESSDENIED));
  assigned.SetObjectStatus(held);
  assigned = plain;
  assigned.SetObjectStatus(E_FAIL);
  EXPECT_EQ(made.GetObjectStatus().GetListRetcode(), retcode::FromHRESULT(E_FAIL));
  EXPECT_EQ(assigned.GetObjectStatus().GetListRetcode(), retcode::FromHRESULT(E_FAIL));
  EXPECT_EQ(held.GetListRetcode(), retcode::FromHRESULT(E_ACCESSDENIED));
  EXPECT_EQ(plain.GetObjectStatus().ODataObject::GetSize(), 0u);

  copy.Reset();
  EXPECT_EQ(copy.GetMethodArgCount(), 0);
  EXPECT_EQ(copy.type, SMT_NONE);
  EXPECT_TRUE(copy.name.isEmpty());
  EXPECT_EQ(copy.IsValueInitialized(), 0);
}

TEST(Member, FirstGenerationElements) {
  auto document = Parse(QStringLiteral(
      "<KesDOG><Member><Type>4</Type><uID>3</uID><Name>Logon</Name><Description>d</Description>"
      "<RootOwner>User</RootOwner><Locator>User.Logon</Locator><ParentSet></ParentSet><m_propType>4</m_propType>"
      "<value> 17 </value>"
      "<KSAObjectMethodArgument><Name>When</Name><Type>3</Type><uiDisplay>1</uiDisplay>"
      "<Value>20240205143000</Value></KSAObjectMethodArgument>"
      "<KSAObjectMethodArgument><Name>Force</Name><Type>1</Type><Value>True</Value></KSAObjectMethodArgument>"
      "<KSAObjectMethodArgument><Name>Count</Name><Type>19</Type></KSAObjectMethodArgument>"
      "</Member><Date><Type>2</Type><Name>Created</Name><m_propType>6</m_propType><value>garbage</value></Date>"
      "</KesDOG>"));
  SAO_MEMBER member;
  EXPECT_EQ(member.LoadReportMember_v1(document.get(), Child(*document, u"Member")), 0u);
  EXPECT_EQ(member.type, SMT_METHOD);
  EXPECT_EQ(member.propType, SDT_INT32);
  EXPECT_EQ(member.GetValue(), 17);
  ASSERT_EQ(member.GetMethodArgCount(), 3);
  EXPECT_EQ(member.arguments[0].propType, SDT_DATETIME);
  EXPECT_EQ(member.arguments[0].uiDisplay, 1);
  EXPECT_EQ(member.arguments[0].Required, 1);
  EXPECT_EQ(member.arguments[1].propType, SDT_BOOLEAN);
  EXPECT_EQ(member.arguments[1].GetValue(), -1);
  EXPECT_EQ(member.arguments[2].propType, static_cast<SAO_DATATYPE>(19));
  EXPECT_EQ(member.arguments[2].IsValueInitialized(), 0);

  SAO_MEMBER date;
  date.LoadReportMember_v1(document.get(), Child(*document, u"Date"));
  EXPECT_EQ(date.propType, SDT_DATETIME);
  EXPECT_EQ(date.IsValueInitialized(), 0);
}

// A password in the cipher's form that does not decipher is kept unread, not used as the password.
TEST(Member, FirstGenerationPasswordsThatDoNotDecipherHaveNoValue) {
  auto document = Parse(QStringLiteral(
      "<KesDOG><Member><Type>4</Type><Name>Admin Password</Name><m_propType>8</m_propType>"
      "<value>1C 22 92 30 04 7F 1B AF CF</value>"
      "<KSAObjectMethodArgument><Name>Password</Name><Type>8</Type><Value>1C 22 92</Value></KSAObjectMethodArgument>"
      "<KSAObjectMethodArgument><Name>Old Password</Name><Type>8</Type><Value>open</Value></KSAObjectMethodArgument>"
      "</Member></KesDOG>"));
  SAO_MEMBER member;
  member.LoadReportMember_v1(document.get(), Child(*document, u"Member"));
  EXPECT_EQ(member.IsValueInitialized(), 0);
  EXPECT_TRUE(member.HasUnconvertedValue());
  ASSERT_EQ(member.GetMethodArgCount(), 2);
  EXPECT_EQ(member.arguments[0].IsValueInitialized(), 0);
  EXPECT_TRUE(member.arguments[0].HasUnconvertedValue());
  EXPECT_EQ(member.arguments[1].GetValueAsString(), QStringLiteral("open"));

  // Saved, the undeciphered texts are written back as they were read, not enciphered again.
  auto saved = NewDocument();
  ASSERT_EQ(member.SaveReportMember(saved.get(), saved->InsertObject(u"Member", 0)), 0u);
  const QString xml = saved->GetXMLstring(0, 0);
  EXPECT_TRUE(xml.contains(QStringLiteral("<data>1C 22 92 30 04 7F 1B AF CF</data>"))) << xml.toStdString();
  EXPECT_TRUE(xml.contains(QStringLiteral("<data>1C 22 92</data>"))) << xml.toStdString();
  EXPECT_FALSE(xml.contains(QStringLiteral("open"))) << xml.toStdString();
  EXPECT_EQ(xml.count(QStringLiteral("<data>")), 3) << xml.toStdString();
}

}  // namespace
