// The user scope objects over the fixture network: every row read from a domain and a local user, sets
// applied and read back from the directory and the account store, the methods with their edge cases, and
// the child lists.
#include <gtest/gtest.h>

#include <fstream>

#include "outside/kesbase/objects/smtp.h"
#include "outside/kesbase/objects/tests/smtp_sink.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/definitioncheck.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/tests/scope_fixture.h"
#include "scopeaction/objects/userobjects.h"

namespace kes::testing {
namespace {

class UserObjectsTest : public ScopeObjectsTest {
 protected:
  std::unique_ptr<SA_UserDomainObject> Domain(const char16_t* bind) {
    auto user = std::make_unique<SA_UserDomainObject>(1);
    EXPECT_EQ(user->Bind(bind), S_OK);
    return user;
  }
  std::unique_ptr<SA_UserLocalObject> Local(const char16_t* bind) {
    auto user = std::make_unique<SA_UserLocalObject>(1);
    EXPECT_EQ(user->Bind(bind), S_OK);
    return user;
  }
  // "<hr> <value>" of one attribute query.
  static std::string Read(SA_baseObject& object, const char16_t* className, const QString& name) {
    SAO_MEMBER member = Member(className, name);
    const HRESULT hr = object.QueryObjectProperty(&member);
    EXPECT_EQ(Status(member), static_cast<std::uint32_t>(hr)) << name.toStdString();
    const QString value = member.IsValueInitialized()
                              ? (member.IsTypeDateTime() ? DateText(member)
                                                         : member.GetValueAsString())
                              : QStringLiteral("<none>");
    return QString::number(static_cast<std::uint32_t>(hr), 16).toStdString() + " " + value.toStdString();
  }
  static HRESULT Set(SA_baseObject& object, const char16_t* className, const QString& name, const QString& value) {
    SAO_MEMBER member = Member(className, name);
    member.SetValueAsString(W(value));
    return object.SetObjectProperty(&member);
  }
  static HRESULT Exec(SA_baseObject& object, const char16_t* className, const QString& name,
                      const QStringList& arguments) {
    SAO_MEMBER member = Method(className, name, arguments);
    QString error = QStringLiteral("not emptied");
    const HRESULT hr = object.ExecObjectMethod(&member, &error);
    EXPECT_TRUE(error.isEmpty());
    return hr;
  }
};

TEST_F(UserObjectsTest, DomainUserAnswersEveryRowOfItsTable) {
  auto lena = Domain(kLena);
  EXPECT_EQ(lena->m_csObjectName, QStringLiteral("lholm"));
  const std::pair<const char*, const char*> rows[] = {
      {"NT Account Name", "0 lholm"},
      {"NT Account Name (UNC)", "0 KESTRAVA\\lholm"},
      {"AD Account Name", "0 CN=Lena Holm"},
      {"User Principal Name", "0 lena.holm@kestrava.test"},
      {"Create Time Stamp", "0 @1330592400"},
      {"Modify Time Stamp", "0 @1357380000"},
      {"First Name", "0 Lena"},
      {"Last Name", "0 Holm"},
      {"Display Name", "0 Lena Holm (contractor)"},
      {"Description", "0 Network contractor"},
      {"Title", "0 Consultant"},
      {"Company", "0 Holm IT"},
      {"Office", "0 Room 4.12"},
      {"Department", "0 Infrastructure"},
      {"Email", "0 lena.holm@kestrava.test"},
      {"Telephone", "0 +46 8 555 0142"},
      {"Profile Path", "0 \\\\SRV01\\Profiles\\lholm"},
      {"Logon Script", "0 logon.cmd"},
      {"Home Folder", "0 H: \\\\SRV01\\Home\\lholm"},
      {"Account Disabled", "0 False"},
      {"Account Expires", "0 True"},
      {"Account Locked Out", "0 False"},
      {"Dial-in Permission", "0 1"},
      {"User Cannot Change Password", "0 False"},
      {"Password Never Expires", "0 False"},
      {"Password Expired", "0 False"},
      {"Primary Group ID", "0 513"},
      {"Last Logon Time Stamp", "0 @1357545600"},
      {"Successful Logon Count", "0 7"},
      {"Failed Logon Count", "0 2"},
      {"Last Logon Time Stamp (Multi-DC)", "0 @1357545600"},
      {"Successful Logon Count (Multi-DC)", "0 12"},
      {"Failed Logon Count (Multi-DC)", "0 2"},
      // Not listed with a session: no value, and no failure.
      {"Is Remote Session", "0 <none>"},
      {"Session ID", "0 <none>"},
      {"User Machine ID", "0 <none>"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(Read(*lena, u"SA_UserDomainObject", QString::fromUtf8(name)), expected) << name;
}

TEST_F(UserObjectsTest, LocalUserRunsItsRowsAsTheDomainRows) {
  auto labtech = Local(kLabtech);
  const std::pair<const char*, const char*> rows[] = {
      {"NT Account Name", "0 labtech"},
      {"NT Account Name (UNC)", "0 WS01\\labtech"},
      {"Display Name", "0 Lab Technician"},
      {"Description", "0 Bench tests"},  // the domain code's row 9
      {"Profile Path", "0 \\\\SRV01\\Profiles\\labtech"},
      {"Logon Script", "0 lab.cmd"},
      {"Home Folder", "0 C:\\Lab"},
      {"Account Disabled", "0 False"},
      {"Successful Logon Count", "0 31"},
      {"Last Logon Time Stamp", "0 @1357311600"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(Read(*labtech, u"SA_UserLocalObject", QString::fromUtf8(name)), expected) << name;

  // The password is written only, on both classes.
  EXPECT_EQ(Read(*labtech, u"SA_UserLocalObject", QStringLiteral("Password")), "80070648 <none>");
  auto lena = Domain(kLena);
  EXPECT_EQ(Read(*lena, u"SA_UserDomainObject", QStringLiteral("Password")), "80070648 <none>");
  // A row number the table does not have.
  SAO_MEMBER stranger = Member(u"SA_UserDomainObject", QStringLiteral("Title"));
  stranger.name = QStringLiteral("No Such Row");
  EXPECT_EQ(lena->QueryObjectProperty(&stranger), SA_E_UNKNOWN_MEMBER);
  EXPECT_EQ(Status(stranger), 0x80070648u);
}

// A stored item carries its member's number beside its name; the local classes take the row its name
// gives, so an item whose number is another row's (a file of another version, edited by hand) runs as
// written or not at all, never as the row of its number.
TEST_F(UserObjectsTest, LocalAccountsRunTheRowTheItemNames) {
  constexpr char16_t kKiosk[] = u"WinNT://WS01,computer/kiosk";
  const auto number = [](const char16_t* className, const char* name, SAO_MEMBER_TYPE type) {
    return Member(className, QString::fromUtf8(name), type).uID;
  };
  struct Case {
    const char* what;
    bool user;               // else a group
    const char16_t* bind;
    const char* method;      // the declared method the item is made from
    const char* renamed;     // the name the item gives instead; null: the method's own
    QStringList arguments;
    HRESULT result;
  };
  const Case cases[] = {
      {"a user's membership", true, kKiosk, "Add Group Membership", nullptr, {".\\Lab Operators"}, S_OK},
      {"a group's removal", false, kLabOperators, "Remove member", nullptr, {"WS01\\labtech"}, S_OK},
      {"a user's method of no such name", true, kLabtech, "Delete Object", "Delete Everything", {},
       SA_E_UNKNOWN_MEMBER},
      {"a group's method of no such name", false, kLabOperators, "Delete Object", "Delete Everything", {},
       SA_E_UNKNOWN_MEMBER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    copyNetworkFixture(root_);
    const auto make = [&]() -> std::unique_ptr<SA_baseObject> {
      if (c.user) return std::make_unique<SA_UserLocalObject>(1);
      return std::make_unique<SA_GroupLocalObject>(1);
    };
    const char16_t* className = c.user ? u"SA_UserLocalObject" : u"SA_GroupLocalObject";
    // Every item carries the number of "Delete Object".
    SAO_MEMBER member = Method(className, QString::fromUtf8(c.method), c.arguments);
    if (c.renamed) member.name = QString::fromUtf8(c.renamed);
    member.uID = number(className, "Delete Object", SMT_METHOD);
    std::unique_ptr<SA_baseObject> object = make();
    ASSERT_EQ(object->Bind(c.bind), S_OK);
    QString error;
    EXPECT_EQ(object->ExecObjectMethod(&member, &error), c.result);
    EXPECT_EQ(make()->Bind(c.bind), S_OK) << "the account is gone";
  }

  // A value for the description stored with the number of the password sets the description.
  copyNetworkFixture(root_);
  {
    auto labtech = Local(kLabtech);
    SAO_MEMBER description = Member(u"SA_UserLocalObject", QStringLiteral("Description"));
    description.uID = number(u"SA_UserLocalObject", "Password", SMT_ATTRIBUTE);
    description.SetValueAsString(u"Night shift");
    EXPECT_EQ(labtech->SetObjectProperty(&description), S_OK);
    EXPECT_EQ(labtech->SetObjectPropertiesApply(), S_OK);
  }
  EXPECT_EQ(Read(*Local(kLabtech), u"SA_UserLocalObject", QStringLiteral("Description")), "0 Night shift");
}

// The check before a run holds the local items to their own rows, not to the rows their code runs as.
TEST_F(UserObjectsTest, LocalAccountItemsPassTheCheckBeforeARun) {
  const struct {
    const char16_t* path;
    SAO_ACTION_ITEM_TYPE type;
    const char16_t* argument;  // the first, for a method
  } items[] = {
      {u"Local Users.Password", SAIT_SET, nullptr},
      {u"Local Users.Profile Size (MB)", SAIT_REPORT, nullptr},
      {u"Local Users.Set Home Folder", SAIT_EXECUTE, u"H:"},
      {u"Local Users.Add Group Membership", SAIT_EXECUTE, u"Lab Operators"},
      {u"Local Users.Remove Group Membership", SAIT_EXECUTE, u"Lab Operators"},
      {u"Local Groups.Description", SAIT_SET, nullptr},
      {u"Local Groups.Add member", SAIT_EXECUTE, u"labtech"},
      {u"Local Groups.Remove member", SAIT_EXECUTE, u"labtech"},
  };
  SAO_ActionModules modules;
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"M");
  SA_ComputerObject definition(0);
  for (const auto& each : items) {
    SAO_ACTION_ITEM item;
    ASSERT_EQ(definition.Find_Property(each.path, each.type, &item), 1) << QString::fromUtf16(each.path).toStdString();
    item.actionType = each.type;
    if (each.type == SAIT_SET) item.SetValueAsString(u"x");
    for (int i = 0; i < item.GetMethodArgCount(); ++i) item.SetArgValueAsString(i, i == 0 ? each.argument : u"x");
    module->GetActions()->AddAction(&item);
  }
  modules.AddModule(std::move(module));
  const QStringList faults = SAO_CheckActionModules(modules, ST_COMPUTERS);
  EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
}

TEST_F(UserObjectsTest, SessionRowsAnswerOnlyForAUserListedWithASession) {
  Services::KCoS::Operator::OUserObjectHandle handle;
  handle.SetBindString(kAnna);
  handle.SetStringW("sessName", u"RDP-Tcp#3");
  handle.SetStringW("sessCltName", u"SRV01");
  handle.SetInt32("sessID", 2);
  handle.SetInt32("sessState", 4);
  auto kes = std::make_unique<CKesUser>();
  ASSERT_EQ(kes->BindFromHandle(handle), S_OK);
  SA_UserDomainObject anna(1);
  anna.FromHandle(std::move(kes));
  EXPECT_EQ(anna.m_csObjectName, QStringLiteral("anna"));
  EXPECT_EQ(anna.GetBindstring(), QString::fromUtf16(kAnna));
  const std::pair<const char*, const char*> rows[] = {
      {"Is Remote Session", "0 True"},   {"Is Console Session", "0 False"}, {"Session ID", "0 2"},
      {"Session Name", "0 RDP-Tcp#3"},   {"Session State", "0 Disconnected"}, {"User Machine ID", "0 SRV01"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(Read(anna, u"SA_UserDomainObject", QString::fromUtf8(name)), expected) << name;
}

TEST_F(UserObjectsTest, SetsAreAppliedTogetherAndReadBack) {
  {
    auto lena = Domain(kLena);
    EXPECT_EQ(Set(*lena, u"SA_UserDomainObject", QStringLiteral("Title"), QStringLiteral("Architect")), S_OK);
    EXPECT_EQ(Set(*lena, u"SA_UserDomainObject", QStringLiteral("Account Disabled"), QStringLiteral("1")), S_OK);
    EXPECT_EQ(Set(*lena, u"SA_UserDomainObject", QStringLiteral("Dial-in Permission"), QStringLiteral("0")), S_OK);
    // Read-only rows are refused, and the refusal is the member's status.
    SAO_MEMBER expires = Member(u"SA_UserDomainObject", QStringLiteral("Account Expires"));
    expires.SetValueAsString(u"1");
    EXPECT_EQ(lena->SetObjectProperty(&expires), SA_E_UNKNOWN_MEMBER);
    EXPECT_EQ(Status(expires), 0x80070648u);
    // Nothing is written before the apply.
    EXPECT_EQ(Read(*Domain(kLena), u"SA_UserDomainObject", QStringLiteral("Title")), "0 Consultant");
    EXPECT_EQ(lena->SetObjectPropertiesApply(), S_OK);
  }
  auto lena = Domain(kLena);
  EXPECT_EQ(Read(*lena, u"SA_UserDomainObject", QStringLiteral("Title")), "0 Architect");
  EXPECT_EQ(Read(*lena, u"SA_UserDomainObject", QStringLiteral("Account Disabled")), "0 True");
  EXPECT_EQ(Read(*lena, u"SA_UserDomainObject", QStringLiteral("Dial-in Permission")), "0 0");

  // "Account Locked Out" unlocks whatever the value.
  {
    auto locked = Domain(kLena);
    EXPECT_EQ(Set(*locked, u"SA_UserDomainObject", QStringLiteral("Account Locked Out"), QStringLiteral("1")), S_OK);
    EXPECT_EQ(locked->SetObjectPropertiesApply(), S_OK);
  }
  EXPECT_EQ(Read(*Domain(kLena), u"SA_UserDomainObject", QStringLiteral("Account Locked Out")), "0 False");

  // A local account through the local rows.
  {
    auto labtech = Local(kLabtech);
    EXPECT_EQ(Set(*labtech, u"SA_UserLocalObject", QStringLiteral("Description"), QStringLiteral("Night shift")), S_OK);
    EXPECT_EQ(labtech->SetObjectPropertiesApply(), S_OK);
  }
  EXPECT_EQ(Read(*Local(kLabtech), u"SA_UserLocalObject", QStringLiteral("Description")), "0 Night shift");
}

TEST_F(UserObjectsTest, ExpirationDateIsSetOrClearedByItsFlag) {
  struct Case {
    const char* name;
    QStringList arguments;
    HRESULT result;
    const char* expires;
    const char* date;
  };
  KESTIMESTAMP september;
  september.SetTime(1379246400);  // 2013-09-15 12:00 UTC
  const QString date = QString::fromStdU16String(september.GetString());
  const Case cases[] = {
      {"expires on a date", {"1", date}, S_OK, "0 True", "0 @1379246400"},
      {"flag off ignores the date", {"0", date}, S_OK, "0 False", "0 "},
      {"flag off without a date", {"0", ""}, S_OK, "0 False", "0 "},
      {"flag on needs a date", {"1", ""}, E_INVALIDARG, "0 True", "0 @1372550400"},  // unchanged
  };
  for (const Case& c : cases) {
    copyNetworkFixture(root_);
    auto lena = Domain(kLena);
    EXPECT_EQ(Exec(*lena, u"SA_UserDomainObject", QStringLiteral("Set Account Expiration Date"), c.arguments), c.result)
        << c.name;
    auto again = Domain(kLena);
    EXPECT_EQ(Read(*again, u"SA_UserDomainObject", QStringLiteral("Account Expires")), c.expires) << c.name;
    EXPECT_EQ(Read(*again, u"SA_UserDomainObject", QStringLiteral("Account Expiration Time Stamp")), c.date) << c.name;
  }
}

TEST_F(UserObjectsTest, GroupMembershipMethodsNameTheGroupFromTheAccountText) {
  auto kiosk = Local(u"WinNT://WS01,computer/kiosk");
  const auto groups = [&] {
    SA_OBJECT_LIST list;
    EXPECT_EQ(Local(u"WinNT://WS01,computer/kiosk")->InstanciateObjectChildMembers(u"Groups", &list), S_OK);
    QStringList names;
    for (const auto& g : list) names << g->m_csObjectName;
    return names;
  };
  EXPECT_FALSE(groups().contains(QStringLiteral("Lab Operators")));
  // ".\NAME" names a group of the user's own computer.
  EXPECT_EQ(Exec(*kiosk, u"SA_UserLocalObject", QStringLiteral("Add Group Membership"), {".\\Lab Operators"}), S_OK);
  EXPECT_TRUE(groups().contains(QStringLiteral("Lab Operators")));
  EXPECT_EQ(Exec(*kiosk, u"SA_UserLocalObject", QStringLiteral("Remove Group Membership"), {"WS01\\Lab Operators"}),
            S_OK);
  EXPECT_FALSE(groups().contains(QStringLiteral("Lab Operators")));
  // A blank account names nothing.
  EXPECT_EQ(Exec(*kiosk, u"SA_UserLocalObject", QStringLiteral("Add Group Membership"), {""}), E_INVALIDARG);

  // A domain user joins a domain group by its NT name.
  auto lena = Domain(kLena);
  EXPECT_EQ(Exec(*lena, u"SA_UserDomainObject", QStringLiteral("Add Group Membership"), {"KESTRAVA\\Tier2"}), S_OK);
  SA_OBJECT_LIST list;
  ASSERT_EQ(Domain(kLena)->InstanciateObjectChildMembers(u"Groups", &list), S_OK);
  QStringList names;
  for (const auto& g : list) names << g->m_csObjectName;
  EXPECT_TRUE(names.contains(QStringLiteral("Tier2"))) << names.join(u',').toStdString();
}

TEST_F(UserObjectsTest, AnAccountWhoseContainerCannotBeReadIsNotGuessed) {
  // A user whose parent entry is not in the directory: ".\NAME" cannot be completed.
  std::ofstream(root_ / "directory.ldif", std::ios::app)
      << "\ndn: CN=Stray,OU=Gone,DC=kestrava,DC=test\nobjectClass: top\nobjectClass: user\ncn: Stray\n"
         "sAMAccountName: stray\n";
  auto stray = std::make_unique<SA_UserDomainObject>(1);
  ASSERT_EQ(stray->Bind(u"LDAP://CN=Stray,OU=Gone,DC=kestrava,DC=test"), S_OK);
  const HRESULT hr = Exec(*stray, u"SA_UserDomainObject", QStringLiteral("Add Group Membership"), {"Tier2"});
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80072030));
  CKesRootObjectList memberships;
  ASSERT_EQ(stray->user()->get_GroupMemberships(memberships), S_OK);
  EXPECT_TRUE(memberships.empty());
}

TEST_F(UserObjectsTest, SendEmailGoesOutWithCrLfLinesOnly) {
  SmtpSink sink;
  auto lena = Domain(kLena);
  const QStringList arguments = {"",       "admin@kestrava.test", "Admin", "Your account", "one\ntwo\r\nthree\n",
                                 "127.0.0.1", QString::number(sink.port()), "", ""};
  EXPECT_EQ(Exec(*lena, u"SA_UserDomainObject", QStringLiteral("Send Email"), arguments), S_OK);
  const std::string received = sink.Received();
  EXPECT_NE(received.find("RCPT TO:<lena.holm@kestrava.test>"), std::string::npos) << received;
  EXPECT_NE(received.find("one\r\ntwo\r\nthree\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("\r\r"), std::string::npos);
  // Fewer arguments than the method has: the invalid-argument exception, nothing sent.
  SAO_MEMBER shortMember = Method(u"SA_UserDomainObject", QStringLiteral("Send Email"), arguments);
  shortMember.arguments.resize(8);
  QString error;
  EXPECT_ANY_THROW(lena->ExecObjectMethod(&shortMember, &error));
}

TEST_F(UserObjectsTest, ChildListsOfADomainUser) {
  // Login history from the user's file in the roaming profile.
  const std::filesystem::path folder = root_ / "hosts" / "SRV01" / "drive_c" / "Profiles" / "lholm";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "KesNTUser.dat", std::ios::binary)
      << "<KesLoginHistoryData>\r\nWS01|KESTRAVA|lholm|KESTRAVA|1357545600|1357560000|0||1\r\n"
         "PC01|KESTRAVA|lholm|KESTRAVA|1357459200|0|1|LAPTOP7|1\r\n</KesLoginHistoryData>\r\n";
  {
    auto lena = Domain(kLena);
    ASSERT_EQ(Set(*lena, u"SA_UserDomainObject", QStringLiteral("Profile Path"),
                  QStringLiteral("\\\\SRV01\\C$\\Profiles\\lholm")), S_OK);
    ASSERT_EQ(lena->SetObjectPropertiesApply(), S_OK);
  }
  auto lena = Domain(kLena);
  SA_OBJECT_LIST list;
  ASSERT_EQ(lena->InstanciateObjectChildMembers(u"Computer Login History", &list), S_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->GetBindstring(), QStringLiteral("lholm"));  // named after the event's user
  EXPECT_EQ(Read(*list[1], u"SA_LoginHistoryComp", QStringLiteral("Computer Name")), "0 PC01");
  EXPECT_EQ(Read(*list[1], u"SA_LoginHistoryComp", QStringLiteral("Remote Connection Host ID")), "0 LAPTOP7");

  ASSERT_EQ(lena->InstanciateObjectChildMembers(u"Groups", &list), S_OK);
  QStringList groups;
  for (const auto& g : list) groups << g->m_csObjectName + u'/' + g->m_csObjectType;
  EXPECT_EQ(groups, QStringList({"Project Alpha/Group", "Mail Recipients/Group", "Domain Users/Group"}));

  EXPECT_EQ(lena->InstanciateObjectChildMembers(u"No Such Kind", &list), E_INVALIDARG);
  EXPECT_TRUE(list.empty());
}

TEST_F(UserObjectsTest, LoggedInComputersNeedARoamingProfile) {
  auto former = Domain(u"LDAP://CN=Former Staff,OU=Staff,DC=kestrava,DC=test");
  SA_OBJECT_LIST list;
  EXPECT_EQ(former->InstanciateObjectChildMembers(u"Logged-In Computers", &list), kesobjects::kNoRoamingProfile);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Console(), QStringList({"64 Kestrava cannot auto-detect the logged-in computer(s) of 'former' because the "
                                    "user's account is not configured with the required settings to activate "
                                    "auto-detection."}));
}

TEST_F(UserObjectsTest, DefinitionInstancesOfferTheManagementFunctionWithActiveDirectory) {
  SA_UserDomainObject definition(0);
  int management = 0;
  for (const SAO_MEMBER& member : definition.m_Members)
    if (member.type == SMT_MANAGEMENT_FUNCTION) {
      ++management;
      EXPECT_EQ(member.name, QStringLiteral("Manage AD Attributes..."));
      EXPECT_EQ(member.uID, 88u);
      EXPECT_EQ(member.parentSet, QStringLiteral("Extended AD Properties"));
    }
  EXPECT_EQ(management, 1);
  SA_UserDomainObject run(1);
  EXPECT_TRUE(run.m_Members.empty());
  // Without a directory there is no Active Directory, and no management function.
  std::filesystem::remove(root_ / "directory.ldif");
  SA_UserDomainObject bare(0);
  for (const SAO_MEMBER& member : bare.m_Members) EXPECT_NE(member.type, SMT_MANAGEMENT_FUNCTION);
}

}  // namespace
}  // namespace kes::testing
