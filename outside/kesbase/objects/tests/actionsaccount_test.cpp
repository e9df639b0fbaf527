// The actions on a computer's account, sessions, power, local accounts and agent, row by row over the
// fixture network: each gives its result, makes its change and leaves exactly one journal entry; a
// computer that is off, a non-administrator and bad input change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "collectors/environment.h"
#include "collectors/registrypath.h"
#include "collectors/scheduledevents.h"
#include "collectors/servicecontrol.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "platform/accounts/accounts.h"
#include "platform/machine/identity.h"
#include "platform/power/power.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;
namespace col = kes::collectors;
using kescomputer::MemberKind;

const HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
const HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
const HRESULT kNotLoggedOn = static_cast<HRESULT>(0x800704DDu);
constexpr char16_t kKrms[] = u"HKEY_USERS\\S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8\\KRMS";
constexpr char16_t kKagt[] = u"HKEY_USERS\\S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8\\KAGT";

// 2013-01-10 12:00:00 UTC, the fixture's clock, in seconds.
constexpr std::int64_t kNowSeconds = 1357819200;

KESTIMESTAMP InAnHour() {
  KESTIMESTAMP when;
  when.SetTime(kNowSeconds + 3600);
  return when;
}

machine::Machine Root(const char16_t* name) { return ActionsTest::Root(name); }

std::u16string AccountSystemVariable(const char16_t* computer, const char16_t* name) {
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(col::ListEnvironmentVariables(Root(computer), false, {}, list), 0u);
  for (int pos = list.GetHeadPosition(); pos != 0;) {
    const op::OEnvVariable v(list.GetNext(pos));
    if (v.GetName().GetWString() == name) return v.GetValue().GetWString();
  }
  return u"(none)";
}

kes::power::PowerRecord Power(const char16_t* computer) {
  kes::power::PowerRecord r;
  EXPECT_EQ(kes::power::Power(Root(computer)).read(r), 0u);
  return r;
}

machine::IdentityRecord Identity(const char16_t* computer) {
  machine::IdentityRecord r;
  EXPECT_EQ(machine::ComputerIdentity(Root(computer)).read(r), 0u);
  return r;
}

sessions::SessionRecord Session(const char16_t* computer, DWORD id) {
  sessions::SessionRecord r;
  EXPECT_EQ(sessions::Sessions(Root(computer)).query(id, r), 0u);
  return r;
}

bool HasUser(const char16_t* computer, const char16_t* name) {
  accounts::UserRecord r;
  return accounts::LocalAccounts(Root(computer)).getUser(name, r) == 0;
}

bool HasGroup(const char16_t* computer, const char16_t* name) {
  accounts::LocalGroupRecord r;
  return accounts::LocalAccounts(Root(computer)).getGroup(name, r) == 0;
}

std::set<std::u16string> Members(const char16_t* computer, const char16_t* group) {
  std::vector<accounts::GroupMember> members;
  EXPECT_EQ(accounts::LocalAccounts(Root(computer)).members(group, members), 0u);
  std::set<std::u16string> out;
  for (const auto& m : members) out.insert(m.domainAndName);
  return out;
}

DWORD Dword(const char16_t* key, const char16_t* name) {
  DWORD value = 0;
  EXPECT_EQ(col::RegReadDwordByPath(Root(u"PC01"), key, name, value), 0u) << kes::text::toUtf8(name);
  return value;
}

std::u16string Text(const char16_t* key, const char16_t* name) {
  std::u16string value;
  EXPECT_EQ(col::RegReadValueTextByPath(Root(u"PC01"), key, name, value), 0u) << kes::text::toUtf8(name);
  return value;
}

std::vector<col::SRV_SCHEDULED_EVENT> Scheduled(const char16_t* computer) {
  std::vector<col::SRV_SCHEDULED_EVENT> events;
  EXPECT_EQ(col::LoadScheduledEvents(Root(computer), events), 0u);
  return events;
}

op::OKesAgentInfo AgentInfo() {
  CKesComputer pc01;
  EXPECT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  op::OKesAgentInfo info;
  EXPECT_EQ(pc01.get_AgentsInfo(info, 1), S_OK);
  return info;
}

struct ActionRow {
  const char* label;
  const char* member;
  const char16_t* computer;
  std::function<HRESULT(CKesComputer&)> call;
  std::function<void()> check;  // the store change
  HRESULT hr = S_OK;
  std::function<void()> before = [] {};
};

