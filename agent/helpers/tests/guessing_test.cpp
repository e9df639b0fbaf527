// Guessing at one account through every door that takes a password, against a real PC01 agent and a real
// central server over TCP with real NTLM logons: in sequence from one address, from 30 loopback addresses,
// and 40 side by side. However the guesses come, an account hears no more wrong passwords than its
// lock-out policy allows, and the brake holds all of this host's addresses as one peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/host/testing/password_doors.h"
#include "agent/host/testing/pc01_agent.h"
#include "agent/host/testing/source_relay.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/logonbrake.h"
#include "platform/directory/directory.h"
#include "platform/directory/writer.h"
#include "platform/machine/machine.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

namespace {

constexpr int kThreshold = 5;
constexpr char kFrozen[] = "2030-01-07 10:00 frozen";
constexpr DWORD kHeard = ERROR_LOGON_FAILURE, kLockedOut = ERROR_ACCOUNT_LOCKED_OUT;
constexpr char16_t kAnnaDn[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
constexpr char16_t kWs01Dn[] = u"CN=WS01,OU=Workstations,DC=kestrava,DC=test";

enum class Store { Local, Domain, Computer };
enum class Attack { OneAddress, ThirtyAddresses, SideBySide };

const char* NameOf(Attack attack) {
  constexpr const char* names[] = {"one address", "30 addresses", "40 side by side"};
  return names[static_cast<int>(attack)];
}

struct Target {
  const char16_t* account;
  Store store;
};
constexpr Target kTargets[] = {
    {u"PC01\\helpdesk", Store::Local}, {u"KESTRAVA\\anna", Store::Domain}, {u"KESTRAVA\\WS01$", Store::Computer}};

// Whether the door checks the account's password at all: a join checks the directory's users only, the
// central server every account; every other door of PC01, in a workgroup, its own users only.
bool Checks(Door door, Store store) {
  if (door == Door::Central) return true;
  if (door == Door::Join) return store == Store::Domain;
  return store == Store::Local;
}

class GuessingTest : public Pc01AgentTest {
 protected:
  void TearDown() override {
    central_.reset();
    relays_.clear();
    Pc01AgentTest::TearDown();
  }

  // PC01's agent and a central server, their brakes set by `brake` ("FREE,CEILING"; empty: as shipped),
  // their clocks standing still so that no hold runs out while a test guesses.
  void Start(const std::string& brake) {
    AgentHarness::Options options;
    options.environment["KESTRAVA_NOW"] = kFrozen;
    options.arguments = {"/standalone", "/port:%PORT%"};
    if (!brake.empty()) options.arguments.push_back("/logonbrake:" + brake);
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
    agentOptions_ = options;
    kes::testing::ScopedEnv now("KESTRAVA_NOW", kFrozen);
    central_ = std::make_unique<CentralServerProcess>(root_, "central");
    central_->SetLogonBrake(brake);
    ASSERT_EQ(central_->Start("7|1|600|3|0"), 0u);
    for (int i = 0; i < 30; ++i) {
      relays_.push_back(std::make_unique<SourceRelay>(harness_->Port(u"PC01"), "127.0.0." + std::to_string(2 + i)));
      relays_.push_back(std::make_unique<SourceRelay>(central_->Port(), "127.0.0." + std::to_string(2 + i)));
    }
  }
  void SetThreshold(int threshold) {
    ASSERT_EQ(kes::accounts::LocalAccounts(pc_).setLockoutPolicy({static_cast<DWORD>(threshold), 600, 600}), 0u);
    ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold",
                                                  {std::to_string(threshold)}),
              0u);
  }

  // The port a guess reaches the door through: the agent's or the server's own, or the relay from the
  // address numbered `from` (0 for this host's first).
  std::uint16_t PortOf(Door door, int from) const {
    const bool central = door == Door::Central;
    if (from == 0) return central ? central_->Port() : harness_->Port(u"PC01");
    return relays_[2 * ((from - 1) % 30) + (central ? 1 : 0)]->Port();
  }

