// The gate every password of an account goes through: whoever checks it, the lock-out read, the check and
// its count are one step, a right password writes only when there is a row to clear, and an attempt left
// without a verdict is a wrong password.
#include "platform/accounts/logongate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/token.h"
#include "platform/directory/writer.h"
#include "platform/fs/root.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::accounts;
using kes::machine::Machine;

// One of PC01's own users, or one of the directory's.
struct Account {
  const char* what;
  std::u16string_view user, domain, password;
  bool directory;
};
constexpr Account kAccounts[] = {{"PC01's own", u"pat", u"PC01", u"Pat#2012", false},
                                 {"the directory's", u"anna", u"KESTRAVA", u"Anna#2011", true}};

class LogonGateTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), ERROR_SUCCESS);
  }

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
    return logonUser(pc01_, a.user, a.domain, password, LOGON32_LOGON_NETWORK, token, LogonOrigin::Network);
  }

  Machine pc01_;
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
        EXPECT_EQ(beginLogonAttempt(pc01_, a.user, a.domain, held), ERROR_SUCCESS);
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
      if (a.directory) EXPECT_NE(after.directory, before.directory);
    }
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
      ASSERT_EQ(beginLogonAttempt(pc01_, a.user, a.domain, attempt), ERROR_SUCCESS);
      throw std::runtime_error("the package failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(count(a), 1u);
    {
      LogonAttempt attempt;
      ASSERT_EQ(beginLogonAttempt(pc01_, a.user, a.domain, attempt), ERROR_SUCCESS);
      LogonAttempt moved = std::move(attempt);
      EXPECT_FALSE(attempt.open());
      EXPECT_TRUE(moved.open());
      ASSERT_EQ(beginLogonAttempt(pc01_, a.user, a.domain, moved), ERROR_SUCCESS);  // the first one ends wrong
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
        if (beginLogonAttempt(pc01_, a.user, a.domain, attempt) == ERROR_SUCCESS && attempt.open()) {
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

// A change that may check a password learns what the gate said, if anything: how a join or rename settles
// the peer's brake.
TEST_F(LogonGateTest, TheVerdictsOfAThreadAreToldToWhoeverListens) {
  const Account& anna = kAccounts[1];
  DomainAccount account;
  ASSERT_EQ(findDomainAccount(anna.domain, anna.user, account), ERROR_SUCCESS);
  {
    GateVerdicts verdicts;
    EXPECT_FALSE(verdicts.checked());
  }
  {
    GateVerdicts verdicts;
    EXPECT_EQ(checkDomainPassword(account, anna.password), ERROR_SUCCESS);
    EXPECT_TRUE(verdicts.checked());
    EXPECT_TRUE(verdicts.right());
  }
  {
    GateVerdicts verdicts;
    EXPECT_EQ(checkDomainPassword(account, u"guess"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    EXPECT_TRUE(verdicts.checked());
    EXPECT_FALSE(verdicts.right());
  }
  EXPECT_EQ(count(anna), 1u);
}

}  // namespace