std::vector<ActionRow> Rows() {
  using C = CKesComputer;
  return {
      // --- the computer's account ---
      {"account values staged then written", "SetInfo", u"WS01",
       [](C& c) {
         EXPECT_EQ(c.set_Description(QStringLiteral("Lab bench")), S_OK);
         EXPECT_EQ(c.set_Location(QStringLiteral("Room 4")), S_OK);
         EXPECT_EQ(c.set_AccountDisabled(1), S_OK);
         return c.SetInfo();
       },
       [] {
         CKesComputer ws01;
         ASSERT_EQ(ws01.Bind(kWs01), S_OK);
         op::OMacAccountInfo info;
         ASSERT_EQ(ws01.get_ActInfo(info), S_OK);
         EXPECT_EQ(info.GetDescription().GetWString(), u"Lab bench");
         EXPECT_EQ(info.GetLoc().GetWString(), u"Room 4");
         EXPECT_EQ(info.GetactDisabled(), 1);
       }},
      {"account deleted", "exec_DeleteObject", u"WS01", [](C& c) { return c.exec_DeleteObject(); },
       [] {
         CKesComputer ws01;
         EXPECT_EQ(ws01.Bind(kWs01), kesobjects::kUnknownComputer);
       }},
      {"account moved", "exec_MoveObject", u"WS01",
       [](C& c) { return c.exec_MoveObject(QStringLiteral("LDAP://OU=Staff,DC=kestrava,DC=test")); },
       [] {
         CKesComputer moved;
         EXPECT_EQ(moved.Bind(u"LDAP://CN=WS01,OU=Staff,DC=kestrava,DC=test"), S_OK);
         CKesComputer old;
         EXPECT_EQ(old.Bind(kWs01), kesobjects::kUnknownComputer);
       }},
      // --- operating system and sessions ---
      {"automatic logon", "exec_autoLoginConfig", u"PC01",
       [](C& c) {
         op::OWAutoLoginInfo info;
         info.SetAutoLogin(true);
         info.SetForceAutoLogin(false);
         info.SetAutoLoginUser(u"PC01\\pat");
         info.SetAutoLoginPwd(u"Pat#2012");
         return c.exec_autoLoginConfig(info);
       },
       [] {
         op::OWAutoLoginInfo info;
         ASSERT_EQ(col::QueryAutoLogon(Root(u"PC01"), info), 0u);
         EXPECT_TRUE(info.GetAutoLogin());
         EXPECT_EQ(info.GetAutoLoginUser().GetWString(), u"PC01\\pat");
       }},
      {"next automatic logon prevented", "exec_autoLoginPrevent", u"PC01",
       [](C& c) { return c.exec_autoLoginPrevent(1); },
       [] {
         EXPECT_TRUE(col::AutoLogonWatchRunning(Root(u"PC01")));
         col::PreventNextAutoLogon(Root(u"PC01"), false);
       }},
      {"popup shown to the console's user", "exec_SendPopupMessage", u"PC01",
       [](C& c) { return c.exec_SendPopupMessage(u"Backup at 18:00", u"IT", 1, 1, nullptr); },
       [] { EXPECT_TRUE(Scheduled(u"PC01").empty()); }},
      {"popup kept for the console's next user", "exec_SendPopupMessage", u"DC01",
       [](C& c) { return c.exec_SendPopupMessage(u"Backup at 18:00", u"IT", 1, 1, nullptr); },
       [] {
         const auto events = Scheduled(u"DC01");
         ASSERT_EQ(events.size(), 1u);
         ASSERT_TRUE(events[0].popup);
         EXPECT_EQ(events[0].popup->texts[0], u"IT");
         EXPECT_EQ(events[0].popup->texts[1], u"Backup at 18:00");
       }},
      {"system variable added", "exec_EnvVar_AddModify", u"PC01",
       [](C& c) { return c.exec_EnvVar_AddModify(u"KES_NEW", u"42", 0, nullptr, 0); },
       [] { EXPECT_EQ(AccountSystemVariable(u"PC01", u"KES_NEW"), u"42"); }},
      {"system variable appended to", "exec_EnvVar_AddModify", u"PC01",
       [](C& c) { return c.exec_EnvVar_AddModify(u"KES_HOME", u"D:\\Kes", 0, nullptr, 1); },
       [] { EXPECT_EQ(AccountSystemVariable(u"PC01", u"KES_HOME"), u"C:\\Kestrava;D:\\Kes"); }},
      {"console user's variable set", "exec_EnvVar_AddModify", u"PC01",
       [](C& c) { return c.exec_EnvVar_AddModify(u"KES_USR", u"u1", 1, nullptr, 0); },
       [] {
         CoreObjects::ODataObjectList list;
         ASSERT_EQ(col::ListEnvironmentVariables(Root(u"PC01"), true, u"PC01\\pat", list), 0u);
         EXPECT_NE(op::PrintRecordList(list).find("\"KES_USR\""), std::string::npos);
       }},
      {"system variable removed", "exec_EnvVar_Remove", u"PC01",
       [](C& c) { return c.exec_EnvVar_Remove(u"KES_HOME", 0, nullptr); },
       [] { EXPECT_EQ(AccountSystemVariable(u"PC01", u"KES_HOME"), u"(none)"); }},
      {"group policies updated", "exec_GPUpdate", u"PC01", [](C& c) { return c.exec_GPUpdate(1, 0, 1, 1, nullptr); },
       [] {}},
      // --- power and sessions ---
      {"power off", "exec_Shutdown", u"PC01",
       [](C& c) { return c.exec_Shutdown(0, 1, 0, KESTIMESTAMP(), 1, u"Going down", 0, 6); },
       [] { EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::Off); }},
      {"stand by", "exec_Shutdown", u"PC01",
       [](C& c) { return c.exec_Shutdown(3, 1, 0, KESTIMESTAMP(), 1, u"", 0, 6); },
       [] { EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::Standby); }},
      {"restart in safe mode", "exec_Shutdown", u"PC01",
       [](C& c) { return c.exec_Shutdown(4, 1, 0, KESTIMESTAMP(), 1, u"", 0, 6); },
       [] {
         EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::On);
         EXPECT_EQ(Identity(u"PC01").bootMode, 2u);
       }},
      {"power off planned", "exec_Shutdown", u"PC01",
       [](C& c) { return c.exec_Shutdown(0, 1, 0, InAnHour(), 1, u"Tonight", 0, 6); },
       [] {
         EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::On);
         KESTIMESTAMP when;
         col::SRV_EVENT_ACTION action;
         ASSERT_TRUE(col::GetScheduledShutdown(Root(u"PC01"), when, action));
         EXPECT_EQ(action.ActType, 1);
         EXPECT_EQ(action.MsgTxt, u"Tonight");
         EXPECT_EQ(when.GetTime64(), kNowSeconds + 3600);
       }},
      {"power record: every user logged off", "exec_ComputerShutdownAction", u"PC01",
       [](C& c) {
         op::OPowerActionSettings settings;
         settings.SetActType(12);
         return c.exec_ComputerShutdownAction(settings);
       },
       [] { EXPECT_TRUE(Session(u"PC01", 1).user.empty()); }},
      {"planned action cancelled", "exec_CancelShutdownActionScheduled", u"PC01",
       [](C& c) { return c.exec_CancelShutdownActionScheduled(); },
       [] {
         KESTIMESTAMP when;
         col::SRV_EVENT_ACTION action;
         EXPECT_FALSE(col::GetScheduledShutdown(Root(u"PC01"), when, action));
       },
       S_OK, [] { ASSERT_EQ(col::ScheduleShutdown(Root(u"PC01"), InAnHour(), 2, u"", false, true, true), 0u); }},
      {"console user logged off", "exec_LogoffUser", u"PC01",
       [](C& c) { return c.exec_LogoffUser(1, 15, KESTIMESTAMP(), 1, u"Bye", nullptr); },
       [] { EXPECT_TRUE(Session(u"PC01", 1).user.empty()); }},
      {"console locked", "exec_LockComputer", u"PC01", [](C& c) { return c.exec_LockComputer(nullptr); },
       [] { EXPECT_TRUE(Session(u"PC01", 1).locked); }},
      {"woken by its MAC", "exec_WakeOnLan", u"WS02",
       [](C& c) { return c.exec_WakeOnLan(nullptr, nullptr, u"255.255.255.0", -1); },
       [] { EXPECT_EQ(Power(u"WS02").state, kes::power::PowerState::On); }},
      // --- local accounts ---
      {"local user added and bound", "exec_LocalUser_Add", u"PC01",
       [](C& c) {
         CKesUser user;
         const HRESULT hr = c.exec_LocalUser_Add(u"kiosk2", &user);
         EXPECT_EQ(user.IsBound(), SUCCEEDED(hr));
         EXPECT_EQ(user.get_Name(), SUCCEEDED(hr) ? QStringLiteral("kiosk2") : QString());
         return hr;
       },
       [] { EXPECT_TRUE(HasUser(u"PC01", u"kiosk2")); }},
      {"local user deleted", "exec_LocalUser_Delete", u"PC01", [](C& c) { return c.exec_LocalUser_Delete(u"olduser"); },
       [] { EXPECT_FALSE(HasUser(u"PC01", u"olduser")); }},
      {"local user renamed", "exec_LocalUser_Rename", u"PC01",
       [](C& c) { return c.exec_LocalUser_Rename(u"stale", u"stale2"); },
       [] {
         EXPECT_FALSE(HasUser(u"PC01", u"stale"));
         EXPECT_TRUE(HasUser(u"PC01", u"stale2"));
       }},
      {"local password set", "exec_LocalUser_SetPwd", u"PC01",
       [](C& c) { return c.exec_LocalUser_SetPwd(u"helpdesk", u"New#2013"); },
       [] {
         bool matches = false;
         ASSERT_EQ(accounts::LocalAccounts(Root(u"PC01")).checkPassword(u"helpdesk", u"New#2013", matches), 0u);
         EXPECT_TRUE(matches);
       }},
      {"local group added and bound", "exec_LocalGroup_Add", u"PC01",
       [](C& c) {
         CKesGroup group;
         const HRESULT hr = c.exec_LocalGroup_Add(u"Lab", &group);
         EXPECT_EQ(group.IsBound(), SUCCEEDED(hr));
         return hr;
       },
       [] { EXPECT_TRUE(HasGroup(u"PC01", u"Lab")); }},
      {"local group deleted", "exec_LocalGroup_Delete", u"PC01",
       [](C& c) { return c.exec_LocalGroup_Delete(u"Kiosk Operators"); },
       [] { EXPECT_FALSE(HasGroup(u"PC01", u"Kiosk Operators")); }},
      {"local group renamed", "exec_LocalGroup_Rename", u"PC01",
       [](C& c) { return c.exec_LocalGroup_Rename(u"Kiosk Operators", u"Kiosk Staff"); },
       [] { EXPECT_TRUE(HasGroup(u"PC01", u"Kiosk Staff")); }},
      {"member added", "exec_LocalGroup_AddMember", u"PC01",
       [](C& c) { return c.exec_LocalGroup_AddMember(u"Kiosk Operators", u"PC01\\helpdesk"); },
       [] { EXPECT_TRUE(Members(u"PC01", u"Kiosk Operators").count(u"PC01\\helpdesk")); }},
      {"member removed", "exec_LocalGroup_DeleteMember", u"PC01",
       [](C& c) { return c.exec_LocalGroup_DeleteMember(u"Kiosk Operators", u"PC01\\pat"); },
       [] { EXPECT_FALSE(Members(u"PC01", u"Kiosk Operators").count(u"PC01\\pat")); }},
      // --- our agent ---
      {"agent installed", "exec_InstallKesAgents", u"PC01", [](C& c) { return c.exec_InstallKesAgents(1); },
       [] {
         const op::OKesAgentInfo info = AgentInfo();
         EXPECT_TRUE(info.GetIsInst());
         EXPECT_EQ(info.Getversion().GetWString(), u"8.05.04");
         EXPECT_FALSE(info.GetNeedsUpt());
       }},
      {"agent removed", "exec_UnInstallKesAgents", u"PC01", [](C& c) { return c.exec_UnInstallKesAgents(1, 0); },
       [] { EXPECT_FALSE(AgentInfo().GetIsInst()); }, S_OK,
       [] {
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.exec_InstallKesAgents(1), S_OK);
       }},
      {"agent port", "exec_SetAgentsComPort", u"PC01", [](C& c) { return c.exec_SetAgentsComPort(21200, 1); },
       [] { EXPECT_EQ(Dword(kKagt, u"communicationPort"), 21200u); }},
      {"remote-control client settings", "exec_SetRMCClientSettings", u"PC01",
       [](C& c) { return c.exec_SetRMCClientSettings(2, 3, 1, 0, 5, 1, 20, 25, 0, 1); },
       [] {
         EXPECT_EQ(Dword(kKrms, u"PreSessionAction"), 2u);
         EXPECT_EQ(Dword(kKrms, u"PostSessionAction"), 3u);
         EXPECT_EQ(Dword(kKrms, u"NotifyPastSession"), 1u);
         EXPECT_EQ(Dword(kKrms, u"NotifyPastSession_Email"), 0u);
         EXPECT_EQ(Dword(kKrms, u"NotifyPastSession_CLog"), 1u);  // any non-zero flag is 1
         EXPECT_EQ(Dword(kKrms, u"NoVisualNotification"), 1u);
         EXPECT_EQ(Dword(kKrms, u"NotifyWaitSeconds"), 20u);
         EXPECT_EQ(Dword(kKrms, u"PromptWaitSeconds"), 25u);
         EXPECT_EQ(Dword(kKrms, u"LockedCancelsPrompt"), 0u);
         EXPECT_EQ(Dword(kKrms, u"AuthorizeLocalAdmins"), 1u);
       }},
      {"post-session e-mail", "exec_SetPostNotifyEmailSettings", u"PC01",
       [](C& c) {
         return c.exec_SetPostNotifyEmailSettings(1, u"it@kestrava.test", u"noreply@kestrava.test", u"Alert",
                                                  u"mail.kestrava.test", 587, u"mailer", u"Mail#1");
       },
       [] {
         EXPECT_EQ(Dword(kKrms, u"NotifyPastSession_Email"), 1u);
         EXPECT_EQ(Text(kKrms, u"smtp_Recs"), u"it@kestrava.test");
         EXPECT_EQ(Text(kKrms, u"smtp_Server"), u"mail.kestrava.test");
         EXPECT_EQ(Dword(kKrms, u"smtp_Port"), 587u);
         EXPECT_EQ(Text(kKrms, u"smtp_AccountPwd"), u"Mail#1");
       }},
      {"post-session central log", "exec_SetPostNotifyCLogSettings", u"PC01",
       [](C& c) { return c.exec_SetPostNotifyCLogSettings(1, u"\\\\SRV01\\Logs\\rc.log", u"[*MACID*]"); },
       [] {
         EXPECT_EQ(Dword(kKrms, u"NotifyPastSession_CLog"), 1u);
         EXPECT_EQ(Text(kKrms, u"NotifyPastSession_CLogPath"), u"\\\\SRV01\\Logs\\rc.log");
         EXPECT_EQ(Text(kKrms, u"NotifyPastSession_CLogLineFormat"), u"[*MACID*]");
       }},
  };
}

