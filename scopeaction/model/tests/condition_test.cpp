#include <gtest/gtest.h>

#include "scopeaction/model/condition.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

using kes::testing::Child;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_MEMBER ConditionAttribute(const char16_t* locator, SAO_DATATYPE type, const char16_t* owner = u"Computer") {
  SAO_MEMBER member;
  const QString path = QString::fromUtf16(locator);
  member.SetAsAttribute(owner, W(path.section(u'.', -1)), u"", type, SDST_NONE, 0, 1, 0, 0, 0, 0, u"", 1);
  member.locator = path;
  return member;
}

SAO_CONDITION_ITEM Item(const SAO_MEMBER& member, SA_CONDITION_TYPE type, CONDITION_SCOPE scope = CS_ANY_INSTANCE) {
  SAO_Condition list;
  return list.Add(member, type, scope);
}

struct OperatorCase {
  SA_CONDITION_TYPE type;
  SAO_DATATYPE dataType;
  const char16_t* actual;  // null: not set
  const char16_t* expected;
  int result;
};

const OperatorCase kOperators[] = {
    {SCT_EQUAL, SDT_INT32, u"5", u"5", 1},
    {SCT_EQUAL, SDT_TEXT, u"server01", u"SERVER01", 1},
    {SCT_EQUAL, SDT_BOOLEAN, u"True", u"False", 0},
    {SCT_NOT_EQUAL, SDT_INT32, u"5", u"6", 1},
    {SCT_NOT_EQUAL, SDT_BOOLEAN, u"True", u"True", 0},
    {SCT_LESS, SDT_INT32, u"5", u"6", 1},
    {SCT_LESS, SDT_TEXT, u"a", u"b", 0},
    {SCT_LESS, SDT_BOOLEAN, u"False", u"True", 0},
    {SCT_GREATER, SDT_DOUBLE, u"6.5", u"6.25", 1},
    {SCT_GREATER, SDT_TEXT, u"b", u"a", 0},
    {SCT_GREATER, SDT_DATETIME, u"20240206000000", u"20240205000000", 1},
    {SCT_LESS, SDT_DATETIME, u"not a date", u"20240205000000", 0},
    {SCT_LESS, SDT_DATETIME, nullptr, u"20240205000000", 1},
    {SCT_BEGINS_WITH, SDT_TEXT, u"Server01", u"server", 1},
    {SCT_BEGINS_WITH, SDT_TEXT, u"Server01", u"Server01x", 0},
    {SCT_BEGINS_WITH, SDT_INT32, u"12345", u"12", 0},
    {SCT_NOT_BEGINS_WITH, SDT_TEXT, u"Server01", u"Server01x", 1},
    {SCT_NOT_BEGINS_WITH, SDT_TEXT, u"Server01", u"SERVER", 0},
    {SCT_ENDS_WITH, SDT_TEXT, u"Server01", u"R01", 1},
    {SCT_ENDS_WITH, SDT_TEXT, u"01", u"r01", 0},
    {SCT_NOT_ENDS_WITH, SDT_TEXT, u"01", u"r01", 1},
    {SCT_NOT_ENDS_WITH, SDT_TEXT, u"Server01", u"01", 0},
    {SCT_CONTAINS, SDT_TEXT, u"Main SERVER room", u"server", 1},
    {SCT_CONTAINS, SDT_TEXT, u"anything", u"", 1},
    {SCT_CONTAINS, SDT_BOOLEAN, u"True", u"True", 0},
    {SCT_NOT_CONTAINS, SDT_TEXT, u"Main room", u"server", 1},
    {SCT_CONTAINS_ANY, SDT_TEXT, u"xxBETAxx", u"alpha, beta", 1},
    {SCT_CONTAINS_ANY, SDT_TEXT, u"gamma", u"alpha, beta", 0},
    {SCT_CONTAINS_ANY, SDT_TEXT, u"alpha", u" , ,, ", 0},
    {SCT_CONTAINS_ALL, SDT_TEXT, u"alpha and beta", u"alpha, beta", 1},
    {SCT_CONTAINS_ALL, SDT_TEXT, u"alpha only", u"alpha, beta", 0},
    {SCT_CONTAINS_ALL, SDT_TEXT, u"alpha", u" , ,, ", 0},
    {SCT_CONTAINS_ALL, SDT_INT32, u"12", u"1, 2", 0},
    {SCT_DEFINED, SDT_TEXT, u"", u"", 0},
    {SCT_DEFINED, SDT_TEXT, u"x", u"", 1},
    {SCT_DEFINED, SDT_INT32, nullptr, u"", 0},
    {SCT_DEFINED, SDT_INT32, u"0", u"", 1},
    {SCT_NOT_DEFINED, SDT_TEXT, u"", u"", 1},
    {SCT_NOT_DEFINED, SDT_DATETIME, nullptr, u"", 1},
    {SCT_NONE, SDT_INT32, u"5", u"5", 0},
    {static_cast<SA_CONDITION_TYPE>(99), SDT_INT32, u"5", u"5", 0},
    {static_cast<SA_CONDITION_TYPE>(-1), SDT_INT32, u"5", u"5", 0},
};

