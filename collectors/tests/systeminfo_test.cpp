// Names and versions over the fixture network: the computers' names and workgroup or domain, the acting
// user's names with the caller's identity kept, and the version tests on computers of several versions.
#include <gtest/gtest.h>

#include "collectors/systeminfo.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::accounts::TokenPtr;
using kes::machine::Machine;

namespace {

class SystemInfoTest : public kes::testing::CollectorTest {
 protected:
  void SetVersion(const Machine& computer, const char16_t* version) {
    kes::registry::Registry store;
    kes::registry::Key key;
    ASSERT_EQ(computer.registry(store), 0u);
    ASSERT_EQ(store.openKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setString(u"CurrentVersion", version), 0u);
  }
};

TEST_F(SystemInfoTest, NamesTheComputersAndTheirWorkgroupOrDomain) {
  const Machine pc = Open(u"PC01");
  const Machine srv = Open(u"SRV01");
  EXPECT_EQ(GetComputerNameString(pc, false), u"PC01");
  EXPECT_EQ(GetComputerNameString(srv, false), u"SRV01");
  EXPECT_EQ(kes::text::toLower(GetComputerNameString(srv, true)), u"srv01.kestrava.test");
  EXPECT_EQ(kes::text::toLower(GetComputerNameString(pc, true)), u"pc01");

  TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  kes::accounts::ScopedImpersonation asPat(pat);
  const struct {
    const char16_t* computer;
    const char16_t* domain;
  } cases[] = {
      {u"PC01", u"WORKGROUP"},
      {u"\\\\SRV01", u"KESTRAVA"},
      {u"srv01", u"KESTRAVA"},
      {u"NOSUCHPC", u""},
      {u"bad/name", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetComputerDomainName(c.computer), c.domain) << kes::text::toUtf8(c.computer);
    EXPECT_EQ(kes::accounts::threadToken(), pat);
  }
}

TEST_F(SystemInfoTest, NamesTheActingUser) {
  const Machine pc = Open(u"PC01");
  TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  kes::accounts::ScopedImpersonation asPat(pat);
  std::u16string display;
  EXPECT_EQ(GetCurrentUserName(false, &display), u"pat");
  EXPECT_EQ(display, u"Pat Miller");
  EXPECT_EQ(GetCurrentUserName(true), u"PC01\\pat");
}

TEST_F(SystemInfoTest, VersionTestsCompareMajorThenMinor) {
  const Machine pc = Open(u"PC01");
  const struct {
    const char16_t* version;
    DWORD major, minor;
    bool atLeast;
    bool vista;
  } cases[] = {
      {u"6.1", 6, 1, true, true},  {u"6.1", 6, 2, false, true}, {u"6.1", 5, 9, true, true},
      {u"6.2", 6, 1, true, true},  {u"6.0", 6, 1, false, true}, {u"5.1", 5, 0, true, false},
      {u"5.1", 6, 0, false, false}, {u"10.0", 6, 3, true, true},
  };
  for (const auto& c : cases) {
    SetVersion(pc, c.version);
    EXPECT_EQ(IsOSVersionAtLeast(pc, c.major, c.minor), c.atLeast)
        << kes::text::toUtf8(c.version) << " against " << c.major << "." << c.minor;
    EXPECT_EQ(IsVistaOrLater(pc), c.vista) << kes::text::toUtf8(c.version);
  }
  // A version the registry cannot give answers no.
  SetVersion(pc, u"unknown");
  EXPECT_FALSE(IsOSVersionAtLeast(pc, 0, 0));
  EXPECT_FALSE(IsVistaOrLater(pc));
  EXPECT_TRUE(IsWindows64Bit(pc));
}

}  // namespace
