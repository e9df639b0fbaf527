// The logon's gate at real PC01 and SRV01 agents and a real central server over TCP, with NTLM messages
// built byte by byte as a hostile client builds them: a message the agent's reader cannot read whole
// reaches no package and is counted for the account it names, a decoy clears no count, each computer
// checks only the passwords of the accounts it keeps, and a key exchange without its key kills nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/protocol/tests/raw_logon.h"
#include "platform/accounts/accounts.h"
#include "platform/directory/directory.h"
#include "platform/directory/writer.h"
#include "platform/machine/machine.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using namespace kes::agent::testing::spelled;
using kes::machine::Machine;

namespace {

constexpr char16_t kAnnaDn[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
constexpr std::int32_t kDenied = std::int32_t(0x8009030Cu), kLockedOut = std::int32_t(0x80070775u),
                       kInvalidToken = std::int32_t(0x80090308u);

// The accounts the table names, as the stores keep them.
enum class Kept { None, Pc01Administrator, Srv01Administrator, Anna };
const char16_t* PasswordOf(Kept account) {
  switch (account) {
    case Kept::Pc01Administrator: return u"Admin#PC01";
    case Kept::Srv01Administrator: return u"Admin#SRV01";
    case Kept::Anna: return u"Anna#2011";
    case Kept::None: break;
  }
  return u"";
}

enum class Door { Pc01, Srv01, Central };
const char* NameOf(Door door) {
  constexpr const char* names[] = {"PC01's agent", "SRV01's agent", "the central server"};
  return names[static_cast<int>(door)];
}

class LogonGateTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    harness_ = std::make_unique<AgentHarness>(root_);
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
    ASSERT_EQ(Machine::open(u"SRV01", srv01_), 0u);
  }
  void TearDown() override {
    central_.reset();
    for (const char16_t* computer : {u"PC01", u"SRV01"})
      if (harness_ && harness_->Running(computer)) { EXPECT_EQ(harness_->Stop(computer), 0u); }
    harness_.reset();
    TempRootTest::TearDown();
  }

