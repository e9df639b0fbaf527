// The Windows Firewall over the fixture network: the state of PC01 and SRV01 against golden files,
// switching every profile on and off with the service started both ways, the agent's own port opened
// and closed only by the run that opened it, the service stopped or missing, and rights.
#include <gtest/gtest.h>

#include "collectors/firewall.h"
#include "collectors/servicecontrol.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::firewall::Firewall;
using kes::firewall::FirewallProfile;
using kes::machine::Machine;

namespace {

constexpr LONG kTcp = kes::firewall::NET_FW_IP_PROTOCOL_TCP;

class FirewallTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
    srv_ = Open(u"SRV01");
  }
  static bool Enabled(const Machine& computer, LONG type) {
    FirewallProfile profile;
    EXPECT_EQ(Firewall(computer).profile(type, profile), S_OK);
    return profile.enabled;
  }
  static bool PortOpen(const Machine& computer, LONG port) {
    CWFirewallSettings firewall(computer);
    bool open = false;
    EXPECT_EQ(firewall.IsPortOpen(port, kTcp, open), S_OK);
    return open;
  }
  static bool ServiceRunning(const Machine& computer) {
    Services::KCoS::Operator::OMacService service;
    EXPECT_EQ(ReadServiceConfig(computer, u"MpsSvc", service), 0u);
    return service.GetStatus() == 4;
  }
  Machine pc_, srv_;
};

TEST_F(FirewallTest, ReadsEachComputersState) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    CWFirewallSettings firewall(computer);
    bool on = false;
    std::string listing = kes::text::toUtf8(kes::text::formatW(
        u"available %d vista %d\nIsFirewallOn 0x%08x", firewall.Available(), firewall.VistaOrLater(),
        static_cast<unsigned>(firewall.IsFirewallOn(on))));
    listing += " on " + std::to_string(on) + "\n";
    for (const LONG port : {137, 445, 3389, 5566, 5900}) {
      bool open = false;
      const HRESULT hr = firewall.IsPortOpen(port, kTcp, open);
      listing += kes::text::toUtf8(kes::text::formatW(u"port %d: 0x%08x open %d\n", port, static_cast<unsigned>(hr), open));
    }
    kes::testing::ExpectGolden(std::string("firewall_") + host + ".txt", listing);
  }
}

TEST_F(FirewallTest, SwitchesEveryProfileAndStartsTheService) {
  FirewallPortSettings settings{true, 6200};
  for (const bool enable : {false, true}) {
    ASSERT_EQ(StopServiceByName(pc_, u"MpsSvc", true, 5000), 0u);
    FirewallPortState state;
    EXPECT_EQ(SetFirewallState(pc_, enable, settings, state), S_OK) << enable;
    EXPECT_TRUE(ServiceRunning(pc_)) << enable;
    for (const LONG type : {kes::firewall::NET_FW_PROFILE2_DOMAIN, kes::firewall::NET_FW_PROFILE2_PRIVATE,
                            kes::firewall::NET_FW_PROFILE2_PUBLIC})
      EXPECT_EQ(Enabled(pc_, type), enable) << type;
    // The port is configured before the service starts, so a stopped firewall gets no port.
    EXPECT_FALSE(PortOpen(pc_, 6200));
    bool on = !enable;
    CWFirewallSettings firewall(pc_);
    EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
    EXPECT_EQ(on, enable);
  }
  // With the service running, switching on opens the agent's port; switching off leaves it.
  FirewallPortState state;
  ASSERT_EQ(SetFirewallState(pc_, false, settings, state), S_OK);
  EXPECT_FALSE(state.openedByAgent);
  ASSERT_EQ(SetFirewallState(pc_, true, settings, state), S_OK);
  EXPECT_TRUE(state.openedByAgent);
  EXPECT_TRUE(PortOpen(pc_, 6200));
}