class AccountActionsTest : public ActionsTest, public ::testing::WithParamInterface<std::size_t> {};

std::string RowName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = Rows()[info.param].label;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

TEST_P(AccountActionsTest, ChangesTheStoreAndIsJournalledOnce) {
  const ActionRow row = Rows()[GetParam()];
  row.before();
  CKesComputer computer;
  ASSERT_EQ(computer.BindResolve(row.computer), S_OK);
  const std::int64_t seq = LastSeq(row.computer);
  EXPECT_EQ(row.call(computer), row.hr) << Utf8(computer.GetLastErrorString());
  const auto entries = ChangesAfter(row.computer, seq);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].facility, u"computer");
  EXPECT_EQ(kes::text::toUtf8(entries[0].op), row.member);
  for (const char16_t* secret : {u"Pat#2012", u"New#2013", u"Mail#1"})
    EXPECT_EQ(entries[0].args.find(secret), std::u16string::npos) << kes::text::toUtf8(entries[0].args);
  row.check();
}

INSTANTIATE_TEST_SUITE_P(Rows, AccountActionsTest, ::testing::Range<std::size_t>(0, Rows().size()), RowName);

TEST_F(ActionsTest, EveryActionRowOfTheseFamiliesIsCovered) {
  std::set<std::string> covered;
  for (const ActionRow& row : Rows()) covered.insert(row.member);
  for (const kescomputer::ComputerMember& member : kescomputer::ComputerMembers())
    // The child objects' rows are covered with the other child actions.
    if (member.kind == MemberKind::Action && std::string("ABIKM").find(member.family) != std::string::npos &&
        std::string_view(member.name).rfind("exec_Child", 0) != 0) {
      EXPECT_TRUE(covered.count(member.name)) << member.name << " has no row";
    }
}

