#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "platform/accounts/access.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/directory/writer.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::accounts;
using kes::machine::Machine;
using kes::registry::Hive;
using kes::registry::Key;
using kes::registry::Registry;
using kes::text::toUtf8;

namespace {

constexpr std::u16string_view kPc01Sid = u"S-1-5-21-1004336348-1177238915-682003330";
constexpr std::u16string_view kSrv01Sid = u"S-1-5-21-2107438431-3323718296-1546210290";
constexpr std::u16string_view kDomainSid = u"S-1-5-21-67305985-134678021-202050057";

Sid sid(std::u16string_view text) {
  Sid out;
  EXPECT_EQ(Sid::parse(text, out), ERROR_SUCCESS) << toUtf8(text);
  return out;
}

Sid sid(std::u16string_view domain, DWORD rid) { return sid(domain).withRid(rid); }

NewUser newUser(std::u16string_view name, std::u16string_view password = {}) {
  NewUser user;
  user.name = name;
  user.password = password;
  return user;
}

class AccountsTest : public kes::testing::NetworkRootTest {
 protected:
  Machine machine(std::u16string_view name) {
    Machine m;
    EXPECT_EQ(Machine::open(name, m), ERROR_SUCCESS);
    return m;
  }
  LocalAccounts accounts(std::u16string_view name) { return LocalAccounts(machine(name)); }

  // A logon at the computer: its code, the token in `token`. At the computer itself unless told otherwise.
  static DWORD tryLogon(const Machine& at, std::u16string_view user, std::u16string_view domain,
                        std::u16string_view password, TokenPtr& token, DWORD type = LOGON32_LOGON_INTERACTIVE,
                        LogonOrigin origin = LogonOrigin::Local) {
    return logonUser(at, user, domain, password, type, token, origin);
  }

  TokenPtr logon(std::u16string_view computer, std::u16string_view user, std::u16string_view domain,
                 std::u16string_view password) {
    TokenPtr token;
    EXPECT_EQ(tryLogon(machine(computer), user, domain, password, token), ERROR_SUCCESS) << toUtf8(user);
    return token;
  }

  // Every computer's clock stands at 2013-01-07 until the test moves it, and is the system's again after
  // the test, however it ended.
  std::shared_ptr<kes::machine::ManualClock> manualClock() {
    auto clock = std::make_shared<kes::machine::ManualClock>(130020000000000000ULL);
    clockSet_.emplace(clock);
    return clock;
  }

  std::set<std::u16string> groupSids(const Token& token) {
    std::set<std::u16string> out;
    for (const auto& g : token.info().groups) out.insert(g.sid.text());
    return out;
  }

 private:
  std::optional<kes::machine::ScopedClock> clockSet_;
};

}  // namespace

TEST_F(AccountsTest, EachRootHasItsOwnComputerSid) {
  Sid pc01, srv01, fresh, again;
  ASSERT_EQ(accounts(u"PC01").machineSid(pc01), ERROR_SUCCESS);
  ASSERT_EQ(accounts(u"SRV01").machineSid(srv01), ERROR_SUCCESS);
  EXPECT_EQ(pc01.text(), kPc01Sid);
  EXPECT_EQ(srv01.text(), kSrv01Sid);

  std::filesystem::create_directories(root_ / "hosts" / "PC02");
  ASSERT_EQ(accounts(u"PC02").machineSid(fresh), ERROR_SUCCESS);
  ASSERT_EQ(accounts(u"PC02").machineSid(again), ERROR_SUCCESS);
  EXPECT_EQ(fresh, again);
  ASSERT_EQ(fresh.subAuthorities().size(), 4u);
  EXPECT_EQ(fresh.subAuthorities()[0], 21u);
  EXPECT_NE(fresh, pc01);

  // The base accounts: Administrator 500, Guest 501 disabled, the built-in groups.
  UserRecord admin, guest;
  ASSERT_EQ(accounts(u"PC02").getUser(u"administrator", admin), ERROR_SUCCESS);
  EXPECT_EQ(admin.sid, fresh.withRid(500));
  EXPECT_EQ(admin.privilege, USER_PRIV_ADMIN);
  ASSERT_EQ(accounts(u"PC02").getUser(fresh.withRid(501), guest), ERROR_SUCCESS);
  EXPECT_EQ(guest.name, u"Guest");
  EXPECT_TRUE(guest.flags & UF_ACCOUNTDISABLE);
  EXPECT_EQ(guest.privilege, USER_PRIV_GUEST);
  std::vector<LocalGroupRecord> groups;
  ASSERT_EQ(accounts(u"PC02").groups(groups), ERROR_SUCCESS);
  std::vector<std::u16string> sids;
  for (const auto& g : groups) sids.push_back(g.sid.text());
  EXPECT_EQ(sids, (std::vector<std::u16string>{u"S-1-5-32-544", u"S-1-5-32-546", u"S-1-5-32-547", u"S-1-5-32-555",
                                               u"S-1-5-32-545"}));
}

TEST_F(AccountsTest, UsersAreAddedChangedRenamedAndDeleted) {
  const LocalAccounts pc01 = accounts(u"PC01");
  NewUser user;
  user.name = u"kim";
  user.password = u"Kim#2013";
  user.fullName = u"Kim Lee";
  Sid kim;
  ASSERT_EQ(pc01.addUser(user, &kim), ERROR_SUCCESS);
  EXPECT_EQ(kim, sid(kPc01Sid, 1011));  // the seed's next relative id

  struct Case {
    const char* what;
    DWORD code;
    DWORD result;
  };
  NewUser clash = user;
  clash.name = u"KIM";
  NewUser group = user;
  group.name = u"Kiosk Operators";
  NewUser bad = user;
  bad.name = u"a/b";
  const Case adds[] = {{"existing user", NERR_UserExists, pc01.addUser(clash)},
                       {"existing group", NERR_GroupExists, pc01.addUser(group)},
                       {"bad name", ERROR_INVALID_ACCOUNT_NAME, pc01.addUser(bad)},
                       {"too long", ERROR_INVALID_ACCOUNT_NAME, pc01.addUser(newUser(std::u16string(21, u'x')))}};
  for (const auto& c : adds) EXPECT_EQ(c.result, c.code) << c.what;

  UserRecord record;
  ASSERT_EQ(pc01.getUser(u"kim", record), ERROR_SUCCESS);
  EXPECT_EQ(record.fullName, u"Kim Lee");
  EXPECT_EQ(record.privilege, USER_PRIV_USER);  // new users join Users
  bool matches = false;
  ASSERT_EQ(pc01.checkPassword(u"kim", u"Kim#2013", matches), ERROR_SUCCESS);
  EXPECT_TRUE(matches);
  ASSERT_EQ(pc01.checkPassword(u"kim", u"kim#2013", matches), ERROR_SUCCESS);
  EXPECT_FALSE(matches);

  UserChange change;
  change.name = u"kimlee";
  change.comment = u"Moved to sales";
  change.password = u"New#2013";
  change.flags = UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  ASSERT_EQ(pc01.setUser(u"kim", change), ERROR_SUCCESS);
  EXPECT_EQ(pc01.getUser(u"kim", record), NERR_UserNotFound);
  ASSERT_EQ(pc01.getUser(kim, record), ERROR_SUCCESS);  // the SID stays
  EXPECT_EQ(record.name, u"kimlee");
  EXPECT_EQ(record.comment, u"Moved to sales");
  EXPECT_EQ(record.flags, UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD);
  ASSERT_EQ(pc01.checkPassword(u"kimlee", u"New#2013", matches), ERROR_SUCCESS);
  EXPECT_TRUE(matches);
  UserChange taken;
  taken.name = u"pat";
  EXPECT_EQ(pc01.setUser(u"kimlee", taken), NERR_UserExists);
  EXPECT_EQ(pc01.setUser(u"nobody", change), NERR_UserNotFound);

  // Passwords never reach the journal.
  std::vector<kes::machine::JournalEntry> journal;
  ASSERT_EQ(pc01.machine().journal().entries(0, journal), ERROR_SUCCESS);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].op, u"NetUserAdd");
  EXPECT_EQ(journal[1].op, u"NetUserSetInfo");
  for (const auto& e : journal) {
    EXPECT_EQ(e.args.find(u"Kim#2013"), std::u16string::npos);
    EXPECT_EQ(e.args.find(u"New#2013"), std::u16string::npos);
    EXPECT_EQ(e.actor, currentToken()->user().text());
  }

  EXPECT_EQ(pc01.deleteUser(u"Administrator"), ERROR_SPECIAL_ACCOUNT);
  EXPECT_EQ(pc01.deleteUser(u"guest"), ERROR_SPECIAL_ACCOUNT);
  ASSERT_EQ(pc01.deleteUser(u"KimLee"), ERROR_SUCCESS);
  EXPECT_EQ(pc01.deleteUser(u"kimlee"), NERR_UserNotFound);
  std::vector<GroupMember> users;
  ASSERT_EQ(pc01.members(u"Users", users), ERROR_SUCCESS);
  EXPECT_TRUE(std::none_of(users.begin(), users.end(), [&](const auto& m) { return m.sid == kim; }));
  // A deleted account's relative id is not given again.
  Sid next;
  ASSERT_EQ(pc01.addUser(newUser(u"kim"), &next), ERROR_SUCCESS);
  EXPECT_EQ(next, sid(kPc01Sid, 1012));
}

