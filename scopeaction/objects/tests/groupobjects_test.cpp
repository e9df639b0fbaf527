// The group scope objects over the fixture network: each row of both classes, sets applied and read back,
// the member methods with their blank and pattern arguments, and the members as child objects.
#include <gtest/gtest.h>

#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/tests/scope_fixture.h"

namespace kes::testing {
namespace {

constexpr char16_t kDomainGroup[] = u"SA_GroupDomainObject";
constexpr char16_t kLocalGroup[] = u"SA_GroupLocalObject";

class GroupObjectsTest : public ScopeObjectsTest {
 protected:
  template <typename T>
  static std::unique_ptr<T> Bound(const char16_t* bind) {
    auto group = std::make_unique<T>(1);
    EXPECT_EQ(group->Bind(bind), S_OK);
    return group;
  }
  static std::string Read(SA_baseObject& object, const char16_t* className, const QString& name) {
    SAO_MEMBER member = Member(className, name);
    const HRESULT hr = object.QueryObjectProperty(&member);
    EXPECT_EQ(Status(member), static_cast<std::uint32_t>(hr)) << name.toStdString();
    const QString value = !member.IsValueInitialized() ? QStringLiteral("<none>")
                          : member.IsTypeDateTime()     ? DateText(member)
                                                        : member.GetValueAsString();
    return QString::number(static_cast<std::uint32_t>(hr), 16).toStdString() + " " + value.toStdString();
  }
  static HRESULT Exec(SA_baseObject& object, const char16_t* className, const QString& name, const QString& argument) {
    SAO_MEMBER member = Method(className, name, {argument});
    QString error;
    return object.ExecObjectMethod(&member, &error);
  }
  static QStringList Members(SA_GroupObject& group) {
    SA_OBJECT_LIST list;
    EXPECT_EQ(group.InstanciateObjectChildMembers(u"Members", &list), S_OK);
    QStringList names;
    for (const auto& m : list) names << m->m_csObjectName;
    return names;
  }
};

TEST_F(GroupObjectsTest, BothClassesAnswerTheirRows) {
  auto alpha = Bound<SA_GroupDomainObject>(kAlpha);
  const std::pair<const char*, const char*> domainRows[] = {
      {"NT Account Name", "0 Project Alpha"},
      {"NT Account Name (UNC)", "0 KESTRAVA\\Project Alpha"},
      {"AD Account Name", "0 CN=Project Alpha"},
      {"Member Count", "0 3"},
      {"Group ID", "0 1124"},
      {"Description", "0 Alpha project team"},
      {"Email", "0 alpha@kestrava.test"},
      {"Note", "0 Ends in June"},
      {"Scope", "0 2"},
      {"Type", "0 1"},
  };
  for (const auto& [name, expected] : domainRows)
    EXPECT_EQ(Read(*alpha, kDomainGroup, QString::fromUtf8(name)), expected) << name;
  auto recipients = Bound<SA_GroupDomainObject>(kRecipients);
  EXPECT_EQ(Read(*recipients, kDomainGroup, QStringLiteral("Scope")), "0 1");
  EXPECT_EQ(Read(*recipients, kDomainGroup, QStringLiteral("Type")), "0 0");

  // The local class reads "Member Count" with the domain row 5 and "Description" with row 7.
  auto operators = Bound<SA_GroupLocalObject>(kLabOperators);
  const std::pair<const char*, const char*> localRows[] = {
      {"NT Account Name", "0 Lab Operators"},
      {"NT Account Name (UNC)", "0 WS01\\Lab Operators"},
      {"Member Count", "0 2"},
      {"Description", "0 Run the bench programs"},
  };
  for (const auto& [name, expected] : localRows)
    EXPECT_EQ(Read(*operators, kLocalGroup, QString::fromUtf8(name)), expected) << name;
}

TEST_F(GroupObjectsTest, OnlyTheThreeTextsAreSet) {
  {
    auto alpha = Bound<SA_GroupDomainObject>(kAlpha);
    for (const char* name : {"Description", "Email", "Note"}) {
      SAO_MEMBER member = Member(kDomainGroup, QString::fromUtf8(name));
      member.SetValueAsString(W(QStringLiteral("new ") + name));
      EXPECT_EQ(alpha->SetObjectProperty(&member), S_OK) << name;
    }
    SAO_MEMBER scope = Member(kDomainGroup, QStringLiteral("Scope"));
    scope.SetValueAsString(u"1");
    EXPECT_EQ(alpha->SetObjectProperty(&scope), SA_E_UNKNOWN_MEMBER);
    EXPECT_EQ(Status(scope), 0x80070648u);
    EXPECT_EQ(alpha->SetObjectPropertiesApply(), S_OK);
  }
  auto alpha = Bound<SA_GroupDomainObject>(kAlpha);
  EXPECT_EQ(Read(*alpha, kDomainGroup, QStringLiteral("Description")), "0 new Description");
  EXPECT_EQ(Read(*alpha, kDomainGroup, QStringLiteral("Email")), "0 new Email");
  EXPECT_EQ(Read(*alpha, kDomainGroup, QStringLiteral("Note")), "0 new Note");
  EXPECT_EQ(Read(*alpha, kDomainGroup, QStringLiteral("Scope")), "0 2");
}

TEST_F(GroupObjectsTest, MemberMethodsByNameAndByPattern) {
  struct Case {
    const char* name;
    const char16_t* group;
    const char* method;
    QString argument;
    HRESULT result;
    QStringList members;  // afterwards
  };
  const Case cases[] = {
      {"add by NT name", kTier2, "Add member", "KESTRAVA\\polsen", S_OK, {"Helpdesk", "polsen"}},
      {"remove one account", kRecipients, "Remove member", "  KESTRAVA\\anna  ", S_OK,
       {"JSmith", "jmueller", "former", "lholm"}},
      {"remove all but those ending in holm", kRecipients, "Remove member", "!*holm", S_OK, {"lholm"}},
      {"remove all starting with j", kRecipients, "Remove member", "j*", S_OK, {"anna", "former", "lholm"}},
      {"an empty name", kTier2, "Add member", "", E_INVALIDARG, {"Helpdesk"}},
      {"blanks are trimmed before a removal", kTier2, "Remove member", "   ", E_INVALIDARG, {"Helpdesk"}},
  };
  for (const Case& c : cases) {
    copyNetworkFixture(root_);
    auto group = Bound<SA_GroupDomainObject>(c.group);
    EXPECT_EQ(Exec(*group, kDomainGroup, QString::fromUtf8(c.method), c.argument), c.result) << c.name;
    EXPECT_EQ(Members(*Bound<SA_GroupDomainObject>(c.group)), c.members) << c.name;
  }
  // Blanks given to "Add member" are not trimmed: they go on to name an account, which is not found.
  auto tier2 = Bound<SA_GroupDomainObject>(kTier2);
  const HRESULT blank = Exec(*tier2, kDomainGroup, QStringLiteral("Add member"), QStringLiteral("   "));
  EXPECT_TRUE(FAILED(blank));
  EXPECT_NE(blank, E_INVALIDARG);

  // A local group takes ".\\NAME" as an account of its computer.
  auto operators = Bound<SA_GroupLocalObject>(kLabOperators);
  EXPECT_EQ(Exec(*operators, kLocalGroup, QStringLiteral("Add member"), QStringLiteral(".\\kiosk")), S_OK);
  EXPECT_TRUE(Members(*Bound<SA_GroupLocalObject>(kLabOperators)).contains(QStringLiteral("kiosk")));
}

TEST_F(GroupObjectsTest, MembersAreChildObjectsThatAnswerThemselves) {
  auto alpha = Bound<SA_GroupDomainObject>(kAlpha);
  SA_OBJECT_LIST list;
  ASSERT_EQ(alpha->InstanciateObjectChildMembers(u"Members", &list), S_OK);
  ASSERT_EQ(list.size(), 3u);
  const char* types[] = {"0 User", "0 Computer", "0 Group"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->GetBindstring(), list[i]->m_csObjectName);
    EXPECT_EQ(Read(*list[i], u"SA_GroupMemberObject", QStringLiteral("Object Type")), types[i]);
  }
  EXPECT_EQ(Read(*list[0], u"SA_GroupMemberObject", QStringLiteral("NT Account Name (UNC)")), "0 KESTRAVA\\lholm");
  EXPECT_EQ(Read(*list[0], u"SA_GroupMemberObject", QStringLiteral("Parent Container Name")),
            "0 kestrava.test/Staff/Contractors");
  EXPECT_EQ(Read(*list[0], u"SA_GroupMemberObject", QStringLiteral("Is Member's Primary Group")), "0 False");

