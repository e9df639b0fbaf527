// The account toolkit over the fixture network: SID texts both ways, lookups on a computer, a server or
// the caller's logon server, local groups' members and membership through users and groups (a localised
// Administrators group too), domain controllers, account rights with their journal entries, the process
// token's privileges, expansion for the session's user or the system, and result-code texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collectors/accounts.h"
#include "collectors/errortext.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

using namespace kes::collectors;
using kes::accounts::Sid;
using kes::accounts::TokenPtr;
using kes::machine::Machine;
using kes::text::toUtf8;

namespace {

constexpr char16_t kPat[] = u"S-1-5-21-1004336348-1177238915-682003330-1000";
constexpr char16_t kSvcBackup[] = u"S-1-5-21-2107438431-3323718296-1546210290-1000";
constexpr char16_t kLabtech[] = u"S-1-5-21-3046178412-1826592211-2780544301-1000";
constexpr char16_t kAnna[] = u"S-1-5-21-67305985-134678021-202050057-1105";

class AccountsCollectorTest : public kes::testing::CollectorTest {
 protected:
  void TearDown() override {
    kes::accounts::setServiceProcess(false);
    CollectorTest::TearDown();
  }
  TokenPtr Logon(const Machine& computer, const char16_t* user, const char16_t* password) {
    TokenPtr token;
    EXPECT_EQ(LogonUserByName(computer, user, password, token), 0u) << toUtf8(user);
    return token;
  }
  TokenPtr System(const Machine& computer) {
    TokenPtr token;
    EXPECT_EQ(kes::accounts::makeToken(computer, kes::accounts::sids::localSystem(), LOGON32_LOGON_SERVICE, 0, token),
              0u);
    return token;
  }
  static std::vector<std::u16string> Rights(const Machine& computer, const char16_t* sid) {
    Sid account;
    EXPECT_EQ(Sid::parse(std::u16string_view(sid), account), 0u);
    std::vector<std::u16string> rights;
    kes::accounts::LocalAccounts(computer).rights(account, rights);
    return rights;
  }
  static bool Holds(const std::vector<std::u16string>& rights, std::u16string_view right) {
    return std::find(rights.begin(), rights.end(), right) != rights.end();
  }
};

TEST_F(AccountsCollectorTest, WritesSidText) {
  struct Case {
    Sid sid;
    const char16_t* text;
  } cases[] = {
      {Sid(5, {21, 1004336348, 1177238915, 682003330, 1000}), kPat},
      {Sid(5, {32, 544}), u"S-1-5-32-544"},
      {Sid(1, {0}), u"S-1-1-0"},
      {Sid(0, {0}), u"S-1-0-0"},
      {Sid(3, {1}), u"S-1-3-1"},
      {Sid(16, {12288}), u"S-1-UnknownAuthority!-12288"},
      {Sid(4, {1, 2}), u"S-1-UnknownAuthority!-1-2"},
      {Sid(5, {21, 0xFFFFFFFFu, 7}), u"S-1-5-21-7"},
  };
  for (const Case& c : cases) {
    std::u16string text;
    EXPECT_TRUE(SidToText(c.sid, text));
    EXPECT_EQ(text, c.text);
  }
  std::u16string text = u"left";
  EXPECT_FALSE(SidToText(Sid(), text));
  EXPECT_EQ(text, u"");
}

TEST_F(AccountsCollectorTest, ReadsSidText) {
  struct Case {
    const char16_t* text;
    const char16_t* sid;  // null: rejected
  } cases[] = {
      {u"S-1-5-32-544", u"S-1-5-32-544"},
      {u"s-1-5-32-544", u"S-1-5-32-544"},
      {kAnna, kAnna},
      {u"S-9-5-18", u"S-1-5-18"},
      {u"S-1-005-18", u"S-1-5-18"},
      {u"S-1-1-0", u"S-1-1-0"},
      {u"S-1-5-4294967297", u"S-1-5-1"},
      {u"S-1-5-1-2-3-4-5-6-7-8", u"S-1-5-1-2-3-4-5-6-7-8"},
      {u"S-1-5-1-2-3-4-5-6-7-8-9", nullptr},
      {u"S-1-4-1", nullptr},
      {u"S-1-16-12288", nullptr},
      {u"S-1-4294967301-1", nullptr},
      {u"S-1-5", nullptr},
      {u"S-1-5-", nullptr},
      {u"S-1-5-32--544", nullptr},
      {u"S-1-5-x", nullptr},
      {u"S-1-5-+18", nullptr},
      {u"S-1--18", nullptr},
      {u"X-1-5-18", nullptr},
      {u"S-1-", nullptr},
      {u"S1518", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    kes::win32::setLastError(0);
    const Sid sid = TextToSid(c.text);
    if (c.sid) {
      EXPECT_EQ(sid.text(), c.sid) << toUtf8(c.text);
    } else {
      EXPECT_FALSE(sid) << toUtf8(c.text);
      EXPECT_EQ(kes::win32::getLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << toUtf8(c.text);
    }
  }
}

TEST_F(AccountsCollectorTest, LooksAccountsUp) {
  struct Case {
    const char16_t* computer;
    const char16_t* name;
    const char16_t* server;
    DWORD result;
    const char16_t* sid;
    const char16_t* domain;
  } cases[] = {
      {u"PC01", u"pat", u"", 0, kPat, u"PC01"},
      {u"PC01", u"PC01\\PAT", u"", 0, kPat, u"PC01"},
      {u"SRV01", u"KESTRAVA\\anna", u"", 0, kAnna, u"KESTRAVA"},
      {u"SRV01", u"anna@kestrava.test", u"", 0, kAnna, u"KESTRAVA"},
      {u"PC01", u"svc_backup", u"\\\\SRV01", 0, kSvcBackup, u"SRV01"},
      {u"PC01", u"svc_backup", u"SRV01", 0, kSvcBackup, u"SRV01"},
      // Not on the server, or no such server: the computer's own accounts answer.
      {u"WS01", u"labtech", u"\\\\SRV01", 0, kLabtech, u"WS01"},
      {u"WS01", u"labtech", u"\\\\NOSUCH", 0, kLabtech, u"WS01"},
      {u"PC01", u"Administrators", u"", 0, u"S-1-5-32-544", u"BUILTIN"},
      {u"PC01", u"nobody", u"", ERROR_NONE_MAPPED, u"", u""},
      {u"PC01", u"", u"", ERROR_INVALID_PARAMETER, u"", u""},
  };
  for (const Case& c : cases) {
    const Machine computer = Open(c.computer);
    std::u16string sid = u"x", domain = u"x";
    EXPECT_EQ(GetAccountSIDString(computer, c.name, sid, &domain, c.server), c.result) << toUtf8(c.name);
    EXPECT_EQ(sid, c.sid) << toUtf8(c.name);
    if (c.result == 0) { EXPECT_EQ(domain, c.domain) << toUtf8(c.name); }
  }

  // Without a server the caller's logon server is asked first: for Anna, the domain's controller, whose
  // own accounts stand for the domain's; for an account of a computer, the computer.
  const Machine srv = Open(u"SRV01");
  Sid sid;
  std::u16string domain;
  ASSERT_EQ(LookupAccountSidByName(srv, u"Administrator", sid, domain), 0u);
  EXPECT_EQ(domain, u"SRV01");
  {
    kes::accounts::ScopedImpersonation asBackup(Logon(srv, u"svc_backup", u"Backup#2011"));
    ASSERT_EQ(LookupAccountSidByName(srv, u"Administrator", sid, domain), 0u);
    EXPECT_EQ(domain, u"SRV01");
  }
  {
    kes::accounts::ScopedImpersonation asAnna(Logon(srv, u"KESTRAVA\\anna", u"Anna#2011"));
    ASSERT_EQ(LookupAccountSidByName(srv, u"Administrator", sid, domain), 0u);
    EXPECT_EQ(domain, u"DC01");
    // What the controller does not know is found on the computer, and the caller stays who it was.
    ASSERT_EQ(LookupAccountSidByName(srv, u"svc_backup", sid, domain), 0u);
    EXPECT_EQ(sid.text(), kSvcBackup);
    EXPECT_EQ(kes::accounts::threadToken()->name(), u"anna");
  }
}

TEST_F(AccountsCollectorTest, NamesSidsAndTokenUsers) {
  struct Case {
    const char16_t* computer;
    const char16_t* sid;
    const char16_t* system;
    DWORD result;
    const char16_t* account;
    const char16_t* domain;
    DWORD type;
  } cases[] = {
      {u"PC01", kPat, u"", 0, u"pat", u"PC01", SidTypeUser},
      {u"PC01", u"s-1-5-32-544", u"", 0, u"Administrators", u"BUILTIN", SidTypeAlias},
      {u"PC01", u"S-1-5-18", u"", 0, u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
      {u"PC01", kSvcBackup, u"\\\\SRV01", 0, u"svc_backup", u"SRV01", SidTypeUser},
      {u"PC01", kSvcBackup, u"", ERROR_NONE_MAPPED, u"", u"", 0},
      {u"SRV01", kAnna, u"", 0, u"anna", u"KESTRAVA", SidTypeUser},
      {u"PC01", u"S-1-4-1", u"", ERROR_INVALID_PARAMETER, u"", u"", 0},
      {u"PC01", u"pat", u"", ERROR_INVALID_PARAMETER, u"", u"", 0},
  };
  for (const Case& c : cases) {
    std::u16string account, domain;
    DWORD type = 0;
    EXPECT_EQ(LookupAccountBySidText(Open(c.computer), c.sid, c.system, account, domain, &type), c.result)
        << toUtf8(c.sid);
    EXPECT_EQ(account, c.account);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(type, c.type) << toUtf8(c.sid);
  }

  const Machine pc = Open(u"PC01");
  const Machine srv = Open(u"SRV01");
  std::u16string name;
  ASSERT_EQ(GetTokenUserName(pc, Logon(pc, u"pat", u"Pat#2012"), name), 0u);
  EXPECT_EQ(name, u"PC01\\pat");
  ASSERT_EQ(GetTokenUserName(srv, Logon(srv, u"KESTRAVA\\anna", u"Anna#2011"), name), 0u);
  EXPECT_EQ(name, u"KESTRAVA\\anna");
  EXPECT_EQ(GetTokenUserName(pc, nullptr, name), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Sid sid;
  ASSERT_EQ(GetTokenUserSid(System(pc), sid), 0u);
  EXPECT_EQ(sid.text(), u"S-1-5-18");
}

TEST_F(AccountsCollectorTest, ListsLocalGroupMembers) {
  const auto list = [](const std::vector<tagGRP_MEMBER>& members) {
    std::string out;
    for (const tagGRP_MEMBER& m : members)
      out += toUtf8(m.name) + "|" + toUtf8(m.sid) + "|" + std::to_string(m.sidType) + "\n";
    return out;
  };
  struct Case {
    const char16_t* computer;
    const char16_t* group;
    const char16_t* server;
    DWORD result;
    std::string members;
  } cases[] = {
      {u"PC01", u"Administrators", u"", 0,
       "PC01\\Administrator|S-1-5-21-1004336348-1177238915-682003330-500|1\n"
       "PC01\\helpdesk|S-1-5-21-1004336348-1177238915-682003330-1001|1\n"},
      // A member whose account is gone is still listed, without a name.
      {u"PC01", u"Kiosk Operators", u"", 0,
       "PC01\\pat|S-1-5-21-1004336348-1177238915-682003330-1000|1\n"
       "|S-1-5-21-1004336348-1177238915-682003330-1099|6\n"},
      {u"PC01", u"Administrators", u"\\\\SRV01", 0,
       "SRV01\\Administrator|S-1-5-21-2107438431-3323718296-1546210290-500|1\n"
       "KESTRAVA\\Domain Admins|S-1-5-21-67305985-134678021-202050057-512|2\n"},
      {u"WS01", u"Users", u"", 0,
       "NT AUTHORITY\\INTERACTIVE|S-1-5-4|5\n"
       "NT AUTHORITY\\Authenticated Users|S-1-5-11|5\n"
       "KESTRAVA\\Domain Users|S-1-5-21-67305985-134678021-202050057-513|2\n"},
      {u"WS01", u"No Such Group", u"", NERR_GroupNotFound, ""},
      {u"PC01", u"Administrators", u"\\\\NOSUCH", ERROR_BAD_NETPATH, ""},
  };
  for (const Case& c : cases) {
    std::vector<tagGRP_MEMBER> members(1);
    EXPECT_EQ(GetLocalGroupMembers(Open(c.computer), c.group, members, c.server), c.result) << toUtf8(c.group);
    EXPECT_EQ(list(members), c.members) << toUtf8(c.group);
  }
}

TEST_F(AccountsCollectorTest, TellsLocalGroupMembership) {
  struct Case {
    const char* label;
    const char16_t* computer;
    const char16_t* user;
    const char16_t* password;
    const char16_t* group;
    const char16_t* server;
    DWORD result;
    bool member;
  } cases[] = {
      {"a user member", u"PC01", u"pat", u"Pat#2012", u"Kiosk Operators", u"", 0, true},
      {"not listed", u"PC01", u"helpdesk", u"Help#2012", u"Kiosk Operators", u"", 0, false},
      {"through a well-known group", u"PC01", u"pat", u"Pat#2012", u"Users", u"", 0, true},
      {"through a domain group", u"SRV01", u"KESTRAVA\\anna", u"Anna#2011", u"Administrators", u"", 0, true},
      {"no domain group of it", u"SRV01", u"KESTRAVA\\lholm", u"Lena#2013", u"Administrators", u"", 0, false},
      {"the domain's users", u"SRV01", u"KESTRAVA\\lholm", u"Lena#2013", u"Users", u"", 0, true},
      {"a domain user listed", u"WS01", u"KESTRAVA\\lholm", u"Lena#2013", u"Lab Operators", u"", 0, true},
      {"a local user listed", u"WS01", u"labtech", u"Lab#2012", u"Lab Operators", u"", 0, true},
      {"another server's group", u"SRV01", u"KESTRAVA\\anna", u"Anna#2011", u"Administrators", u"WS01", 0, true},
      {"no such group", u"WS01", u"labtech", u"Lab#2012", u"No Such Group", u"", NERR_GroupNotFound, false},
  };
  for (const Case& c : cases) {
    const Machine computer = Open(c.computer);
    const TokenPtr token = Logon(computer, c.user, c.password);
    bool member = !c.member;
    EXPECT_EQ(IsTokenInLocalGroup(computer, token, c.group, member, c.server), c.result) << c.label;
    EXPECT_EQ(member, c.member) << c.label;
  }
  const Machine pc = Open(u"PC01");
  bool member = true;
  EXPECT_EQ(IsTokenInLocalGroup(pc, nullptr, u"Users", member), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(member);
  EXPECT_EQ(IsTokenInGroupByName(pc, Logon(pc, u"pat", u"Pat#2012"), u"NT AUTHORITY\\INTERACTIVE", member), 0u);
  EXPECT_TRUE(member);
  EXPECT_EQ(IsTokenInGroupByName(pc, Logon(pc, u"pat", u"Pat#2012"), u"No Such Group", member),
            static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_FALSE(member);
}

TEST_F(AccountsCollectorTest, FindsAdministratorsWhateverTheirName) {
  const Machine pc = Open(u"PC01");
  const Machine srv = Open(u"SRV01");
  {
    kes::accounts::ScopedImpersonation asSystem(System(pc));
    ASSERT_EQ(kes::accounts::LocalAccounts(pc).setGroup(u"Administrators", std::u16string(u"Administratoren"), {}), 0u);
  }
  struct Case {
    const Machine* computer;
    const char16_t* user;
    const char16_t* password;
    bool admin;
  } cases[] = {
      {&pc, u"helpdesk", u"Help#2012", true},
      {&pc, u"Administrator", u"Admin#PC01", true},
      {&pc, u"pat", u"Pat#2012", false},
      {&srv, u"KESTRAVA\\anna", u"Anna#2011", true},
      {&srv, u"svc_backup", u"Backup#2011", false},
  };
  for (const Case& c : cases) {
    bool admin = !c.admin;
    EXPECT_EQ(IsTokenLocalAdmin(*c.computer, Logon(*c.computer, c.user, c.password), admin), 0u) << toUtf8(c.user);
    EXPECT_EQ(admin, c.admin) << toUtf8(c.user);
  }
}

TEST_F(AccountsCollectorTest, FindsDomainControllers) {
  struct Case {
    const char16_t* computer;
    DWORD result;
    const char16_t* dc;
    const char16_t* domain;
  } cases[] = {
      {u"SRV01", 0, u"\\\\DC01", u"KESTRAVA"},
      {u"WS01", 0, u"\\\\DC01", u"KESTRAVA"},
      {u"PC01", NERR_DCNotFound, u"", u"WORKGROUP"},
  };
  for (const Case& c : cases) {
    std::u16string dc = u"x", domain = u"x";
    EXPECT_EQ(GetDomainControllerName(Open(c.computer), dc, domain), c.result) << toUtf8(c.computer);
    EXPECT_EQ(dc, c.dc);
    EXPECT_EQ(domain, c.domain);
  }
}

TEST_F(AccountsCollectorTest, SwitchesProcessPrivileges) {
  kes::accounts::setServiceProcess(true);
  struct Case {
    const char16_t* name;
    bool enable;
    DWORD result;
  } cases[] = {
      {u"SeDebugPrivilege", true, 0},
      {u"sedebugprivilege", false, 0},
      {u"SeShutdownPrivilege", true, 0},
      {u"SeServiceLogonRight", true, ERROR_NO_SUCH_PRIVILEGE},
      {u"SeNoSuchPrivilege", true, ERROR_NO_SUCH_PRIVILEGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnableProcessPrivilege(c.name, c.enable), c.result) << toUtf8(c.name);
    if (c.result == 0) {
      EXPECT_EQ(kes::accounts::processToken()->privilegeEnabled(c.name), c.enable) << toUtf8(c.name);
    }
  }
  kes::accounts::setServiceProcess(false);
  const TokenPtr self = kes::accounts::processToken();
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->isSystem());
  EXPECT_EQ(EnableProcessPrivilege(u"SeTcbPrivilege", true), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(self->privilegeEnabled(u"SeTcbPrivilege"));
}

TEST_F(AccountsCollectorTest, GrantsAndRemovesAccountRights) {
  kes::accounts::setServiceProcess(true);
  const Machine srv = Open(u"SRV01");
  const TokenPtr system = System(srv);
  kes::accounts::ScopedImpersonation asSystem(system);
  struct Case {
    const char* label;
    const char16_t* right;
    const char16_t* account;
    bool grant;
    bool enable;
    DWORD result;
    const char16_t* sid;  // whose rights are checked
    bool holds;
  } cases[] = {
      {"a logon right", u"SeServiceLogonRight", u"KESTRAVA\\anna", true, false, 0, kAnna, true},
      {"a privilege, switched on", u"SeSecurityPrivilege", u"KESTRAVA\\anna", true, true, 0, kAnna, true},
      {"a privilege, switched off", u"SeUndockPrivilege", u"svc_backup", true, false, 0, kSvcBackup, true},
      {"one right removed", u"SeServiceLogonRight", u"svc_backup", false, false, 0, kSvcBackup, false},
      {"no such right", u"SeNoSuchRight", u"svc_backup", true, false, ERROR_NO_SUCH_PRIVILEGE, kSvcBackup, false},
      {"no such account", u"SeServiceLogonRight", u"nobody", true, false, ERROR_NONE_MAPPED, kSvcBackup, false},
  };
  std::int64_t before = 0;
  ASSERT_EQ(srv.journal().lastSeq(before), 0u);
  for (const Case& c : cases) {
    EXPECT_EQ(SetAccountRight(srv, c.right, c.account, c.grant, c.enable), c.result) << c.label;
    EXPECT_EQ(Holds(Rights(srv, c.sid), c.right), c.holds) << c.label;
  }
  // Only the named right went; the process token follows the privileges granted.
  EXPECT_TRUE(Holds(Rights(srv, kSvcBackup), u"SeBackupPrivilege"));
  EXPECT_TRUE(kes::accounts::processToken()->privilegeEnabled(u"SeSecurityPrivilege"));
  EXPECT_FALSE(kes::accounts::processToken()->privilegeEnabled(u"SeUndockPrivilege"));

  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(srv.journal().entries(before, entries), 0u);
  std::vector<std::u16string> ops;
  for (const auto& e : entries) {
    if (e.facility != u"accounts") continue;
    ops.push_back(e.op);
    EXPECT_EQ(e.actor, u"S-1-5-18");
  }
  EXPECT_EQ(ops, (std::vector<std::u16string>{u"LsaAddAccountRights", u"LsaAddAccountRights", u"LsaAddAccountRights",
                                               u"LsaRemoveAccountRights"}));

  // A user who is no administrator changes nothing.
  const Machine pc = Open(u"PC01");
  kes::accounts::ScopedImpersonation asPat(Logon(pc, u"pat", u"Pat#2012"));
  EXPECT_EQ(SetAccountRight(pc, u"SeServiceLogonRight", u"pat", true, false), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(Holds(Rights(pc, kPat), u"SeServiceLogonRight"));
}

TEST_F(AccountsCollectorTest, ExpandsForTheSessionUserElseTheSystem) {
  const Machine pc = Open(u"PC01");
  const Machine srv = Open(u"SRV01");
  const Machine ws = Open(u"WS01");
  struct Case {
    const Machine* computer;
    const char16_t* text;
    const char16_t* result;
  } cases[] = {
      {&pc, u"%USERPROFILE%\\Desktop", u"C:\\Documents and Settings\\pat\\Desktop"},
      {&pc, u"%SystemRoot%\\Temp", u"C:\\Windows\\Temp"},
      {&pc, u"C:\\Windows\\Temp", u"%SystemRoot%\\Temp"},
      // The system's own profile is elsewhere, so only the drive goes back.
      {&pc, u"c:\\documents and settings\\pat\\Desktop", u"%SystemDrive%\\documents and settings\\pat\\Desktop"},
      {&pc, u"D:\\Data", u"D:\\Data"},
      {&pc, u"%NOPE%", u"%NOPE%"},
      {&pc, u"", u""},
      {&ws, u"%USERPROFILE%", u"C:\\Documents and Settings\\lholm"},
      // The agent's session there is the console, which nobody uses.
      {&srv, u"%USERPROFILE%", u"C:\\Windows\\system32\\config\\systemprofile"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandUserEnvironmentText(*c.computer, c.text), c.result) << toUtf8(c.text);

  // A service's own session has no user: the console user's values are not its.
  kes::accounts::setServiceProcess(true);
  EXPECT_EQ(ExpandUserEnvironmentText(pc, u"%USERPROFILE%"), u"C:\\Windows\\system32\\config\\systemprofile");
  kes::accounts::setServiceProcess(false);

  // Nobody in the agent's session: the system's profile, and the caller's identity is kept.
  ASSERT_EQ(LogoffWtsSession(pc, 1, true), 0u);
  const TokenPtr pat = Logon(pc, u"pat", u"Pat#2012");
  kes::accounts::ScopedImpersonation asPat(pat);
  EXPECT_EQ(ExpandUserEnvironmentText(pc, u"%USERPROFILE%"), u"C:\\Windows\\system32\\config\\systemprofile");
  EXPECT_EQ(kes::accounts::threadToken(), pat);
}

TEST_F(AccountsCollectorTest, FormatsResultCodes) {
  struct Case {
    LONG code;
    const char16_t* text;
  } cases[] = {
      {5, u"Error #5: Access is denied"},
      {0, u"Error #0: The operation completed successfully"},
      {ERROR_INVALID_PARAMETER, u"Error #87: The parameter is incorrect"},
      {12345, u"Error #12345 - Unidentified error."},
      {static_cast<LONG>(0x80004005u), u"Error 80004005"},
      {static_cast<LONG>(0x80004001u), u"Not implemented"},
      {static_cast<LONG>(0x80070005u), u"Access is denied."},
      {static_cast<LONG>(0x80070057u), u"The parameter is incorrect."},
      {static_cast<LONG>(0x8007FFFFu), u"Error -2146959361"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatResultCodeText(c.code), c.text) << c.code;

  // A text ending in a letter keeps it.
  EXPECT_EQ(FormatErrorText(0x80004005u), u"Error #2147500037: Unspecified error");
  EXPECT_EQ(SystemMessageText(5), u"Access is denied");
  EXPECT_EQ(SystemMessageText(12345), u"");
  std::u16string text = u"a\tb\r\nc\x7f\x85\u00e9\u2014d";
  RemoveNonPrintable(text);
  EXPECT_EQ(text, u"abc\u00e9\u2014d");
}

}  // namespace