TEST_F(ActionsTest, ATargetThatIsOffChangesNothing) {
  for (const ActionRow& row : Rows()) {
    if (!kescomputer::FindComputerMember(row.member)->needsOn) continue;
    SCOPED_TRACE(row.label);
    CKesComputer ws02;
    ASSERT_EQ(ws02.BindResolve(u"WS02"), S_OK);
    const std::int64_t seq = LastSeq(u"WS02");
    EXPECT_EQ(row.call(ws02), kesobjects::kUnknownComputer);
    EXPECT_TRUE(EntriesAfter(u"WS02", seq).empty());
  }
}

TEST_F(ActionsTest, ANonAdministratorChangesNothing) {
  for (const ActionRow& row : Rows()) {
    SCOPED_TRACE(row.label);
    CKesComputer pc01;
    ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
    ActAsPat(pc01);
    const std::int64_t seq = LastSeq(u"PC01");
    EXPECT_EQ(row.call(pc01), kAccessDenied);
    EXPECT_TRUE(ChangesAfter(u"PC01", seq).empty());
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  }
  EXPECT_TRUE(HasUser(u"PC01", u"olduser"));
  EXPECT_EQ(AccountSystemVariable(u"PC01", u"KES_HOME"), u"C:\\Kestrava");
  EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::On);
}

