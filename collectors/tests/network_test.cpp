// The network collector, the adapter-action runner and the identity changes over the fixture network:
// golden configurations of PC01 and SRV01, configuration methods checked in the adapter store, the
// runner's 259, result and 0x80071A2D, one action per computer, and renames, joins and suffixes with the
// journal and the rights of the caller.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "collectors/devices.h"
#include "collectors/identity.h"
#include "collectors/network.h"
#include "collectors/dnsservers.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/network/adapters.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/win32/sysinfo.h"
#include "platform/wmi/provider.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OSysNetAdapter;
using Services::KCoS::Operator::OSysNetConfig;
using Services::KCoS::Operator::PrintRecord;

namespace {

constexpr char16_t kLan[] = u"Local Area Connection";
constexpr char16_t kNetworkNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr HRESULT kStillActive = 259;
constexpr HRESULT kNoAction = static_cast<HRESULT>(0x80071A2Du);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);

Ipv4Entry Ip(const char16_t* address, const char16_t* mask = u"255.255.255.0") {
  Ipv4Entry entry;
  kes::network::parseIpv4(address, entry.address);
  kes::network::parseIpv4(mask, entry.mask);
  return entry;
}

class NetworkCollectorTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  kes::network::Adapter Lan() {
    std::vector<kes::network::Adapter> adapters;
    EXPECT_EQ(kes::network::Adapters(pc_).list(adapters), 0u);
    return adapters.at(0);
  }
  Machine pc_;
};

TEST_F(NetworkCollectorTest, ReadsEachComputersConfiguration) {
  for (const char* host : {"PC01", "SRV01"}) {
    OSysNetConfig config;
    ASSERT_EQ(CSysNetConfigReader(Open(kes::text::toUtf16(host))).GetNetConfig(config), 0u) << host;
    kes::testing::ExpectGolden(std::string("network_") + host + ".txt", PrintRecord(config));
  }
}

TEST_F(NetworkCollectorTest, ADisabledAdapterIsListedWithoutItsIpHelperFacts) {
  ASSERT_TRUE(FindDeviceByInstanceId(pc_, kNetworkNic));
  kes::registry::Registry registry;
  kes::registry::Key device;
  ASSERT_EQ(pc_.registry(registry), 0u);
  ASSERT_EQ(registry.openKey(kes::registry::Hive::LocalMachine, std::u16string(u"SYSTEM\\CurrentControlSet\\Enum\\") + kNetworkNic,
                             KEY_ALL_ACCESS, device),
            0u);
  ASSERT_EQ(device.setString(u"DeviceDesc", u"@net1yx64.inf,%e1cexpress.devicedesc%;Intel(R) 82579LM"), 0u);
  ASSERT_EQ(device.setString(u"Mfg", u"@net1yx64.inf,%intel%;"), 0u);
  ASSERT_EQ(ChangeDeviceState(pc_, kNetworkNic, true), 0u);
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(CSysNetConfigReader(pc_).GetNetAdapters(list), 0u);
  ASSERT_EQ(list.GetCount(), 1);
  const OSysNetAdapter lan(list.GetAt(1));
  EXPECT_FALSE(lan.GetIsEnabled());
  EXPECT_EQ(lan.CountProperty("AdpFlags") + lan.CountProperty("OperStatus") + lan.CountProperty("IfType"), 0);
  EXPECT_EQ(lan.GetAdpName().GetWString(), u"Intel(R) 82579LM");
  EXPECT_EQ(lan.GetAdpMfg().GetWString(), u"@net1yx64.inf,%intel%;");
  bool enabled = true;
  EXPECT_EQ(IsNetworkAdapterEnabled(pc_, kLan, enabled), S_OK);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(EnableNetworkAdapter(pc_, kLan, true), S_OK);
  EXPECT_EQ(IsNetworkAdapterEnabled(pc_, kLan, enabled), S_OK);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(EnableNetworkAdapter(pc_, u"local area connection", true), static_cast<HRESULT>(0x80070490u));
}