  // The agents and the server; unless `shippedBrake`, the brake stands aside so that the stores alone answer.
  void Start(bool central = true, bool shippedBrake = false) {
    AgentHarness::Options options;
    if (!shippedBrake) options.arguments = {"/standalone", "/port:%PORT%", std::string("/logonbrake:") + kBrake};
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
    ASSERT_EQ(harness_->Start(u"SRV01", options), 0u);
    if (!central) return;
    central_ = std::make_unique<CentralServerProcess>(root_, "central");
    if (!shippedBrake) central_->SetLogonBrake(kBrake);
    ASSERT_EQ(central_->Start("7|1|600|3|0"), 0u);
  }
  void SetThreshold(int threshold) {
    for (const Machine* m : {&pc01_, &srv01_})
      ASSERT_EQ(kes::accounts::LocalAccounts(*m).setLockoutPolicy({static_cast<DWORD>(threshold), 600, 600}), 0u);
    ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold",
                                                  {std::to_string(threshold)}),
              0u);
  }
  std::uint16_t PortOf(Door door) const {
    return door == Door::Central ? central_->Port() : harness_->Port(door == Door::Pc01 ? u"PC01" : u"SRV01");
  }
  bool Alive(Door door) {
    if (door == Door::Central) return central_->Pid() > 0 && ::kill(central_->Pid(), 0) == 0 && Answers(door);
    return harness_->Running(door == Door::Pc01 ? u"PC01" : u"SRV01") && Answers(door);
  }
  // The server still takes connections and offers its package.
  bool Answers(Door door) {
    KesSocket2 socket;
    std::vector<std::uint8_t> package;
    return socket.Connect(Target(PortOf(door)), 0, 10000).IsSuccess() && socket.ReadMsg(package, 10000) == 0 &&
           !package.empty();
  }

  // The account's count of wrong passwords in the store that keeps it.
  int Count(Kept account) {
    if (account == Kept::Anna) {
      const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root_ / "directory.ldif");
      const kes::directory::DirectoryEntry* entry = load ? load.directory->find(kAnnaDn) : nullptr;
      if (!entry) return -1;
      const std::string count = kes::text::toUtf8(entry->text(u"badPwdCount"));
      return count.empty() ? 0 : std::stoi(count);
    }
    kes::accounts::UserRecord user;
    const Machine& m = account == Kept::Pc01Administrator ? pc01_ : srv01_;
    EXPECT_EQ(kes::accounts::LocalAccounts(m).getUser(u"Administrator", user), 0u);
    return static_cast<int>(user.badPasswordCount);
  }
  // The account as the fixture has it: no failures, not locked out.
  void Forgive(Kept account) {
    if (account == Kept::Anna) {
      if (Count(account) == 0) return;
      for (const char16_t* attribute : {u"badPwdCount", u"lockoutTime", u"badPasswordTime"})
        ASSERT_EQ(kes::directory::DirectoryWriter().put(kAnnaDn, attribute, {"0"}), 0u);
      return;
    }
    const kes::accounts::LocalAccounts accounts(account == Kept::Pc01Administrator ? pc01_ : srv01_);
    kes::accounts::UserRecord user;
    ASSERT_EQ(accounts.getUser(u"Administrator", user), 0u);
    if (user.badPasswordCount == 0 && !(user.flags & UF_LOCKOUT)) return;
    kes::accounts::UserChange change;
    change.flags = user.flags & ~UF_LOCKOUT;
    ASSERT_EQ(accounts.setUser(u"Administrator", change), 0u);
    ASSERT_EQ(accounts.clearBadPasswords(u"Administrator"), 0u);
  }

  static constexpr char kBrake[] = "1000000,0";
  std::unique_ptr<AgentHarness> harness_;
  std::unique_ptr<CentralServerProcess> central_;
  Machine pc01_, srv01_;
};

// Wrong passwords whose user name ends in a NUL, or whose message's flags say OEM though UTF-16 was
// negotiated, are counted like any wrong password: after the threshold the right one finds the account
// locked out.
TEST_F(LogonGateTest, UnreadableNamesAreCountedAndNeverChecked) {
  Start();
  SetThreshold(5);
  for (const Door door : {Door::Pc01, Door::Central}) {
    for (const Spelling spelling : {Spelling::kNameEndsInNul, Spelling::kOemFlags}) {
      SCOPED_TRACE(std::string(NameOf(door)) + ", " + NameOf(spelling));
      Forgive(Kept::Pc01Administrator);
      for (int guess = 0; guess < 6; ++guess)
        EXPECT_NE(RawLogon(PortOf(door), {u"PC01", u"Administrator", u"guess", spelling}), 0) << guess;
      EXPECT_EQ(Count(Kept::Pc01Administrator), 5);
      // Spelled so, even the right password is refused unheard.
      EXPECT_NE(RawLogon(PortOf(door), {u"PC01", u"Administrator", u"Admin#PC01", spelling}), 0);
      EXPECT_EQ(RawLogon(PortOf(door), {u"PC01", u"Administrator", u"Admin#PC01", Spelling::kHonest}), kLockedOut);
    }
  }
  Forgive(Kept::Pc01Administrator);
  EXPECT_EQ(RawLogon(PortOf(Door::Pc01), {u"PC01", u"Administrator", u"Admin#PC01", Spelling::kHonest}), 0);
}

