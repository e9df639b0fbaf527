// The gate every password of an account goes through: whoever checks it, the lock-out read, the check and
// its count are one step, a right password writes only when there is a row to clear, and an attempt left
// without a verdict is a wrong password.
#include "platform/accounts/logongate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/logonbrake.h"
#include "platform/accounts/token.h"
#include "platform/directory/writer.h"
#include "platform/machine/identity.h"
#include "platform/fs/root.h"
#include "platform/testing/full_disk.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::accounts;
using kes::machine::Machine;

// One of PC01's own users, or one of the directory's, at WS01, a member of its domain.
struct Account {
  const char* what;
  std::u16string_view user, domain, password;
  bool directory;
};
constexpr std::u16string_view kAnna = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
constexpr Account kAccounts[] = {{"PC01's own", u"pat", u"PC01", u"Pat#2012", false},
                                 {"the directory's", u"anna", u"KESTRAVA", u"Anna#2011", true}};

class LogonGateTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(Machine::open(u"WS01", ws01_), ERROR_SUCCESS);
  }

  // The computer that keeps the account.
  const Machine& at(const Account& a) const { return a.directory ? ws01_ : pc01_; }

  DWORD count(const Account& a) {
    if (a.directory) {
      DomainAccount account;
      EXPECT_EQ(findDomainAccount(a.domain, a.user, account), ERROR_SUCCESS);
      const auto& values = account.entry->values(u"badPwdCount");
      return values.empty() ? 0 : static_cast<DWORD>(std::stoul(values.front()));
    }
    UserRecord user;
    EXPECT_EQ(LocalAccounts(pc01_).getUser(a.user, user), ERROR_SUCCESS);
    return user.badPasswordCount;
  }

  // Every durable write a logon makes: the computer's journal entries, and the directory's rewrites.
  struct Writes {
    std::size_t journal = 0;
    ino_t directory = 0;
  };
  Writes writes() {
    std::vector<kes::machine::JournalEntry> journal;
    EXPECT_EQ(pc01_.journal().entries(0, journal), ERROR_SUCCESS);
    struct stat st {};
    ::stat((kes::fs::networkRoot() / "directory.ldif").c_str(), &st);
    return {journal.size(), st.st_ino};
  }
  std::vector<kes::machine::JournalEntry> journalSince(std::size_t from) {
    std::vector<kes::machine::JournalEntry> journal;
    EXPECT_EQ(pc01_.journal().entries(0, journal), ERROR_SUCCESS);
    return {journal.begin() + static_cast<std::ptrdiff_t>(std::min(from, journal.size())), journal.end()};
  }

  DWORD logon(const Account& a, std::u16string_view password) {
    TokenPtr token;
    return logonUser(at(a), a.user, a.domain, password, LOGON32_LOGON_NETWORK, token, LogonOrigin::Network);
  }

  // Runs `steps` (a bit set for each step that went wrong) in a child process where the next `times` counts of
  // the account's wrong passwords cannot be written until kes::testing::roomBack(): PC01's store refuses the
  // writes as a full disk does; the directory, larger than any other file of the network, is the one file
  // that cannot grow. What the child said goes to `said`.
  int withCountsFailing(const Account& a, LONG times, const std::function<int()>& steps, std::string& said) {
    if (!a.directory) {
      EXPECT_EQ(kes::machine::Faults(pc01_).add({u"accounts", u"badPassword", u"pat", ERROR_DISK_FULL, times}), 0u);
      return kes::testing::onFullDisk(RLIM_INFINITY, steps, said);
    }
    EXPECT_EQ(kes::directory::DirectoryWriter().put(kAnna, u"info", {std::string(8 << 20, 'x')}), 0u);
    return kes::testing::onFullDisk(6 << 20, steps, said);
  }

  Machine pc01_, ws01_;
};

