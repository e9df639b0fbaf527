#include <gtest/gtest.h>

#include <thread>

#include "core/startup.h"
#include "scopeaction/objects/tests/exec_fixture.h"

namespace {

using kes::testing::ExecutionTest;
using kes::testing::ScriptedObject;

constexpr HRESULT kQueriesDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x80070490);

class QueryingObject : public ScriptedObject {
 public:
  using ScriptedObject::ScriptedObject;
  using SA_baseObject::PreQueryObjectDynaValues;
  using SA_baseObject::QueryObjectDynaValue;
  using SA_baseObject::QueryObjectProperties;
};

class QueryTest : public ExecutionTest {
 protected:
  std::unique_ptr<QueryingObject> Computer(const QString& bind) {
    auto object = std::make_unique<QueryingObject>(u"SA_ComputerObject", 1);
    object->Bind(W(bind));
    object->m_LogContext.typeName = object->m_csObjectType;
    object->m_LogContext.objectName = bind;
    SAO_RunState::SetCurrentStore(&db_);
    return object;
  }
};

TEST_F(QueryTest, AFailedMemberIsClearedAndGivesItsOwnOrTheCommonResult) {
  script().values[QStringLiteral("PC|System Computer Name")] = QStringLiteral("PC");
  script().values[QStringLiteral("PC|Domain Role")] = QStringLiteral("Member");
  script().failures[QStringLiteral("PC|Is Pingable")] = kQueriesDenied;
  auto computer = Computer(QStringLiteral("PC"));
  const SAO_MEMBER pingable = Find(u"SA_ComputerObject", u"Is Pingable", SAIT_REPORT);

  SAO_MEMBER_LIST one{pingable};
  one[0].SetValueAsString(u"1");
  EXPECT_EQ(computer->QueryObjectProperties(&one), kQueriesDenied);
  EXPECT_FALSE(one[0].IsValueInitialized());

  SAO_MEMBER_LIST three{Find(u"SA_ComputerObject", u"System Computer Name", SAIT_REPORT), pingable,
                        Find(u"SA_ComputerObject", u"Domain Role", SAIT_REPORT)};
  EXPECT_EQ(computer->QueryObjectProperties(&three), static_cast<HRESULT>(0x800700A0));
  EXPECT_EQ(three[0].GetValueAsString(), QStringLiteral("PC"));
  EXPECT_FALSE(three[1].IsValueInitialized());
  EXPECT_EQ(three[2].GetValueAsString(), QStringLiteral("Member"));
  EXPECT_EQ(three[1].GetObjectStatus().GetListRetcode(), retcode::FromHRESULT(kQueriesDenied));
}

TEST_F(QueryTest, DynamicValuesReachMembersLevelByLevel) {
  script().children[QStringLiteral("PC|Local Users")] = {
      {u"SA_UserLocalObject", QStringLiteral("u0"), QStringLiteral("u0"), 0, 1},  // no values of its own
      {u"SA_UserLocalObject", QStringLiteral("u1"), QStringLiteral("u1")},
      {u"SA_UserLocalObject", QStringLiteral("u2"), QStringLiteral("u2")}};
  script().children[QStringLiteral("u1|Groups")] = {{u"SA_GroupLocalObject", QStringLiteral("G1"), QStringLiteral("G1")}};
  script().values[QStringLiteral("G1|Description")] = QStringLiteral("Bench");
  auto computer = Computer(QStringLiteral("PC"));
  SAO_CACHE cache;

  struct Case {
    const char16_t* path;
    HRESULT result;
    const char* value;  // null: not set
  } cases[] = {
      {u"Local Users.Groups.Description", S_OK, "Bench"},  // two child levels down, through the first user
      // u1 answers with no value: no text is made of it.
      {u"Local Users.Display Name", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.path).toStdString());
    SAO_ACTION_ITEM item = Item(u"Description", SAIT_SET);
    SAO_MEMBER member = Find(u"SA_ComputerObject", c.path, SAIT_REPORT);
    item.GetDynaCtrl()->AddSAOMember(&member, nullptr);
    EXPECT_EQ(computer->QueryObjectDynaValue(&item, &cache), c.result);
    EXPECT_EQ(item.IsValueInitialized(), c.value ? 1 : 0);
    if (c.value) {
      EXPECT_EQ(item.GetValueAsString().toStdString(), c.value);
    }
  }
  EXPECT_EQ(script().listings.load(), 2);  // "Local Users" once, u1's "Groups" once

  // A member of another object type, not reached through a child, has no parameters.
  SAO_ACTION_ITEM item = Item(u"Description", SAIT_SET);
  SAO_MEMBER first = Find(u"SA_UserDomainObject", u"First Name", SAIT_REPORT);
  item.GetDynaCtrl()->AddSAOMember(&first, nullptr);
  EXPECT_EQ(computer->QueryObjectDynaValue(&item, &cache), static_cast<HRESULT>(0x80070492));

  // A definition with no member is left as it is.
  SAO_ACTION_ITEM plain = Item(u"Description", SAIT_SET, u"kept");
  ASSERT_EQ(plain.GetDynaCtrl()->UpdateDefString(u"just text"), 1);
  EXPECT_EQ(computer->QueryObjectDynaValue(&plain, &cache), S_OK);
  EXPECT_EQ(plain.GetValueAsString(), QStringLiteral("kept"));
}