TEST_F(ActionsTest, BadInputIsRefusedWithNothingChanged) {
  using C = CKesComputer;
  struct Case {
    const char* label;
    std::function<HRESULT(C&)> call;
    HRESULT hr;
  } cases[] = {
      {"port 0", [](C& c) { return c.exec_SetAgentsComPort(0, 0); }, kInvalidArg},
      {"port 65536", [](C& c) { return c.exec_SetAgentsComPort(65536, 0); }, kInvalidArg},
      {"port -1", [](C& c) { return c.exec_SetAgentsComPort(-1, 0); }, kInvalidArg},
      {"pre-session action 6", [](C& c) { return c.exec_SetRMCClientSettings(6, 1, 0, 0, 0, 0, 10, 15, 1, 1); },
       kInvalidArg},
      {"prompt of 31 s", [](C& c) { return c.exec_SetRMCClientSettings(1, 1, 0, 0, 0, 0, 10, 31, 1, 1); }, kInvalidArg},
      {"SMTP port 0", [](C& c) { return c.exec_SetPostNotifyEmailSettings(1, u"a", u"b", u"c", u"d", 0, u"e", u"f"); },
       kInvalidArg},
      {"shutdown kind 1", [](C& c) { return c.exec_Shutdown(1, 1, 0, KESTIMESTAMP(), 1, u"", 0, 6); }, kInvalidArg},
      {"power record type 13",
       [](C& c) {
         op::OPowerActionSettings s;
         s.SetActType(13);
         return c.exec_ComputerShutdownAction(s);
       },
       kInvalidArg},
      {"no such local user", [](C& c) { return c.exec_LocalUser_Delete(u"nobody"); },
       static_cast<HRESULT>(0x800708ADu)},
      {"user that exists", [](C& c) { return c.exec_LocalUser_Add(u"pat", nullptr); },
       static_cast<HRESULT>(0x800708B0u)},
      {"no such member", [](C& c) { return c.exec_LocalGroup_AddMember(u"Kiosk Operators", u"PC01\\nobody"); },
       static_cast<HRESULT>(0x80070534u)},
      {"empty variable name", [](C& c) { return c.exec_EnvVar_AddModify(u"", u"x", 0, nullptr, 0); }, E_INVALIDARG},
      {"agent not installed", [](C& c) { return c.exec_UnInstallKesAgents(1, 0); }, static_cast<HRESULT>(0x80070424u)},
      {"nothing planned to cancel", [](C& c) { return c.exec_CancelShutdownActionScheduled(); },
       static_cast<HRESULT>(0x8007045Cu)},
      {"popup for a user not logged on",
       [](C& c) { return c.exec_SendPopupMessage(u"Hi", u"IT", 1, 1, u"PC01\\helpdesk"); }, kNotLoggedOn},
      {"computer without a directory account",
       [](C& c) {
         EXPECT_EQ(c.set_Description(QStringLiteral("x")), S_OK);
         return c.SetInfo();
       },
       static_cast<HRESULT>(0x80070032u)},
  };
  // The fixture's PC01 has an agent: it goes first, so that uninstalling finds none.
  ASSERT_EQ(col::DeleteServiceByName(Root(u"PC01"), u"Agentwright"), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CKesComputer pc01;
    ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
    const std::int64_t seq = LastSeq(u"PC01");
    EXPECT_EQ(c.call(pc01), c.hr);
    EXPECT_TRUE(ChangesAfter(u"PC01", seq).empty());
    EXPECT_FALSE(pc01.GetLastErrorString().isEmpty());
  }
  DWORD port = 0;
  EXPECT_NE(col::RegReadDwordByPath(Root(u"PC01"), kKagt, u"communicationPort", port), 0u);
  EXPECT_NE(col::RegReadDwordByPath(Root(u"PC01"), kKrms, u"PreSessionAction", port), 0u);
}

