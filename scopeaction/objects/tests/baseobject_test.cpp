#include "scopeaction/objects/baseobject.h"

#include <gtest/gtest.h>

#include <string>

#include "core/trace.h"
#include "outside/kesbase/kesbaseapp.h"
#include "platform/mfc/exception.h"
#include "scopeaction/objects/tests/objects_fixture.h"

namespace {

using kes::testing::kScopeClasses;
using kes::testing::ScopeObjectsRuntime;
using kes::testing::ScriptedObject;

std::string S(const QString& text) { return text.toStdString(); }

class BaseObjectTest : public ::testing::Test {
 protected:
  ScopeObjectsRuntime runtime_;
};

TEST_F(BaseObjectTest, EachClassDeclaresItsDescriptorInOrder) {
  for (const char16_t* className : kScopeClasses) {
    SCOPED_TRACE(S(QString::fromUtf16(className)));
    const ScriptedObject object(className);
    const OBJECT_DEF* def = SAO_GetObjectDef(className);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(object.m_csObjectType, QString::fromUtf16(def->name));
    EXPECT_EQ(object.m_csObjectTypeDescription, QString::fromUtf16(def->description));
    const std::size_t total = static_cast<std::size_t>(def->attributeSetCount + def->attributeCount +
                                                       def->childObjectCount + def->methodCount);
    ASSERT_EQ(object.m_Members.size(), total);
    std::size_t at = 0;
    auto check = [&](int count, SAO_MEMBER_TYPE kind, auto row) {
      for (int i = 0; i < count; ++i, ++at) {
        const SAO_MEMBER& member = object.m_Members[at];
        EXPECT_EQ(member.type, kind);
        EXPECT_EQ(member.uID, static_cast<unsigned>(i));
        EXPECT_EQ(member.rootOwner, object.m_csObjectType);
        EXPECT_EQ(member.name, QString::fromUtf16(row(i)));
      }
    };
    check(def->attributeSetCount, SMT_ATTRIBUTE_SET, [&](int i) { return def->attributeSets[i].name; });
    check(def->attributeCount, SMT_ATTRIBUTE, [&](int i) { return def->attributes[i].name; });
    check(def->childObjectCount, SMT_CHILD_OBJECT, [&](int i) { return def->childObjects[i].name; });
    check(def->methodCount, SMT_METHOD, [&](int i) { return def->methods[i].name; });
    for (int i = 0; i < def->methodCount; ++i)
      EXPECT_EQ(object.m_Members[total - def->methodCount + i].GetMethodArgCount(), def->methods[i].argumentCount);
    const ScriptedObject run(className, 1);
    EXPECT_TRUE(run.m_Members.empty());
  }

  // Rows become members with every word of the row.
  const ScriptedObject user(u"SA_UserDomainObject");
  const SAO_MEMBER& password = user.m_Members[6 + 28];
  EXPECT_EQ(password.name, QStringLiteral("Password"));
  EXPECT_EQ(password.parentSet, QStringLiteral("User Account Information"));
  EXPECT_EQ(std::tuple(password.readable, password.settable, password.filterA, password.filterB, password.filterC),
            std::tuple(0, 1, 0, 1, 0));
  const SAO_MEMBER& email = user.m_Members[6 + 45 + 3 + 2];
  ASSERT_EQ(email.name, QStringLiteral("Send Email"));
  EXPECT_EQ(std::tuple(email.methodFlag, email.filterB), std::tuple(1, 0));
  EXPECT_EQ(email.arguments[6].name, QStringLiteral("SMTP Port"));
  EXPECT_EQ(email.arguments[6].GetValueAsString(), QStringLiteral("25"));
  EXPECT_EQ(email.arguments[4].propSubType, SDST_MULTILINE_TEXT);
  const SAO_MEMBER& groups = user.m_Members[6 + 45 + 2];
  EXPECT_EQ(groups.valueClass, SA_baseObject::getObjectClass(u"SA_GroupDomainObject"));
  EXPECT_EQ(groups.propType, SDT_OBJECT);

  EXPECT_TRUE(ScriptedObject(u"SA_ComputerWMI").m_Members.empty());
}

TEST_F(BaseObjectTest, UnregisteredChildRowsAreSkippedAndTheRegistryIsCaseSensitive) {
  EXPECT_NE(SA_baseObject::getObjectClass(u"SA_ComputerObject"), nullptr);
  EXPECT_EQ(SA_baseObject::getObjectClass(u"sa_computerobject"), nullptr);
  EXPECT_EQ(SA_baseObject::getObjectClass(u"SA_UserObject"), nullptr);
  EXPECT_EQ(SA_baseObject::getObjectClass(nullptr), nullptr);

  SAO_UnregisterObjectClass(u"SA_LoginHistoryComp");
  const ScriptedObject user(u"SA_UserDomainObject");
  SAO_MEMBER_LIST children;
  user.Get_ChildObjects(&children, nullptr, 0);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].name, QStringLiteral("Logged-In Computers"));
  EXPECT_EQ(children[0].uID, 1u);
  EXPECT_EQ(children[1].uID, 2u);
  EXPECT_EQ(user.m_Members.size(), 6u + 45u + 2u + 7u);
}