TEST(ConditionItem, OperatorsByType) {
  for (const OperatorCase& c : kOperators) {
    SAO_MEMBER actual = ConditionAttribute(u"Computer.Attr", c.dataType);
    if (c.actual) actual.SetValueAsString(c.actual);
    SAO_MEMBER expected = ConditionAttribute(u"Computer.Attr", c.dataType);
    expected.SetValueAsString(c.expected);
    const SAO_CONDITION_ITEM item = Item(expected, c.type);
    EXPECT_EQ(item.Execute(actual), c.result) << "type " << c.type << " on " << c.dataType << ": "
                                              << QString::fromUtf16(c.actual ? c.actual : u"(unset)").toStdString()
                                              << " vs " << QString::fromUtf16(c.expected).toStdString();
  }
}

TEST(ConditionItem, MethodItemsNeverCompare) {
  SAO_MEMBER method;
  method.SetAsMethod(u"Computer", u"Reboot", u"", 0, 0, 1, u"", 5);
  method.locator = QStringLiteral("Computer.Reboot");
  const SAO_MEMBER actual = method;
  EXPECT_EQ(Item(method, SCT_EQUAL).Execute(actual), 0);
  EXPECT_EQ(Item(method, SCT_NOT_EQUAL).Execute(actual), 1);
  EXPECT_EQ(Item(method, SCT_LESS).Execute(actual), 0);
  EXPECT_EQ(Item(method, SCT_GREATER).Execute(actual), 0);
}

struct CsvAccess : SAO_CONDITION_ITEM {
  using SAO_CONDITION_ITEM::ParseCSVValue;
};

TEST(ConditionItem, ParseCSVValue) {
  struct {
    const char16_t* text;
    const char16_t* pair;
    QStringList items;
    int result;
  } const cases[] = {
      {u"a,\"b, c\",d", nullptr, {"a", "b, c", "d"}, 1},
      {u"a, \"b, c\",d", nullptr, {"a", "\"b, c", "d"}, 1},
      {u"'x,y',z", nullptr, {"x,y", "z"}, 1},
      {u" one , two ,, three ", nullptr, {"one", "two", "three"}, 1},
      {u"", nullptr, {}, 1},
      {u" , ,, ", nullptr, {}, 1},
      {u"'open, ended", nullptr, {"open, ended"}, 0},
      {u"say \"hi\" there,b", nullptr, {"say \"hi\" there", "b"}, 1},
      {u"f(a,b),g", u"()", {"f(a,b)", "g"}, 1},
      {u"f(a,(b,c)),g", u"()", {"f(a,(b,c))", "g"}, 1},
      {u"f(a,b),g", nullptr, {"f(a", "b)", "g"}, 1},
      {u"a),b", u"()", {"a)", "b"}, 1},
      {u"\"", nullptr, {}, 1},
      {u"''", nullptr, {}, 1},
  };
  for (const auto& c : cases) {
    QStringList items{"stale"};
    EXPECT_EQ(CsvAccess::ParseCSVValue(c.text, &items, c.pair), c.result) << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(items, c.items) << QString::fromUtf16(c.text).toStdString();
  }
}

