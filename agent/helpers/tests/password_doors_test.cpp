// Every door of a real PC01 agent that takes a password, over TCP with real NTLM logons: the network logon,
// run-as type 3, the remote console's named logon, run-as on a connection handed to pat's own session
// helper (command 48), and command 18's named-user run. A locked-out account, one count of wrong passwords
// per connection, and the brake on a peer that keeps failing.
#include <gtest/gtest.h>


#include <algorithm>
#include <functional>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/hostile_host.h"
#include "agent/host/testing/password_doors.h"
#include "agent/host/testing/pc01_agent.h"
#include "agent/host/testing/source_relay.h"
#include "agent/protocol/frame.h"
#include "agent/sessions/tests/agent_console.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "records/configpayloads.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

namespace {

constexpr DWORD kLockedOut = ERROR_ACCOUNT_LOCKED_OUT, kWrong = ERROR_LOGON_FAILURE, kRefused = ERROR_ACCESS_DENIED;
constexpr HRESULT kDenied = static_cast<HRESULT>(0x8009030C);  // SEC_E_LOGON_DENIED
const AgentLogon kHelpdeskLogon{u"PC01\\helpdesk", u"Help#2012"};

// The Win32 code of an answer in W form (0x8007xxxx) or raw.
constexpr auto Code = kes::win32::fromWForm;

class PasswordDoorsTest : public Pc01AgentTest {
 protected:
  void Start(const char* frozenAt = nullptr) {
    AgentHarness::Options options;
    if (frozenAt) options.environment["KESTRAVA_NOW"] = std::string(frozenAt) + " frozen";
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
  }

  // The network logon from this host's address, or from another one (IPv6 loopback).
  HRESULT NetworkLogon(const AgentLogon& logon, const char16_t* host = u"127.0.0.1") {
    AgentClient client;
    return client.Connect(host, harness_->Port(u"PC01"), AgentCipher::kNone, logon);
  }

  static KesCSFrame HandOver() {
    KesCSFrame frame;
    frame.ID = 48;
    frame.session = 1;  // pat's console session
    return frame;
  }

  // One connection through which a client tries passwords at one door: pat's for the first three (his
  // connection handed to his session's helper first for that door), helpdesk's, an administrator's, for
  // command 18. Each try answers the result as the client sees it.
  struct Guesser {
    AgentClient client;
    Door door;
    DWORD Try(const std::u16string& user, const std::u16string& password) {
      KesCSFrame request = door == Door::Console ? sessions::testing::ConsoleRequest(1, user, password)
                           : door == Door::NamedRun ? NamedRunRequest(user, password)
                                                    : RunAsRequest(user, password);
      KesCSFrame answer;
      if (client.Call(request, answer) != 0) return 0xFFFFFFFFu;
      return answer.resultCode;
    }
  };
  void Open(Guesser& guesser, Door door) {
    guesser.door = door;
    if (door == Door::NamedRun) {
      ASSERT_EQ(guesser.client.Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, kHelpdeskLogon), 0);
      return;
    }
    ASSERT_EQ(harness_->Connect(guesser.client, u"PC01", Account::PlainUser), 0);
    if (door != Door::HandedOver) return;
    KesCSFrame request = HandOver(), answer;
    ASSERT_EQ(guesser.client.Call(request, answer), 0u);
    ASSERT_EQ(answer.resultCode, 0u);
  }

  kes::accounts::UserRecord User(const char16_t* name) {
    kes::accounts::UserRecord user;
    EXPECT_EQ(kes::accounts::LocalAccounts(pc_).getUser(name, user), 0u);
    return user;
  }

};

}  // namespace