TEST_F(AccountsTest, LocalGroupsAndTheirMembers) {
  const LocalAccounts pc01 = accounts(u"PC01");
  Sid team;
  ASSERT_EQ(pc01.addGroup(u"Team", u"A team", &team), ERROR_SUCCESS);
  EXPECT_EQ(pc01.addGroup(u"team", u""), ERROR_ALIAS_EXISTS);
  EXPECT_EQ(pc01.addGroup(u"pat", u""), NERR_UserExists);
  EXPECT_EQ(pc01.deleteGroup(u"Administrators"), ERROR_SPECIAL_ACCOUNT);
  EXPECT_EQ(pc01.deleteGroup(u"Nothing"), NERR_GroupNotFound);
  LocalGroupRecord record;
  EXPECT_EQ(pc01.getGroup(u"Nothing", record), NERR_GroupNotFound);
  EXPECT_EQ(pc01.getGroup(sid(kPc01Sid, 4242), record), ERROR_NO_SUCH_ALIAS);
  ASSERT_EQ(pc01.getGroup(team, record), ERROR_SUCCESS);
  EXPECT_EQ(record.name, u"Team");

  const Sid pat = sid(kPc01Sid, 1000);
  const Sid anna = sid(kDomainSid, 1105);
  const Sid labGroup = sid(kDomainSid, 1110);
  ASSERT_EQ(pc01.addMembers(u"Team", {pat, anna, labGroup, sids::interactive()}), ERROR_SUCCESS);

  std::vector<GroupMember> members;
  ASSERT_EQ(pc01.members(u"team", members), ERROR_SUCCESS);
  struct Expected {
    Sid sid;
    SID_NAME_USE use;
    std::u16string name;
  } expected[] = {
      {pat, SidTypeUser, u"PC01\\pat"},
      {anna, SidTypeUser, u"KESTRAVA\\anna"},
      {labGroup, SidTypeGroup, u"KESTRAVA\\RD-Lab"},
      {sids::interactive(), SidTypeWellKnownGroup, u"NT AUTHORITY\\INTERACTIVE"},
  };
  ASSERT_EQ(members.size(), std::size(expected));
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].sid, expected[i].sid) << i;
    EXPECT_EQ(members[i].use, expected[i].use) << i;
    EXPECT_EQ(members[i].domainAndName, expected[i].name) << i;
  }

  struct Case {
    const char* what;
    DWORD result;
    DWORD code;
  } cases[] = {
      {"already a member", pc01.addMembers(u"Team", {pat}), ERROR_MEMBER_IN_ALIAS},
      {"no such account", pc01.addMembers(u"Team", {sid(kPc01Sid, 7777)}), ERROR_NO_SUCH_MEMBER},
      {"a local group", pc01.addMembers(u"Team", {sids::builtinGroup(545)}), ERROR_INVALID_MEMBER},
      {"no such group", pc01.addMembers(u"Nothing", {pat}), NERR_GroupNotFound},
      {"not a member", pc01.deleteMembers(u"Team", {sid(kPc01Sid, 1001)}), ERROR_MEMBER_NOT_IN_ALIAS},
      {"all or none", pc01.deleteMembers(u"Team", {pat, sid(kPc01Sid, 1001)}), ERROR_MEMBER_NOT_IN_ALIAS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.code) << c.what;
  ASSERT_EQ(pc01.members(u"team", members), ERROR_SUCCESS);
  EXPECT_EQ(members.size(), 4u);
  // A member whose account is gone (the seed keeps one) still shows, by SID.
  ASSERT_EQ(pc01.members(u"Kiosk Operators", members), ERROR_SUCCESS);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].sid, sid(kPc01Sid, 1099));
  EXPECT_EQ(members[1].use, SidTypeDeletedAccount);
  EXPECT_EQ(members[1].domainAndName, u"");
  ASSERT_EQ(pc01.deleteUser(u"pat"), ERROR_SUCCESS);
  ASSERT_EQ(pc01.members(u"Kiosk Operators", members), ERROR_SUCCESS);
  EXPECT_EQ(members.size(), 1u);  // a deleted user leaves its groups

  ASSERT_EQ(pc01.setGroup(u"Team", u"Crew", u"Renamed"), ERROR_SUCCESS);
  EXPECT_EQ(pc01.setGroup(u"Crew", u"Users", std::nullopt), ERROR_ALIAS_EXISTS);
  ASSERT_EQ(pc01.deleteMembers(u"Crew", {anna, labGroup}), ERROR_SUCCESS);
  ASSERT_EQ(pc01.members(u"crew", members), ERROR_SUCCESS);
  EXPECT_EQ(members.size(), 1u);
  ASSERT_EQ(pc01.deleteGroup(u"Crew"), ERROR_SUCCESS);
  EXPECT_EQ(pc01.members(u"crew", members), NERR_GroupNotFound);
}

