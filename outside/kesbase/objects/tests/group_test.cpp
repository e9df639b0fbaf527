#include "outside/kesbase/objects/group.h"

#include <gtest/gtest.h>

#include "outside/kesbase/objects/container.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "outside/kesbase/objects/user.h"

namespace {

using namespace kes::testing;
using namespace kesobjects;

class GroupTest : public ObjectsTest {
 protected:
  // "name:type" of each member, a "*" after a member by primary group.
  static QStringList Members(const CKesGroup& group) {
    CKesRootObjectList list;
    EXPECT_EQ(group.get_Members(list), S_OK);
    QStringList out;
    for (const auto& o : list) {
      const auto* m = static_cast<const CKesGroupMember*>(o.get());
      out << m->get_Name() + QLatin1Char(':') + QString::number(m->get_ObjectType()) +
                 (m->get_IsPrimaryGroupMember() ? QStringLiteral("*") : QString());
    }
    return out;
  }
};

TEST_F(GroupTest, ValuesScopeAndType) {
  struct Case {
    const char16_t* bind;
    int scope;
    int type;
    DWORD id;
    DWORD count;
    const char* description;
  };
  const Case cases[] = {
      {kAlpha, 2, 1, 1124, 3, "Alpha project team"},
      {kRecipients, 1, 0, 1125, 5, ""},
      {u"LDAP://CN=File Readers,CN=Groups,DC=kestrava,DC=test", 0, 0, 1126, 1, ""},
      {kHelpdesk, 1, 0, 1111, 2, ""},
      {u"LDAP://CN=Domain Users,CN=Groups,DC=kestrava,DC=test", 1, 0, 513, 3, ""},
      {kLabOperators, 0, 0, 1002, 2, "Run the bench programs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.bind)));
    CKesGroup group;
    ASSERT_EQ(group.Bind(c.bind), S_OK);
    int scope = -1, type = -1;
    DWORD id = 0, count = 0;
    QString description;
    EXPECT_EQ(group.get_Scope(scope), S_OK);
    EXPECT_EQ(group.get_Type(type), S_OK);
    EXPECT_EQ(group.get_ID(id), S_OK);
    EXPECT_EQ(group.get_MemberCount(count), S_OK);
    EXPECT_EQ(group.get_Description(description), S_OK);
    EXPECT_EQ(scope, c.scope);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(description.toStdString(), c.description);
  }

  CKesGroup alpha;
  ASSERT_EQ(alpha.Bind(kAlpha), S_OK);
  QString mail, note;
  alpha.get_Email(mail);
  alpha.get_Note(note);
  EXPECT_EQ(mail, QStringLiteral("alpha@kestrava.test"));
  EXPECT_EQ(note, QStringLiteral("Ends in June"));
  alpha.m_CachingPair[0] = 0;
  ASSERT_EQ(alpha.set_Note(QStringLiteral("Extended")), S_OK);
  ASSERT_EQ(alpha.set_Description(QString()), S_OK);
  alpha.get_Note(note);
  EXPECT_EQ(note, QStringLiteral("Ends in June"));
  ASSERT_EQ(alpha.SetInfo(), S_OK);
  alpha.get_Note(note);
  QString description = QStringLiteral("x");
  alpha.get_Description(description);
  EXPECT_EQ(note, QStringLiteral("Extended"));
  EXPECT_TRUE(description.isEmpty());

  CKesGroup lab;
  ASSERT_EQ(lab.Bind(kLabOperators), S_OK);
  ASSERT_EQ(lab.set_Description(QStringLiteral("Bench and soldering")), S_OK);
  ASSERT_EQ(lab.SetInfo(), S_OK);
  lab.get_Description(description);
  EXPECT_EQ(description, QStringLiteral("Bench and soldering"));
}

TEST_F(GroupTest, MembersInDirectoryOrderThenByPrimaryGroupAndNestedGroupsOnce) {
  CKesGroup alpha, users, helpdesk, tier2, lab;
  ASSERT_EQ(alpha.Bind(kAlpha), S_OK);
  ASSERT_EQ(users.Bind(u"LDAP://CN=Domain Users,CN=Groups,DC=kestrava,DC=test"), S_OK);
  ASSERT_EQ(helpdesk.Bind(kHelpdesk), S_OK);
  ASSERT_EQ(tier2.Bind(kTier2), S_OK);
  ASSERT_EQ(lab.Bind(kLabOperators), S_OK);
  EXPECT_EQ(Members(alpha), (QStringList{"lholm:2", "WS01:3", "Helpdesk:4"}));
  EXPECT_EQ(Members(users), (QStringList{"anna:2*", "polsen:2*", "lholm:2*"}));
  // The cycle Helpdesk - Tier2 - Helpdesk: each lists the other once, and nothing loops.
  EXPECT_EQ(Members(helpdesk), (QStringList{"RD-Lab:4", "Tier2:4"}));
  EXPECT_EQ(Members(tier2), (QStringList{"Helpdesk:4"}));
  EXPECT_EQ(Members(lab), (QStringList{"labtech:2", "lholm:2"}));

  // A member deleted from its listing leaves that group only.
  CKesRootObjectList list;
  ASSERT_EQ(alpha.get_Members(list), S_OK);
  ASSERT_EQ(list.at(2)->exec_DeleteObject(), S_OK);
  alpha.ResetCacheData();
  EXPECT_EQ(Members(alpha), (QStringList{"lholm:2", "WS01:3"}));
  CKesGroup stillThere;
  ASSERT_EQ(stillThere.Bind(kHelpdesk), S_OK);
  EXPECT_EQ(Members(stillThere).size(), 2);

  ASSERT_EQ(lab.get_Members(list), S_OK);
  ASSERT_EQ(list.at(1)->exec_DeleteObject(), S_OK);
  EXPECT_EQ(Members(lab), (QStringList{"labtech:2"}));
}

TEST_F(GroupTest, InsertAndRemoveMembersByBindString) {
  CKesGroup helpdesk, lab;
  ASSERT_EQ(helpdesk.Bind(kHelpdesk), S_OK);
  ASSERT_EQ(lab.Bind(kLabOperators), S_OK);
  helpdesk.m_CachingPair[0] = 0;
  EXPECT_EQ(helpdesk.exec_InsertMember(QStringLiteral("WinNT://KESTRAVA/polsen")), S_OK);
  EXPECT_EQ(helpdesk.exec_InsertMember(QStringLiteral("WinNT://KESTRAVA/polsen")),
            HRESULT_FROM_WIN32(ERROR_MEMBER_IN_GROUP));
  EXPECT_EQ(helpdesk.exec_InsertMember(QString::fromUtf16(kLabtech)), HRESULT_FROM_WIN32(ERROR_INVALID_MEMBER));
  EXPECT_EQ(Members(helpdesk), (QStringList{"RD-Lab:4", "Tier2:4", "polsen:2"}));
  EXPECT_EQ(helpdesk.exec_RemoveMember(QString::fromUtf16(kTier2)), S_OK);
  EXPECT_EQ(Members(helpdesk), (QStringList{"RD-Lab:4", "polsen:2"}));

  EXPECT_EQ(lab.exec_InsertMember(QString::fromUtf16(kAnna)), S_OK);
  EXPECT_EQ(lab.exec_InsertMember(QStringLiteral("WinNT://WS01,computer/kiosk")), S_OK);
  EXPECT_EQ(Members(lab), (QStringList{"labtech:2", "lholm:2", "anna:2", "kiosk:2"}));
  EXPECT_EQ(lab.exec_InsertMember(QStringLiteral("LDAP://CN=Nobody,DC=kestrava,DC=test")), kNoSuchObject);

  CKesUser anna;
  ASSERT_EQ(anna.Bind(kAnna), S_OK);
  EXPECT_EQ(anna.exec_DelGroupMembership(QString::fromUtf16(kLabOperators)), S_OK);
  EXPECT_EQ(anna.exec_AddGroupMembership(QString::fromUtf16(kTier2)), S_OK);
  EXPECT_EQ(Members(lab), (QStringList{"labtech:2", "lholm:2", "kiosk:2"}));
  CKesGroup tier2;
  ASSERT_EQ(tier2.Bind(kTier2), S_OK);
  EXPECT_EQ(Members(tier2), (QStringList{"Helpdesk:4", "anna:2"}));
}

TEST_F(GroupTest, RemoveMemberAllByPattern) {
  struct Case {
    const char* pattern;
    QStringList left;
  };
  const Case cases[] = {
      {"*", {}},
      {"*SMITH", {"anna", "jmueller", "former", "lholm"}},
      {"j*", {"anna", "former", "lholm"}},
      {"*M*", {"anna"}},
      {"!anna", {"anna"}},
      {"!*r", {"jmueller", "former"}},
      {"!J*", {"JSmith", "jmueller"}},
      {"!*o*", {"former", "lholm"}},
  };
  const std::string original = DirectoryText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::ofstream(root_ / "directory.ldif", std::ios::binary | std::ios::trunc) << original;
    CKesGroup group;
    ASSERT_EQ(group.Bind(kRecipients), S_OK);
    EXPECT_EQ(group.exec_RemoveMemberAll(QString::fromUtf8(c.pattern)), S_OK);
    group.ResetCacheData();
    QStringList left;
    for (const QString& m : Members(group)) left << m.section(QLatin1Char(':'), 0, 0);
    EXPECT_EQ(left, c.left);
  }
  CKesGroup group;
  ASSERT_EQ(group.Bind(kRecipients), S_OK);
  EXPECT_EQ(group.exec_RemoveMemberAll(QStringLiteral("  ")), E_INVALIDARG);
  // Members by primary group are not in the group's member list and stay.
  CKesGroup users;
  ASSERT_EQ(users.Bind(u"LDAP://CN=Domain Users,CN=Groups,DC=kestrava,DC=test"), S_OK);
  EXPECT_EQ(users.exec_RemoveMemberAll(QStringLiteral("*")), S_OK);
  EXPECT_EQ(Members(users).size(), 3);
}

TEST_F(GroupTest, AMemberNamedLikeAComputerIsTheUserItNames) {
  // A computer "LHOLM$" beside the user "lholm" whom the local group holds.
  std::ofstream(root_ / "directory.ldif", std::ios::binary | std::ios::app)
      << "\ndn: CN=LHOLM,OU=Workstations,DC=kestrava,DC=test\nobjectClass: top\nobjectClass: user\n"
         "objectClass: computer\ncn: LHOLM\nsAMAccountName: LHOLM$\nprimaryGroupID: 515\n"
         "userAccountControl: 4096\n";
  EXPECT_EQ(CKesRootObject::bindstring_Resolve(KES_OTYPE_UNKNOWN, QStringLiteral("KESTRAVA\\lholm")),
            QStringLiteral("LDAP://CN=Lena Holm,OU=Contractors,OU=Staff,DC=kestrava,DC=test"));
  EXPECT_EQ(CKesRootObject::bindstring_Resolve(KES_OTYPE_COMPUTER, QStringLiteral("KESTRAVA\\lholm")),
            QStringLiteral("LDAP://CN=LHOLM,OU=Workstations,DC=kestrava,DC=test"));

  CKesGroup lab;
  ASSERT_EQ(lab.Bind(kLabOperators), S_OK);
  EXPECT_EQ(Members(lab), (QStringList{"labtech:2", "lholm:2"}));
  EXPECT_EQ(lab.exec_RemoveMemberAll(QStringLiteral("*")), S_OK);
  lab.ResetCacheData();
  EXPECT_TRUE(Members(lab).isEmpty());
}

TEST_F(GroupTest, ContainersListOneLevelOrTheSubtree) {
  struct Case {
    const char16_t* bind;
    int recurse;
    int kind;
    QStringList names;
  };
  const Case cases[] = {
      {u"LDAP://OU=Staff,DC=kestrava,DC=test", 0, KES_OTYPE_USER, {"anna", "former", "polsen"}},
      {u"LDAP://OU=Staff,DC=kestrava,DC=test", 1, KES_OTYPE_USER, {"anna", "former", "polsen", "lholm"}},
      {u"LDAP://OU=Staff,DC=kestrava,DC=test", 1, KES_OTYPE_GROUP, {"Project Alpha"}},
      {u"LDAP://OU=Workstations,DC=kestrava,DC=test", 0, KES_OTYPE_COMPUTER, {"WS01"}},
      {u"LDAP://OU=Workstations,DC=kestrava,DC=test", 1, KES_OTYPE_COMPUTER, {"WS01", "WS02"}},
      {u"LDAP://OU=Empty,DC=kestrava,DC=test", 1, KES_OTYPE_USER, {}},
      {u"LDAP://DC=emea,DC=kestrava,DC=test", 0, KES_OTYPE_USER, {"anna"}},
      {u"WinNT://EMEA", 0, KES_OTYPE_GROUP, {"EMEA Staff"}},
      {u"WinNT://KESTRAVA", 0, KES_OTYPE_COMPUTER, {"WS01", "DC01", "DC02", "SRV01", "WS02"}},
      {u"WinNT://KESTRAVA", 0, KES_OTYPE_USER, {"anna", "JSmith", "jmueller", "former", "polsen", "lholm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.bind)) + " " + std::to_string(c.kind));
    CKesContainer container;
    ASSERT_EQ(container.Bind(c.bind, c.recurse), S_OK);
    CKesRootObjectList list;
    const HRESULT hr = c.kind == KES_OTYPE_USER       ? container.get_UserObjects(list)
                       : c.kind == KES_OTYPE_GROUP    ? container.get_GroupObjects(list)
                                                      : container.get_ComputerObjects(list);
    ASSERT_EQ(hr, S_OK);
    QStringList names;
    for (const auto& o : list) {
      EXPECT_EQ(o->kind(), c.kind);
      names << o->get_Name();
    }
    EXPECT_EQ(names, c.names);
  }

  CKesContainer workgroup;
  ASSERT_EQ(workgroup.Bind(u"WinNT://WORKGROUP", 0), S_OK);
  CKesRootObjectList computers;
  ASSERT_EQ(workgroup.get_ComputerObjects(computers), S_OK);
  QStringList names;
  for (const auto& o : computers) names << o->get_Name();
  EXPECT_TRUE(names.contains(QStringLiteral("PC01"))) << names.join(',').toStdString();

  CKesContainer notOne;
  EXPECT_EQ(notOne.Bind(kHelpdesk, 1), E_NOINTERFACE);
  EXPECT_EQ(notOne.Bind(u"WinNT://KESTRAVA/WS01,computer", 1), E_NOINTERFACE);
}

}  // namespace
