// The child scope objects of updates and histories from records, the family's shared rules (name and data
// type both name a row, an item never given, methods of classes with and without them), the IPv4 reader
// and the row tables.
#include <gtest/gtest.h>

#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/ipv4.h"
#include "scopeaction/objects/rowtables.h"
#include "scopeaction/objects/tests/scope_fixture.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

class ChildObjectsTest : public ScopeObjectsTest {
 protected:
  // "<value>" of one attribute, "<none>" without one.
  static QString Read(SA_baseObject& object, const char16_t* className, const char* name) {
    SAO_MEMBER member = Member(className, QString::fromUtf8(name));
    EXPECT_EQ(object.QueryObjectProperty(&member), S_OK) << name;
    if (!member.IsValueInitialized()) return QStringLiteral("<none>");
    return member.IsTypeDateTime() ? DateText(member)
                                   : member.GetValueAsString();
  }
  template <typename Child, typename Record>
  static std::unique_ptr<Child> Holding(const Record& record) {
    auto child = std::make_unique<Child>(QStringLiteral("WS01"));
    child->FromHandle(record);
    return child;
  }
};

TEST_F(ChildObjectsTest, AvailableUpdatesShowTheirCodesAsTexts) {
  struct Case {
    std::int32_t type, impact, reboot, deploy;
    const char* typeText;
    const char* impactText;
    const char* rebootText;
    const char* deployText;
  };
  const Case cases[] = {
      {1, 0, 0, 1, "Software", "Normal", "Never", "Installation"},
      {2, 1, 1, 2, "Hardware", "Minor", "Always", "Uninstallation"},
      {0, 2, 2, 0, "", "Major", "May Be", ""},
      {3, 3, -1, 3, "", "", "", ""},
  };
  for (const Case& c : cases) {
    op::OMacWUS_Update record;
    record.SetTitle(u"KB2779562");
    record.SetInt32("Type", c.type);
    record.SetInt32("Impact", c.impact);
    record.SetInt32("Reboot", c.reboot);
    record.SetInt32("deployAct", c.deploy);
    record.SetInt32("RevNum", 201);
    record.SetUInt64("MinSize", ~0ull);
    record.SetTime("tsPubhd", 1357545600);  // 2013-01-07 08:00 UTC
    record.SetBool("IsBeta", true);
    SA_ComputerWusUpdate update(1);
    update.FromHandle(Holding<CKesWusUpdate>(record));
    EXPECT_EQ(update.GetBindstring(), QStringLiteral("KB2779562"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Type"), QString::fromUtf8(c.typeText));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Installation Impact"), QString::fromUtf8(c.impactText));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Reboot Behavior"), QString::fromUtf8(c.rebootText));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Deploy Action"), QString::fromUtf8(c.deployText));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Revision Number"), QStringLiteral("201"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Download Size"), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Date Published"), QStringLiteral("@1357545600"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Is Beta"), QStringLiteral("True"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "Is Hidden"), QStringLiteral("False"));
    EXPECT_EQ(Read(update, u"SA_ComputerWusUpdate", "DeadLine Date"), QString());
  }
}

TEST_F(ChildObjectsTest, HistoryEntriesShowTheirCodesAsTexts) {
  const std::tuple<std::int32_t, std::int32_t, std::int32_t, const char*, const char*, const char*> cases[] = {
      {0, 1, 2, "Default", "Installation", "Succeeded"},
      {3, 2, 5, "Others", "Uninstallation", "Aborted"},
      {4, 0, 6, "", "", ""},
  };
  for (const auto& [server, operation, result, serverText, operationText, resultText] : cases) {
    op::OMacWUS_History record;
    record.SetTitle(u"Security Update");
    record.SetInt32("SrvSel", server);
    record.SetInt32("Oper", operation);
    record.SetInt32("OCode", result);
    record.SetInt32("RCode", -2145124329);
    SA_ComputerWusHistory history(1);
    history.FromHandle(Holding<CKesWusHistory>(record));
    EXPECT_EQ(Read(history, u"SA_ComputerWusHistory", "Server Selection"), QString::fromUtf8(serverText));
    EXPECT_EQ(Read(history, u"SA_ComputerWusHistory", "Operation"), QString::fromUtf8(operationText));
    EXPECT_EQ(Read(history, u"SA_ComputerWusHistory", "Result Code"), QString::fromUtf8(resultText));
    EXPECT_EQ(Read(history, u"SA_ComputerWusHistory", "Error Code"), QStringLiteral("-2145124329"));
    EXPECT_EQ(Read(history, u"SA_ComputerWusHistory", "Update Title"), QStringLiteral("Security Update"));
  }
}