// While an account is locked out, every door answers a right and a wrong password alike, checks neither,
// and counts neither: the seeded lock-out of "locked", and the built-in Administrator's after wrong
// passwords from the network, whose console exemption holds for a password typed at the console only.
TEST_F(PasswordDoorsTest, ALockedOutAccountAnswersAlikeAtEveryDoor) {
  kes::accounts::LocalAccounts accounts(pc_);
  ASSERT_EQ(accounts.setLockoutThreshold(3), 0u);
  for (int guess = 0; guess < 3; ++guess) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(pc_, u"Administrator", u"PC01", u"guess", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Network),
              kWrong);
  }
  ASSERT_NE(User(u"Administrator").flags & UF_LOCKOUT, 0u);
  Start();

  const struct {
    const char16_t* user;
    const char16_t* password;
  } accountsLockedOut[] = {{u"Administrator", u"Admin#PC01"}, {u"locked", u"Locked#1"}};
  for (const auto& account : accountsLockedOut) {
    SCOPED_TRACE(kes::text::toUtf8(account.user));
    const std::u16string qualified = u"PC01\\" + std::u16string(account.user);
    const kes::accounts::UserRecord before = User(account.user);
    // The network logon: a connection a try.
    for (const char16_t* password : {account.password, u"guess"})
      EXPECT_EQ(NetworkLogon({qualified, password}), static_cast<HRESULT>(0x80070775)) << "network";
    for (Door door : {Door::RunAs, Door::Console, Door::HandedOver, Door::NamedRun}) {
      SCOPED_TRACE(NameOf(door));
      Guesser guesser;
      Open(guesser, door);
      const DWORD right = guesser.Try(qualified, account.password);
      EXPECT_EQ(Code(right), kLockedOut);
      // More wrong ones than the connection's count allows: none is heard.
      for (int guess = 0; guess < 4; ++guess) EXPECT_EQ(guesser.Try(qualified, u"guess"), right) << guess;
    }
    const kes::accounts::UserRecord after = User(account.user);
    EXPECT_EQ(after.badPasswordCount, before.badPasswordCount);
    EXPECT_EQ(after.badPasswordTime, before.badPasswordTime);
    EXPECT_EQ(after.lockoutTime, before.lockoutTime);
  }
  // The console itself still takes the Administrator's password, and checks it.
  kes::accounts::TokenPtr token;
  EXPECT_EQ(kes::accounts::logonUser(pc_, u"Administrator", u"PC01", u"guess", LOGON32_LOGON_INTERACTIVE, token,
                                     kes::accounts::LogonOrigin::Local),
            kWrong);
  EXPECT_EQ(kes::accounts::logonUser(pc_, u"Administrator", u"PC01", u"Admin#PC01", LOGON32_LOGON_INTERACTIVE, token,
                                     kes::accounts::LogonOrigin::Local),
            0u);
}

// One count of wrong passwords per connection, whatever request takes them: after three, the connection's
// password-taking requests are refused unheard, the right password too, also once the connection has been
// handed to pat's session helper; a new connection starts again.
TEST_F(PasswordDoorsTest, OneCountOfWrongPasswordsPerConnectionCoversEveryDoor) {
  Start();
  const struct {
    std::vector<Door> wrong;  // the doors of the three wrong passwords, in order
    Door right;
    const char16_t* user;
    const char16_t* password;
  } cases[] = {
      {{Door::RunAs, Door::Console, Door::RunAs}, Door::Console, u"PC01\\helpdesk", u"Help#2012"},
      {{Door::Console, Door::Console, Door::Console}, Door::RunAs, u"PC01\\pat", u"Pat#2012"},
      {{Door::NamedRun, Door::NamedRun, Door::NamedRun}, Door::NamedRun, u"PC01\\Administrator", u"Admin#PC01"},
      {{Door::RunAs, Door::RunAs, Door::HandedOver}, Door::HandedOver, u"PC01\\Administrator", u"Admin#PC01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.wrong.front())) + " ... " + NameOf(c.right));
    const std::u16string user = c.user;
    Guesser guesser;
    Open(guesser, c.wrong.front() == Door::HandedOver ? Door::HandedOver : c.wrong.front());
    for (Door door : c.wrong) {
      if (door == Door::HandedOver && guesser.door != Door::HandedOver) {
        KesCSFrame request = HandOver(), answer;
        ASSERT_EQ(guesser.client.Call(request, answer), 0u);
        ASSERT_EQ(answer.resultCode, 0u);
      }
      guesser.door = door;
      EXPECT_EQ(Code(guesser.Try(user, u"guess")), kWrong) << NameOf(door);
    }
    guesser.door = c.right;
    EXPECT_EQ(Code(guesser.Try(user, c.password)), kRefused);
    // Another connection is heard.
    Guesser fresh;
    Open(fresh, c.right == Door::HandedOver ? Door::RunAs : c.right);
    if (c.right != Door::Console) {
      EXPECT_EQ(Code(fresh.Try(user, c.password)), 0u);
    } else {
      EXPECT_EQ(Code(fresh.Try(user, u"guess")), kWrong);
    }
  }
}

// Command 18 on an administrator's connection handed to pat's session helper is answered as the agent
// answers it: a named user's wrong passwords there count on the connection (the right one is refused
// unheard after three) and with the brake (five from this host hold it, the right password too), and the
// helper, which runs as pat, starts nothing as the system.
TEST_F(PasswordDoorsTest, CommandEighteenOnAHandedOverConnectionIsHeldAsAtTheAgent) {
  // pat an administrator: his helper could start the program itself if it served the system's mode.
  kes::accounts::LocalAccounts accounts(pc_);
  kes::accounts::AccountName pat;
  ASSERT_EQ(accounts.lookupName(u"PC01\\pat", pat), 0u);
  ASSERT_EQ(accounts.addMembers(u"Administrators", {pat.sid}), 0u);
  Start("2030-01-07 10:00");
  const auto handedOver = [&](Guesser& guesser) {
    Open(guesser, Door::NamedRun);
    KesCSFrame request = HandOver(), answer;
    ASSERT_EQ(guesser.client.Call(request, answer), 0u);
    ASSERT_EQ(answer.resultCode, 0u);
  };
  const std::u16string administrator = u"PC01\\Administrator", password = u"Admin#PC01";
  Guesser first;
  handedOver(first);
  for (int guess = 0; guess < 3; ++guess) EXPECT_EQ(Code(first.Try(administrator, u"guess")), kWrong) << guess;
  EXPECT_EQ(Code(first.Try(administrator, password)), kRefused);
  for (int guess = 0; guess < 2; ++guess) {
    Guesser more;
    handedOver(more);
    EXPECT_EQ(Code(more.Try(administrator, u"guess")), kWrong) << guess;
  }
  EXPECT_EQ(User(u"Administrator").badPasswordCount, 5u);
  Guesser held;
  handedOver(held);
  EXPECT_EQ(Code(held.Try(administrator, password)), kWrong);
  EXPECT_EQ(User(u"Administrator").badPasswordCount, 5u);

  const auto rowsOf = [&](const char16_t* user) {
    std::vector<kes::processes::ProcessRecord> rows;
    EXPECT_EQ(kes::processes::Processes(pc_).list(rows), 0u);
    return std::count_if(rows.begin(), rows.end(), [&](const auto& r) {
      return r.user == user && r.imagePath == u"C:\\Windows\\System32\\cmd.exe";
    });
  };
  // Another account's right password is heard, and its program listed as that account.
  Guesser other;
  handedOver(other);
  EXPECT_EQ(Code(other.Try(u"PC01\\pat", u"Pat#2012")), 0u);
  EXPECT_EQ(rowsOf(u"pat"), 1);
  const auto system = rowsOf(u"SYSTEM");
  EXPECT_EQ(Code(other.Try(u"\\AS_LOCAL_SYSTEM", u"")), kRefused);
  EXPECT_EQ(rowsOf(u"SYSTEM"), system);
}

// An account held because its wrong password could not be counted (its store's disk full) refuses its
// logons unheard, and those refusals cost the connection no guess: once the count is written, the right
// password on the same connection logs on.
TEST_F(PasswordDoorsTest, AnAccountHeldUnheardCostsTheConnectionNoGuess) {
  Start();
  ASSERT_EQ(kes::machine::Faults(pc_).add({u"accounts", u"badPassword", u"pat", ERROR_DISK_FULL, 4}), 0u);
  Guesser guesser;
  Open(guesser, Door::RunAs);
  EXPECT_EQ(Code(guesser.Try(u"PC01\\pat", u"guess")), kWrong);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(guesser.Try(u"PC01\\pat", u"Pat#2012")), kWrong) << i;
  EXPECT_EQ(Code(guesser.Try(u"PC01\\pat", u"Pat#2012")), 0u);
}

