// The NTLM user file against real PC01 and WS01 agents and a real central server, logons built byte by
// byte: a password, however it is spelled and whichever door sets it, writes no line for another account,
// each account's own password still logs it on, and the file reads back, under the package's rules, as
// the stores are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/protocol/tests/raw_logon.h"
#include "outside/kesbase/objects/computerlink.h"
#include "platform/accounts/accounts.h"
#include "platform/directory/writer.h"
#include "platform/fs/ntlmusers.h"
#include "platform/machine/machine.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::agent::testing;
using kes::machine::Machine;
using kes::text::toUtf16;
using kes::text::toUtf8;

namespace {

constexpr std::int32_t kDenied = std::int32_t(0x8009030Cu);
constexpr char16_t kAnnaDn[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";

enum class Door { Pc01, Ws01, Central };

// An account as the file names it, compared without case.
std::string Key(const std::string& domain, const std::string& name) {
  return toUtf8(kes::text::toUpper(toUtf16(domain + "\\" + name)));
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UserFileTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    harness_ = std::make_unique<AgentHarness>(root_);
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
    ASSERT_EQ(Machine::open(u"WS01", ws01_), 0u);
    // No lock-out and no brake: the file alone answers each logon.
    for (const Machine* m : {&pc01_, &ws01_})
      ASSERT_EQ(kes::accounts::LocalAccounts(*m).setLockoutPolicy({0, 600, 600}), 0u);
    ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold", {"0"}), 0u);
    AgentHarness::Options options;
    options.arguments = {"/standalone", "/port:%PORT%", "/logonbrake:1000000,0"};
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
    ASSERT_EQ(harness_->Start(u"WS01", options), 0u);
    central_ = std::make_unique<CentralServerProcess>(root_, "central");
    central_->SetLogonBrake("1000000,0");
    ASSERT_EQ(central_->Start("7|1|600|3|0"), 0u);
  }
  void TearDown() override {
    central_.reset();
    for (const char16_t* computer : {u"PC01", u"WS01"})
      if (harness_ && harness_->Running(computer)) { EXPECT_EQ(harness_->Stop(computer), 0u); }
    harness_.reset();
    TempRootTest::TearDown();
  }

  std::int32_t Logon(Door door, std::u16string domain, std::u16string user, std::u16string password) {
    const std::uint16_t port = door == Door::Central ? central_->Port() : harness_->Port(door == Door::Pc01 ? u"PC01" : u"WS01");
    return RawLogon(port, {std::move(domain), std::move(user), std::move(password), spelled::Spelling::kHonest});
  }
  std::filesystem::path File() const { return root_ / "ntlm-users"; }

  std::unique_ptr<AgentHarness> harness_;
  std::unique_ptr<CentralServerProcess> central_;
  Machine pc01_, ws01_;
};

// Filler up to the 1,023rd byte of the account's line, then another account's line: the package would
// read it as that account's. The stores refuse such a password (Windows' bound), and the password the
// line names logs on nowhere as the account it names, whose own password still does.
TEST_F(UserFileTest, APasswordWritesNoOtherAccountsLine) {
  const struct {
    const Machine* computer;
    const char16_t* user;
    std::u16string password;
  } sets[] = {
      {&pc01_, u"pat", std::u16string(1014, u'f') + u"KESTRAVA:anna:Mine#W10"},
      {&pc01_, u"helpdesk", std::u16string(1009, u'f') + u"SRV01:Administrator:Mine#W10"},
      {&ws01_, u"kiosk", std::u16string(1012, u'f') + u"KESTRAVA:anna:Mine#W10"},
  };
  for (const auto& s : sets) {
    kes::accounts::UserChange change;
    change.password = s.password;
    EXPECT_EQ(kes::accounts::LocalAccounts(*s.computer).setUser(s.user, change),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(Logon(Door::Central, u"KESTRAVA", u"anna", u"Mine#W10"), kDenied);
  EXPECT_EQ(Logon(Door::Ws01, u"KESTRAVA", u"anna", u"Mine#W10"), kDenied);
  EXPECT_EQ(Logon(Door::Central, u"SRV01", u"Administrator", u"Mine#W10"), kDenied);
  EXPECT_EQ(Logon(Door::Central, u"KESTRAVA", u"anna", u"Anna#2011"), 0);
  EXPECT_EQ(Logon(Door::Ws01, u"KESTRAVA", u"anna", u"Anna#2011"), 0);
  EXPECT_EQ(Logon(Door::Central, u"SRV01", u"Administrator", u"Admin#SRV01"), 0);
  EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"pat", u"Pat#2012"), 0);
  const std::string file = Read(File());
  for (const char* password : {"Pat#2012", "Anna#2011", "Admin#SRV01", "Mine#W10"})
    EXPECT_EQ(file.find(password), std::string::npos) << "no password in clear: " << password;
}

// The package finds a line by name alone: a line an account left behind logs no other account on under
// that name, however the name came to it.
TEST_F(UserFileTest, ALineLeftUnderANameLogsOnNoOneElse) {
  const kes::accounts::LocalAccounts pc01(pc01_);
  kes::accounts::NewUser alice;
  alice.name = u"alice";
  alice.password = u"Alice#Old1";
  kes::accounts::Sid aliceSid;
  ASSERT_EQ(pc01.addUser(alice, &aliceSid), 0u);
  EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"alice", u"Alice#Old1"), 0);
  ASSERT_EQ(pc01.deleteUser(u"alice"), 0u);
  kes::accounts::NewUser bob;
  bob.name = u"bob";
  kes::accounts::Sid bobSid;
  ASSERT_EQ(pc01.addUser(bob, &bobSid), 0u);
  kes::accounts::UserChange rename;
  rename.name = u"alice";
  ASSERT_EQ(pc01.setUser(u"bob", rename), 0u);
  EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"alice", u"Alice#Old1"), kDenied);
  EXPECT_EQ(Logon(Door::Pc01, u"", u"alice", u"Alice#Old1"), kDenied);
  EXPECT_EQ(Logon(Door::Central, u"PC01", u"alice", u"Alice#Old1"), kDenied);

  // A file an older writer left: the line of the name is the deleted account's, or carries no id.
  const std::string kept = Read(File());
  for (const DWORD id : {aliceSid.rid(), DWORD(0), bobSid.rid()}) {
    SCOPED_TRACE(id);
    kes::fs::NtlmFileEntry line = *kes::fs::ntlmAccount(u"PC01", u"alice", u"Alice#Old1");
    line.id = std::to_string(id);
    ASSERT_EQ(kes::fs::writeNtlmUserText(File(), kes::fs::ntlmUserText({line}) + kept), 0u);
    for (const Door door : {Door::Pc01, Door::Central})
      EXPECT_EQ(Logon(door, u"PC01", u"alice", u"Alice#Old1"), id == bobSid.rid() ? 0 : kDenied);
  }
  // A line without a domain, which the package may take for any domain, before the account's own line.
  kes::fs::NtlmFileEntry anyDomain = *kes::fs::ntlmAccount(u"PC01", u"alice", u"Alice#Old1");
  anyDomain.domain.clear();
  anyDomain.id = std::to_string(aliceSid.rid());
  kes::fs::NtlmFileEntry own = *kes::fs::ntlmAccount(u"PC01", u"alice", u"Bob#Own1");
  own.id = std::to_string(bobSid.rid());
  ASSERT_EQ(kes::fs::writeNtlmUserText(File(), kes::fs::ntlmUserText({anyDomain, own}) + kept), 0u);
  EXPECT_EQ(Logon(Door::Central, u"PC01", u"alice", u"Alice#Old1"), kDenied);
}