class ConditionList : public ::testing::Test {
 protected:
  void SetUp() override {
    own = ConditionAttribute(u"Computer.Name", SDT_TEXT);
    own.SetValue(u"WS01");
    shareName = ConditionAttribute(u"Computer.Shares.Share.Name", SDT_TEXT, u"Share");
    shareName.SetValue(u"data");
    sharePath = ConditionAttribute(u"Computer.Shares.Share.Path", SDT_TEXT, u"Share");
    service = ConditionAttribute(u"Computer.Services.Service.State", SDT_UINT32, u"Service");
    service.SetValue(4L);
    conditions.Add(own, SCT_BEGINS_WITH, CS_ANY_INSTANCE);
    conditions.Add(shareName, SCT_EQUAL, CS_ALL_INSTANCES);
    conditions.Add(sharePath, SCT_DEFINED, CS_ANY_INSTANCE);
    conditions.Add(service, SCT_EQUAL, CS_ANY_INSTANCE);
  }
  SAO_MEMBER own, shareName, sharePath, service;
  SAO_Condition conditions;
};

TEST_F(ConditionList, Selectors) {
  SAO_CONDITION_LIST items;
  EXPECT_EQ(conditions.GetObjectRootConditions(u"Computer", &items), 1);
  EXPECT_EQ(items[0].locator, QStringLiteral("Computer.Name"));
  EXPECT_EQ(conditions.GetObjectRootConditions(u"Share", &items), 2);
  EXPECT_EQ(conditions.GetObjectRootConditions(u"share", &items), 0);

  SAO_MEMBER_LIST reached;
  EXPECT_EQ(conditions.GetObjectRootChildDependencies(u"Computer", &reached), 2);
  EXPECT_EQ(reached[0].locator, QStringLiteral("Computer.Shares.Share.Name"));
  EXPECT_EQ(reached[1].locator, QStringLiteral("Computer.Services.Service.State"));

  SAO_Condition children;
  EXPECT_EQ(conditions.GetChildObjectsSAO_Condition(u"Share", CS_BOTH, &children), 2);
  EXPECT_EQ(conditions.GetChildObjectsSAO_Condition(u"Share", CS_ALL_INSTANCES, &children), 1);
  EXPECT_EQ(children.GetItems()[0].locator, QStringLiteral("Computer.Shares.Share.Name"));
  EXPECT_EQ(conditions.GetChildObjectsSAO_Condition(u"Share", CS_ANY_INSTANCE, &children), 1);
  EXPECT_EQ(children.GetItems()[0].locator, QStringLiteral("Computer.Shares.Share.Path"));
  EXPECT_EQ(conditions.GetChildObjectsSAO_Condition(u"Computer", CS_BOTH, &children), 0);
  EXPECT_EQ(conditions.GetChildObjectsSAO_Condition(u"Services", CS_BOTH, &children), 1);

  SAO_MEMBER wanted = ConditionAttribute(u"Computer.Shares.Share.Name", SDT_TEXT);
  SA_CONDITION_TYPE type = SCT_NONE;
  EXPECT_EQ(conditions.GetCondition(&wanted, &type), 1);
  EXPECT_EQ(type, SCT_EQUAL);
  EXPECT_EQ(wanted.GetValueAsString(), QStringLiteral("data"));
  SAO_MEMBER missing = ConditionAttribute(u"Computer.Nothing", SDT_TEXT);
  EXPECT_EQ(conditions.GetCondition(&missing, &type), 0);
}

TEST_F(ConditionList, RemoveMatchesTypeAndMember) {
  SAO_CONDITION_ITEM item = Item(own, SCT_EQUAL);
  conditions.Remove(&item);
  EXPECT_EQ(conditions.GetConditionCount(), 4);
  item.conditionType = SCT_BEGINS_WITH;
  item.SetValue(u"other");
  conditions.Remove(&item);
  EXPECT_EQ(conditions.GetConditionCount(), 4);
  item.SetValue(u"WS01");
  conditions.Remove(&item);
  EXPECT_EQ(conditions.GetConditionCount(), 3);
  conditions.Remove(nullptr);
  EXPECT_EQ(conditions.GetConditionCount(), 3);
}