TEST_F(AccountsTest, NamesAndSidsAreLookedUpHereOnOtherRootsAndInTheDomain) {
  struct Case {
    const char16_t* computer;
    const char16_t* name;
    std::u16string sid;
    const char16_t* domain;
    const char16_t* account;
    SID_NAME_USE use;
  } cases[] = {
      {u"PC01", u"pat", sid(kPc01Sid, 1000).text(), u"PC01", u"pat", SidTypeUser},
      {u"PC01", u"PC01\\PAT", sid(kPc01Sid, 1000).text(), u"PC01", u"pat", SidTypeUser},
      {u"PC01", u".\\helpdesk", sid(kPc01Sid, 1001).text(), u"PC01", u"helpdesk", SidTypeUser},
      {u"PC01", u"kiosk operators", sid(kPc01Sid, 1010).text(), u"PC01", u"Kiosk Operators", SidTypeAlias},
      {u"PC01", u"Administrators", u"S-1-5-32-544", u"BUILTIN", u"Administrators", SidTypeAlias},
      {u"PC01", u"BUILTIN\\Users", u"S-1-5-32-545", u"BUILTIN", u"Users", SidTypeAlias},
      {u"PC01", u"Everyone", u"S-1-1-0", u"", u"Everyone", SidTypeWellKnownGroup},
      {u"PC01", u"NT AUTHORITY\\SYSTEM", u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
      {u"PC01", u"pc01", std::u16string(kPc01Sid), u"PC01", u"PC01", SidTypeDomain},
      // PC01 is in a workgroup: bare names do not reach the domain, qualified ones do.
      {u"PC01", u"KESTRAVA\\anna", sid(kDomainSid, 1105).text(), u"KESTRAVA", u"anna", SidTypeUser},
      {u"PC01", u"anna@kestrava.test", sid(kDomainSid, 1105).text(), u"KESTRAVA", u"anna", SidTypeUser},
      {u"SRV01", u"svc_backup", sid(kSrv01Sid, 1000).text(), u"SRV01", u"svc_backup", SidTypeUser},
      {u"SRV01", u"anna", sid(kDomainSid, 1105).text(), u"KESTRAVA", u"anna", SidTypeUser},
      {u"SRV01", u"Domain Admins", sid(kDomainSid, 512).text(), u"KESTRAVA", u"Domain Admins", SidTypeGroup},
      {u"SRV01", u"kestrava.test\\Domain Users", sid(kDomainSid, 513).text(), u"KESTRAVA", u"Domain Users",
       SidTypeGroup},
      {u"SRV01", u"KESTRAVA", std::u16string(kDomainSid), u"KESTRAVA", u"KESTRAVA", SidTypeDomain},
      {u"SRV01", u"Administrator", sid(kSrv01Sid, 500).text(), u"SRV01", u"Administrator", SidTypeUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.computer) + " " + toUtf8(c.name));
    const LocalAccounts on = accounts(c.computer);
    AccountName found;
    ASSERT_EQ(on.lookupName(c.name, found), ERROR_SUCCESS);
    EXPECT_EQ(found.sid.text(), c.sid);
    EXPECT_EQ(found.domain, c.domain);
    EXPECT_EQ(found.name, c.account);
    EXPECT_EQ(found.use, c.use);
    AccountName back;
    ASSERT_EQ(on.lookupSid(found.sid, back), ERROR_SUCCESS);
    EXPECT_EQ(back.domain, c.domain);
    EXPECT_EQ(back.name, c.account);
    EXPECT_EQ(back.use, c.use);
  }

  AccountName none;
  EXPECT_EQ(accounts(u"PC01").lookupName(u"anna", none), ERROR_NONE_MAPPED);
  EXPECT_EQ(accounts(u"PC01").lookupName(u"svc_backup", none), ERROR_NONE_MAPPED);  // SRV01's own
  EXPECT_EQ(accounts(u"PC01").lookupName(u"OTHER\\anna", none), ERROR_NONE_MAPPED);
  EXPECT_EQ(accounts(u"PC01").lookupName(u"KESTRAVA\\JSmith", none), ERROR_NONE_MAPPED);  // no objectSid
  EXPECT_EQ(accounts(u"PC01").lookupName(u"", none), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(accounts(u"PC01").lookupSid(Sid(), none), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(accounts(u"PC01").lookupSid(sid(kSrv01Sid, 1000), none), ERROR_NONE_MAPPED);
  EXPECT_EQ(accounts(u"PC01").lookupSid(sid(kPc01Sid, 4242), none), ERROR_NONE_MAPPED);
  EXPECT_EQ(accounts(u"PC01").lookupSid(sid(u"S-1-5-21-9-9-9-500"), none), ERROR_NONE_MAPPED);
}

TEST_F(AccountsTest, LogonCodes) {
  struct Case {
    const char16_t* computer;
    const char16_t* user;
    const char16_t* domain;
    const char16_t* password;
    DWORD code;
  } cases[] = {
      {u"PC01", u"pat", u".", u"Pat#2012", ERROR_SUCCESS},
      {u"PC01", u"PAT", u"pc01", u"Pat#2012", ERROR_SUCCESS},
      {u"PC01", u"pat", u"", u"Pat#2012", ERROR_SUCCESS},
      {u"PC01", u"pat", u".", u"pat#2012", ERROR_LOGON_FAILURE},
      {u"PC01", u"nobody", u".", u"x", ERROR_LOGON_FAILURE},
      {u"PC01", u"anna", u"", u"Anna#2011", ERROR_LOGON_FAILURE},  // a workgroup computer
      {u"PC01", u"olduser", u".", u"Old#2009", ERROR_ACCOUNT_DISABLED},
      {u"PC01", u"olduser", u".", u"wrong", ERROR_LOGON_FAILURE},  // the password first
      {u"PC01", u"locked", u".", u"Locked#1", ERROR_ACCOUNT_LOCKED_OUT},
      {u"PC01", u"expired", u".", u"Expired#1", ERROR_ACCOUNT_EXPIRED},
      {u"PC01", u"stale", u".", u"Stale#1", ERROR_PASSWORD_EXPIRED},
      {u"PC01", u"Guest", u".", u"", ERROR_ACCOUNT_DISABLED},
      {u"PC01", u"", u".", u"x", ERROR_INVALID_PARAMETER},
      {u"SRV01", u"anna", u"KESTRAVA", u"Anna#2011", ERROR_SUCCESS},
      {u"SRV01", u"anna", u"kestrava.test", u"Anna#2011", ERROR_SUCCESS},
      {u"SRV01", u"anna", u"", u"Anna#2011", ERROR_SUCCESS},  // the member server's domain
      {u"SRV01", u"anna@kestrava.test", u"", u"Anna#2011", ERROR_SUCCESS},
      {u"SRV01", u"anna", u"KESTRAVA", u"anna#2011", ERROR_LOGON_FAILURE},
      {u"SRV01", u"former", u"KESTRAVA", u"Former#2010", ERROR_ACCOUNT_DISABLED},
      {u"SRV01", u"DC01$", u"KESTRAVA", u"", ERROR_LOGON_FAILURE},
      {u"SRV01", u"anna", u"NOWHERE", u"Anna#2011", ERROR_LOGON_FAILURE},
      {u"SRV01", u"svc_backup", u".", u"Backup#2011", ERROR_SUCCESS},
  };
  manualClock();
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.computer) + " " + toUtf8(c.domain) + "\\" + toUtf8(c.user));
    TokenPtr token;
    EXPECT_EQ(tryLogon(machine(c.computer), c.user, c.domain, c.password, token), c.code);
    EXPECT_EQ(token != nullptr, c.code == ERROR_SUCCESS);
  }
  UserRecord pat;
  ASSERT_EQ(accounts(u"PC01").getUser(u"pat", pat), ERROR_SUCCESS);
  EXPECT_EQ(pat.logonCount, 215u);
  EXPECT_EQ(pat.lastLogon, 130020000000000000ULL);
}

// The lock-out policy on the computer's clock: failures count within their window, a lock-out lasts its
// duration, answers a right and a wrong password alike and does not grow with guessing, a right password
// starts the count again, and the built-in Administrator keeps its interactive logon at the computer
// (a password typed there) whatever failures came from elsewhere.
TEST_F(AccountsTest, ALockOutLastsItsDurationAndFailuresCountWithinTheirWindow) {
  const auto clock = manualClock();
  const Machine pc01 = machine(u"PC01");
  const LocalAccounts accounts(pc01);
  EXPECT_EQ(accounts.setLockoutPolicy({3, 60, 600}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(accounts.setLockoutPolicy({3, 600, 300}), ERROR_SUCCESS);
  LockoutPolicy policy;
  ASSERT_EQ(accounts.lockoutPolicy(policy), ERROR_SUCCESS);
  EXPECT_EQ(policy.threshold, 3u);
  EXPECT_EQ(policy.durationSeconds, 600u);
  EXPECT_EQ(policy.windowSeconds, 300u);

  enum class From { Console, ConsoleNetworkLogon, Network };
  struct Step {
    int afterMinutes;
    const char16_t* user;
    bool rightPassword;
    From from;
    DWORD code;
    const char* why;
  } steps[] = {
      {0, u"pat", false, From::Console, ERROR_LOGON_FAILURE, "1"},
      {0, u"pat", false, From::Network, ERROR_LOGON_FAILURE, "2"},
      {6, u"pat", false, From::Console, ERROR_LOGON_FAILURE, "1 again: the window passed"},
      {0, u"pat", false, From::Console, ERROR_LOGON_FAILURE, "2"},
      {0, u"pat", true, From::Console, ERROR_SUCCESS, "the count starts again"},
      {0, u"pat", false, From::Console, ERROR_LOGON_FAILURE, "1"},
      {0, u"pat", false, From::Console, ERROR_LOGON_FAILURE, "2"},
      {0, u"pat", false, From::Network, ERROR_LOGON_FAILURE, "3: locked out"},
      {0, u"pat", true, From::Console, ERROR_ACCOUNT_LOCKED_OUT, "locked out at the console too"},
      {5, u"pat", false, From::Network, ERROR_ACCOUNT_LOCKED_OUT, "a wrong password is answered alike"},
      {0, u"pat", false, From::Console, ERROR_ACCOUNT_LOCKED_OUT, "at the console too, and adds nothing"},
      {4, u"pat", true, From::Network, ERROR_ACCOUNT_LOCKED_OUT, "9 minutes in"},
      {2, u"pat", true, From::Network, ERROR_SUCCESS, "the lock-out is over"},
      {0, u"Administrator", false, From::Network, ERROR_LOGON_FAILURE, "1"},
      {0, u"Administrator", false, From::Network, ERROR_LOGON_FAILURE, "2"},
      {0, u"Administrator", false, From::Network, ERROR_LOGON_FAILURE, "3: locked out"},
      {0, u"Administrator", true, From::Network, ERROR_ACCOUNT_LOCKED_OUT, "from elsewhere"},
      {0, u"Administrator", true, From::ConsoleNetworkLogon, ERROR_ACCOUNT_LOCKED_OUT, "no interactive logon"},
      {0, u"Administrator", false, From::Network, ERROR_ACCOUNT_LOCKED_OUT, "a wrong one from elsewhere alike"},
      {0, u"Administrator", false, From::Console, ERROR_LOGON_FAILURE, "its console checks the password"},
      {0, u"Administrator", true, From::Console, ERROR_SUCCESS, "its console stays"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(toUtf8(step.user) + " after " + std::to_string(step.afterMinutes) + " min: " + step.why);
    clock->advanceMs(static_cast<ULONGLONG>(step.afterMinutes) * 60000);
    const std::u16string password = step.rightPassword ? (step.user == std::u16string_view(u"pat") ? u"Pat#2012" : u"Admin#PC01")
                                                       : u"guess";
    TokenPtr token;
    EXPECT_EQ(tryLogon(pc01, step.user, u"PC01", password, token,
                       step.from == From::ConsoleNetworkLogon ? LOGON32_LOGON_NETWORK : LOGON32_LOGON_INTERACTIVE,
                       step.from == From::Network ? LogonOrigin::Network : LogonOrigin::Local),
              step.code);
  }
  UserRecord administrator;
  ASSERT_EQ(accounts.getUser(u"Administrator", administrator), ERROR_SUCCESS);
  EXPECT_NE(administrator.flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(administrator.lockoutTime, clock->fileTime());

  // Without a duration a lock-out lasts until it is lifted by hand; one that had run its time stays over.
  ASSERT_EQ(accounts.setLockoutPolicy({1, 0, 300}), ERROR_SUCCESS);
  TokenPtr token;
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"Pat#2012", token), ERROR_SUCCESS);
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"guess", token), ERROR_LOGON_FAILURE);
  clock->advanceMs(30ULL * 24 * 3600 * 1000);
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"Pat#2012", token), ERROR_ACCOUNT_LOCKED_OUT);
  UserRecord pat;
  ASSERT_EQ(accounts.getUser(u"pat", pat), ERROR_SUCCESS);
  UserChange lift;
  lift.flags = pat.flags & ~UF_LOCKOUT;
  ASSERT_EQ(accounts.setUser(u"pat", lift), ERROR_SUCCESS);
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"Pat#2012", token), ERROR_SUCCESS);
}