TEST_F(ChildObjectsTest, LoginEventsAreNamedByTheirViewAndCarryTheParentStatus) {
  op::OWinLoginEvent event;
  event.SetStringW("Computer", u"WS1");
  event.SetStringW("UserName", u"bob");
  event.SetTime("TimeStart", 0);
  event.SetTime("TimeEnd", 1357560000);
  event.SetBool("IsRDPSess", true);
  op::OQryResult listing;
  listing.SetListRetcode(retcode::FromHRESULT(S_OK));
  listing.SetInfoLoaded(false);
  SA_LoginHistoryUser user(1);
  SA_LoginHistoryComp computer(1);
  user.FromHandle(event);
  computer.FromHandle(event);
  user.setQueryResultCode(listing);
  EXPECT_EQ(user.GetBindstring(), QStringLiteral("WS1"));
  EXPECT_EQ(computer.GetBindstring(), QStringLiteral("bob"));
  EXPECT_TRUE(user.m_csObjectName.isEmpty());
  SAO_MEMBER start = Member(u"SA_LoginHistoryUser", QStringLiteral("Login Time"));
  EXPECT_EQ(user.QueryObjectProperty(&start), S_OK);
  EXPECT_EQ(start.GetValueAsString(), QString());
  EXPECT_FALSE(start.GetObjectStatus().IsInfoLoaded());
  EXPECT_TRUE(start.GetObjectStatus().Succeeded());
  EXPECT_EQ(Read(user, u"SA_LoginHistoryUser", "Logout Time"), QStringLiteral("@1357560000"));
  EXPECT_EQ(Read(computer, u"SA_LoginHistoryComp", "Is Remote Connection"), QStringLiteral("True"));
}

TEST_F(ChildObjectsTest, RemoteControlTimesOfZeroOrLessAreEmpty) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1357560000, "@1357560000"},
      {0, ""},
      {-5, ""},
  };
  for (const auto& [seconds, expected] : cases) {
    op::ORCEvent event;
    event.SetStringW("adminUser", u"KESTRAVA\\anna");
    event.SetTime("startTime", static_cast<std::uint64_t>(seconds));
    event.SetInt32("SessionID", 3);
    SA_RMCSessionsHistory session(1);
    session.FromHandle(event);
    EXPECT_EQ(session.GetBindstring(), QStringLiteral("KESTRAVA\\anna"));
    EXPECT_EQ(Read(session, u"SA_RMCSessionsHistory", "Start Time"), QString::fromUtf8(expected)) << seconds;
    EXPECT_EQ(Read(session, u"SA_RMCSessionsHistory", "End Time"), QString());
    EXPECT_EQ(Read(session, u"SA_RMCSessionsHistory", "Session ID"), QStringLiteral("3"));
  }
}

TEST_F(ChildObjectsTest, TheFamilysSharedRules) {
  // An item never given: empty values, an empty status, 0.
  SA_LoginHistoryComp empty(1);
  SAO_MEMBER name = Member(u"SA_LoginHistoryComp", QStringLiteral("User Name"));
  EXPECT_EQ(empty.QueryObjectProperty(&name), S_OK);
  EXPECT_EQ(name.GetValueAsString(), QString());
  EXPECT_FALSE(name.GetObjectStatus().Succeeded());

  // A name of the table with another data type names nothing.
  op::OWinLoginEvent event;
  event.SetStringW("UserName", u"bob");
  SA_LoginHistoryComp comp(1);
  comp.FromHandle(event);
  SAO_MEMBER wrongType = Member(u"SA_LoginHistoryComp", QStringLiteral("User Name"));
  wrongType.propType = SDT_INT32;
  EXPECT_EQ(comp.QueryObjectProperty(&wrongType), SA_E_UNKNOWN_MEMBER);
  EXPECT_FALSE(wrongType.IsValueInitialized());

  // A class without methods runs none; a holder without its child has nothing to read.
  QString error = QStringLiteral("x");
  SAO_MEMBER anything = Method(u"SA_GroupMemberObject", QStringLiteral("Delete Object"), {});
  EXPECT_EQ(comp.ExecObjectMethod(&anything, &error), SA_E_UNKNOWN_MEMBER);
  EXPECT_TRUE(error.isEmpty());
  SA_ComputerWusUpdate childless(1);
  SAO_MEMBER title = Member(u"SA_ComputerWusUpdate", QStringLiteral("Update Title"));
  EXPECT_EQ(childless.QueryObjectProperty(&title), S_OK);
  EXPECT_FALSE(title.IsValueInitialized());
  SA_GroupMemberObject member(1);
  anything.name = QStringLiteral("Rename");
  EXPECT_EQ(member.ExecObjectMethod(&anything, &error), SA_E_UNKNOWN_MEMBER);

  // A second child replaces the first.
  op::OMacWUS_Update first, second;
  first.SetTitle(u"first");
  second.SetTitle(u"second");
  childless.FromHandle(Holding<CKesWusUpdate>(first));
  childless.FromHandle(Holding<CKesWusUpdate>(second));
  EXPECT_EQ(childless.child()->get_Name(), QStringLiteral("second"));
  EXPECT_EQ(Read(childless, u"SA_ComputerWusUpdate", "Update Title"), QStringLiteral("second"));
}