TEST_F(NetworkCollectorTest, StripsResourcePrefixesAndFindsMacs) {
  struct Case {
    const char16_t* text;
    const char16_t* stripped;
  } cases[] = {{u"@oem.inf,%a%;Shown", u"Shown"}, {u"Plain", u"Plain"}, {u"@oem.inf;", u"@oem.inf;"}, {u"", u""},
               {u"a;b;c", u"b;c"}};
  for (const Case& c : cases) EXPECT_EQ(StripResourcePrefix(c.text), c.stripped);
  std::u16string mac;
  EXPECT_EQ(GetMacAddressForIp(pc_, u"192.168.10.21", mac), 0u);
  EXPECT_EQ(mac, u"00:1A:2B:3C:4D:5E");
  EXPECT_EQ(GetMacAddressForIp(pc_, u"192.168.10.21,10.0.0.1", mac), 487u);
  EXPECT_EQ(GetMacAddressForIp(pc_, u"10.9.9.9", mac), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(mac, u"");
}

TEST_F(NetworkCollectorTest, AdapterIndexesByNameQuotedSafely) {
  std::int32_t index = 0;
  ASSERT_EQ(GetAdapterIndex(pc_, kLan, index), S_OK);
  EXPECT_EQ(static_cast<DWORD>(index), Lan().index);
  ASSERT_EQ(GetAdapterIndex(pc_, u"", index), S_OK);
  EXPECT_EQ(static_cast<DWORD>(index), Lan().index);
  for (const char16_t* name : {u"O'Brien's LAN", u"back\\slash", u"say \"hi\""}) {
    EXPECT_EQ(GetAdapterIndex(pc_, name, index), S_OK) << kes::text::toUtf8(name);
    EXPECT_EQ(index, -1);
  }
}

TEST_F(NetworkCollectorTest, ConfiguresAddressesGatewaysAndServers) {
  ASSERT_EQ(EnableStaticAddress(pc_, kLan, {Ip(u"192.168.10.50")}, {Ip(u"192.168.10.254")}), 0);
  kes::network::Adapter lan = Lan();
  EXPECT_FALSE(lan.dhcp);
  ASSERT_EQ(lan.addresses.size(), 1u);
  EXPECT_EQ(lan.addresses[0].address, u"192.168.10.50");
  EXPECT_EQ(lan.gateways, std::vector<std::u16string>{u"192.168.10.254"});
  ASSERT_EQ(SetDnsServers(pc_, kLan, {Ip(u"10.0.0.53"), Ip(u"10.0.0.54")}), 0);
  EXPECT_EQ(Lan().dnsServers, (std::vector<std::u16string>{u"10.0.0.53", u"10.0.0.54"}));
  ASSERT_EQ(ClearDnsServers(pc_, kLan), 0);
  EXPECT_TRUE(Lan().dnsServers.empty());
  ASSERT_EQ(EnableDhcp(pc_, kLan), 0);
  EXPECT_TRUE(Lan().dhcp);
  EXPECT_EQ(RenewDhcpLease(pc_, u"No such connection"), E_INVALIDARG);
}

// The adapter configuration as WMI answers it, with EnableStatic answering a chosen code.
class EnableStaticAnswers final : public kes::wmi::Provider {
 public:
  EnableStaticAnswers(std::shared_ptr<const kes::wmi::Provider> inner, std::uint64_t code)
      : inner_(std::move(inner)), code_(code) {}
  std::vector<const kes::machine::Facility*> facilities() const override { return inner_->facilities(); }
  HRESULT enumerate(const Machine& m, const kes::wmi::ClassDef& cls,
                    std::vector<kes::wmi::PropertyValues>& out) const override {
    return inner_->enumerate(m, cls, out);
  }
  HRESULT execMethod(const Machine& m, const kes::wmi::ClassDef& cls, const kes::wmi::MethodDef& method,
                     const kes::wmi::PropertyValues* keys, const kes::wmi::PropertyValues& in,
                     kes::wmi::PropertyValues& out) const override {
    if (method.name != u"EnableStatic") return inner_->execMethod(m, cls, method, keys, in, out);
    out = {{u"ReturnValue", kes::wmi::CimValue::uint(code_)}};
    return S_OK;
  }

 private:
  std::shared_ptr<const kes::wmi::Provider> inner_;
  std::uint64_t code_;
};

TEST_F(NetworkCollectorTest, GatewaysFollowEnableStaticOnlyOnZeroOrOne) {
  const auto original = kes::wmi::findProvider(u"root\\cimv2", u"Win32_NetworkAdapterConfiguration");
  struct Case {
    std::uint64_t code;
    HRESULT result;
    bool gatewaysSet;
  } cases[] = {{1, 0, true}, {66, 66, false}};
  for (const Case& c : cases) {
    kes::wmi::registerProvider(u"root\\cimv2", u"Win32_NetworkAdapterConfiguration",
                               std::make_shared<EnableStaticAnswers>(original, c.code));
    const std::u16string gateway = c.gatewaysSet ? u"192.168.10.2" : u"192.168.10.3";
    Ipv4Entry entry;
    kes::network::parseIpv4(gateway, entry.address);
    EXPECT_EQ(EnableStaticAddress(pc_, kLan, {Ip(u"192.168.10.50")}, {entry}), c.result) << c.code;
    kes::wmi::registerProvider(u"root\\cimv2", u"Win32_NetworkAdapterConfiguration", original);
    EXPECT_EQ(Lan().gateways == std::vector<std::u16string>{gateway}, c.gatewaysSet) << c.code;
  }
}

// A clock whose sleeps wait until the test lets them go, so a runner's action stays running.
class GateClock final : public kes::machine::Clock {
 public:
  explicit GateClock(std::shared_ptr<kes::machine::Clock> base) : base_(std::move(base)) {}
  ULONGLONG fileTime() const override { return base_->fileTime(); }
  ULONGLONG steadyMs() const override { return base_->steadyMs(); }
  void sleepMs(DWORD ms) override {
    std::unique_lock lock(mu_);
    open_.wait(lock, [&] { return released_; });
    base_->sleepMs(ms);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    open_.notify_all();
  }

 private:
  std::shared_ptr<kes::machine::Clock> base_;
  std::mutex mu_;
  std::condition_variable open_;
  bool released_ = false;
};

HRESULT WaitForResult(const Machine& computer) {
  for (;;) {
    const HRESULT result = GetNetworkAdapterActionResult(computer);
    if (result != kStillActive) return result;
    std::this_thread::yield();
  }
}

TEST_F(NetworkCollectorTest, TheRunnerAnswersStillActiveThenTheResultOnce) {
  auto gate = std::make_shared<GateClock>(clock_);
  kes::machine::setClock(gate);
  EXPECT_EQ(GetNetworkAdapterActionResult(pc_), kNoAction);
  NetworkAdapterAction enable;
  enable.action = 123;
  enable.connection = kLan;
  enable.enable = 0;
  ASSERT_EQ(StartNetworkAdapterAction(pc_, enable), 0);
  EXPECT_EQ(GetNetworkAdapterActionResult(pc_), kStillActive);
  EXPECT_EQ(StartNetworkAdapterAction(pc_, enable), kBusy);
  // Another computer has a runner of its own.
  NetworkAdapterAction other;
  other.action = 124;
  other.text = u"x";
  const Machine srv = Open(u"SRV01");
  ASSERT_EQ(StartNetworkAdapterAction(srv, other), 0);
  gate->release();
  EXPECT_EQ(WaitForResult(pc_), 0);
  EXPECT_EQ(GetNetworkAdapterActionResult(pc_), kNoAction);
  EXPECT_EQ(WaitForResult(srv), 0);
  EXPECT_FALSE(Lan().enabled);
  kes::machine::setClock(clock_);
}

TEST_F(NetworkCollectorTest, TheRunnerChecksItsListsAndRunsSequences) {
  struct Case {
    std::int32_t action;
    Ipv4List addresses, gateways, dns;
    HRESULT start;
  } refused[] = {
      {129, {Ip(u"192.168.10.50")}, {}, {}, E_INVALIDARG},
      {129, {}, {Ip(u"192.168.10.1")}, {}, E_INVALIDARG},
      {132, {}, {Ip(u"0.0.0.0")}, {}, E_INVALIDARG},  // a zero address is no entry
      {130, {}, {}, {}, E_INVALIDARG},
      {124, {}, {}, {}, E_INVALIDARG},
  };
  for (const Case& c : refused) {
    NetworkAdapterAction action;
    action.action = c.action;
    action.connection = u"PRIMARY";
    action.addresses = c.addresses;
    action.gateways = c.gateways;
    action.dnsServers = c.dns;
    EXPECT_EQ(StartNetworkAdapterAction(pc_, action), c.start) << c.action;
  }
  EXPECT_EQ(GetNetworkAdapterActionResult(pc_), kNoAction);

  // Addresses without gateways change nothing.
  const kes::network::Adapter before = Lan();
  NetworkAdapterAction noGateway;
  noGateway.action = 126;
  noGateway.connection = u"primary";
  noGateway.addresses = {Ip(u"192.168.10.60")};
  noGateway.dnsServers = {Ip(u"10.0.0.53")};
  ASSERT_EQ(StartNetworkAdapterAction(pc_, noGateway), 0);
  EXPECT_EQ(WaitForResult(pc_), E_INVALIDARG);
  EXPECT_EQ(Lan().addresses[0].address, before.addresses[0].address);
  EXPECT_EQ(Lan().dnsServers, before.dnsServers);

  // A full static change, its DNS servers, and the restart of the enabled adapter named.
  std::int64_t seq = 0;
  ASSERT_EQ(pc_.journal().lastSeq(seq), 0u);
  noGateway.connection = kLan;
  noGateway.gateways = {Ip(u"192.168.10.254")};
  ASSERT_EQ(StartNetworkAdapterAction(pc_, noGateway), 0);
  EXPECT_EQ(WaitForResult(pc_), 0);
  const kes::network::Adapter after = Lan();
  EXPECT_EQ(after.addresses[0].address, u"192.168.10.60");
  EXPECT_EQ(after.gateways, std::vector<std::u16string>{u"192.168.10.254"});
  EXPECT_EQ(after.dnsServers, std::vector<std::u16string>{u"10.0.0.53"});
  EXPECT_TRUE(after.enabled);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc_.journal().entries(seq, entries), 0u);
  std::u16string ops;
  for (const auto& entry : entries) ops += entry.op + u" " + entry.args + u"\n";
  // The restart: the device off and on again, then the DNS registration.
  const std::size_t off = ops.find(u"ChangeState");
  ASSERT_NE(off, std::u16string::npos) << kes::text::toUtf8(ops);
  const std::size_t on = ops.find(u"ChangeState", off + 1);
  ASSERT_NE(on, std::u16string::npos) << kes::text::toUtf8(ops);
  EXPECT_NE(ops.find(u"registerdns", on), std::u16string::npos) << kes::text::toUtf8(ops);
}