// A decoy AUTHENTICATE riding on a NEGOTIATE, or offered for another mechanism, is refused and settles
// nothing: rounds of four wrong passwords and a decoy are held by the brake after its five free failures
// (no lock-out threshold here), where a decoy that passed for a right password let every round be heard.
TEST_F(LogonGateTest, ADecoyClearsNoCountAndNoHold) {
  Start(true, true);
  SetThreshold(0);
  for (const Door door : {Door::Pc01, Door::Central}) {
    for (const Spelling decoy : {Spelling::kNegotiateDecoy, Spelling::kSecondMechanism}) {
      SCOPED_TRACE(std::string(NameOf(door)) + ", " + NameOf(decoy));
      Forgive(Kept::Pc01Administrator);
      // Each pair of door and decoy guesses against an account of its own brake's pair.
      const std::u16string user = decoy == Spelling::kNegotiateDecoy ? u"Administrator" : u"helpdesk";
      kes::accounts::UserRecord before;
      ASSERT_EQ(kes::accounts::LocalAccounts(pc01_).getUser(user, before), 0u);
      for (int round = 0; round < 3; ++round) {
        for (int guess = 0; guess < 4; ++guess) RawLogon(PortOf(door), {u"PC01", user, u"guess", Spelling::kHonest});
        EXPECT_EQ(RawLogon(PortOf(door), {u"PC01", user, u"guess", decoy}), kInvalidToken);
      }
      kes::accounts::UserRecord after;
      ASSERT_EQ(kes::accounts::LocalAccounts(pc01_).getUser(user, after), 0u);
      // Five heard, the rest held (a hold of a second at least: more only on a very slow host).
      EXPECT_LE(after.badPasswordCount - before.badPasswordCount, 8u);
      EXPECT_GE(after.badPasswordCount - before.badPasswordCount, 5u);
    }
  }
}