// A password checked for a relative id and the name a logon read it by is that account's alone, and so is
// the logon recorded for it: renamed meanwhile, or its name taken by another account, neither is checked.
TEST_F(AccountsTest, APasswordCheckedByRelativeIdIsOnlyThatAccountsWhileItKeepsItsName) {
  const LocalAccounts pc01 = accounts(u"PC01");
  ASSERT_EQ(pc01.addUser(newUser(u"kim", u"Kim#2014")), ERROR_SUCCESS);
  UserRecord kim;
  ASSERT_EQ(pc01.getUser(u"kim", kim), ERROR_SUCCESS);
  bool matches = false;
  EXPECT_EQ(pc01.checkPassword(kim.rid, u"kim", u"Kim#2014", matches), ERROR_SUCCESS);
  EXPECT_TRUE(matches);

  UserChange renamed;
  renamed.name = u"kim2";
  ASSERT_EQ(pc01.setUser(u"kim", renamed), ERROR_SUCCESS);
  ASSERT_EQ(pc01.addUser(newUser(u"kim", u"Other#2014")), ERROR_SUCCESS);
  for (const auto* password : {u"Kim#2014", u"Other#2014"}) {
    matches = true;
    EXPECT_EQ(pc01.checkPassword(kim.rid, u"kim", password, matches), static_cast<DWORD>(NERR_UserNotFound));
    EXPECT_FALSE(matches);
  }
  EXPECT_EQ(pc01.recordLogon(kim.rid, u"kim"), ERROR_SUCCESS);
  UserRecord other, moved;
  ASSERT_EQ(pc01.getUser(u"kim", other), ERROR_SUCCESS);
  ASSERT_EQ(pc01.getUser(u"kim2", moved), ERROR_SUCCESS);
  EXPECT_EQ(other.logonCount, 0u);
  EXPECT_EQ(moved.logonCount, 1u);
}