TEST_F(ActionsTest, NobodyAtTheConsoleAndNoScheduleIsNotLoggedOn) {
  CKesComputer dc01;
  ASSERT_EQ(dc01.BindResolve(u"DC01"), S_OK);
  const std::int64_t seq = LastSeq(u"DC01");
  EXPECT_EQ(dc01.exec_SendPopupMessage(u"Hi", u"IT", 1, 0, nullptr), kNotLoggedOn);
  EXPECT_EQ(dc01.exec_LogoffUser(1, 15, KESTIMESTAMP(), 1, u"", nullptr), kNotLoggedOn);
  EXPECT_EQ(dc01.exec_LockComputer(nullptr), kNotLoggedOn);
  EXPECT_TRUE(ChangesAfter(u"DC01", seq).empty());
  EXPECT_TRUE(Scheduled(u"DC01").empty());
}

TEST_F(ActionsTest, ShutdownKindsMapToPowerActionsThroughOneTable) {
  struct Case {
    int kind;
    bool known;
    std::int32_t actType;
  } cases[] = {{0, true, 1}, {2, true, 2}, {3, true, 4}, {4, true, 9}, {1, false, 0}, {5, false, 0}, {-1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::int32_t actType = 0;
    EXPECT_EQ(kescomputer::ShutdownActType(c.kind, actType), c.known);
    if (c.known) {
      EXPECT_EQ(actType, c.actType);
      // Planned, so the store shows the type the kind became.
      CKesComputer pc01;
      ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
      ASSERT_EQ(pc01.exec_Shutdown(c.kind, 1, 0, InAnHour(), 0, u"", 0, 6), S_OK);
      op::OPowerActionSettings planned;
      ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(planned), S_OK);
      EXPECT_EQ(planned.GetActType(), c.actType);
    } else {
      CKesComputer pc01;
      ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
      EXPECT_EQ(pc01.exec_Shutdown(c.kind, 1, 0, KESTIMESTAMP(), 0, u"", 0, 6), kInvalidArg);
    }
  }
}