// A peer that keeps failing against one account is held: after five wrong passwords from this host, by any
// doors, its next logons naming the account are refused unheard, the right password like a wrong one, and
// count nowhere; another peer (this host's address on its network, not a loopback one), and the peer's
// logons of other accounts, are served as before. The agent's clock stands still, so the hold does not run
// out during the test.
TEST_F(PasswordDoorsTest, APeerThatKeepsFailingIsHeldWhileOthersAreServed) {
  const std::string elsewhere = OtherPeerAddress();
  if (elsewhere.empty()) GTEST_SKIP() << "no address but loopback";
  Start("2030-01-07 10:00");
  SourceRelay other(harness_->Port(u"PC01"), elsewhere);
  Guesser pat;
  Open(pat, Door::RunAs);
  for (int guess = 0; guess < 2; ++guess) EXPECT_EQ(Code(pat.Try(kHelpdeskLogon.user, u"guess")), kWrong) << guess;
  for (int guess = 0; guess < 3; ++guess) EXPECT_EQ(NetworkLogon({kHelpdeskLogon.user, u"guess"}), kDenied) << guess;
  const DWORD counted = User(u"helpdesk").badPasswordCount;
  EXPECT_EQ(counted, 5u);
  // Held now, at every door and from every loopback address, whether or not the password is right.
  EXPECT_EQ(NetworkLogon(kHelpdeskLogon), kDenied);
  EXPECT_EQ(NetworkLogon(kHelpdeskLogon, u"::1"), kDenied);
  EXPECT_EQ(NetworkLogon({kHelpdeskLogon.user, u"guess"}), kDenied);
  Guesser console;
  Open(console, Door::Console);
  EXPECT_EQ(Code(console.Try(kHelpdeskLogon.user, kHelpdeskLogon.password)), kWrong);
  Guesser runAs;
  Open(runAs, Door::RunAs);
  EXPECT_EQ(Code(runAs.Try(kHelpdeskLogon.user, kHelpdeskLogon.password)), kWrong);
  EXPECT_EQ(User(u"helpdesk").badPasswordCount, counted);
  // The same account from another peer, and another account from this one.
  AgentClient client;
  EXPECT_EQ(client.Connect(u"127.0.0.1", other.Port(), AgentCipher::kNone, kHelpdeskLogon), 0);
  EXPECT_EQ(NetworkLogon(LogonFor(u"PC01", Account::Administrator)), 0);
  Guesser admin;
  Open(admin, Door::RunAs);
  EXPECT_EQ(Code(admin.Try(u"PC01\\Administrator", u"Admin#PC01")), 0u);
}