TEST_F(QueryTest, AChildKindWithoutObjectsGivesNoValueToComputeWith) {
  script().children[QStringLiteral("PC-N|Local Users")] = {
      {u"SA_UserLocalObject", QStringLiteral("u0"), QStringLiteral("u0"), 0, 1}};  // no values of its own
  auto computer = Computer(QStringLiteral("PC-N"));
  SAO_CACHE cache;
  for (const char16_t* path : {u"Shares.Path", u"Local Users.Display Name"}) {
    SCOPED_TRACE(QString::fromUtf16(path).toStdString());
    SAO_MEMBER_LIST members{Find(u"SA_ComputerObject", path, SAIT_REPORT)};
    EXPECT_EQ(computer->PreQueryObjectDynaValues(&members, &cache), kNoObject);
    EXPECT_FALSE(members[0].IsValueInitialized());

    // A set item computed from it keeps the value it had rather than one made of nothing.
    SAO_ACTION_ITEM item = Item(u"Description", SAIT_SET, u"kept");
    SAO_MEMBER member = Find(u"SA_ComputerObject", path, SAIT_REPORT);
    item.GetDynaCtrl()->AddSAOMember(&member, nullptr);
    EXPECT_EQ(computer->QueryObjectDynaValue(&item, &cache), kNoObject);
    EXPECT_EQ(item.GetValueAsString(), QStringLiteral("kept"));
  }
  EXPECT_TRUE(cache.values.empty());
  EXPECT_EQ(script().listings.load(), 2);  // each kind listed once
  // And said once for each kind in the record, however many members needed it.
  const QString none = QStringLiteral("No object was found.");
  EXPECT_EQ(Section(u"Error_Nodes"),
            QStringList({QStringLiteral("Computer Name=PC-N Bindstring=PC-N"),
                         QStringLiteral("  Query_Objects Property=Shares Error=%1").arg(none),
                         QStringLiteral("  Query_Objects Property=Local Users Error=%1").arg(none)}));
}

TEST_F(QueryTest, WinNTBindStringsAreNormalisedOnceThenCached) {
  const QString given = QStringLiteral("winnt://kestrava/LHOLM");
  const QString normal = QStringLiteral("WinNT://KESTRAVA/lholm");
  constexpr int kThreads = 8;
  std::vector<QString> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = SA_baseObject::NormalizeBindString(given); });
  for (std::thread& thread : threads) thread.join();
  // "winnt://" is not the prefix, so nothing is done.
  for (const QString& answer : answers) EXPECT_EQ(answer, given);

  const QString winnt = QStringLiteral("WinNT://kestrava/LHOLM");
  for (int i = 0; i < kThreads; ++i)
    threads[static_cast<std::size_t>(i)] =
        std::thread([&, i] { answers[static_cast<std::size_t>(i)] = SA_baseObject::NormalizeBindString(winnt); });
  for (std::thread& thread : threads) thread.join();
  for (const QString& answer : answers) EXPECT_EQ(answer, normal);
  BindStringCache* cache = GetBindStringCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->list, QStringList({winnt, normal}));

  // Answered from the cache, ignoring case: a changed entry shows.
  cache->list[1] = QStringLiteral("WinNT://CACHED/lholm");
  EXPECT_EQ(SA_baseObject::NormalizeBindString(QStringLiteral("WinNT://KESTRAVA/lholm")), cache->list[1]);
  const QString ldap = QStringLiteral("LDAP://cn=anna berg,ou=staff,dc=KESTRAVA,dc=test");
  EXPECT_EQ(SA_baseObject::NormalizeBindString(ldap), ldap);
  EXPECT_EQ(cache->list.size(), 2);
  SAO_RunState::ResetRun();
  EXPECT_TRUE(cache->list.isEmpty());
}

}  // namespace