TEST_F(ActionsTest, APlannedShutdownIsReadBackThenCancelled) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(pc01.exec_Shutdown(2, 0, 0, InAnHour(), 1, u"Patch night", 0, 6), S_OK);
  op::OPowerActionSettings planned;
  ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(planned), S_OK);
  EXPECT_EQ(planned.GetActType(), 2);
  EXPECT_EQ(planned.GetSchl(), static_cast<std::uint64_t>(kNowSeconds + 3600));
  EXPECT_EQ(planned.GetTimeO(), 3600);
  EXPECT_TRUE(planned.GetReboot());
  EXPECT_TRUE(planned.GetFORCE());
  EXPECT_FALSE(planned.GetCanAbort());
  EXPECT_EQ(planned.GetMsgTxt().GetWString(), u"Patch night");

  // The Operator service's report asks the same, through the power record.
  op::OPowerActionSettings report;
  report.SetActType(7);
  ASSERT_EQ(pc01.exec_ComputerShutdownAction(report), S_OK);
  EXPECT_EQ(report.GetActType(), 2);
  EXPECT_EQ(report.GetMsgTxt().GetWString(), u"Patch night");

  ASSERT_EQ(pc01.exec_CancelShutdownActionScheduled(), S_OK);
  ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(planned), S_OK);
  EXPECT_TRUE(planned.IsEmpty());
  report.Clear();
  report.SetActType(7);
  ASSERT_EQ(pc01.exec_ComputerShutdownAction(report), S_OK);
  EXPECT_EQ(report.GetActType(), 0);
  EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::On);
}

TEST_F(ActionsTest, APlannedPowerRecordOfATypeThatNeverRunsKeepsThePlannedRestart) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(pc01.exec_Shutdown(2, 0, 0, InAnHour(), 1, u"Patch night", 0, 6), S_OK);
  for (const std::int32_t actType : {0, 6, 11, 13, 99}) {
    SCOPED_TRACE(actType);
    op::OPowerActionSettings later;
    later.SetActType(actType);
    later.SetSchl(static_cast<std::uint64_t>(kNowSeconds + 7200));
    EXPECT_EQ(pc01.exec_ComputerShutdownAction(later), kInvalidArg);
    op::OPowerActionSettings planned;
    ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(planned), S_OK);
    EXPECT_EQ(planned.GetActType(), 2);
    EXPECT_EQ(planned.GetSchl(), static_cast<std::uint64_t>(kNowSeconds + 3600));
  }
  // A type that runs is planned in its place.
  op::OPowerActionSettings shutdown;
  shutdown.SetActType(1);
  shutdown.SetSchl(static_cast<std::uint64_t>(kNowSeconds + 7200));
  ASSERT_EQ(pc01.exec_ComputerShutdownAction(shutdown), S_OK);
  op::OPowerActionSettings planned;
  ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(planned), S_OK);
  EXPECT_EQ(planned.GetActType(), 1);
}