  // Wrong passwords for the account through the door, as the attack sends them; the answers.
  std::vector<DWORD> Send(Door door, Attack attack, const std::u16string& account) {
    const int count = attack == Attack::SideBySide ? 40 : attack == Attack::ThirtyAddresses ? 30 : kThreshold + 3;
    std::vector<DoorGuess> guesses(count);
    for (int i = 0; i < count; ++i) guesses[i].Open(door, PortOf(door, attack == Attack::ThirtyAddresses ? 1 + i : 0));
    std::vector<DWORD> answers(count);
    const auto password = [](int i) { return u"guess-" + kes::text::toUtf16(std::to_string(i)); };
    if (attack != Attack::SideBySide) {
      for (int i = 0; i < count; ++i) answers[i] = guesses[i].Try(account, password(i));
      return answers;
    }
    std::barrier start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = guesses[i].Try(account, password(i));
      });
    for (std::thread& thread : threads) thread.join();
    return answers;
  }

  // The store's count of wrong passwords for the account, and whether it is locked out.
  std::pair<int, bool> Counted(const Target& target) {
    if (target.store == Store::Local) {
      kes::accounts::UserRecord user;
      EXPECT_EQ(kes::accounts::LocalAccounts(pc_).getUser(u"helpdesk", user), 0u);
      return {static_cast<int>(user.badPasswordCount), (user.flags & UF_LOCKOUT) != 0};
    }
    const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root_ / "directory.ldif");
    const kes::directory::DirectoryEntry* entry =
        load ? load.directory->find(target.store == Store::Domain ? kAnnaDn : kWs01Dn) : nullptr;
    if (!entry) return {-1, false};
    const std::string count = kes::text::toUtf8(entry->text(u"badPwdCount"));
    const std::u16string since = entry->text(u"lockoutTime");
    return {count.empty() ? 0 : std::stoi(count), !since.empty() && since != u"0"};
  }
  // The account as the fixture has it: no failures, not locked out.
  void Forgive(const Target& target) {
    if (target.store == Store::Local) {
      kes::accounts::UserChange change;
      change.flags = 0x0201;
      ASSERT_EQ(kes::accounts::LocalAccounts(pc_).setUser(u"helpdesk", change), 0u);
      ASSERT_EQ(kes::accounts::LocalAccounts(pc_).clearBadPasswords(u"helpdesk"), 0u);
      return;
    }
    const std::u16string dn = target.store == Store::Domain ? kAnnaDn : kWs01Dn;
    for (const char16_t* attribute : {u"badPwdCount", u"lockoutTime", u"badPasswordTime"})
      ASSERT_EQ(kes::directory::DirectoryWriter().put(dn, attribute, {"0"}), 0u);
  }

  // Stops PC01's agent and starts it again as Start did.
  void RestartAgent() {
    ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
    ASSERT_EQ(harness_->Start(u"PC01", agentOptions_), 0u);
  }
  // A request of PC01's Administrator, on a connection of its own: the answer as AnswerCode gives it.
  DWORD AsAdministrator(KesCSFrame& request) {
    DoorGuess admin;
    admin.Open(Door::Join, harness_->Port(u"PC01"));
    if (admin.opened) return admin.opened;
    KesCSFrame copy, answer;
    copy.CopyFrom(request);
    if (admin.client.Call(copy, answer) != 0) return 0xFFFFFFFFu;
    return AnswerCode(answer.resultCode);
  }

  AgentHarness::Options agentOptions_;
  std::unique_ptr<CentralServerProcess> central_;
  std::vector<std::unique_ptr<SourceRelay>> relays_;
};

}  // namespace

