// The desktop grant on the fixture network's window station and desktop: what a first and a second grant
// append, which domain a local account's group comes from, SYSTEM refused untouched, only the missing
// entry added, a malformed stored DACL kept, and the well-known SID builder's table and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/desktopgrant.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/machine/store.h"
#include "platform/sessions/userobjects.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace col = kes::collectors;
using kes::accounts::Sid;
using kes::machine::Machine;

namespace {

// The entries of an ACL, each as its bytes.
std::vector<std::vector<BYTE>> Entries(const std::vector<BYTE>& acl) {
  std::vector<std::vector<BYTE>> out;
  std::size_t at = 8;
  for (int n = acl[4] | (acl[5] << 8); n > 0; --n) {
    const std::size_t size = acl[at + 2] | (acl[at + 3] << 8);
    out.emplace_back(acl.begin() + at, acl.begin() + at + size);
    at += size;
  }
  return out;
}

class DesktopGrantTest : public kes::testing::NetworkRootTest {
 protected:
  Machine Open(std::u16string_view name) {
    Machine m;
    EXPECT_EQ(Machine::open(name, m), 0u);
    return m;
  }
  std::vector<std::vector<BYTE>> Dacl(const Machine& m, std::u16string_view object) {
    std::vector<BYTE> acl;
    bool present = false;
    EXPECT_EQ(kes::sessions::UserObjects(m).dacl(object, acl, present), 0u);
    EXPECT_TRUE(present);
    return Entries(acl);
  }
  kes::accounts::TokenPtr Logon(const Machine& m, std::u16string_view user, std::u16string_view domain,
                                std::u16string_view password) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(m, user, domain, password, 2, token, kes::accounts::LogonOrigin::Local), 0u);
    return token;
  }
  std::int64_t LastSeq(const Machine& m) {
    std::int64_t seq = 0;
    EXPECT_EQ(m.journal().lastSeq(seq), 0u);
    return seq;
  }
  std::size_t Changes(const Machine& m, std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> all;
    EXPECT_EQ(m.journal().entries(seq, all), 0u);
    std::size_t n = 0;
    for (const auto& e : all) n += e.facility == u"userobjects";
    return n;
  }
};

TEST_F(DesktopGrantTest, ADomainUsersFirstGrantAddsThreeEntriesAndASecondNone) {
  const Machine srv = Open(u"SRV01");
  const auto token = Logon(srv, u"anna", u"KESTRAVA", u"Anna#2011");
  Sid domain;
  ASSERT_TRUE(col::GetAccountDomainSid(token->user(), domain));
  const Sid users = domain.withRid(513);
  const auto station = Dacl(srv, u"winsta0");
  const auto desktop = Dacl(srv, u"default");

  ASSERT_TRUE(col::GrantDesktopAccessToDomainUsers(srv, *token));
  auto expectedStation = station;
  for (const auto& ace : col::WindowStationAces(users)) expectedStation.push_back(ace.bytes());
  auto expectedDesktop = desktop;
  expectedDesktop.push_back(col::DesktopAce(users).bytes());
  EXPECT_EQ(Dacl(srv, u"winsta0"), expectedStation);
  EXPECT_EQ(Dacl(srv, u"default"), expectedDesktop);
  // The entries as the platform lays them out: flags 0x0B mask 0xF0000000, 0x04 0x000F037F, 0 0x000F01FF.
  EXPECT_EQ(expectedStation.back()[1], 0x04);
  EXPECT_EQ(expectedStation[expectedStation.size() - 2][1], 0x0B);
  EXPECT_EQ(expectedStation[expectedStation.size() - 2][7], 0xF0);
  EXPECT_EQ(expectedDesktop.back()[4], 0xFF);

  const std::int64_t seq = LastSeq(srv);
  EXPECT_TRUE(col::GrantDesktopAccessToDomainUsers(srv, *token));
  EXPECT_EQ(Changes(srv, seq), 0u);
  EXPECT_EQ(Dacl(srv, u"winsta0"), expectedStation);
  EXPECT_EQ(Dacl(srv, u"default"), expectedDesktop);
}