// An agent checks only the passwords of the accounts its computer keeps: "Administrator" without a domain
// is its own, whose password alone logs on; another computer's password for that name logs on nowhere.
TEST_F(LogonGateTest, EachComputerChecksOnlyWhatItKeeps) {
  Start(false);
  EXPECT_EQ(RawLogon(PortOf(Door::Srv01), {u"", u"Administrator", u"Admin#PC01", Spelling::kHonest}), kDenied);
  EXPECT_EQ(RawLogon(PortOf(Door::Srv01), {u"", u"Administrator", u"Admin#SRV01", Spelling::kHonest}), 0);
  EXPECT_EQ(RawLogon(PortOf(Door::Pc01), {u"", u"Administrator", u"Admin#PC01", Spelling::kHonest}), 0);
  EXPECT_EQ(RawLogon(PortOf(Door::Pc01), {u"", u"Administrator", u"Admin#SRV01", Spelling::kHonest}), kDenied);
  EXPECT_EQ(Count(Kept::Pc01Administrator), 1);
  // Another computer's account named in full is not this computer's to check: refused unheard.
  EXPECT_EQ(RawLogon(PortOf(Door::Srv01), {u"PC01", u"Administrator", u"Admin#PC01", Spelling::kHonest}), kDenied);
  EXPECT_EQ(RawLogon(PortOf(Door::Srv01), {u"PC01", u"Administrator", u"guess", Spelling::kHonest}), kDenied);
  EXPECT_EQ(Count(Kept::Pc01Administrator), 1);
  // The file SRV01's package reads: beside the network's, its owner's alone, with SRV01's and its domain's
  // accounts only.
  const std::filesystem::path own = root_ / "ntlm-users.SRV01";
  struct stat status {};
  ASSERT_EQ(::stat(own.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::ifstream in(own);
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(line.starts_with("SRV01") || line.starts_with("KESTRAVA")) << line;
}

// A NEGOTIATE that asks for key exchange and an AUTHENTICATE without the encrypted session key, with the
// right password: refused, and every process goes on serving.
TEST_F(LogonGateTest, KeyExchangeWithoutItsKeyKillsNobody) {
  Start();
  for (const Door door : {Door::Pc01, Door::Srv01, Door::Central}) {
    SCOPED_TRACE(NameOf(door));
    const std::u16string domain = door == Door::Srv01 ? u"SRV01" : u"PC01";
    const std::u16string password = door == Door::Srv01 ? u"Admin#SRV01" : u"Admin#PC01";
    EXPECT_NE(RawLogon(PortOf(door), {domain, u"Administrator", password, Spelling::kKeyExchangeNoKey}), 0);
    EXPECT_TRUE(Alive(door));
    EXPECT_EQ(RawLogon(PortOf(door), {domain, u"Administrator", password, Spelling::kHonest}), 0);
  }
}

// The gate's invariant over every hostile spelling, at every door, for the accounts of this computer, of
// another, of the domain and without a domain, with right and wrong passwords: no process dies; a
// logon succeeds only spelled honestly with the password of the account the door keeps under that name;
// every other logon that names such an account counts one wrong password there, and nothing else is
// counted anywhere.
TEST_F(LogonGateTest, NoHostileSpellingChecksWhatIsNotCounted) {
  Start();
  SetThreshold(0);
  struct Named {
    const char16_t* domain;
    Kept kept[3];  // what the name means at PC01's agent, SRV01's and the central server
  };
  const Named names[] = {
      {u"PC01", {Kept::Pc01Administrator, Kept::None, Kept::Pc01Administrator}},
      {u"SRV01", {Kept::None, Kept::Srv01Administrator, Kept::Srv01Administrator}},
      {u"", {Kept::Pc01Administrator, Kept::Srv01Administrator, Kept::None}},
  };
  const Kept all[] = {Kept::Pc01Administrator, Kept::Srv01Administrator, Kept::Anna};
  for (const Door door : {Door::Pc01, Door::Srv01, Door::Central}) {
    for (const Spelling spelling : kSpellings) {
      for (const bool spnego : {true, false}) {
        struct Row {
          std::u16string domain, user;
          Kept kept;
          const char16_t* password;
        };
        std::vector<Row> rows;
        for (const Named& n : names)
          for (const char16_t* password : {u"Admin#PC01", u"Admin#SRV01", u"guess"})
            rows.push_back({n.domain, u"Administrator", n.kept[static_cast<int>(door)], password});
        const Kept anna = door == Door::Pc01 ? Kept::None : Kept::Anna;
        for (const char16_t* password : {u"Anna#2011", u"guess"}) rows.push_back({u"KESTRAVA", u"anna", anna, password});
        for (const Row& row : rows) {
          const std::u16string account = row.domain.empty() ? row.user : row.domain + u"\\" + row.user;
          SCOPED_TRACE(std::string(NameOf(door)) + ", " + NameOf(spelling) + (spnego ? ", SPNEGO, " : ", bare, ") +
                       kes::text::toUtf8(account) + " with " + kes::text::toUtf8(row.password));
          for (const Kept k : all) Forgive(k);
          const std::int32_t verdict = RawLogon(PortOf(door), {row.domain, row.user, row.password, spelling}, spnego);
          ASSERT_NE(verdict, kNoVerdict);
          // These servers speak SPNEGO: a bare token is refused at the first.
          const bool reachesAuthenticate = spnego && !FirstTokenSpelling(spelling);
          const bool right = row.kept != Kept::None && std::u16string(PasswordOf(row.kept)) == row.password;
          EXPECT_EQ(verdict == 0, reachesAuthenticate && spelling == Spelling::kHonest && right) << std::hex << verdict;
          if (FirstTokenSpelling(spelling)) { EXPECT_EQ(verdict, kInvalidToken); }
          // A name that does not decode names no account.
          const bool counted = verdict != 0 && row.kept != Kept::None && reachesAuthenticate &&
                               spelling != Spelling::kUnpairedSurrogate;
          for (const Kept k : all) EXPECT_EQ(Count(k), k == row.kept && counted ? 1 : 0) << static_cast<int>(k);
        }
      }
    }
    ASSERT_TRUE(Alive(door)) << NameOf(door);
  }
}

}  // namespace