TEST_F(BaseObjectTest, PropertiesAreSelectedBySetFlagsAndKind) {
  const ScriptedObject user(u"SA_UserLocalObject");
  struct Case {
    const char16_t* set;
    FUZZY_BOOL readable, settable, methods;
    std::size_t count;
    const char* first;
  } cases[] = {
      {nullptr, FB_EITHER, FB_EITHER, FB_EITHER, 19, "NT Account Name"},  // methods 2: attributes only
      {nullptr, FB_EITHER, FB_EITHER, FB_TRUE, 4, "Delete Object"},       // methods only
      {nullptr, FB_EITHER, FB_EITHER, FB_FALSE, 19, "NT Account Name"},
      {u"user account information", FB_EITHER, FB_EITHER, FB_FALSE, 11, "Display Name"},
      {u"User Account Information", FB_FALSE, FB_EITHER, FB_FALSE, 1, "Password"},
      {u"User Account Information", FB_TRUE, FB_TRUE, FB_FALSE, 9, "Display Name"},
      {u"", FB_EITHER, FB_EITHER, FB_FALSE, 2, "NT Account Name"},
      {u"", FB_EITHER, FB_EITHER, FB_TRUE, 4, "Delete Object"},
  };
  for (const Case& c : cases) {
    SAO_MEMBER_LIST list{SAO_MEMBER()};
    user.Get_Properties(&list, c.set, c.readable, c.settable, c.methods, FB_EITHER, FB_EITHER);
    EXPECT_EQ(list.size(), c.count);
    if (!list.empty()) { EXPECT_EQ(S(list[0].name), c.first); }
  }
  SAO_MEMBER_LIST list;
  user.Get_Properties(&list, nullptr, FB_EITHER, FB_EITHER, FB_TRUE, FB_EITHER, FB_FALSE);
  EXPECT_TRUE(list.empty());  // every local-user method has filterB 1
}

TEST_F(BaseObjectTest, PathsLeadThroughSetsAndChildObjects) {
  ScriptedObject computer(u"SA_ComputerObject");
  struct Case {
    const char16_t* path;
    SAO_ACTION_ITEM_TYPE type;
    int found;
    const char* locator;
    SAO_MEMBER_TYPE kind;
  } cases[] = {
      {u"Local Users.Account Disabled", SAIT_REPORT, 1, "Computer.Local Users.Local User.Account Disabled",
       SMT_ATTRIBUTE},
      {u"local users.ACCOUNT DISABLED", SAIT_SET, 1, "Computer.Local Users.Local User.Account Disabled", SMT_ATTRIBUTE},
      {u"ALL Local Account Database", SAIT_REPORT, 1, "Computer.Local Account Database", SMT_ATTRIBUTE_SET},
      {u"Local Account Database", SAIT_REPORT, 1, "Computer.Local Account Database", SMT_ATTRIBUTE_SET},
      {u"Local Account Database.Set Local User Password", SAIT_EXECUTE, 1,
       "Computer.Local Account Database.Computer.Set Local User Password", SMT_METHOD},
      {u"Local Users.Password", SAIT_REPORT, 0, "", SMT_NONE},  // not readable
      {u"Local Users.Password", SAIT_SET, 1, "Computer.Local Users.Local User.Password", SMT_ATTRIBUTE},
      {u"Local Users.Groups.Members.NT Account Name", SAIT_REPORT, 1,
       "Computer.Local Users.Local User.Groups.Local Group.Members.Group Member.NT Account Name", SMT_ATTRIBUTE},
      {u"Is Pingable.Anything", SAIT_REPORT, 0, "", SMT_NONE},
      {u"Shares.No Such Thing", SAIT_REPORT, 0, "", SMT_NONE},
      {u"No Such Thing", SAIT_REPORT, 0, "", SMT_NONE},
      {u"Delete Object", SAIT_REPORT, 0, "", SMT_NONE},
      {u"Delete Object", SAIT_EXECUTE, 1, "Computer.Delete Object", SMT_METHOD},
      {u"", SAIT_REPORT, 1, "Computer.", SMT_ATTRIBUTE},  // an unnamed row answers to the empty name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(S(QString::fromUtf16(c.path)));
    SAO_MEMBER out;
    EXPECT_EQ(computer.Find_Property(c.path, c.type, &out), c.found);
    if (!c.found) continue;
    EXPECT_EQ(S(out.locator), c.locator);
    EXPECT_EQ(out.type, c.kind);
  }

  // A set leads back to the same object: 32 steps resolve, 33 are refused.
  QString path;
  for (int i = 0; i < 31; ++i) path += QStringLiteral("Computer Account Information.");
  SAO_MEMBER out;
  EXPECT_EQ(computer.Find_Property(reinterpret_cast<const char16_t*>((path + QStringLiteral("Location")).utf16()), SAIT_REPORT, &out), 1);
  path += QStringLiteral("Computer Account Information.");
  EXPECT_EQ(computer.Find_Property(reinterpret_cast<const char16_t*>((path + QStringLiteral("Location")).utf16()), SAIT_REPORT, &out), 0);
}