TEST(IPv4Reader, FieldsFromTheHighestByte) {
  const std::tuple<const char*, HRESULT, DWORD> cases[] = {
      {"192.168.0.1", S_OK, 0xC0A80001},
      {"10.1.2.3", S_OK, 0x0A010203},
      {"10.1", S_OK, 0x0A010000},
      {"", S_OK, 0},
      {"10..2.3", S_OK, 0x0A000000},  // reading stops at the first empty field
      {" 10 . 1 . 2 . 3 ", S_OK, 0x0A010203},
      {"255.255.255.255", S_OK, 0xFFFFFFFF},
      {"1.2.3.300", E_INVALIDARG, 0},
      {"1.300.3.4", E_INVALIDARG, 0},
      {"1.2.3.4.5", E_INVALIDARG, 0},
      {"-1.2.3.4", E_INVALIDARG, 0},
      {"1a.2.3.4", E_INVALIDARG, 0},
      {"0010.2.3.4", E_INVALIDARG, 0},
      {"1. .3.4", E_INVALIDARG, 0},
  };
  for (const auto& [text, result, expected] : cases) {
    DWORD address = 0xDEADBEEF;
    EXPECT_EQ(SA_ReadIPv4Address(QString::fromUtf8(text), &address), result) << text;
    EXPECT_EQ(address, expected) << text;
  }
  EXPECT_EQ(SA_ReadIPv4Address(QStringLiteral("1.2.3.4"), nullptr), E_INVALIDARG);
}

TEST_F(ChildObjectsTest, RowTablesAreCheckedAgainstTheDescriptors) {
  const SA_RowTables& tables = SA_GetRowTables();
  EXPECT_EQ(tables.Translate(u"SA_UserLocalObject", false, 3), 9);
  EXPECT_EQ(tables.Translate(u"SA_UserLocalObject", true, 1), 4);
  EXPECT_EQ(tables.Translate(u"SA_GroupLocalObject", false, 2), 5);
  EXPECT_EQ(tables.Translate(u"SA_GroupLocalObject", true, 2), 3);
  EXPECT_EQ(tables.Translate(u"SA_UserLocalObject", false, 19), -1);
  ASSERT_EQ(tables.ComputerRows().size(), 81u);
  EXPECT_EQ(tables.ComputerRows()[76].conversion, u"memfree");

  const std::pair<const char*, const char*> malformed[] = {
      {"translate SA_UserLocalObject SA_UserDomainObject attr 3 \"Display Name\" 9", "line 1: the row has another name"},
      {"translate SA_UserLocalObject SA_UserDomainObject attr 3 \"Description\" 99", "line 1: no such target row"},
      {"translate SA_NoSuch SA_UserDomainObject attr 3 \"Description\" 9", "line 1: no descriptor"},
      {"translate SA_UserLocalObject SA_UserDomainObject field 3 \"Description\" 9", "line 1: expected"},
      {"# fine\ntranslate SA_UserLocalObject SA_UserDomainObject attr 3 \"Description", "line 2: unterminated"},
      {"computer 1 \"NT Account Name (UNC)\" acct \"SamActNameUNC\" text", "line 1: computer rows must follow"},
      {"computer 0 \"NT Account Name\" wmi \"SamActName\" text", "line 1: unknown request"},
      {"computer 0 \"NT Account Name\" acct \"SamActName\" upper", "line 1: unknown conversion"},
      {"computer 0 \"NT Account Name\" acct \"SamActName\" text", "the computer rows do not cover"},
      {"column 1", "line 1: unknown record"},
  };
  for (const auto& [text, message] : malformed) {
    SA_RowTables table;
    std::string error;
    EXPECT_FALSE(table.Parse(text, SAO_ObjectDefs(), &error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_TRUE(table.Translations().empty());
  }
}

}  // namespace
}  // namespace kes::testing