TEST_F(FirewallTest, ClosesOnlyThePortItOpened) {
  struct Case {
    const char* what;
    const char16_t* host;
    LONG port;
    bool autoConfig;
    bool switchOffMeanwhile;
    bool openDuringRun;
    bool openAfterStop;
  } cases[] = {
      {"opened and closed", u"PC01", 6200, true, false, true, false},
      {"already open", u"SRV01", 5566, true, false, true, true},
      {"firewall switched off", u"PC01", 6205, true, true, true, true},
      {"automatic configuration off", u"PC01", 6210, false, false, false, false},
  };
  for (const Case& c : cases) {
    const Machine computer = Open(c.host);
    const FirewallPortSettings settings{c.autoConfig, c.port};
    FirewallPortState state;
    ConfigureFirewallPorts(computer, true, settings, state);
    EXPECT_EQ(PortOpen(computer, c.port), c.openDuringRun) << c.what;
    if (c.switchOffMeanwhile) {
      CWFirewallSettings firewall(computer);
      ASSERT_EQ(firewall.Initialize(), S_OK);
      ASSERT_EQ(firewall.SetFirewallEnabled(false), S_OK);
    }
    ConfigureFirewallPorts(computer, false, settings, state);
    if (c.switchOffMeanwhile) {
      CWFirewallSettings firewall(computer);
      ASSERT_EQ(firewall.SetFirewallEnabled(true), S_OK);
    }
    EXPECT_EQ(PortOpen(computer, c.port), c.openAfterStop) << c.what;
  }
  // A second run that finds the port open leaves it for the first.
  const FirewallPortSettings settings{true, 6300};
  FirewallPortState first, second;
  ConfigureFirewallPorts(pc_, true, settings, first);
  ConfigureFirewallPorts(pc_, true, settings, second);
  ConfigureFirewallPorts(pc_, false, settings, second);
  EXPECT_TRUE(PortOpen(pc_, 6300));
  ConfigureFirewallPorts(pc_, false, settings, first);
  EXPECT_FALSE(PortOpen(pc_, 6300));
  // Switching the firewall on configures the port again: the port this run opened is still its own.
  FirewallPortState run;
  ConfigureFirewallPorts(pc_, true, settings, run);
  ASSERT_EQ(SetFirewallState(pc_, true, settings, run), S_OK);
  ConfigureFirewallPorts(pc_, false, settings, run);
  EXPECT_FALSE(PortOpen(pc_, 6300));
  // The stop closes the port the run opened, not the one the settings name by then.
  FirewallPortState moved;
  FirewallPortState other;
  ConfigureFirewallPorts(pc_, true, settings, moved);
  ConfigureFirewallPorts(pc_, true, FirewallPortSettings{true, 6310}, other);
  ConfigureFirewallPorts(pc_, false, FirewallPortSettings{true, 6310}, moved);
  EXPECT_FALSE(PortOpen(pc_, 6300));
  EXPECT_TRUE(PortOpen(pc_, 6310));
  ConfigureFirewallPorts(pc_, false, settings, other);
  EXPECT_FALSE(PortOpen(pc_, 6310));
}

TEST_F(FirewallTest, AnswersWithoutItsService) {
  ASSERT_EQ(StopServiceByName(pc_, u"MpsSvc", true, 5000), 0u);
  {
    CWFirewallSettings firewall(pc_);
    bool on = true;
    EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
    EXPECT_FALSE(on);
  }
  // A service that cannot be read passes the service test; the store answers for itself.
  ASSERT_EQ(DeleteServiceByName(pc_, u"MpsSvc"), 0u);
  CWFirewallSettings firewall(pc_);
  EXPECT_TRUE(firewall.IsFirewallServiceRunning());
  bool on = true;
  EXPECT_EQ(firewall.IsFirewallOn(on), kes::firewall::kFirewallServiceDown);
  EXPECT_FALSE(on);
}

// Initialize and the flag read after it are one read: the service Initialize found running is not asked
// again for it, and is asked again for the next.
TEST_F(FirewallTest, TheFlagReadAfterInitializeAsksTheServiceOnce) {
  CWFirewallSettings firewall(pc_);
  ASSERT_EQ(firewall.Initialize(), S_OK);
  ASSERT_EQ(pc_.faults().add({u"services", u"QueryServiceStatus", u"MpsSvc", ERROR_GEN_FAILURE, -1, 0}), 0u);
  bool on = false;
  EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
  EXPECT_TRUE(on);
  // Its state unreadable now, the service counts as stopped.
  EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
  EXPECT_FALSE(on);
}

TEST_F(FirewallTest, NonAdministratorsChangeNothing) {
  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  FirewallPortState state;
  {
    kes::accounts::ScopedImpersonation asPat(pat);
    EXPECT_EQ(static_cast<DWORD>(SetFirewallState(pc_, false, {true, 6200}, state)) & 0xFFFF,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(static_cast<DWORD>(SetFirewallState(pc_, true, {true, 6200}, state)) & 0xFFFF,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(Enabled(pc_, kes::firewall::NET_FW_PROFILE2_PRIVATE));
  EXPECT_FALSE(PortOpen(pc_, 6200));
}

}  // namespace