TEST_F(BaseObjectTest, SetsAreEmptyWhenNothingInThemIsOffered) {
  ScriptedObject user(u"SA_UserDomainObject");
  const auto empty = [&](const char16_t* set, int children, FUZZY_BOOL r, FUZZY_BOOL s, FUZZY_BOOL m) {
    return user.IsAttributeSetEmpty(set, children, r, s, m, FB_EITHER, FB_EITHER);
  };
  EXPECT_TRUE(empty(u"Dialin Settings", 1, FB_EITHER, FB_EITHER, FB_EITHER));
  EXPECT_TRUE(empty(u"Extended AD Properties", 1, FB_TRUE, FB_EITHER, FB_FALSE));
  EXPECT_FALSE(empty(u"Account Statistics", 0, FB_TRUE, FB_EITHER, FB_FALSE));
  EXPECT_TRUE(empty(u"Account Statistics", 0, FB_EITHER, FB_TRUE, FB_FALSE));

  SAO_MEMBER manage;
  manage.SetAsManagementFnc(u"User", u"Manage AD Attributes...", u"", 88, 1, 1, 0);
  manage.parentSet = QStringLiteral("Extended AD Properties");
  user.m_Members.push_back(manage);
  EXPECT_FALSE(empty(u"Extended AD Properties", 0, FB_TRUE, FB_EITHER, FB_FALSE));
  EXPECT_FALSE(empty(u"Extended AD Properties", 0, FB_FALSE, FB_TRUE, FB_FALSE));
  EXPECT_TRUE(empty(u"Extended AD Properties", 0, FB_FALSE, FB_FALSE, FB_TRUE));

  SAO_MEMBER_LIST sets;
  user.Get_AttributeSets(&sets, 1, FB_TRUE, FB_EITHER, FB_FALSE, FB_EITHER, FB_EITHER);
  QStringList names;
  for (const SAO_MEMBER& set : sets) names << set.name;
  EXPECT_EQ(names.join(u','), QStringLiteral("User Account Information,Account Statistics,"
                                             "Account Statistics (Multi-DC),Login Session Information,"
                                             "Extended AD Properties"));
}

TEST_F(BaseObjectTest, MemberIndexesAreRowsOfTheirOwnTable) {
  ScriptedObject computer(u"SA_ComputerObject");
  SAO_MEMBER member;
  ASSERT_EQ(computer.Find_Property(u"Memory Information.Total Number of Memory Slots", SAIT_REPORT, &member), 1);
  const int row = computer.getObjectMemberIndex(&member);
  EXPECT_EQ(QString::fromUtf16(SAO_GetObjectDef(u"SA_ComputerObject")->attributes[row].name), member.name);
  member.propType = SDT_TEXT;  // same name, another type
  EXPECT_EQ(computer.getObjectMemberIndex(&member), -1);
  ASSERT_EQ(computer.Find_Property(u"Send popup message", SAIT_EXECUTE, &member), 1);
  EXPECT_EQ(computer.getObjectMemberIndex(&member), 10);
  ASSERT_EQ(computer.Find_Property(u"Memory Information", SAIT_REPORT, &member), 1);
  EXPECT_EQ(member.type, SMT_ATTRIBUTE_SET);
  EXPECT_EQ(computer.getObjectMemberIndex(&member), 7);
  // The set "Printers" offers nothing to report, so the name finds the child object.
  ASSERT_EQ(computer.Find_Property(u"Printers", SAIT_REPORT, &member), 1);
  EXPECT_EQ(member.type, SMT_CHILD_OBJECT);
  // Case aside, a name matches whole: not by a part of it, nor with more after it.
  const struct {
    const char16_t* name;
    int row;
  } childNames[] = {{u"printers", 14}, {u"PRINTERS", 14}, {u"Printer", -1}, {u"Printers ", -1}, {u"Nothing", -1}};
  for (const auto& c : childNames)
    EXPECT_EQ(computer.getObjectChildObjectIndex(c.name), c.row) << QString::fromUtf16(c.name).toStdString();
  SAO_MEMBER_LIST memory;
  EXPECT_EQ(computer.getAttributeSetMembers(u"memory information", &memory), 7);
  EXPECT_EQ(memory[0].uID, 70u);
}