  // A member the class does not have: 0x80070648, also in the status.
  SAO_MEMBER stranger = Member(u"SA_GroupMemberObject", QStringLiteral("AD Account Name"));
  stranger.name = QStringLiteral("Shoe Size");
  EXPECT_EQ(list[0]->QueryObjectProperty(&stranger), SA_E_UNKNOWN_MEMBER);
  EXPECT_EQ(Status(stranger), 0x80070648u);

  // "Delete Object" takes the member out of the group it was listed from.
  QString error;
  SAO_MEMBER remove = Method(u"SA_GroupMemberObject", QStringLiteral("Delete Object"), {});
  EXPECT_EQ(list[1]->ExecObjectMethod(&remove, &error), S_OK);
  EXPECT_EQ(Members(*Bound<SA_GroupDomainObject>(kAlpha)), QStringList({"lholm", "Helpdesk"}));

  EXPECT_EQ(alpha->InstanciateObjectChildMembers(u"Groups", &list), E_INVALIDARG);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Members(*Bound<SA_GroupLocalObject>(kLabOperators)), QStringList({"labtech", "lholm"}));
}

TEST_F(GroupObjectsTest, AnUnboundGroupMemberAnswersNothing) {
  SA_GroupMemberObject empty(1);
  SAO_MEMBER name = Member(u"SA_GroupMemberObject", QStringLiteral("NT Account Name"));
  EXPECT_EQ(empty.QueryObjectProperty(&name), S_OK);
  EXPECT_FALSE(name.IsValueInitialized());
  QString error;
  SAO_MEMBER remove = Method(u"SA_GroupMemberObject", QStringLiteral("Delete Object"), {});
  EXPECT_EQ(empty.ExecObjectMethod(&remove, &error), SA_E_UNKNOWN_MEMBER);
  empty.ResetGroupMember();
  EXPECT_EQ(empty.child(), nullptr);
}

}  // namespace
}  // namespace kes::testing