TEST_F(NetworkCollectorTest, RenamesJoinsAndSuffixes) {
  const kes::machine::ComputerIdentity identity(pc_);
  ASSERT_EQ(RenameComputer(pc_, u"PC01-NEW", false, {}, {}), 0u);
  std::u16string name;
  ASSERT_EQ(identity.getComputerNameEx(ComputerNamePhysicalNetBIOS, name), 0u);
  EXPECT_EQ(name, u"PC01");  // the change waits for the restart
  // A NetBIOS name whose DNS host name Windows refuses: the NetBIOS name is put back.
  EXPECT_EQ(RenameComputer(pc_, u"PC_01", false, {}, {}), static_cast<DWORD>(ERROR_INVALID_COMPUTERNAME));
  ASSERT_EQ(identity.applyPendingNames(), 0u);
  ASSERT_EQ(identity.getComputerNameEx(ComputerNamePhysicalNetBIOS, name), 0u);
  EXPECT_EQ(name, u"PC01");
  EXPECT_EQ(RenameComputer(pc_, u"bad name!", false, {}, {}), static_cast<DWORD>(ERROR_INVALID_COMPUTERNAME));

  EXPECT_EQ(UnjoinDomain(pc_, {}, {}), static_cast<DWORD>(NERR_SetupNotJoined));
  EXPECT_EQ(JoinDomain(pc_, u"KESTRAVA", NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE, u"Administrator", u"wrong", u"  "),
            static_cast<DWORD>(ERROR_LOGON_FAILURE));
  ASSERT_EQ(SetPrimaryDnsSuffix(pc_, u"corp.example"), 0u);
  EXPECT_EQ(SetPrimaryDnsSuffix(pc_, u""), 0u);

  // Not joined: the unjoin's 2692 is passed over and the join made.
  ASSERT_EQ(JoinDomain(pc_, u"KESTRAVA", NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE, u"KESTRAVA\\anna", u"Anna#2011",
                       u" OU=Sales,DC=kestrava,DC=test "),
            0u);
  std::u16string domain;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  ASSERT_EQ(identity.netGetJoinInformation(domain, status), 0u);
  EXPECT_EQ(status, NetSetupDomainName);
  ASSERT_EQ(UnjoinDomain(pc_, u"KESTRAVA\\anna", u"Anna#2011"), 0u);
  ASSERT_EQ(identity.netGetJoinInformation(domain, status), 0u);
  EXPECT_EQ(status, NetSetupWorkgroupName);
}