// With a threshold of five, however the wrong passwords come and through whichever door, at most five are
// heard (answered as a wrong password: every other answer is "locked out"), the account is locked out, and
// the store counts exactly those five. A door that never checks the account's password hears nothing and
// counts nothing. The brakes stand aside (no free failures' limit, no ceiling), so the stores alone answer.
TEST_F(GuessingTest, NoDoorHearsMoreWrongPasswordsThanTheThreshold) {
  Start("1000000,0");
  SetThreshold(kThreshold);
  for (Door door : kDoors)
    for (const Target& target : kTargets)
      for (Attack attack : {Attack::OneAddress, Attack::ThirtyAddresses, Attack::SideBySide}) {
        SCOPED_TRACE(std::string(NameOf(door)) + ", " + kes::text::toUtf8(target.account) + ", " + NameOf(attack));
        Forgive(target);
        const std::vector<DWORD> answers = Send(door, attack, target.account);
        int heard = 0, locked = 0;
        for (DWORD answer : answers) {
          heard += answer == kHeard;
          locked += answer == kLockedOut;
        }
        const auto [counted, lockedOut] = Counted(target);
        if (!Checks(door, target.store)) {
          EXPECT_EQ(heard, static_cast<int>(answers.size()));
          EXPECT_EQ(counted, 0);
          EXPECT_FALSE(lockedOut);
          continue;
        }
        EXPECT_EQ(heard, kThreshold);
        EXPECT_EQ(locked, static_cast<int>(answers.size()) - kThreshold);
        EXPECT_EQ(counted, kThreshold);
        EXPECT_TRUE(lockedOut);
      }
}

// With the brakes as shipped and no threshold, all of this host's addresses are one peer: 30 wrong
// passwords from 30 loopback addresses are heard five times at the agent and five at the central server
// (the store counts each one heard), and the right password from yet another loopback address is then
// refused unheard, as a wrong one.
TEST_F(GuessingTest, ThisHostsLoopbackAddressesAreOnePeer) {
  Start("");
  const Target& helpdesk = kTargets[0];
  for (Door door : {Door::Network, Door::Central}) {
    SCOPED_TRACE(NameOf(door));
    Forgive(helpdesk);
    const std::vector<DWORD> answers = Send(door, Attack::ThirtyAddresses, helpdesk.account);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), kHeard), 30);
    EXPECT_EQ(Counted(helpdesk).first, 5);
    DoorGuess right;
    right.Open(door, PortOf(door, 0));
    EXPECT_EQ(right.Try(helpdesk.account, u"Help#2012"), kHeard);
    EXPECT_EQ(Counted(helpdesk).first, 5);
  }
}

// A change that checks no password settles nothing: between wrong passwords heard through the join's real
// check, a workgroup join and a workgroup rename naming the domain account (which any administrator of a
// workgroup computer may send, with any password) leave its count and the brake's failures as they were,
// so that the threshold's wrong password locks it out and the brake then holds the peer.
TEST_F(GuessingTest, AChangeThatChecksNoPasswordSettlesNothing) {
  Start("5,0");
  SetThreshold(kThreshold);
  const Target& anna = kTargets[1];
  const auto guess = [&](int i) {
    DoorGuess join;
    join.Open(Door::Join, harness_->Port(u"PC01"));
    return join.Try(anna.account, u"guess-" + kes::text::toUtf16(std::to_string(i)));
  };
  EXPECT_EQ(guess(0), kHeard);
  EXPECT_EQ(guess(1), kHeard);
  KesCSFrame workgroupJoin;
  workgroupJoin.ID = 135;
  workgroupJoin.session = -1;
  workgroupJoin.AddDataString(std::u16string_view(u"LABGROUP"));
  workgroupJoin.AddDataUInt(0);  // no NETSETUP_JOIN_DOMAIN: a workgroup's name, no password checked
  for (const char16_t* text : {anna.account, u"anything", u""}) workgroupJoin.AddDataString(std::u16string_view(text));
  workgroupJoin.AddDataUInt(0);
  KesCSFrame workgroupRename;
  workgroupRename.ID = 134;
  workgroupRename.session = -1;
  workgroupRename.AddDataString(std::u16string_view(u"PC09"));
  workgroupRename.AddDataUInt(0);  // not a domain member: no password checked
  for (const char16_t* text : {anna.account, u"anything"}) workgroupRename.AddDataString(std::u16string_view(text));
  workgroupRename.AddDataUInt(0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(AsAdministrator(workgroupJoin), 0u);
    EXPECT_EQ(AsAdministrator(workgroupRename), 0u);
    EXPECT_EQ(Counted(anna).first, 2);
  }
  for (int i = 2; i < kThreshold; ++i) EXPECT_EQ(guess(i), kHeard) << i;
  EXPECT_EQ(Counted(anna), std::make_pair(kThreshold, true));
  // The brake counted the same five: the peer is held, whatever the password.
  kes::accounts::DomainAccount account;
  ASSERT_EQ(kes::accounts::findDomainAccount(u"KESTRAVA", u"anna", account), 0u);
  const kes::accounts::LogonBrake brake({}, pc_.folder() / "logonbrake", true);
  EXPECT_GT(brake.holdMs("127.0.0.1", account.sid.text()), 0u);
}