// Our own check and a package's (the attempt held across it) count alike: a wrong password once, with one
// journal entry that names its outcome; a right one with nothing to clear writes nothing; one after a
// failure writes once.
TEST_F(LogonGateTest, ARightPasswordWritesOnlyWhatItClears) {
  for (const Account& a : kAccounts)
    for (const bool package : {false, true}) {
      SCOPED_TRACE(std::string(a.what) + (package ? ", a package's check" : ", our own check"));
      const auto attempt = [&](bool right) {
        if (!package) return logon(a, right ? a.password : u"guess");
        LogonAttempt held;
        EXPECT_EQ(beginLogonAttempt(at(a), a.user, a.domain, held), ERROR_SUCCESS);
        EXPECT_TRUE(held.open());
        held.settle(right);
        return right ? DWORD{ERROR_SUCCESS} : DWORD{ERROR_LOGON_FAILURE};
      };
      Writes before = writes();
      ASSERT_EQ(attempt(true), ERROR_SUCCESS);
      Writes after = writes();
      // Our own network logon of a local user keeps its own record of the logon, as before the gate.
      EXPECT_EQ(after.journal - before.journal, !a.directory && !package ? 1u : 0u);
      EXPECT_EQ(after.directory, before.directory);

      before = writes();
      ASSERT_EQ(attempt(false), ERROR_LOGON_FAILURE);
      EXPECT_EQ(count(a), 1u);
      const auto entries = journalSince(before.journal);
      if (a.directory) {
        EXPECT_TRUE(entries.empty());
        EXPECT_NE(writes().directory, before.directory);
      } else {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].op, u"badPassword");
      }

      before = writes();
      ASSERT_EQ(attempt(true), ERROR_SUCCESS);
      EXPECT_EQ(count(a), 0u);
      after = writes();
      EXPECT_EQ(after.journal - before.journal, a.directory ? 0u : 1u);
      if (a.directory) { EXPECT_NE(after.directory, before.directory); }
    }
}