TEST_F(ActionsTest, ARestartWaitEndsAtTheNewBootOrOnTheTimer) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const ULONGLONG bootBefore = Identity(u"PC01").lastBoot;
  const ULONGLONG steadyBefore = machine::steadyNowMs();
  // A 90 s countdown: the wait sees the boot once it has run out, long before its 6 minutes.
  ASSERT_EQ(pc01.exec_Shutdown(2, 1, 90, KESTIMESTAMP(), 1, u"", 1, 6), S_OK);
  const ULONGLONG waited = machine::steadyNowMs() - steadyBefore;
  EXPECT_GE(waited, 90000u);
  EXPECT_LT(waited, 100000u);
  EXPECT_NE(Identity(u"PC01").lastBoot, bootBefore);
  EXPECT_EQ(Power(u"PC01").state, kes::power::PowerState::On);

  // A countdown longer than the wait: the timer ends it, and the restart is still pending.
  const ULONGLONG again = machine::steadyNowMs();
  ASSERT_EQ(pc01.exec_Shutdown(2, 1, 600, KESTIMESTAMP(), 1, u"", 1, 2), S_OK);
  EXPECT_GE(machine::steadyNowMs() - again, 120000u);
  EXPECT_LT(machine::steadyNowMs() - again, 125000u);
  EXPECT_TRUE(Power(u"PC01").pending);
}

TEST_F(ActionsTest, LogoffDropsTheConsoleSession) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  CoreObjects::ODataObjectList users;
  ASSERT_EQ(pc01.get_LoggedInUsersInfo(users), S_OK);
  ASSERT_EQ(pc01.exec_LogoffUser(1, 0, KESTIMESTAMP(), 1, u"", nullptr), S_OK);
  EXPECT_EQ(pc01.get_LoggedInUsersInfo(users), kNotLoggedOn);
  op::OWinSessionState state;
  ASSERT_EQ(pc01.get_WinSessionState(state), S_OK);
  EXPECT_TRUE(state.GetConsoleUser().GetWString().empty());
  // A planned logoff waits in the scheduled events instead.
  ASSERT_EQ(pc01.exec_LogoffUser(1, 0, InAnHour(), 1, u"Later", nullptr), S_OK);
  KESTIMESTAMP when;
  col::SRV_EVENT_ACTION action;
  ASSERT_TRUE(col::GetScheduledShutdown(Root(u"PC01"), when, action));
  EXPECT_EQ(action.ActType, 3);
}

TEST_F(ActionsTest, WakeOnLanTurnsTheComputerOnByItsMac) {
  CKesComputer ws02;
  ASSERT_EQ(ws02.BindResolve(u"WS02"), S_OK);
  ASSERT_EQ(kes::power::Power(Root(u"WS02")).setReachable(true), 0u);
  CoreObjects::ODataObjectList services;
  EXPECT_EQ(ws02.get_Services(services), kesobjects::kUnknownComputer);
  // Sent from another bound computer: the root is found by the MAC alone.
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(pc01.exec_WakeOnLan(u"00:1A:2B:3C:4D:42", nullptr, u"255.255.255.0", 10), S_OK);
  EXPECT_EQ(Power(u"WS02").state, kes::power::PowerState::On);
  EXPECT_EQ(ws02.get_Services(services), S_OK);
  EXPECT_EQ(ws02.exec_WakeOnLan(u"not a mac", nullptr, nullptr, -1), kInvalidArg);

  // Woken, but the network does not reach it: the wait for it ends on its time-out.
  ASSERT_EQ(kes::power::Power(Root(u"WS02")).setReachable(false), 0u);
  const ULONGLONG before = machine::steadyNowMs();
  EXPECT_EQ(ws02.exec_WakeOnLan(nullptr, nullptr, nullptr, 10), static_cast<HRESULT>(0x800705B4u));
  EXPECT_GE(machine::steadyNowMs() - before, 10000u);
}

TEST_F(ActionsTest, TheLinuxHostOnlyChangesInItsStore) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ScopedEnv hostName("KESTRAVA_COMPUTERNAME", std::string(name));
  machine::Machine host;
  ASSERT_EQ(machine::Machine::open(u"", host), 0u);
  ASSERT_TRUE(host.live());
  CKesComputer self;
  ASSERT_EQ(self.BindResolve(host.name().c_str()), S_OK);
  const pid_t before = ::getpid();
  ASSERT_EQ(self.exec_Shutdown(0, 1, 0, KESTIMESTAMP(), 1, u"", 0, 6), S_OK);
  kes::power::PowerRecord power;
  ASSERT_EQ(kes::power::Power(host).read(power), 0u);
  EXPECT_EQ(power.state, kes::power::PowerState::Off);
  EXPECT_EQ(::getpid(), before);  // still here: nothing reached the machine itself
}

}  // namespace
}  // namespace kes::testing