// The owner is never the one held: PC01's Administrator logs on to the agent, the agent starts again, and
// ten wrong passwords for the account (the ceiling of what strangers may send it in the window) leave the
// owner's right password heard: the brake kept him known with the computer. On loopback every client is
// this host, so the guesses here come from the owner's own peer, which no ceiling holds.
TEST_F(GuessingTest, TheOwnerIsKnownAcrossARestartOfTheAgent) {
  Start("1000,10");
  const std::u16string owner = u"PC01\\Administrator", password = u"Admin#PC01";
  DoorGuess first;
  first.Open(Door::Network, harness_->Port(u"PC01"));
  ASSERT_EQ(first.Try(owner, password), 0u);
  RestartAgent();
  for (int i = 0; i < 10; ++i) {
    DoorGuess stranger;
    stranger.Open(Door::Network, harness_->Port(u"PC01"));
    EXPECT_EQ(stranger.Try(owner, u"guess-" + kes::text::toUtf16(std::to_string(i))), kHeard) << i;
  }
  DoorGuess again;
  again.Open(Door::Network, harness_->Port(u"PC01"));
  EXPECT_EQ(again.Try(owner, password), 0u);
}

// What one local process makes up holds out no other local user: 260 made-up names from this host take no
// place in the brake at PC01's agent or at the central server, and other users' right passwords from other
// loopback addresses (the same peer) are then heard.
TEST_F(GuessingTest, MadeUpNamesFromThisHostHoldOutNoOtherUser) {
  Start("");
  const struct {
    Door door;
    std::vector<std::pair<std::u16string, std::u16string>> users;
  } doors[] = {{Door::Network, {{u"PC01\\pat", u"Pat#2012"}, {u"PC01\\helpdesk", u"Help#2012"}}},
               {Door::Central, {{u"KESTRAVA\\anna", u"Anna#2011"}, {u"PC01\\pat", u"Pat#2012"}}}};
  for (const auto& d : doors) {
    SCOPED_TRACE(NameOf(d.door));
    for (int i = 0; i < 260; ++i) {
      DoorGuess guess;
      guess.Open(d.door, PortOf(d.door, 0));
      const std::u16string madeUp = (i % 2 ? u"KESTRAVA\\nobody" : u"PC01\\nobody") + kes::text::toUtf16(std::to_string(i));
      ASSERT_EQ(guess.Try(madeUp, u"guess"), kHeard) << i;
    }
    for (std::size_t k = 0; k < d.users.size(); ++k) {
      DoorGuess right;
      right.Open(d.door, PortOf(d.door, 1 + static_cast<int>(k)));
      EXPECT_EQ(right.Try(d.users[k].first, d.users[k].second), 0u) << kes::text::toUtf8(d.users[k].first);
    }
  }
}