// Whoever may write in the network root could leave a link at the gate's lock: the gate neither makes nor
// locks a file through it, and a logon it cannot hold is refused, never let past its count.
TEST_F(LogonGateTest, ALinkAtTheGatesLockIsNotFollowed) {
  const std::filesystem::path elsewhere = root_ / "elsewhere";
  std::filesystem::create_symlink(elsewhere, root_ / "logon.lock");
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(logon(a, a.password), DWORD{ERROR_CANTOPEN});
    EXPECT_EQ(count(a), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
}

// A right password of an account that may not log on is refused as the account's own refusal, and is no
// guess: however often it is tried, nothing is counted toward a lock-out.
TEST_F(LogonGateTest, ARightPasswordOfADisabledAccountCountsNothing) {
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    if (a.directory) {
      DomainAccount account;
      ASSERT_EQ(findDomainAccount(a.domain, a.user, account), ERROR_SUCCESS);
      ASSERT_EQ(kes::directory::DirectoryWriter().put(account.entry->dn(), u"userAccountControl", {"514"}), 0u);
    } else {
      UserChange change;
      change.flags = UF_NORMAL_ACCOUNT | UF_SCRIPT | UF_ACCOUNTDISABLE;
      ASSERT_EQ(LocalAccounts(pc01_).setUser(a.user, change), ERROR_SUCCESS);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(logon(a, a.password), DWORD{ERROR_ACCOUNT_DISABLED});
    EXPECT_EQ(count(a), 0u);
  }
}

// Fail closed: an attempt dropped without a verdict (an exception through it, an early return) or replaced
// by another is a wrong password; one withdrawn counts nothing.
TEST_F(LogonGateTest, AnAttemptLeftWithoutAVerdictIsAWrongPassword) {
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    try {
      LogonAttempt attempt;
      ASSERT_EQ(beginLogonAttempt(at(a), a.user, a.domain, attempt), ERROR_SUCCESS);
      throw std::runtime_error("the package failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(count(a), 1u);
    {
      LogonAttempt attempt;
      ASSERT_EQ(beginLogonAttempt(at(a), a.user, a.domain, attempt), ERROR_SUCCESS);
      LogonAttempt moved = std::move(attempt);
      EXPECT_FALSE(attempt.open());
      EXPECT_TRUE(moved.open());
      ASSERT_EQ(beginLogonAttempt(at(a), a.user, a.domain, moved), ERROR_SUCCESS);  // the first one ends wrong
      EXPECT_EQ(count(a), 2u);
      moved.withdraw();
    }
    EXPECT_EQ(count(a), 2u);
    EXPECT_EQ(logon(a, a.password), ERROR_SUCCESS);
    EXPECT_EQ(count(a), 0u);
  }
}

// Logons of one account side by side are heard no further than its threshold, through our own check and a
// package's alike: the gate lets one at a time read the lock-out, check and count.
TEST_F(LogonGateTest, SideBySideNoMoreAreHeardThanTheThreshold) {
  ASSERT_EQ(LocalAccounts(pc01_).setLockoutPolicy({3, 600, 600}), ERROR_SUCCESS);
  ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold", {"3"}), 0u);
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    std::atomic<int> heard{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        if (t % 2) {
          if (logon(a, u"guess") == ERROR_LOGON_FAILURE) ++heard;
          return;
        }
        LogonAttempt attempt;
        if (beginLogonAttempt(at(a), a.user, a.domain, attempt) == ERROR_SUCCESS && attempt.open()) {
          ++heard;
          attempt.settle(false);
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(heard.load(), 3);
    EXPECT_EQ(count(a), 3u);
    EXPECT_EQ(logon(a, a.password), static_cast<DWORD>(ERROR_ACCOUNT_LOCKED_OUT));
  }
}

// A workgroup computer keeps its own accounts only: a domain's account is refused at every door as its
// network logon refuses it (run-as, the console, a named-user run and the direct link all log on through
// logonUser), by name or principal name, unheard and uncounted; a member of the domain takes it.
TEST_F(LogonGateTest, AWorkgroupComputerTakesNoDomainAccountAtAnyDoor) {
  const Account& anna = kAccounts[1];
  for (const DWORD type : {LOGON32_LOGON_INTERACTIVE, LOGON32_LOGON_NETWORK})
    for (const LogonOrigin origin : {LogonOrigin::Local, LogonOrigin::Network})
      for (const auto& [user, domain] : {std::pair{anna.user, anna.domain}, std::pair{std::u16string_view(u"anna@kestrava.test"), std::u16string_view()}}) {
        SCOPED_TRACE(kes::text::toUtf8(std::u16string(user)));
        TokenPtr token;
        EXPECT_EQ(logonUser(pc01_, user, domain, anna.password, type, token, origin), DWORD{ERROR_LOGON_FAILURE});
        EXPECT_EQ(logonUser(pc01_, user, domain, u"guess", type, token, origin), DWORD{ERROR_LOGON_FAILURE});
        EXPECT_FALSE(logonTarget(pc01_, user, domain).kept);
        LogonAttempt attempt;
        EXPECT_EQ(beginLogonAttempt(pc01_, user, domain, attempt), ERROR_SUCCESS);
        EXPECT_FALSE(attempt.open());
        EXPECT_TRUE(logonTarget(ws01_, user, domain).kept);
      }
  EXPECT_EQ(count(anna), 0u);
  EXPECT_FALSE(logonTarget(pc01_, u"nobody", u"PC01").kept);
  EXPECT_TRUE(logonTarget(pc01_, u"pat", u"").kept);
  EXPECT_EQ(logon(anna, anna.password), ERROR_SUCCESS);
}

// The lock-out rule is one function for every outcome: a right console logon of the built-in Administrator
// while it is locked out leaves the lock-out and its count as they are.
TEST_F(LogonGateTest, TheConsoleAdministratorLeavesItsLockOutAsItIs) {
  ASSERT_EQ(LocalAccounts(pc01_).setLockoutPolicy({3, 600, 600}), ERROR_SUCCESS);
  TokenPtr token;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(logonUser(pc01_, u"Administrator", u"PC01", u"guess", LOGON32_LOGON_NETWORK, token, LogonOrigin::Network),
              DWORD{ERROR_LOGON_FAILURE});
  EXPECT_EQ(logonUser(pc01_, u"Administrator", u"PC01", u"Admin#PC01", LOGON32_LOGON_INTERACTIVE, token,
                      LogonOrigin::Local),
            ERROR_SUCCESS);
  UserRecord user;
  ASSERT_EQ(LocalAccounts(pc01_).getUser(u"Administrator", user), ERROR_SUCCESS);
  EXPECT_EQ(user.badPasswordCount, 3u);
  EXPECT_NE(user.flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(logonUser(pc01_, u"Administrator", u"PC01", u"Admin#PC01", LOGON32_LOGON_NETWORK, token,
                      LogonOrigin::Network),
            DWORD{ERROR_ACCOUNT_LOCKED_OUT});
}

// The brake hears the gate's verdict, once: a right password, a wrong one, and a right one of a disabled
// account, which is withdrawn there (no guess, and no standing as the account's owner).
TEST_F(LogonGateTest, TheBrakeHearsTheGatesVerdictOnce) {
  const Account& pat = kAccounts[0];
  const std::u16string key = logonTarget(pc01_, pat.user, pat.domain).key;
  enum class Heard { Right, Wrong, Withdrawn };
  const struct {
    const char* what;
    std::u16string_view password;
    bool disabled;
    DWORD answer;
    Heard heard;
  } cases[] = {{"right", pat.password, false, ERROR_SUCCESS, Heard::Right},
               {"wrong", u"guess", false, ERROR_LOGON_FAILURE, Heard::Wrong},
               {"right, disabled", pat.password, true, ERROR_ACCOUNT_DISABLED, Heard::Withdrawn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserChange change;
    change.flags = UF_NORMAL_ACCOUNT | UF_SCRIPT | (c.disabled ? UF_ACCOUNTDISABLE : 0);
    ASSERT_EQ(LocalAccounts(pc01_).setUser(pat.user, change), ERROR_SUCCESS);
    // A ceiling of one: a stranger's logon in flight, or a wrong password, fills it.
    LogonBrake brake({.freeFailures = 5, .ceiling = 1, .settleWaitMs = 0});
    ASSERT_EQ(brake.admit("192.0.2.1", key), 0u);
    {
      BrakeHearing hearing("192.0.2.1", key, brake);
      EXPECT_EQ(logon(pat, c.password), c.answer);
      EXPECT_TRUE(hearing.heard());
      hearing.tell(BrakeHearing::Verdict::Wrong);  // heard once: the gate's
    }
    // Only a wrong password keeps its place on the ceiling.
    const bool strangerHeard = brake.admit("192.0.2.2", key) == 0;
    EXPECT_EQ(strangerHeard, c.heard != Heard::Wrong);
    if (strangerHeard) brake.failed("192.0.2.2", key);
    // Only a right one makes the peer known to the account, past the ceiling.
    EXPECT_EQ(brake.admit("192.0.2.1", key) == 0, c.heard == Heard::Right);
  }
}

// A hearing takes the verdict of its own account alone: another account's logon on the same thread (a right
// password the peer knows) makes the peer no owner of the account it was let through for, and the account's
// own verdict after it is still heard.
TEST_F(LogonGateTest, AHearingTakesTheVerdictOfItsOwnAccountOnly) {
  const Account& pat = kAccounts[0];
  const std::u16string key = logonTarget(pc01_, pat.user, pat.domain).key;
  LogonBrake brake({.freeFailures = 5, .ceiling = 1, .settleWaitMs = 0});
  ASSERT_EQ(brake.admit("192.0.2.1", key), 0u);
  {
    BrakeHearing hearing("192.0.2.1", key, brake);
    TokenPtr token;
    EXPECT_EQ(logonUser(pc01_, u"Administrator", u"PC01", u"Admin#PC01", LOGON32_LOGON_NETWORK, token,
                        LogonOrigin::Network),
              ERROR_SUCCESS);
    EXPECT_FALSE(hearing.heard());
    EXPECT_EQ(logon(pat, u"guess"), DWORD{ERROR_LOGON_FAILURE});
    EXPECT_EQ(hearing.verdict(), BrakeHearing::Verdict::Wrong);
  }
  EXPECT_GT(brake.admit("192.0.2.1", key), 0u);  // a stranger, past the account's ceiling
}

// A wrong password whose count the store cannot write (its disk full) holds the account: its logons are
// refused unheard, the right password too, until the count is written, which the next logon with room does
// first; said once. PC01's store refuses the writes as a full disk does; the directory's file cannot grow.
TEST_F(LogonGateTest, ACountTheStoreCannotWriteHoldsTheAccount) {
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    std::string said;
    const int status = withCountsFailing(
        a, 3,
        [&] {
          int wrong = 0;
          if (logon(a, u"guess") != ERROR_LOGON_FAILURE) wrong |= 1;
          if (count(a) != 0) wrong |= 2;
          if (logon(a, a.password) != ERROR_LOGON_FAILURE) wrong |= 4;
          if (logon(a, a.password) != ERROR_LOGON_FAILURE) wrong |= 8;
          kes::testing::roomBack();
          if (logon(a, u"guess") != ERROR_LOGON_FAILURE) wrong |= 16;
          if (count(a) != 2) wrong |= 32;
          if (logon(a, a.password) != ERROR_SUCCESS) wrong |= 64;
          return wrong;
        },
        said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("could not be counted"), std::string::npos) << said;
    EXPECT_EQ(said.find("could not be counted"), said.rfind("could not be counted")) << said;
    EXPECT_EQ(count(a), 0u);
  }
}

// A count is owed by the account the gate read, whatever it is named since: the account renamed (a
// directory user moved) pays it at its next logon and is served again, and one that took its old name is
// charged nothing.
TEST_F(LogonGateTest, ACountOwedFollowsItsAccountThroughARename) {
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.what);
    Account renamed = a;
    if (!a.directory) renamed.user = u"pat2";
    std::string said;
    const int status = withCountsFailing(
        a, 1,
        [&] {
          int wrong = 0;
          if (logon(a, u"guess") != ERROR_LOGON_FAILURE) wrong |= 1;
          kes::testing::roomBack();
          if (a.directory) {
            if (kes::directory::DirectoryWriter().move(kAnna, u"CN=Anna Berg,DC=kestrava,DC=test")) wrong |= 2;
          } else {
            UserChange rename;
            rename.name = renamed.user;
            NewUser other;
            other.name = a.user;
            other.password = u"Other#2013";
            if (LocalAccounts(pc01_).setUser(a.user, rename) || LocalAccounts(pc01_).addUser(other)) wrong |= 2;
          }
          if (logon(renamed, u"guess") != ERROR_LOGON_FAILURE) wrong |= 4;
          if (count(renamed) != 2) wrong |= 8;
          if (!a.directory && count(a) != 0) wrong |= 16;
          if (logon(renamed, a.password) != ERROR_SUCCESS) wrong |= 32;
          return wrong;
        },
        said);
    EXPECT_EQ(status, 0) << said;
  }
}

// A join checks a directory user's password at its gate, with a SID or without one: counted, and locked
// out at the threshold like any logon.
TEST_F(LogonGateTest, AJoinChecksAUserWithoutASidAtItsGate) {
  const std::u16string dn = u"CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test";
  ASSERT_EQ(kes::directory::DirectoryWriter().put(dn, u"userPassword", {"Smith#2013"}), 0u);
  ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold", {"3"}), 0u);
  const kes::machine::ComputerIdentity pc01(pc01_);
  const auto badPwdCount = [&] {
    const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(kes::fs::networkRoot() / "directory.ldif");
    const std::u16string count = load ? load.directory->find(dn)->text(u"badPwdCount") : u"";
    return count.empty() ? 0 : std::stoi(kes::text::toUtf8(count));
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pc01.netJoinDomain(u"KESTRAVA", u"", u"KESTRAVA\\JSmith", u"guess", NETSETUP_JOIN_DOMAIN),
              DWORD{ERROR_LOGON_FAILURE});
  EXPECT_EQ(badPwdCount(), 3);
  EXPECT_EQ(pc01.netJoinDomain(u"KESTRAVA", u"", u"KESTRAVA\\JSmith", u"Smith#2013", NETSETUP_JOIN_DOMAIN),
            DWORD{ERROR_ACCOUNT_LOCKED_OUT});
}

}  // namespace