// Only the lock-out rule locks an account out. Lifted by hand, its row of wrong passwords starts again: the
// next wrong one is the first of a new row, not one more past the threshold. Flags that carry the lock-out
// bit set neither a lock-out nor keep one the rule has ended.
TEST_F(AccountsTest, ALockOutIsLiftedByHandButNeverSet) {
  const auto clock = manualClock();
  const Machine pc01 = machine(u"PC01");
  const LocalAccounts accounts(pc01);
  ASSERT_EQ(accounts.setLockoutPolicy({3, 600, 600}), ERROR_SUCCESS);
  TokenPtr token;
  const auto userOf = [&](std::u16string_view name) {
    UserRecord user;
    EXPECT_EQ(accounts.getUser(name, user), ERROR_SUCCESS);
    return user;
  };
  const auto setFlags = [&](std::u16string_view name, DWORD flags) {
    UserChange change;
    change.flags = flags;
    ASSERT_EQ(accounts.setUser(name, change), ERROR_SUCCESS);
  };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"guess", token), ERROR_LOGON_FAILURE);
  const DWORD lockedFlags = userOf(u"pat").flags;
  ASSERT_NE(lockedFlags & UF_LOCKOUT, 0u);
  setFlags(u"pat", lockedFlags & ~UF_LOCKOUT);
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"guess", token), ERROR_LOGON_FAILURE);
  UserRecord pat = userOf(u"pat");
  EXPECT_EQ(pat.flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(pat.badPasswordCount, 1u);
  EXPECT_EQ(pat.lockoutTime, 0u);

  // Flags read while it was locked out, written back after it was lifted.
  setFlags(u"pat", lockedFlags);
  EXPECT_EQ(userOf(u"pat").flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"Pat#2012", token), ERROR_SUCCESS);

  // Set on an account that never failed, and with a change that keeps a lock-out the rule set.
  ASSERT_EQ(accounts.addUser(newUser(u"lee", u"Lee#2013")), ERROR_SUCCESS);
  setFlags(u"lee", userOf(u"lee").flags | UF_LOCKOUT);
  EXPECT_EQ(userOf(u"lee").flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(tryLogon(pc01, u"lee", u"PC01", u"Lee#2013", token), ERROR_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryLogon(pc01, u"pat", u"PC01", u"guess", token), ERROR_LOGON_FAILURE);
  setFlags(u"pat", userOf(u"pat").flags | UF_ACCOUNTDISABLE);
  pat = userOf(u"pat");
  EXPECT_NE(pat.flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(pat.lockoutTime, clock->fileTime());
  EXPECT_EQ(pat.badPasswordCount, 3u);
}

TEST_F(AccountsTest, TokensCarryNestedDomainGroupsAndTheLocalGroupsHoldingThem) {
  const TokenPtr anna = logon(u"SRV01", u"anna", u"KESTRAVA", u"Anna#2011");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->user(), sid(kDomainSid, 1105));
  EXPECT_EQ(anna->domain(), u"KESTRAVA");
  EXPECT_EQ(anna->computer(), u"SRV01");
  EXPECT_EQ(groupSids(*anna), (std::set<std::u16string>{
                                  u"S-1-1-0", u"S-1-5-4", u"S-1-5-11",
                                  sid(kDomainSid, 1110).text(),  // RD-Lab
                                  sid(kDomainSid, 512).text(),   // Domain Admins
                                  sid(kDomainSid, 1111).text(),  // Helpdesk, through RD-Lab
                                  sid(kDomainSid, 1112).text(),  // Tier2, through Helpdesk (a cycle)
                                  sid(kDomainSid, 513).text(),   // Domain Users
                                  sid(kDomainSid, 1124).text(),  // Project Alpha, through Helpdesk
                                  sid(kDomainSid, 1125).text(),  // Mail Recipients
                                  sid(kDomainSid, 1126).text(),  // File Readers, through Project Alpha
                                  u"S-1-5-21-1144201745-142042709-213625497-1106",  // EMEA Staff
                                  u"S-1-5-32-544",               // through Domain Admins
                                  u"S-1-5-32-545",               // through Domain Users
                                  u"S-1-5-32-555",               // through Tier2
                              }));
  EXPECT_TRUE(anna->isAdministrator());
  EXPECT_TRUE(anna->privilegeEnabled(u"SeChangeNotifyPrivilege"));
  EXPECT_FALSE(anna->privilegeEnabled(u"SeShutdownPrivilege"));
  EXPECT_EQ(anna->adjustPrivilege(u"SeShutdownPrivilege", true), ERROR_SUCCESS);
  EXPECT_TRUE(anna->privilegeEnabled(u"SeShutdownPrivilege"));
  EXPECT_EQ(anna->adjustPrivilege(u"SeCreateTokenPrivilege", true), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(anna->adjustPrivilege(u"SeNoSuchPrivilege", true), ERROR_NO_SUCH_PRIVILEGE);

  const TokenPtr pat = logon(u"PC01", u"pat", u".", u"Pat#2012");
  ASSERT_TRUE(pat);
  EXPECT_EQ(groupSids(*pat), (std::set<std::u16string>{u"S-1-1-0", u"S-1-5-4", u"S-1-5-11", u"S-1-5-32-545",
                                                       sid(kPc01Sid, 1010).text()}));
  EXPECT_FALSE(pat->isAdministrator());
  EXPECT_TRUE(pat->isMember(sids::builtinGroup(545)));
  EXPECT_FALSE(pat->privilegeEnabled(u"SeDebugPrivilege"));
  EXPECT_EQ(pat->adjustPrivilege(u"SeDebugPrivilege", true), ERROR_NOT_ALL_ASSIGNED);

  const TokenPtr copy = pat->duplicate(3);
  EXPECT_EQ(copy->sessionId(), 3u);
  EXPECT_EQ(copy->user(), pat->user());

  TokenPtr system;
  ASSERT_EQ(makeToken(machine(u"PC01"), sids::localSystem(), LOGON32_LOGON_SERVICE, 0, system), ERROR_SUCCESS);
  EXPECT_TRUE(system->isSystem());
  EXPECT_TRUE(system->isAdministrator());
  TokenPtr none;
  EXPECT_EQ(makeToken(machine(u"PC01"), sid(kSrv01Sid, 1000), LOGON32_LOGON_INTERACTIVE, 0, none), ERROR_NONE_MAPPED);
}

// Tokens are shared between threads (a service's own, a client's impersonated on several): a duplicate
// made while another thread adjusts a privilege copies every privilege whole.
TEST_F(AccountsTest, ATokenIsDuplicatedWhileAnotherThreadAdjustsItsPrivileges) {
  TokenPtr system;
  ASSERT_EQ(makeToken(machine(u"PC01"), sids::localSystem(), LOGON32_LOGON_SERVICE, 0, system), ERROR_SUCCESS);
  const std::vector<TokenPrivilege> held = system->privileges();
  ASSERT_FALSE(held.empty());
  std::atomic<bool> done{false};
  std::thread adjuster([&] {
    for (bool enable = true; !done.load(); enable = !enable) system->adjustPrivilege(held.front().name, enable);
  });
  for (int i = 0; i < 2000 && !HasFailure(); ++i) EXPECT_EQ(system->duplicate(1)->privileges().size(), held.size());
  done = true;
  adjuster.join();
}

TEST_F(AccountsTest, OnlyAdministratorsChangeTheComputer) {
  const TokenPtr pat = logon(u"PC01", u"pat", u".", u"Pat#2012");
  ASSERT_TRUE(pat);
  Registry reg;
  ASSERT_EQ(machine(u"PC01").registry(reg), ERROR_SUCCESS);
  {
    ScopedImpersonation asPat(pat);
    Key key;
    EXPECT_EQ(reg.createKey(Hive::LocalMachine, u"SOFTWARE\\Pat", KEY_WRITE, key), ERROR_ACCESS_DENIED);
    ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    EXPECT_EQ(key.setString(u"RegisteredOwner", u"Pat"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.readString(u"RegisteredOwner"), u"Pat Miller");
    EXPECT_EQ(reg.createKey(Hive::Users, u".DEFAULT\\Software\\Pat", KEY_WRITE, key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(accounts(u"PC01").addUser(newUser(u"intruder")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(accounts(u"PC01").addMembers(u"Administrators", {pat->user()}), ERROR_ACCESS_DENIED);

    // HKEY_CURRENT_USER is HKEY_USERS\<SID>, which Pat may change.
    Key own, same;
    ASSERT_EQ(reg.createKey(Hive::CurrentUser, u"Software\\Pat", KEY_WRITE, own), ERROR_SUCCESS);
    ASSERT_EQ(own.setDword(u"seen", 1), ERROR_SUCCESS);
    ASSERT_EQ(reg.openKey(Hive::Users, pat->user().text() + u"\\Software\\Pat", KEY_READ, same), ERROR_SUCCESS);
    EXPECT_EQ(same.readDword(u"seen", 0), 1u);
    UserRecord record;
    EXPECT_EQ(accounts(u"PC01").getUser(u"pat", record), ERROR_SUCCESS);  // reading is for all
  }
  const TokenPtr helpdesk = logon(u"PC01", u"helpdesk", u".", u"Help#2012");
  ScopedImpersonation asHelpdesk(helpdesk);
  Key key;
  EXPECT_EQ(reg.createKey(Hive::LocalMachine, u"SOFTWARE\\Helpdesk", KEY_WRITE, key), ERROR_SUCCESS);
  ASSERT_EQ(accounts(u"PC01").addUser(newUser(u"kim")), ERROR_SUCCESS);
  std::vector<kes::machine::JournalEntry> journal;
  ASSERT_EQ(machine(u"PC01").journal().entries(0, journal), ERROR_SUCCESS);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().op, u"NetUserAdd");
  EXPECT_EQ(journal.back().actor, sid(kPc01Sid, 1001).text());
}

TEST_F(AccountsTest, LsaRights) {
  const LocalAccounts srv01 = accounts(u"SRV01");
  const Sid backup = sid(kSrv01Sid, 1000);
  std::vector<std::u16string> rights;
  ASSERT_EQ(srv01.rights(backup, rights), ERROR_SUCCESS);
  EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeServiceLogonRight", u"SeBackupPrivilege"}));
  ASSERT_EQ(srv01.addRights(backup, {u"sebatchlogonright", u"SeServiceLogonRight"}), ERROR_SUCCESS);
  EXPECT_EQ(srv01.addRights(backup, {u"SeMadeUpRight"}), ERROR_NO_SUCH_PRIVILEGE);
  ASSERT_EQ(srv01.rights(backup, rights), ERROR_SUCCESS);
  EXPECT_EQ(rights.size(), 3u);
  std::vector<Sid> holders;
  ASSERT_EQ(srv01.accountsWithRight(u"SeBatchLogonRight", holders), ERROR_SUCCESS);
  EXPECT_EQ(holders, (std::vector<Sid>{sids::builtinGroup(544), backup}));
  ASSERT_EQ(srv01.removeRights(backup, {u"SeBatchLogonRight"}), ERROR_SUCCESS);
  ASSERT_EQ(srv01.removeRights(backup, {}, true), ERROR_SUCCESS);
  EXPECT_EQ(srv01.rights(backup, rights), ERROR_FILE_NOT_FOUND);

  // A granted privilege shows in the account's next token.
  const Sid anna = sid(kDomainSid, 1105);
  ASSERT_EQ(srv01.addRights(anna, {u"SeTcbPrivilege"}), ERROR_SUCCESS);
  const TokenPtr token = logon(u"SRV01", u"anna", u"KESTRAVA", u"Anna#2011");
  const auto privileges = token->privileges();
  EXPECT_TRUE(std::any_of(privileges.begin(), privileges.end(), [](const auto& p) { return p.name == u"SeTcbPrivilege"; }));
}

// The accounts tables as stores wrote them before members and rights kept their order in a column: row-id
// tables at version 2, rows given out of their keys' order.
constexpr const char* kEarlierAccounts = R"(
CREATE TABLE facility(name TEXT PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE journal(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, facility TEXT NOT NULL, op TEXT NOT NULL,
  args TEXT NOT NULL, result INTEGER NOT NULL, actor TEXT NOT NULL);
CREATE TABLE counter(name TEXT PRIMARY KEY, next INTEGER NOT NULL);
CREATE TABLE "account_domain"("sid" TEXT COLLATE WIN, "nextRid" INTEGER, "lockoutThreshold" INTEGER);
CREATE TABLE "user"("rid" INTEGER, "name" TEXT COLLATE WIN, "fullName" TEXT, "comment" TEXT, "homeDir" TEXT,
  "profilePath" TEXT, "scriptPath" TEXT, "flags" INTEGER, "password" TEXT, "primaryGroup" INTEGER,
  "passwordLastSet" INTEGER, "lastLogon" INTEGER, "logonCount" INTEGER, "badPasswordCount" INTEGER,
  "accountExpires" INTEGER, PRIMARY KEY("rid"));
CREATE TABLE "localgroup"("rid" INTEGER, "name" TEXT COLLATE WIN, "comment" TEXT, "builtin" INTEGER,
  PRIMARY KEY("rid"));
CREATE TABLE "member"("alias" INTEGER, "member" TEXT COLLATE WIN, PRIMARY KEY("alias", "member"));
CREATE TABLE "lsa_right"("account" TEXT COLLATE WIN, "right" TEXT COLLATE WIN, PRIMARY KEY("account", "right"));
INSERT INTO facility VALUES('accounts', 2);
INSERT INTO account_domain VALUES('S-1-5-21-3046178412-1826592211-2780544301', 1000, 0);
INSERT INTO localgroup VALUES(544, 'Administrators', '', 1);
INSERT INTO member VALUES(544, 'S-1-5-4');
INSERT INTO member VALUES(544, '500');
INSERT INTO lsa_right VALUES('S-1-5-32-544', 'SeShutdownPrivilege');
INSERT INTO lsa_right VALUES('S-1-5-32-544', 'SeBackupPrivilege');
PRAGMA user_version=1;
)";

int compareAscii(void*, int aBytes, const void* a, int bBytes, const void* b) {
  const int common = ::strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                   static_cast<std::size_t>(std::min(aBytes, bBytes)));
  return common ? common : aBytes - bBytes;
}

TEST_F(AccountsTest, AnEarlierStoreKeepsTheOrderOfItsMembersAndRights) {
  const std::filesystem::path file = root_ / "hosts" / "WS01" / "machine.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_create_collation_v2(db, "WIN", SQLITE_UTF8, nullptr, compareAscii, nullptr);
  const int made = sqlite3_exec(db, kEarlierAccounts, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(made, SQLITE_OK);

  const LocalAccounts ws01 = accounts(u"WS01");
  const Sid admins = sids::builtinGroup(544);
  const Sid administrator = sid(u"S-1-5-21-3046178412-1826592211-2780544301", 500);
  std::vector<GroupMember> members;
  ASSERT_EQ(ws01.members(u"Administrators", members), ERROR_SUCCESS);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].sid, sids::interactive());
  EXPECT_EQ(members[1].sid, administrator);
  std::vector<std::u16string> rights;
  ASSERT_EQ(ws01.rights(admins, rights), ERROR_SUCCESS);
  EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeShutdownPrivilege", u"SeBackupPrivilege"}));

  // What is added comes after what was there.
  const Sid anna = sid(kDomainSid, 1105);
  ASSERT_EQ(ws01.addMembers(u"Administrators", {anna}), ERROR_SUCCESS);
  ASSERT_EQ(ws01.members(u"Administrators", members), ERROR_SUCCESS);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].sid, anna);
  ASSERT_EQ(ws01.addRights(admins, {u"SeDebugPrivilege"}), ERROR_SUCCESS);
  ASSERT_EQ(ws01.removeRights(admins, {u"SeShutdownPrivilege"}), ERROR_SUCCESS);
  ASSERT_EQ(ws01.addRights(admins, {u"SeShutdownPrivilege"}), ERROR_SUCCESS);
  ASSERT_EQ(ws01.rights(admins, rights), ERROR_SUCCESS);
  EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeBackupPrivilege", u"SeDebugPrivilege", u"SeShutdownPrivilege"}));
}

// A variable of an environment block, "<none>" when the block has none.
std::u16string VariableOf(const Environment& env, std::u16string_view name) {
  for (const auto& [n, v] : env)
    if (kes::text::equalsNoCase(n, name)) return v;
  return u"<none>";
}

// A user writes their own variables: each naming the one before it many times would multiply it at every
// step. One past any program's reach stays as written, and what names it takes it so.
TEST_F(AccountsTest, AUsersVariablesCannotExpandPastAnyProgramsReach) {
  Registry reg;
  const Machine pc01 = machine(u"PC01");
  ASSERT_EQ(pc01.registry(reg), ERROR_SUCCESS);
  const TokenPtr pat = logon(u"PC01", u"pat", u".", u"Pat#2012");
  Key mine;
  ASSERT_EQ(reg.createKey(Hive::Users, pat->user().text() + u"\\Environment", KEY_ALL_ACCESS, mine), ERROR_SUCCESS);
  const auto nameOf = [](int i) { return kes::text::toUtf16((i < 10 ? "V0" : "V") + std::to_string(i)); };
  ASSERT_EQ(mine.setString(nameOf(0), std::u16string(1000, u'x')), ERROR_SUCCESS);
  for (int i = 1; i < 16; ++i) {
    std::u16string value;
    for (int k = 0; k < 10; ++k) value += u"%" + nameOf(i - 1) + u"%";
    ASSERT_EQ(mine.setValue(nameOf(i), kes::registry::Value::expandString(value)), ERROR_SUCCESS);
  }
  ASSERT_EQ(mine.setValue(u"W", kes::registry::Value::expandString(u"%V00%;%V00%")), ERROR_SUCCESS);

  Environment env;
  ASSERT_EQ(environmentBlock(pc01, *pat, env), ERROR_SUCCESS);
  const auto value = [&](std::u16string_view name) { return VariableOf(env, name); };
  EXPECT_EQ(value(u"V01"), std::u16string(10000, u'x'));
  std::u16string asWritten;
  for (int k = 0; k < 10; ++k) asWritten += u"%V01%";
  EXPECT_EQ(value(u"V02"), asWritten) << "past the reach";
  for (const auto& [name, text] : env) EXPECT_LE(text.size(), 32767u) << kes::text::toUtf8(name);
  EXPECT_EQ(value(u"W"), std::u16string(1000, u'x') + u";" + std::u16string(1000, u'x'));

  std::u16string text = u"stale";
  EXPECT_EQ(expandEnvironment(pc01, *pat, u"%V01%%V01%%V01%%V01%", text), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(expandEnvironment(pc01, *pat, u"%V01%%V01%%V01%", text), ERROR_SUCCESS);
  EXPECT_EQ(text.size(), 30000u);
}

TEST_F(AccountsTest, FirstLogonMakesTheProfileAndItsEnvironment) {
  Registry reg;
  const Machine pc01 = machine(u"PC01");
  ASSERT_EQ(pc01.registry(reg), ERROR_SUCCESS);
  const TokenPtr pat = logon(u"PC01", u"pat", u".", u"Pat#2012");
  Key entry;
  ASSERT_EQ(reg.openKey(Hive::LocalMachine,
                        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + pat->user().text(), KEY_READ,
                        entry),
            ERROR_SUCCESS);
  EXPECT_EQ(entry.readString(u"ProfileImagePath"), u"%SystemDrive%\\Documents and Settings\\pat");
  std::vector<BYTE> sidBytes;
  ASSERT_EQ(entry.getBinary(u"Sid", sidBytes), ERROR_SUCCESS);
  EXPECT_EQ(sidBytes, pat->user().bytes());
  for (const auto* folder : {u"Desktop", u"My Documents", u"Local Settings\\Temp", u"Start Menu\\Programs\\Startup"})
    EXPECT_TRUE(std::filesystem::is_directory(
        kes::fs::fromWindowsPath(u"C:\\Documents and Settings\\pat\\" + std::u16string(folder), u"PC01").path))
        << toUtf8(folder);

  Environment env;
  ASSERT_EQ(environmentBlock(pc01, *pat, env), ERROR_SUCCESS);
  const auto value = [&](std::u16string_view name) { return VariableOf(env, name); };
  EXPECT_EQ(value(u"USERPROFILE"), u"C:\\Documents and Settings\\pat");
  EXPECT_EQ(value(u"APPDATA"), u"C:\\Documents and Settings\\pat\\Application Data");
  EXPECT_EQ(value(u"TEMP"), u"C:\\Documents and Settings\\pat\\Local Settings\\Temp");
  EXPECT_EQ(value(u"USERNAME"), u"pat");
  EXPECT_EQ(value(u"USERDOMAIN"), u"PC01");
  EXPECT_EQ(value(u"COMPUTERNAME"), u"PC01");
  EXPECT_EQ(value(u"LOGONSERVER"), u"\\\\PC01");
  EXPECT_EQ(value(u"windir"), u"C:\\Windows");
  EXPECT_EQ(value(u"ComSpec"), u"C:\\Windows\\system32\\cmd.exe");
  // The system's folders agree with the path mapping's variables.
  for (const auto* name : {u"SystemDrive", u"SystemRoot", u"ProgramFiles", u"ProgramData"})
    EXPECT_EQ(value(name), kes::fs::expandSystemVariables(u"%" + std::u16string(name) + u"%")) << toUtf8(name);
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end(), [](const auto& a, const auto& b) {
    return kes::text::compareNoCase(a.first, b.first) < 0;
  }));

  std::u16string text;
  ASSERT_EQ(expandEnvironment(pc01, *pat, u"%USERPROFILE%\\x;%NOPE%;%TEMP%", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"C:\\Documents and Settings\\pat\\x;%NOPE%;C:\\Documents and Settings\\pat\\Local Settings\\Temp");
  struct Case {
    const char16_t* path;
    DWORD code;
    const char16_t* result;
  } cases[] = {
      {u"C:\\Windows\\Temp", ERROR_SUCCESS, u"%SystemRoot%\\Temp"},
      {u"c:\\windows", ERROR_SUCCESS, u"%SystemRoot%"},
      {u"C:\\WindowsApps", ERROR_SUCCESS, u"%SystemDrive%\\WindowsApps"},
      {u"C:\\Documents and Settings\\pat\\Application Data\\x", ERROR_SUCCESS, u"%APPDATA%\\x"},
      {u"C:\\Documents and Settings\\pat\\Desktop", ERROR_SUCCESS, u"%USERPROFILE%\\Desktop"},
      {u"C:\\Program Files\\App", ERROR_SUCCESS, u"%ProgramFiles%\\App"},
      {u"D:\\Data", ERROR_NOT_FOUND, u"D:\\Data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unexpandEnvironment(pc01, *pat, c.path, text), c.code) << toUtf8(c.path);
    EXPECT_EQ(text, c.result);
  }
  ASSERT_EQ(unexpandEnvironment(pc01, *systemToken(), u"C:\\Windows\\Temp", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"%SystemRoot%\\Temp");

  // The same name of another account gets a folder of its own (on a member of the domain, which takes both).
  TokenPtr token;
  const Machine ws01 = machine(u"WS01");
  ASSERT_EQ(accounts(u"WS01").addUser(newUser(u"anna", u"Local#1")), ERROR_SUCCESS);
  const TokenPtr localAnna = logon(u"WS01", u"anna", u".", u"Local#1");
  ASSERT_EQ(tryLogon(ws01, u"anna", u"KESTRAVA", u"Anna#2011", token), ERROR_SUCCESS);
  std::u16string local, domain;
  ASSERT_EQ(profilePath(ws01, *localAnna, local), ERROR_SUCCESS);
  ASSERT_EQ(profilePath(ws01, *token, domain), ERROR_SUCCESS);
  EXPECT_EQ(local, u"C:\\Documents and Settings\\anna");
  EXPECT_EQ(domain, u"C:\\Documents and Settings\\anna.KESTRAVA");
}

// The computer's own profiles have no entry of their own, yet an account named after one gets a profile
// of its own: never the common Startup folder every user's logon runs.
TEST_F(AccountsTest, AnAccountNamedAfterTheCommonProfilesGetsItsOwn) {
  Registry reg;
  const Machine pc01 = machine(u"PC01");
  ASSERT_EQ(pc01.registry(reg), ERROR_SUCCESS);
  for (const std::u16string_view name : {u"All Users", u"Default User"}) {
    SCOPED_TRACE(toUtf8(name));
    ASSERT_EQ(accounts(u"PC01").addUser(newUser(name, u"Common#2013")), ERROR_SUCCESS);
    const TokenPtr token = logon(u"PC01", name, u".", u"Common#2013");
    ASSERT_TRUE(token);
    Key entry;
    ASSERT_EQ(reg.openKey(Hive::LocalMachine,
                          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + token->user().text(),
                          KEY_READ, entry),
              ERROR_SUCCESS);
    EXPECT_EQ(entry.readString(u"ProfileImagePath"),
              u"%SystemDrive%\\Documents and Settings\\" + std::u16string(name) + u".PC01");
  }
}

// A directory account's name becomes its profile's folder: one that is no folder name would put the
// profile elsewhere on the drive, or nowhere a Windows program could reach.
TEST_F(AccountsTest, AnAccountNameNoFolderCanHoldGetsNoProfile) {
  const Machine ws01 = machine(u"WS01");
  Registry reg;
  ASSERT_EQ(ws01.registry(reg), ERROR_SUCCESS);
  const auto onDrive = [](std::u16string_view path) { return kes::fs::fromWindowsPath(path, u"WS01").path; };
  const std::filesystem::path profiles = onDrive(u"C:\\Documents and Settings");
  const auto entries = [](const std::filesystem::path& folder) {
    std::set<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
  };
  const std::set<std::filesystem::path> before = entries(profiles);
  ASSERT_FALSE(before.empty()) << profiles;
  for (const char* name : {"..\\..\\Windows", "..", "Desk/top", "NUL", "a:b"}) {
    ASSERT_EQ(kes::directory::DirectoryWriter().put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"sAMAccountName",
                                                    {name}),
              ERROR_SUCCESS)
        << name;
    TokenPtr token;
    EXPECT_EQ(tryLogon(ws01, u"anna@kestrava.test", u"", u"Anna#2011", token), ERROR_INVALID_NAME) << name;
    ASSERT_EQ(tryLogon(ws01, u"anna@kestrava.test", u"", u"Anna#2011", token, LOGON32_LOGON_NETWORK), ERROR_SUCCESS)
        << name;
    EXPECT_EQ(toUtf8(token->name()), name);
    std::u16string path = u"unchanged";
    EXPECT_EQ(profilePath(ws01, *token, path), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(path, u"") << name;
    EXPECT_EQ(ensureProfile(ws01, *token), ERROR_INVALID_NAME) << name;
    Key entry;
    EXPECT_EQ(reg.openKey(Hive::LocalMachine,
                          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + token->user().text(),
                          KEY_READ, entry),
              ERROR_FILE_NOT_FOUND)
        << name;
  }
  EXPECT_EQ(entries(profiles), before);
  for (const auto* made : {u"C:\\Windows\\Desktop", u"C:\\Desktop", u"C:\\Documents and Settings\\Desk"})
    EXPECT_FALSE(std::filesystem::exists(onDrive(made))) << toUtf8(made);
}

TEST_F(AccountsTest, UserNamesInEveryFormAndTheWorkstationUser) {
  const TokenPtr anna = logon(u"SRV01", u"anna", u"KESTRAVA", u"Anna#2011");
  const TokenPtr pat = logon(u"PC01", u"pat", u".", u"Pat#2012");
  struct Case {
    DWORD format;
    DWORD annaCode;
    const char16_t* annaName;
    DWORD patCode;
    const char16_t* patName;
  } cases[] = {
      {NameSamCompatible, ERROR_SUCCESS, u"KESTRAVA\\anna", ERROR_SUCCESS, u"PC01\\pat"},
      {NameDisplay, ERROR_SUCCESS, u"Anna Berg", ERROR_SUCCESS, u"Pat Miller"},
      {NameFullyQualifiedDN, ERROR_SUCCESS, u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_NONE_MAPPED, u""},
      {NameCanonical, ERROR_SUCCESS, u"kestrava.test/Staff/Anna Berg", ERROR_NONE_MAPPED, u""},
      {NameUserPrincipal, ERROR_SUCCESS, u"anna@kestrava.test", ERROR_NONE_MAPPED, u""},
      {NameDnsDomain, ERROR_SUCCESS, u"kestrava.test\\anna", ERROR_NONE_MAPPED, u""},
      {NameUniqueId, ERROR_NONE_MAPPED, u"", ERROR_NONE_MAPPED, u""},
      {99, ERROR_INVALID_PARAMETER, u"", ERROR_INVALID_PARAMETER, u""},
  };
  for (const auto& c : cases) {
    std::u16string name;
    EXPECT_EQ(getUserNameEx(*anna, c.format, name), c.annaCode) << c.format;
    EXPECT_EQ(name, c.annaName);
    EXPECT_EQ(getUserNameEx(*pat, c.format, name), c.patCode) << c.format;
    EXPECT_EQ(name, c.patName);
  }
  WKSTA_USER_INFO_1 info;
  ASSERT_EQ(netWkstaUserGetInfo(*anna, info), ERROR_SUCCESS);
  EXPECT_EQ(info.wkui1_username, u"anna");
  EXPECT_EQ(info.wkui1_logon_domain, u"KESTRAVA");
  EXPECT_EQ(info.wkui1_logon_server, u"DC01");
  ASSERT_EQ(netWkstaUserGetInfo(*pat, info), ERROR_SUCCESS);
  EXPECT_EQ(info.wkui1_logon_server, u"PC01");
}

TEST_F(AccountsTest, EachThreadActsWithItsOwnToken) {
  const TokenPtr self = currentToken();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->isAdministrator());  // the process's account, made an administrator
  EXPECT_EQ(threadToken(), nullptr);

  constexpr int kThreads = 8;
  std::vector<TokenPtr> tokens;
  for (int i = 0; i < kThreads; ++i) {
    const std::u16string name = u"worker" + kes::text::toUtf16(std::to_string(i));
    Sid user;
    ASSERT_EQ(accounts(u"PC01").addUser(newUser(name), &user), ERROR_SUCCESS);
    TokenPtr token;
    ASSERT_EQ(makeToken(machine(u"PC01"), user, LOGON32_LOGON_INTERACTIVE, 1, token), ERROR_SUCCESS);
    tokens.push_back(token);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ScopedImpersonation as(tokens[i]);
      Registry reg;
      Key key;
      for (int round = 0; round < 20; ++round) {
        if (currentToken() != tokens[i]) ++wrong;
        if (Registry::open(reg, u"PC01") || reg.createKey(Hive::CurrentUser, u"Software\\Mine", KEY_ALL_ACCESS, key) ||
            key.setDword(u"worker", static_cast<DWORD>(i)) || key.readDword(u"worker", 99) != static_cast<DWORD>(i))
          ++wrong;
        Key users;
        if (reg.openKey(Hive::Users, tokens[i]->user().text() + u"\\Software\\Mine", KEY_READ, users) ||
            users.readDword(u"worker", 99) != static_cast<DWORD>(i))
          ++wrong;
        if (accounts(u"PC01").addUser(newUser(u"x" + kes::text::toUtf16(std::to_string(i)))) != ERROR_ACCESS_DENIED) ++wrong;
      }
      revertToSelf();
      if (currentToken() != self) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(currentToken(), self);
}

// A right password leaves no trace of the wrong password counted before it was checked: the row of
// failures starts again, and the time of the last failure is the last wrong password's, in the computer's
// store and in the directory alike.
TEST_F(AccountsTest, ARightPasswordLeavesTheLastFailureAsItWas) {
  const auto clock = manualClock();
  const struct {
    const char16_t* user;
    const char16_t* domain;
    const char16_t* password;
    bool directory;
  } cases[] = {{u"pat", u"PC01", u"Pat#2012", false}, {u"anna", u"KESTRAVA", u"Anna#2011", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.user));
    // The computer that keeps the account: PC01, or WS01, a member of the domain.
    const Machine pc01 = machine(c.directory ? u"WS01" : u"PC01");
    const auto lastFailure = [&](ULONGLONG& time, ULONGLONG& count) {
      if (c.directory) {
        kes::accounts::DomainAccount account;
        ASSERT_EQ(kes::accounts::findDomainAccount(c.domain, c.user, account), ERROR_SUCCESS);
        const auto number = [&](std::u16string_view name) {
          const auto values = account.entry->values(name);
          return values.empty() ? 0ULL : std::stoull(values.front());
        };
        time = number(u"badPasswordTime");
        count = number(u"badPwdCount");
      } else {
        UserRecord user;
        ASSERT_EQ(accounts(u"PC01").getUser(c.user, user), ERROR_SUCCESS);
        time = user.badPasswordTime;
        count = user.badPasswordCount;
      }
    };
    TokenPtr token;
    EXPECT_EQ(tryLogon(pc01, c.user, c.domain, u"guess", token, LOGON32_LOGON_NETWORK, LogonOrigin::Network),
              ERROR_LOGON_FAILURE);
    ULONGLONG wrongAt = 0, count = 0;
    lastFailure(wrongAt, count);
    EXPECT_EQ(wrongAt, clock->fileTime());
    EXPECT_EQ(count, 1u);
    clock->advanceMs(60000);
    EXPECT_EQ(tryLogon(pc01, c.user, c.domain, c.password, token, LOGON32_LOGON_NETWORK, LogonOrigin::Network),
              ERROR_SUCCESS);
    ULONGLONG after = 0;
    lastFailure(after, count);
    EXPECT_EQ(after, wrongAt);
    EXPECT_EQ(count, 0u);
  }
}

// A server of every account of the network asks the store that keeps a logon's account before any password
// is checked: a domain that names this host ("." and the loopback names, its own name) finds no store while
// this host has no computer folder in the network, and makes none.
TEST_F(AccountsTest, LogonsNamingThisHostMakeNoComputerFolder) {
  const std::filesystem::path folder = root_ / "hosts" / kes::text::toUtf8(kes::fs::computerName());
  ASSERT_FALSE(std::filesystem::exists(folder));
  const std::u16string self = kes::fs::computerName();
  for (const char16_t* domain : {u".", u"localhost", u"127.0.0.1", u"::1", self.c_str()}) {
    SCOPED_TRACE(kes::text::toUtf8(domain));
    LogonAttempt attempt;
    EXPECT_EQ(beginNetworkLogonAttempt(domain, u"Administrator", attempt), ERROR_SUCCESS);
    EXPECT_EQ(checkNetworkLogonAllowed(domain, u"Administrator"), static_cast<DWORD>(ERROR_NONE_MAPPED));
    EXPECT_EQ(networkLogonTarget(domain, u"Administrator").lockedOut, false);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

// A network logon made here is a client served by this computer: it reaches this computer's drives and
// stores and no other's, through handles opened before it came too, as a service keeps them. A network
// logon this program made at another computer, as its alternate credentials do, holds back nothing the
// program reaches for its own user, this computer's drives included.
TEST_F(AccountsTest, ANetworkLogonMadeHereReachesOnlyThisComputer) {
  const kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", "PC01");
  TokenPtr served, alternate, interactive;
  ASSERT_EQ(makeToken(machine(u"PC01"), sid(kPc01Sid, 500), LOGON32_LOGON_NETWORK, 0, served), ERROR_SUCCESS);
  ASSERT_EQ(makeToken(machine(u"SRV01"), sid(kSrv01Sid, 500), LOGON32_LOGON_NETWORK, 0, alternate), ERROR_SUCCESS);
  ASSERT_EQ(makeToken(machine(u"PC01"), sid(kPc01Sid, 500), LOGON32_LOGON_INTERACTIVE, 1, interactive),
            ERROR_SUCCESS);
  const struct {
    const char* what;
    TokenPtr token;
    std::u16string_view path;
    bool reached;
  } cases[] = {
      {"served, this computer's drive", served, u"C:\\Windows", true},
      {"served, this computer by name", served, u"\\\\pc01\\C$\\Windows", true},
      {"served, this computer's FQDN", served, u"\\\\PC01.kestrava.lab\\ADMIN$", true},
      {"served, another computer", served, u"\\\\SRV01\\C$\\Windows", false},
      {"served, another computer's admin share", served, u"\\\\SRV01\\ADMIN$", false},
      {"alternate, this computer's drive", alternate, u"C:\\Windows", true},
      {"alternate, its own computer", alternate, u"\\\\SRV01\\C$\\Windows", true},
      {"alternate, a third computer", alternate, u"\\\\WS01\\C$\\Windows", true},
      {"interactive, another computer", interactive, u"\\\\SRV01\\C$\\Windows", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool named = c.path.starts_with(u"\\\\");
    const std::u16string host(named ? c.path.substr(2, c.path.find(u'\\', 2) - 2) : u"PC01");
    const Machine m = machine(host);
    Registry kept;
    Key software;
    ASSERT_EQ(m.registry(kept), ERROR_SUCCESS);
    ASSERT_EQ(kept.openKey(Hive::LocalMachine, u"SOFTWARE", KEY_ALL_ACCESS, software), ERROR_SUCCESS);

    const ScopedImpersonation as(c.token);
    EXPECT_EQ(kes::fs::fromWindowsPath(c.path).error == ERROR_ACCESS_DENIED, !c.reached);
    if (named) {
      EXPECT_EQ(authorizeComputer(host) == ERROR_ACCESS_DENIED, !c.reached);
    }
    const DWORD expected = c.reached ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    Registry opened;
    EXPECT_EQ(Registry::open(opened, host), expected);
    Key key;
    EXPECT_EQ(kept.openKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft", KEY_READ, key), expected);
    EXPECT_EQ(software.openKey(u"Microsoft", KEY_READ, key), expected);
    std::vector<std::u16string> names;
    EXPECT_EQ(software.enumKeys(names), expected);
    EXPECT_EQ(software.setDword(u"Reached", 1), expected);
    EXPECT_EQ(software.createKey(u"Reached", KEY_ALL_ACCESS, key), expected);
    EXPECT_EQ(kept.importRegText(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Made]"),
              expected);
    std::vector<UserRecord> users;
    EXPECT_EQ(LocalAccounts(m).users(users), expected);
  }
}

// A renamed computer keeps its folder under the old name; a client served there still reaches it, by either
// name, and still no other computer.
TEST_F(AccountsTest, ANetworkLogonMadeAtARenamedComputerReachesThatComputer) {
  kes::machine::ComputerIdentity identity;
  ASSERT_EQ(kes::machine::ComputerIdentity::open(u"PC01", identity), ERROR_SUCCESS);
  ASSERT_EQ(identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"PCNEW"), ERROR_SUCCESS);
  ASSERT_EQ(identity.applyPendingNames(), ERROR_SUCCESS);
  const kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", "PCNEW");
  TokenPtr served;
  ASSERT_EQ(makeToken(machine(u"PCNEW"), sid(kPc01Sid, 500), LOGON32_LOGON_NETWORK, 0, served), ERROR_SUCCESS);
  ASSERT_EQ(kes::text::toUtf8(served->computer()), "PCNEW");
  for (const auto& [host, expected] : {std::pair{u"PCNEW", ERROR_SUCCESS}, std::pair{u"PC01", ERROR_SUCCESS},
                                       std::pair{u"SRV01", ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(kes::text::toUtf8(host));
    const Machine m = machine(host);
    const ScopedImpersonation as(served);
    Registry opened;
    EXPECT_EQ(Registry::open(opened, host), static_cast<DWORD>(expected));
    std::vector<UserRecord> users;
    EXPECT_EQ(LocalAccounts(m).users(users), static_cast<DWORD>(expected));
  }
}
