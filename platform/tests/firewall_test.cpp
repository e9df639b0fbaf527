#include <gtest/gtest.h>

#include "platform/firewall/firewall.h"
#include "platform/services/services.h"
#include "platform/testing/network_root.h"

using namespace kes::firewall;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr LONG kAgentPort = 5566;

class FirewallTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Firewall::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(Firewall::open(u"SRV01", srv01_), ERROR_SUCCESS);
  }

  static void stopService(std::u16string_view computer, std::u16string_view name) {
    using namespace kes::services;
    ServiceManager scm;
    Service service;
    SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(ServiceManager::open(computer, SC_MANAGER_ALL_ACCESS, scm), ERROR_SUCCESS);
    ASSERT_EQ(scm.openService(name, SERVICE_ALL_ACCESS, service), ERROR_SUCCESS);
    ASSERT_EQ(service.control(SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  }

  Firewall pc01_, srv01_;
};

// What the agent does with its own port at start and at stop, over the store.
struct AgentPort {
  const Firewall& firewall;
  bool openedByAgent = false;
  bool alreadyOpen = false;

  bool isOpen() const {
    LONG type;
    OpenPort port;
    return firewall.currentProfileType(type) == S_OK &&
           firewall.port(type, kAgentPort, NET_FW_IP_PROTOCOL_TCP, port) == S_OK && port.enabled;
  }
  HRESULT start() {
    openedByAgent = alreadyOpen = false;
    LONG type;
    if (const HRESULT hr = firewall.currentProfileType(type)) return hr;
    alreadyOpen = isOpen();
    if (alreadyOpen) return S_OK;
    openedByAgent = true;
    if (const HRESULT hr = firewall.addPort(type, {kAgentPort, NET_FW_IP_PROTOCOL_TCP, u"Kestrava Port", true})) return hr;
    if (const HRESULT hr = firewall.setExceptionsNotAllowed(type, false)) return hr;
    return firewall.setInboundEcho(type, true);
  }
  HRESULT stop() const {
    LONG type;
    FirewallProfile profile;
    if (!openedByAgent || firewall.currentProfileType(type) || firewall.profile(type, profile)) return S_OK;
    if (!profile.enabled || alreadyOpen) return S_OK;
    return firewall.removePort(type, kAgentPort, NET_FW_IP_PROTOCOL_TCP);
  }
};

}  // namespace

TEST_F(FirewallTest, ProfilesFollowSeedsAndMembership) {
  LONG type = 0;
  ASSERT_EQ(pc01_.currentProfileType(type), S_OK);
  EXPECT_EQ(type, NET_FW_PROFILE2_PRIVATE);  // a workgroup computer
  ASSERT_EQ(srv01_.currentProfileType(type), S_OK);
  EXPECT_EQ(type, NET_FW_PROFILE2_DOMAIN);  // joined to KESTRAVA

  struct Case {
    const Firewall* firewall;
    LONG type;
    bool enabled, exceptionsNotAllowed, inboundEcho;
  } const cases[] = {
      {&pc01_, NET_FW_PROFILE2_DOMAIN, true, false, false},  {&pc01_, NET_FW_PROFILE2_PRIVATE, true, false, true},
      {&pc01_, NET_FW_PROFILE2_PUBLIC, true, true, false},   {&srv01_, NET_FW_PROFILE2_DOMAIN, true, false, true},
      {&srv01_, NET_FW_PROFILE2_PUBLIC, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FirewallProfile p;
    ASSERT_EQ(c.firewall->profile(c.type, p), S_OK);
    EXPECT_EQ(p.enabled, c.enabled);
    EXPECT_EQ(p.exceptionsNotAllowed, c.exceptionsNotAllowed);
    EXPECT_EQ(p.inboundEcho, c.inboundEcho);
  }
  FirewallProfile p;
  EXPECT_EQ(pc01_.profile(3, p), E_INVALIDARG);
  EXPECT_EQ(pc01_.setEnabled(0, false), E_INVALIDARG);

  // Switching all three off and on again, one profile at a time.
  for (LONG t : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC})
    ASSERT_EQ(pc01_.setEnabled(t, false), S_OK);
  ASSERT_EQ(pc01_.setInboundEcho(NET_FW_PROFILE2_PUBLIC, true), S_OK);
  ASSERT_EQ(pc01_.profile(NET_FW_PROFILE2_PUBLIC, p), S_OK);
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.inboundEcho);
  EXPECT_TRUE(p.exceptionsNotAllowed);
  ASSERT_EQ(pc01_.profile(NET_FW_PROFILE2_PRIVATE, p), S_OK);
  EXPECT_FALSE(p.enabled);
}