TEST_F(NetworkCollectorTest, NonAdministratorsChangeNothing) {
  using namespace kes::accounts;
  TokenPtr pat;
  ASSERT_EQ(
      logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local), 0u);
  {
    ScopedImpersonation asPat(pat);
    EXPECT_EQ(SetPrimaryDnsSuffix(pc_, u"mine.example"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RenameComputer(pc_, u"PATS-PC", false, {}, {}), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(EnableNetworkAdapter(pc_, kLan, false), E_ACCESSDENIED);
    EXPECT_EQ(JoinDomain(pc_, u"KESTRAVA", NETSETUP_JOIN_DOMAIN, u"KESTRAVA\\anna", u"Anna#2011", {}),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(Lan().enabled);
}


// The added servers follow the connection's own, each once; its own may be one text of several.
TEST(MergeDnsServersTest, AddedServersFollowTheConnectionsOwnEachOnce) {
  struct Case {
    std::vector<std::u16string> current;
    std::vector<const char16_t*> added;
    std::vector<const char16_t*> want;
  } cases[] = {
      {{u"10.0.0.2"}, {u"10.0.0.3"}, {u"10.0.0.2", u"10.0.0.3"}},
      {{u"10.0.0.2 10.0.0.3,10.0.0.4"},
       {u"10.0.0.3", u"10.0.0.9"},
       {u"10.0.0.2", u"10.0.0.3", u"10.0.0.4", u"10.0.0.9"}},
      {{}, {u"10.0.0.9", u"10.0.0.9"}, {u"10.0.0.9"}},
      {{u"0.0.0.0, not-an-address,,10.0.0.2"}, {u"0.0.0.0"}, {u"10.0.0.2"}},
  };
  for (const Case& c : cases) {
    Ipv4List added;
    for (const char16_t* a : c.added) added.push_back(Ip(a, u"0.0.0.0"));
    std::vector<std::u16string> got;
    for (const Ipv4Entry& e : MergeDnsServers(c.current, added)) got.push_back(kes::network::formatIpv4(e.address));
    std::vector<std::u16string> want(c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