TEST_F(DesktopGrantTest, ALocalAccountGrantsItsComputersDomainUsersAndSystemNothing) {
  const Machine pc = Open(u"PC01");
  const auto pat = Logon(pc, u"pat", u".", u"Pat#2012");
  const Sid computerDomain = pat->user().domain();
  ASSERT_EQ(computerDomain.subAuthorities().size(), 4u);
  ASSERT_TRUE(col::GrantDesktopAccessToDomainUsers(pc, *pat));
  EXPECT_EQ(Dacl(pc, u"default").back(), col::DesktopAce(computerDomain.withRid(513)).bytes());

  const Machine srv = Open(u"SRV01");
  const auto before = Dacl(srv, u"winsta0");
  const std::int64_t seq = LastSeq(srv);
  EXPECT_FALSE(col::GrantDesktopAccessToDomainUsers(srv, *kes::accounts::systemToken()));
  EXPECT_EQ(Changes(srv, seq), 0u);
  EXPECT_EQ(Dacl(srv, u"winsta0"), before);
}

TEST_F(DesktopGrantTest, OnlyTheMissingInheritOnlyEntryIsAppended) {
  const Machine srv = Open(u"SRV01");
  const auto token = Logon(srv, u"anna", u"KESTRAVA", u"Anna#2011");
  Sid domain;
  ASSERT_TRUE(col::GetAccountDomainSid(token->user(), domain));
  const auto aces = col::WindowStationAces(domain.withRid(513));
  // The station holds its own entry for the group already, the inherit-only one not.
  std::vector<BYTE> acl;
  bool present = false;
  ASSERT_EQ(kes::sessions::UserObjects(srv).dacl(u"winsta0", acl, present), 0u);
  std::vector<BYTE> withOwn;
  ASSERT_TRUE(col::AppendMissingAces(acl, present, std::vector<std::vector<BYTE>>{aces[1].bytes()}, withOwn));
  ASSERT_EQ(kes::sessions::UserObjects(srv).setDacl(u"winsta0", withOwn), 0u);
  const auto before = Dacl(srv, u"winsta0");

  ASSERT_TRUE(col::GrantDesktopAccessToDomainUsers(srv, *token));
  auto expected = before;
  expected.push_back(aces[0].bytes());
  EXPECT_EQ(Dacl(srv, u"winsta0"), expected);
}