TEST_F(BaseObjectTest, ExecOptionsSetFieldsSevenToEleven) {
  struct Case {
    int a, b, c, d;
    int expected[5];
  } cases[] = {
      {1, 0, 1, 1, {1, 0, 0, 1, 1}},
      {0, 1, 1, 0, {0, 1, 1, 0, 0}},
      {0, 0, 0, 1, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    KESBASE_OPTIONS before;
    CKesBaseApp::GetKesBaseOptions(before);
    SA_baseObject::SetModuleExecOptions(c.a, c.b, c.c, c.d);
    KESBASE_OPTIONS after;
    CKesBaseApp::GetKesBaseOptions(after);
    EXPECT_EQ(after.autoInstallAgent, c.expected[0]);
    EXPECT_EQ(after.autoUpdateAgent, c.expected[1]);
    EXPECT_EQ(after.promptInstallAgent, c.expected[2]);
    EXPECT_EQ(after.promptUpdateAgent, c.expected[3]);
    EXPECT_EQ(after.promptAltCredentials, c.expected[4]);
    after.autoInstallAgent = before.autoInstallAgent;
    after.autoUpdateAgent = before.autoUpdateAgent;
    after.promptInstallAgent = before.promptInstallAgent;
    after.promptUpdateAgent = before.promptUpdateAgent;
    after.promptAltCredentials = before.promptAltCredentials;
    EXPECT_EQ(after, before);  // nothing else changes
  }
  CKesBaseApp::uninitializeModule();
}

class TracingObject : public ScriptedObject {
 public:
  using ScriptedObject::ScriptedObject;
  using SA_baseObject::traceAdd;
};

TEST_F(BaseObjectTest, TraceLinesNameTheObject) {
  std::vector<std::string> written;
  const TraceHooks previous = SetTraceHooks({[&](const std::u16string&, std::string_view bytes) {
                                               written.emplace_back(bytes);
                                               return DWORD{0};
                                             },
                                             nullptr, nullptr, nullptr});
  TracingObject share(u"SA_ComputerShare", 1);
  share.m_csObjectName = QStringLiteral("ADMIN$");
  share.m_csDisplayName = QStringLiteral("WS01");
  SA_baseObject::SetTracingMode(0);
  share.traceAdd(u"SetObjectProperty(%s) returned %x", u"Share.Comment", 0x80070005);
  EXPECT_TRUE(written.empty());

  SA_baseObject::SetTracingMode(1);
  share.traceAdd(u"SetObjectProperty(%s) returned %x", u"Share.Comment", 0x80070005);
  share.m_csDisplayName = share.m_csObjectName;
  share.traceAdd(u"QueryChildObjects(%s)", u"Shares");
  share.traceAdd(u"%s", u"");
  SA_baseObject::SetTracingMode(0);
  SetTraceHooks(previous);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("\tSAO_EXEC(WS01:ADMIN$)\tSetObjectProperty(Share.Comment) returned 80070005\r\n"),
            std::string::npos)
      << written[0];
  EXPECT_NE(written[1].find("\tSAO_EXEC(ADMIN$)\tQueryChildObjects(Shares)\r\n"), std::string::npos) << written[1];
}

TEST_F(BaseObjectTest, AShortArgumentListThrowsOutOfTheMethod) {
  ScriptedObject computer(u"SA_ComputerObject");
  SAO_MEMBER method;
  ASSERT_EQ(computer.Find_Property(u"Send popup message", SAIT_EXECUTE, &method), 1);
  QString error;
  computer.requiredArguments = 3;
  EXPECT_EQ(computer.ExecObjectMethod(&method, &error), S_OK);
  computer.requiredArguments = 4;
  EXPECT_THROW(computer.ExecObjectMethod(&method, &error), CInvalidArgException);
}

}  // namespace