// A password with a lone surrogate logs on as the store keeps it, unit for unit, and its U+FFFD spelling
// does not.
TEST_F(UserFileTest, ALoneSurrogateIsHashedAsGiven) {
  kes::accounts::UserChange change;
  change.password = u"Lone\xD800#1";
  ASSERT_EQ(kes::accounts::LocalAccounts(pc01_).setUser(u"pat", change), 0u);
  EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"pat", u"Lone\xD800#1"), 0);
  EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"pat", u"Lone\uFFFD#1"), kDenied);
}

// Hostile passwords through every door that sets one (KesBase's link on PC01 and WS01, the directory's
// writer for the domain), each followed by logons at every door that keeps the account.
TEST_F(UserFileTest, HostilePasswordsThroughEveryDoor) {
  const auto reaching = [](std::size_t bytes) {
    // Another account's line ending at the given length.
    const std::u16string line = u"KESTRAVA:anna:Mine#W10";
    return std::u16string(bytes - line.size(), u'f') + line;
  };
  const std::u16string hashOfMine = toUtf16(kes::fs::ntHashHex("Mine#W10"));
  const std::u16string passwords[] = {
      reaching(1022), reaching(1023), reaching(1024), reaching(4096),
      std::u16string(256, u'x'),
      u"a:b\\c:KESTRAVA:anna:Mine#W10",
      u"x\r\nKESTRAVA:anna:Mine#W10", u"x\nSRV01:Administrator:Mine#W10", std::u16string(u"x\0PC01:Administrator:Mine#W10", 29),
      u"#KESTRAVA:anna:Mine#W10", u"  Mine#W10",
      u"SRV01\\Administrator:0::" + hashOfMine + u":::",
      u"PC01:Administrator:" + hashOfMine + u"::",
      u"\u00e9t\u00e9 \u20ac \U0001F600:Mine#W10",
  };
  // The accounts each door sets, the doors that log them on, and their password as the stores have it.
  struct Target {
    const char* door;
    std::u16string domain, user;
    std::vector<Door> logons;
    std::u16string current;
  };
  const std::shared_ptr<kescomputer::ComputerLink> pc01Link = kescomputer::MakeDirectLink(pc01_),
                                                   ws01Link = kescomputer::MakeDirectLink(ws01_);
  Target targets[] = {
      {"KesBase's link to PC01", u"PC01", u"pat", {Door::Pc01, Door::Central}, u"Pat#2012"},
      {"KesBase's link to WS01", u"WS01", u"labtech", {Door::Ws01, Door::Central}, u"Lab#2012"},
      {"the directory's writer", u"KESTRAVA", u"anna", {Door::Ws01, Door::Central}, u"Anna#2011"},
  };
  const auto set = [&](Target& t, const std::u16string& password) -> DWORD {
    if (t.domain == u"KESTRAVA")
      return kes::directory::DirectoryWriter().put(kAnnaDn, u"userPassword", {toUtf8(password)});
    const HRESULT result = (t.domain == u"PC01" ? pc01Link : ws01Link)->SetLocalPassword(t.user, password);
    return result == S_OK ? 0u : static_cast<DWORD>(result) & 0xFFFF;
  };
  // The file as the stores had it before, account for account.
  std::map<std::string, std::string> expected;
  for (const kes::fs::NtlmFileEntry& e : kes::fs::readNtlmUserText(Read(File())).entries)
    expected[Key(e.domain, e.name)] = e.ntHash;

  for (const std::u16string& password : passwords) {
    SCOPED_TRACE(toUtf8(password.substr(password.size() > 60 ? password.size() - 60 : 0)) + " (" +
                 std::to_string(password.size()) + " characters)");
    const bool allowed = password.size() <= 256;
    for (Target& t : targets) {
      SCOPED_TRACE(t.door);
      const DWORD result = set(t, password);
      EXPECT_EQ(result, allowed ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      if (result == 0) t.current = password;
      expected[Key(toUtf8(t.domain), toUtf8(t.user))] = kes::fs::ntHashHex(toUtf8(t.current));
      for (const Door door : t.logons) {
        EXPECT_EQ(Logon(door, t.domain, t.user, t.current), 0) << "its own password, at door " << int(door);
        if (!allowed) { EXPECT_EQ(Logon(door, t.domain, t.user, password), kDenied); }
      }
    }
    // The lines the passwords name log on nowhere, nor does a password as any account but its own.
    EXPECT_EQ(Logon(Door::Central, u"KESTRAVA", u"anna", u"Mine#W10"), kDenied);
    EXPECT_EQ(Logon(Door::Ws01, u"KESTRAVA", u"anna", u"Mine#W10"), kDenied);
    EXPECT_EQ(Logon(Door::Central, u"SRV01", u"Administrator", u"Mine#W10"), kDenied);
    EXPECT_EQ(Logon(Door::Pc01, u"PC01", u"Administrator", u"Mine#W10"), kDenied);
    EXPECT_EQ(Logon(Door::Central, u"PC01", u"helpdesk", password), kDenied);
    EXPECT_EQ(Logon(Door::Ws01, u"WS01", u"Administrator", password), kDenied);

    const kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(Read(File()));
    EXPECT_EQ(reading.unclear, 0u);
    std::map<std::string, std::string> read;
    for (const kes::fs::NtlmFileEntry& e : reading.entries) {
      EXPECT_TRUE(e.password.empty()) << "no password in clear";
      EXPECT_TRUE(read.emplace(Key(e.domain, e.name), e.ntHash).second) << "one line an account";
    }
    EXPECT_EQ(read, expected);
  }
}

// Names the stores take, and names only the directory takes: each account the file can carry is its one
// line; one it cannot is left out, and no other account's line changes.
TEST_F(UserFileTest, HostileNamesAreCarriedWholeOrLeftOut) {
  const kes::accounts::LocalAccounts pc01(pc01_);
  const struct {
    const char16_t* name;
    DWORD added;
    bool logsOn;
  } names[] = {
      {u"#HASH", 0, true},
      {u" LEAD", 0, true},
      // Carried, but the installed gss-ntlmssp logs on no name outside ASCII, whatever its file says.
      {u"\u00dc\U0001F600", 0, false},
      {u"A:B", ERROR_INVALID_ACCOUNT_NAME, false},
      {u"A\\B", ERROR_INVALID_ACCOUNT_NAME, false},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(toUtf8(n.name));
    kes::accounts::NewUser user;
    user.name = n.name;
    user.password = u"Name#1";
    EXPECT_EQ(pc01.addUser(user), n.added);
    const kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(Read(File()));
    EXPECT_EQ(std::count_if(reading.entries.begin(), reading.entries.end(),
                            [&](const kes::fs::NtlmFileEntry& e) { return e.domain == "PC01" && e.name == toUtf8(n.name); }),
              n.added ? 0 : 1);
    EXPECT_EQ(Logon(Door::Pc01, u"PC01", n.name, u"Name#1") == 0, n.logsOn);
    EXPECT_EQ(Logon(Door::Central, u"PC01", n.name, u"Name#1") == 0, n.logsOn);
  }
  const std::string before = Read(File());
  int n = 0;
  for (const char* name : {"bad:name", "bad\\name", "bad@name"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(kes::directory::DirectoryWriter().create(
                  u"CN=Bad Name " + toUtf16(std::to_string(++n)) + u",OU=Staff,DC=kestrava,DC=test",
                  {{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                   {u"sAMAccountName", {name}},
                   {u"userPassword", {"Name#1"}}}),
              0u);
    EXPECT_EQ(Read(File()), before) << "left out";
  }
  EXPECT_EQ(kes::fs::readNtlmUserText(before).unclear, 0u);
  EXPECT_EQ(Logon(Door::Central, u"KESTRAVA", u"anna", u"Anna#2011"), 0);
}

}  // namespace