TEST_F(DesktopGrantTest, MalformedAclsAreRefusedAndAnObjectWithoutDaclGetsOne) {
  const Machine pc = Open(u"PC01");
  const kes::sessions::UserObjects objects(pc);
  // A header whose size or count does not match its entries; an unknown object.
  for (const std::vector<BYTE>& bad : std::vector<std::vector<BYTE>>{
           {}, {2, 0, 9, 0, 0, 0, 0, 0}, {2, 0, 8, 0, 1, 0, 0, 0}, {3, 0, 8, 0, 0, 0, 0, 0},
           {2, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0}})
    EXPECT_EQ(objects.setDacl(u"winsta0", bad), 1336u);
  EXPECT_EQ(objects.setDacl(u"other", std::vector<BYTE>{2, 0, 8, 0, 0, 0, 0, 0}), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // An empty old DACL: the entries come alone.
  std::vector<BYTE> out;
  const auto ace = col::DesktopAce(Sid(5, {21, 1, 2, 3, 513})).bytes();
  ASSERT_TRUE(col::AppendMissingAces({}, false, std::vector<std::vector<BYTE>>{ace}, out));
  EXPECT_TRUE(kes::sessions::IsWellFormedAcl(out));
  EXPECT_EQ(Entries(out), std::vector<std::vector<BYTE>>{ace});
}

// A stored DACL whose first entry's size runs past its end: the grant fails with 1336 and the station keeps
// every byte it had, rather than a DACL of the new entries alone.
TEST_F(DesktopGrantTest, AGrantOnAMalformedStoredDaclFailsAndKeepsIt) {
  const Machine srv = Open(u"SRV01");
  const auto token = Logon(srv, u"anna", u"KESTRAVA", u"Anna#2011");
  std::vector<BYTE> bad;
  bool present = false;
  ASSERT_EQ(kes::sessions::UserObjects(srv).dacl(u"winsta0", bad, present), 0u);
  ASSERT_GT(bad.size(), 12u);
  bad[10] = 0xFF;
  bad[11] = 0x7F;
  ASSERT_FALSE(kes::sessions::IsWellFormedAcl(bad));
  const auto& facility = kes::sessions::userObjectsFacility();
  ASSERT_EQ(srv.prepare(facility), 0u);
  ASSERT_EQ(srv.write(facility, "SeedDacl", u"winsta0", {}, [&](kes::machine::Transaction& tx) -> DWORD {
    return tx.prepare("UPDATE userobject SET dacl = ? WHERE name = ?").bindBlob(1, bad).bind(2, u"winsta0").run();
  }), 0u);
  const std::int64_t seq = LastSeq(srv);

  kes::win32::setLastError(0);
  EXPECT_FALSE(col::GrantDesktopAccessToDomainUsers(srv, *token));
  EXPECT_EQ(kes::win32::getLastError(), 1336u);
  std::vector<BYTE> after;
  ASSERT_EQ(kes::sessions::UserObjects(srv).dacl(u"winsta0", after, present), 0u);
  EXPECT_EQ(after, bad);
  EXPECT_EQ(Changes(srv, seq), 0u);
  std::vector<BYTE> out;
  const auto ace = col::DesktopAce(Sid(5, {21, 1, 2, 3, 513})).bytes();
  EXPECT_FALSE(col::AppendMissingAces(bad, true, std::vector<std::vector<BYTE>>{ace}, out));
}

TEST(WellKnownSid, TableAndRefusals) {
  const Sid domain(5, {21, 10, 20, 30});
  struct Case {
    DWORD type;
    const Sid* domain;
    const char* sid;
  };
  const Case cases[] = {
      {0, nullptr, "S-1-0-0"},         {1, nullptr, "S-1-1-0"},           {7, nullptr, "S-1-5"},
      {22, nullptr, "S-1-5-18"},       {26, nullptr, "S-1-5-32-544"},     {37, nullptr, "S-1-5-32-556"},
      {38, &domain, "S-1-5-21-10-20-30-500"}, {42, &domain, "S-1-5-21-10-20-30-513"},
      {50, &domain, "S-1-5-21-10-20-30-553"}, {51, nullptr, "S-1-5-64-10"},  {61, nullptr, "S-1-5-32-562"},
  };
  for (const Case& c : cases) {
    BYTE buffer[col::kMaxSidBytes];
    DWORD length = sizeof buffer;
    ASSERT_TRUE(col::BuildWellKnownSid(c.type, c.domain, buffer, &length)) << c.type;
    Sid sid;
    ASSERT_EQ(Sid::fromBytes(std::span<const BYTE>(buffer, length), sid), 0u);
    EXPECT_EQ(kes::text::toUtf8(sid.text()), c.sid);
  }
  Sid full;
  ASSERT_EQ(Sid::parse(u"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", full), 0u);
  BYTE buffer[col::kMaxSidBytes];
  const Sid none;
  struct Refusal {
    DWORD type;
    const Sid* domain;
    DWORD length;
    DWORD error;
  };
  for (const Refusal& r : {Refusal{21, nullptr, 68, 87}, Refusal{62, nullptr, 68, 87}, Refusal{42, nullptr, 68, 87},
                           Refusal{42, &none, 68, 87}, Refusal{42, &full, 68, 87}, Refusal{42, &domain, 27, 122}}) {
    DWORD length = r.length;
    EXPECT_FALSE(col::BuildWellKnownSid(r.type, r.domain, buffer, &length)) << r.type;
    EXPECT_EQ(kes::win32::getLastError(), r.error) << r.type;
  }
  DWORD length = 68;
  EXPECT_FALSE(col::BuildWellKnownSid(26, nullptr, nullptr, &length));
  EXPECT_FALSE(col::BuildWellKnownSid(26, nullptr, buffer, nullptr));
  // Only NT-authority account SIDs have a domain.
  Sid out;
  EXPECT_FALSE(col::GetAccountDomainSid(Sid(5, {18}), out));
  EXPECT_FALSE(col::GetAccountDomainSid(Sid(5, {21, 1, 2}), out));
  EXPECT_FALSE(col::GetAccountDomainSid(Sid(1, {21, 1, 2, 3, 4}), out));
  ASSERT_TRUE(col::GetAccountDomainSid(Sid(5, {21, 1, 2, 3, 1001}), out));
  EXPECT_EQ(out, Sid(5, {21, 1, 2, 3}));
}

}  // namespace