TEST_F(FirewallTest, OpenPortsAreListedAddedReplacedAndRemoved) {
  std::vector<OpenPort> ports;
  ASSERT_EQ(srv01_.ports(NET_FW_PROFILE2_DOMAIN, ports), S_OK);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].port, 137);
  EXPECT_EQ(ports[0].protocol, NET_FW_IP_PROTOCOL_UDP);
  ASSERT_EQ(srv01_.ports(NET_FW_PROFILE2_PUBLIC, ports), S_OK);
  EXPECT_TRUE(ports.empty());

  struct Case {
    const char* name;
    LONG port, protocol;
    HRESULT item;
    bool enabled;
  } const cases[] = {
      {"seeded", 3389, NET_FW_IP_PROTOCOL_TCP, S_OK, true},
      {"seeded, disabled", 5900, NET_FW_IP_PROTOCOL_TCP, S_OK, false},
      {"other protocol", 3389, NET_FW_IP_PROTOCOL_UDP, kNotFound, false},
      {"missing", 8080, NET_FW_IP_PROTOCOL_TCP, kNotFound, false},
      {"port 0", 0, NET_FW_IP_PROTOCOL_TCP, E_INVALIDARG, false},
      {"port too big", 65536, NET_FW_IP_PROTOCOL_TCP, E_INVALIDARG, false},
      {"unknown protocol", 80, 1, E_INVALIDARG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPort port;
    EXPECT_EQ(pc01_.port(NET_FW_PROFILE2_PRIVATE, c.port, c.protocol, port), c.item);
    EXPECT_EQ(port.enabled, c.item == S_OK ? c.enabled : true);
  }

  ASSERT_EQ(pc01_.addPort(NET_FW_PROFILE2_PRIVATE, {8080, NET_FW_IP_PROTOCOL_TCP, u"Web", true}), S_OK);
  ASSERT_EQ(pc01_.addPort(NET_FW_PROFILE2_PRIVATE, {8080, NET_FW_IP_PROTOCOL_UDP, u"Web (UDP)", true}), S_OK);
  // The same port and protocol replace the entry.
  ASSERT_EQ(pc01_.addPort(NET_FW_PROFILE2_PRIVATE, {5900, NET_FW_IP_PROTOCOL_TCP, u"VNC server", true}), S_OK);
  ASSERT_EQ(pc01_.ports(NET_FW_PROFILE2_PRIVATE, ports), S_OK);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1].name, u"VNC server");
  EXPECT_TRUE(ports[1].enabled);
  EXPECT_EQ(ports[3].name, u"Web (UDP)");
  EXPECT_EQ(pc01_.addPort(NET_FW_PROFILE2_PRIVATE, {70000, NET_FW_IP_PROTOCOL_TCP, u"x", true}), E_INVALIDARG);

  ASSERT_EQ(pc01_.removePort(NET_FW_PROFILE2_PRIVATE, 8080, NET_FW_IP_PROTOCOL_UDP), S_OK);
  EXPECT_EQ(pc01_.removePort(NET_FW_PROFILE2_PRIVATE, 8080, NET_FW_IP_PROTOCOL_UDP), kNotFound);
  EXPECT_EQ(pc01_.removePort(NET_FW_PROFILE2_PUBLIC, 8080, NET_FW_IP_PROTOCOL_TCP), kNotFound);
  ASSERT_EQ(pc01_.ports(NET_FW_PROFILE2_PRIVATE, ports), S_OK);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(FirewallTest, EveryCallFailsWhileTheServiceIsStopped) {
  stopService(u"PC01", u"MpsSvc");
  LONG type;
  FirewallProfile profile;
  OpenPort port;
  std::vector<OpenPort> ports;
  EXPECT_EQ(pc01_.currentProfileType(type), kFirewallServiceDown);
  EXPECT_EQ(pc01_.profile(NET_FW_PROFILE2_PRIVATE, profile), kFirewallServiceDown);
  EXPECT_EQ(pc01_.setEnabled(NET_FW_PROFILE2_PRIVATE, false), kFirewallServiceDown);
  EXPECT_EQ(pc01_.setInboundEcho(NET_FW_PROFILE2_PRIVATE, false), kFirewallServiceDown);
  EXPECT_EQ(pc01_.setExceptionsNotAllowed(NET_FW_PROFILE2_PRIVATE, true), kFirewallServiceDown);
  EXPECT_EQ(pc01_.ports(NET_FW_PROFILE2_PRIVATE, ports), kFirewallServiceDown);
  EXPECT_EQ(pc01_.port(NET_FW_PROFILE2_PRIVATE, 3389, NET_FW_IP_PROTOCOL_TCP, port), kFirewallServiceDown);
  EXPECT_EQ(pc01_.addPort(NET_FW_PROFILE2_PRIVATE, {80, NET_FW_IP_PROTOCOL_TCP, u"Web", true}), kFirewallServiceDown);
  EXPECT_EQ(pc01_.removePort(NET_FW_PROFILE2_PRIVATE, 3389, NET_FW_IP_PROTOCOL_TCP), kFirewallServiceDown);
  // Nothing changed underneath; SRV01's firewall is its own.
  EXPECT_EQ(srv01_.currentProfileType(type), S_OK);
}

TEST_F(FirewallTest, TheAgentClosesOnlyThePortItOpened) {
  // PC01: not open at start, so opened, then closed at stop.
  AgentPort pc01{pc01_};
  ASSERT_FALSE(pc01.isOpen());
  ASSERT_EQ(pc01.start(), S_OK);
  EXPECT_TRUE(pc01.isOpen());
  FirewallProfile profile;
  ASSERT_EQ(pc01_.profile(NET_FW_PROFILE2_PRIVATE, profile), S_OK);
  EXPECT_TRUE(profile.inboundEcho);
  EXPECT_FALSE(profile.exceptionsNotAllowed);
  ASSERT_EQ(pc01.stop(), S_OK);
  EXPECT_FALSE(pc01.isOpen());

  // SRV01: open already at start, so left open at stop.
  AgentPort srv01{srv01_};
  ASSERT_EQ(srv01.start(), S_OK);
  EXPECT_TRUE(srv01.alreadyOpen);
  ASSERT_EQ(srv01.stop(), S_OK);
  EXPECT_TRUE(srv01.isOpen());

  // Switched off while the agent ran: the entry stays.
  ASSERT_EQ(pc01.start(), S_OK);
  ASSERT_EQ(pc01_.setEnabled(NET_FW_PROFILE2_PRIVATE, false), S_OK);
  ASSERT_EQ(pc01.stop(), S_OK);
  EXPECT_TRUE(pc01.isOpen());
}