TEST_F(ConditionList, ExecuteObjectConditions) {
  SAO_CONDITION_LIST items;
  conditions.GetObjectRootConditions(u"Computer", &items);
  SAO_MEMBER actual = own;
  actual.SetValue(u"WS01-EAST");
  EXPECT_EQ(SAO_Condition::ExecuteObjectConditions(items, {actual}), 1);
  actual.SetValue(u"DC01");
  EXPECT_EQ(SAO_Condition::ExecuteObjectConditions(items, {actual}), 0);
  // A member not among the queried values fails the object, also with a different data type.
  EXPECT_EQ(SAO_Condition::ExecuteObjectConditions(items, {}), 0);
  SAO_MEMBER retyped = ConditionAttribute(u"Computer.Name", SDT_INT32);
  EXPECT_EQ(SAO_Condition::ExecuteObjectConditions(items, {retyped}), 0);
  EXPECT_EQ(SAO_Condition::ExecuteObjectConditions({}, {}), 1);
}

TEST_F(ConditionList, DynamicMembers) {
  SAO_MEMBER dynamic = ConditionAttribute(u"Computer.Description", SDT_TEXT);
  LONG at = 0;
  dynamic.GetDynaCtrl()->AddSAOMember(&own, &at);
  conditions.Add(dynamic, SCT_CONTAINS, CS_ANY_INSTANCE);
  SAO_MEMBER_LIST needed{own, own};
  EXPECT_EQ(conditions.GetObjectRootDynamicMembers(nullptr, &needed), 1);
  EXPECT_EQ(needed[0].locator, QStringLiteral("Computer.Name"));
}

TEST_F(ConditionList, ElementRoundTrip) {
  auto document = NewDocument();
  const LONG module = document->InsertObject(u"ActionModule", 0);
  EXPECT_EQ(conditions.Save(document.get(), module), 0u);
  auto again = Reread(*document);
  SAO_Condition loaded;
  EXPECT_EQ(loaded.Load(again.get(), Child(*again, u"ActionModule"), 0), 0u);
  ASSERT_EQ(loaded.GetConditionCount(), 4);
  for (int i = 0; i < 4; ++i) {
    const SAO_CONDITION_ITEM& a = conditions.GetItems()[i];
    const SAO_CONDITION_ITEM& b = loaded.GetItems()[i];
    EXPECT_EQ(a.conditionType, b.conditionType);
    EXPECT_EQ(a.objectScope, b.objectScope);
    EXPECT_TRUE(static_cast<const SAO_MEMBER&>(a) == b) << i;
  }

  SAO_Condition none;
  none.Add(own, SCT_EQUAL, CS_ANY_INSTANCE);
  EXPECT_EQ(none.Load(again.get(), 0, 0), 0x80090005u);
  EXPECT_EQ(none.GetConditionCount(), 0);
}

TEST(ConditionElement, MissingPropertiesReadAsDefaults) {
  auto document = Parse(
      QStringLiteral("<KesDOG><ActionModule><Conditions>"
                     "<Condition><Type>8</Type><KSAObjectMember><Type>2</Type><Name>Name</Name><propType>8</propType>"
                     "</KSAObjectMember></Condition>"
                     "<Condition />"
                     "</Conditions></ActionModule></KesDOG>"));
  SAO_Condition loaded;
  EXPECT_EQ(loaded.Load(document.get(), Child(*document, u"ActionModule"), 0), 0u);
  ASSERT_EQ(loaded.GetConditionCount(), 2);
  EXPECT_EQ(loaded.GetItems()[0].conditionType, SCT_CONTAINS);
  EXPECT_EQ(loaded.GetItems()[0].objectScope, CS_ANY_INSTANCE);
  EXPECT_EQ(loaded.GetItems()[0].name, QStringLiteral("Name"));
  EXPECT_EQ(loaded.GetItems()[1].conditionType, SCT_NONE);
  EXPECT_EQ(loaded.GetItems()[1].type, SMT_NONE);
}

}  // namespace
