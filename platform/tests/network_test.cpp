#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/devices/devices.h"
#include "platform/live/host.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/network/names.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/wmi/service.h"
#include "platform/text/utf.h"

using namespace kes::network;
using kes::power::Power;

namespace {

constexpr char16_t kPc01Nic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";

class NetworkTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Power::open(u"PC01", pc01_), ERROR_SUCCESS);
  }

  std::vector<std::u16string> resolve(std::u16string_view name, DWORD expected = ERROR_SUCCESS) {
    std::vector<std::u16string> out;
    EXPECT_EQ(resolveName(name, out), expected) << kes::text::toUtf8(name);
    return out;
  }

  Power pc01_;
};

}  // namespace

TEST_F(NetworkTest, AdaptersCarryTheirDeviceAndConfigurationAndDropOutWhenTheDeviceIsDisabled) {
  Adapters adapters;
  ASSERT_EQ(Adapters::open(u"PC01", adapters), ERROR_SUCCESS);
  std::vector<Adapter> all;
  ASSERT_EQ(adapters.list(all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].connection, u"Local Area Connection");
  EXPECT_EQ(all[0].mac, u"00:1A:2B:3C:4D:5E");
  EXPECT_TRUE(all[0].enabled);
  EXPECT_TRUE(all[0].dhcp);
  EXPECT_EQ(all[0].dnsServers, (std::vector<std::u16string>{u"192.168.10.5 192.168.10.6"}));

  // The configuration lies where Windows keeps it.
  kes::registry::Registry reg;
  ASSERT_EQ(adapters.machine().registry(reg), ERROR_SUCCESS);
  kes::registry::Key tcpip, connection;
  ASSERT_EQ(reg.openKey(kes::registry::Hive::LocalMachine,
                        u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + all[0].guid, KEY_READ,
                        tcpip),
            ERROR_SUCCESS);
  std::u16string text;
  ASSERT_EQ(tcpip.getString(u"DhcpIPAddress", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"192.168.10.21");
  ASSERT_EQ(tcpip.getString(u"DhcpNameServer", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"192.168.10.5 192.168.10.6");
  ASSERT_EQ(reg.openKey(kes::registry::Hive::LocalMachine,
                        u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
                            all[0].guid + u"\\Connection",
                        KEY_READ, connection),
            ERROR_SUCCESS);
  ASSERT_EQ(connection.getString(u"PnpInstanceID", text), ERROR_SUCCESS);
  EXPECT_EQ(text, kPc01Nic);

  kes::devices::DeviceManager dm(adapters.machine());
  ASSERT_EQ(dm.changeState(kPc01Nic, DICS_DISABLE), ERROR_SUCCESS);
  ASSERT_EQ(adapters.list(all), ERROR_SUCCESS);
  EXPECT_FALSE(all[0].enabled);
  std::u16string primary = u"x";
  ASSERT_EQ(adapters.primaryAddress(primary), ERROR_SUCCESS);
  EXPECT_EQ(primary, u"");
  PingReply reply;
  EXPECT_EQ(ping(u"PC01", reply), ERROR_HOST_UNREACHABLE);
}

TEST_F(NetworkTest, NamesResolveThroughTheComputersThenDnsJsonThenTheResolver) {
  EXPECT_EQ(resolve(u"PC01"), (std::vector<std::u16string>{u"192.168.10.21", u"127.0.0.1"}));
  EXPECT_EQ(resolve(u"srv01.kestrava.test"), (std::vector<std::u16string>{u"192.168.10.30", u"127.0.0.1"}));
  EXPECT_EQ(resolve(u"DC01.kestrava.test"), (std::vector<std::u16string>{u"192.168.10.5"}));
  EXPECT_EQ(resolve(u"10.1.2.3"), (std::vector<std::u16string>{u"10.1.2.3"}));
  EXPECT_EQ(resolve(u"localhost"), (std::vector<std::u16string>{u"127.0.0.1"}));
  resolve(u"", WSAHOST_NOT_FOUND);

  struct Case {
    const char16_t* name;
    DWORD result;
    std::vector<std::u16string> targets;
  } cases[] = {
      {u"_ldap._tcp.kestrava.test", ERROR_SUCCESS, {u"DC01.kestrava.test"}},
      {u"_KESCENTRAL._tcp.kestrava.test", ERROR_SUCCESS, {u"DC01.kestrava.test", u"SRV01.kestrava.test"}},
      {u"www.kestrava.test", DNS_INFO_NO_RECORDS, {}},
      {u"_gc._tcp.kestrava.test", DNS_ERROR_RCODE_NAME_ERROR, {}},
      {u"_ldap._tcp.elsewhere.test", DNS_ERROR_RCODE_NAME_ERROR, {}},
      {u"_ldap._tcp.branch.kestrava.test", WSAETIMEDOUT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.name));
    std::vector<SrvRecord> records;
    EXPECT_EQ(querySrv(c.name, records), c.result);
    std::vector<std::u16string> targets;
    for (const auto& r : records) targets.push_back(r.target);
    EXPECT_EQ(targets, c.targets);
  }
}

TEST_F(NetworkTest, APingAnswersOnlyFromAComputerThatIsOnAndReachable) {
  PingReply reply;
  ASSERT_EQ(ping(u"PC01", reply), ERROR_SUCCESS);
  EXPECT_EQ(reply.address, u"192.168.10.21");
  EXPECT_EQ(reply.roundTripMs, 3u);
  ASSERT_EQ(ping(u"192.168.20.30", reply), ERROR_SUCCESS);  // SRV01's second address
  EXPECT_EQ(reply.roundTripMs, 1u);
  EXPECT_EQ(ping(u"www.kestrava.test", reply), ERROR_HOST_UNREACHABLE);  // a name, but no computer of ours
  EXPECT_EQ(ping(u"DC02", reply), ERROR_HOST_UNREACHABLE);               // ours, but off

  ASSERT_EQ(pc01_.powerOff(u"test"), ERROR_SUCCESS);
  EXPECT_EQ(ping(u"PC01", reply), ERROR_HOST_UNREACHABLE);
  ASSERT_EQ(pc01_.powerOn(u"test"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.setReachable(false), ERROR_SUCCESS);
  EXPECT_EQ(ping(u"PC01", reply), ERROR_HOST_UNREACHABLE);
}

TEST_F(NetworkTest, AScanListsTheReachableComputersInOrderAndEndsOnAbort) {
  std::filesystem::create_directories(root_ / "hosts/WS03/seed");
  std::ofstream(root_ / "hosts/WS03/seed/network.json")
      << R"({"netif": [{"guid": "{00000000-0000-0000-0000-000000000003}", "connection": "LAN", "mac": "02:00:00:00:00:03",
                        "addresses": "192.168.10.25/255.255.255.0", "pingMs": 7}]})";
  const auto none = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  std::vector<PingReply> found;
  ASSERT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", none, found), ERROR_SUCCESS);
  std::vector<std::u16string> addresses;
  for (const auto& r : found) addresses.push_back(r.address);
  EXPECT_EQ(addresses,
            (std::vector<std::u16string>{u"192.168.10.5", u"192.168.10.21", u"192.168.10.25", u"192.168.10.30"}));

  Power ws03;
  ASSERT_EQ(Power::open(u"WS03", ws03), ERROR_SUCCESS);
  ASSERT_EQ(ws03.powerOff(u"test"), ERROR_SUCCESS);
  ASSERT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", none, found), ERROR_SUCCESS);
  EXPECT_EQ(found.size(), 3u);

  const auto aborted = kes::sync::Event::create(kes::sync::Reset::Manual, true);
  EXPECT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", aborted, found), ERROR_CANCELLED);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(scanRange(u"192.168.10.40", u"192.168.10.1", none, found), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(scanRange(u"192.168.10", u"192.168.10.1", none, found), ERROR_INVALID_PARAMETER);
}

TEST_F(NetworkTest, AScanOfEveryAddressCostsOnlyTheComputersHeld) {
  const auto none = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  std::vector<PingReply> found;
  ASSERT_EQ(scanRange(u"0.0.0.0", u"255.255.255.255", none, found), ERROR_SUCCESS);
  std::vector<std::u16string> addresses;
  for (const auto& r : found) addresses.push_back(r.address);
  EXPECT_EQ(addresses, (std::vector<std::u16string>{u"10.20.0.41", u"192.168.10.5", u"192.168.10.21",
                                                    u"192.168.10.30", u"192.168.10.41", u"192.168.20.30"}));
}

// A network that cannot be read is an error, not a computer that does not answer.
TEST_F(NetworkTest, PingsAndScansFailWhenTheNetworkCannotBeRead) {
  const auto none = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  auto expectFailure = [&] {
    PingReply reply;
    const DWORD err = ping(u"10.1.2.3", reply);
    EXPECT_NE(err, ERROR_SUCCESS);
    EXPECT_NE(err, ERROR_HOST_UNREACHABLE);
    std::vector<PingReply> found{{u"stale", 1}};
    EXPECT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", none, found), err);
    EXPECT_TRUE(found.empty());
  };
  {
    SCOPED_TRACE("the list of computers");
    std::filesystem::create_directories(root_ / "hosts" / "aliases");
    expectFailure();
    std::filesystem::remove(root_ / "hosts" / "aliases");
  }
  {
    SCOPED_TRACE("a computer's store");
    kes::machine::Machine::letGo(u"SRV01");
    std::ofstream(root_ / "hosts" / "SRV01" / "machine.db", std::ios::binary | std::ios::trunc) << "not a store";
    expectFailure();
    // The computers listed before and after the unreadable one still answer for their addresses.
    for (const char16_t* held : {u"192.168.10.5", u"192.168.10.41"}) {
      SCOPED_TRACE(kes::text::toUtf8(held));
      PingReply reply;
      EXPECT_EQ(ping(held, reply), ERROR_SUCCESS);
      EXPECT_EQ(reply.address, held);
    }
  }
}

TEST_F(NetworkTest, WakeByMacPowersThatComputerOnAndAnUnknownMacIsOnlyJournalled) {
  ASSERT_EQ(pc01_.powerOff(u"test"), ERROR_SUCCESS);
  ASSERT_EQ(wakeOnLan(u"SRV01", u"00-1a-2b-3c-4d-5e"), ERROR_SUCCESS);
  kes::power::PowerRecord r;
  ASSERT_EQ(pc01_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.state, kes::power::PowerState::On);

  kes::machine::Machine srv01;
  ASSERT_EQ(kes::machine::Machine::open(u"SRV01", srv01), ERROR_SUCCESS);
  std::int64_t seq = 0;
  ASSERT_EQ(srv01.journal().lastSeq(seq), ERROR_SUCCESS);
  ASSERT_EQ(wakeOnLan(u"SRV01", u"02:00:00:00:00:99"), ERROR_SUCCESS);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(srv01.journal().entries(seq, entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, u"wakeOnLan");
  EXPECT_EQ(entries[0].args, u"{\"mac\":\"02:00:00:00:00:99\"}");
  EXPECT_EQ(wakeOnLan(u"SRV01", u"not a mac"), ERROR_INVALID_PARAMETER);
}

TEST(DnsRecordsTest, MalformedFilesAreRefusedWithTheirLine) {
  for (const char* bad : {"", "[]", "{\"zones\": 3}", "{\"a\": [{\"name\": \"x\"}]}",
                          "{\"a\": [{\"name\": \"x\", \"address\": \"300.1.1.1\"}]}",
                          "{\"srv\": [{\"name\": \"_x\", \"target\": \"t\", \"port\": 70000}]}",
                          "{\"zones\": [{\"name\": \"z\", \"answers\": 1}]}", "{\"mx\": []}"}) {
    SCOPED_TRACE(bad);
    DnsRecords records;
    std::string message;
    EXPECT_EQ(parseDnsRecords(bad, records, &message), ERROR_FILE_CORRUPT);
    EXPECT_NE(message.find("dns.json line "), std::string::npos);
  }
}

TEST_F(NetworkTest, TheIpHelperViewFindsTheMacThroughTheAddressTable) {
  Adapters pc01;
  ASSERT_EQ(Adapters::open(u"PC01", pc01), ERROR_SUCCESS);
  std::vector<IpAddrRow> table;
  ASSERT_EQ(pc01.ipAddrTable(table), ERROR_SUCCESS);
  ASSERT_EQ(table.size(), 1u);
  std::uint32_t wanted = 0;
  ASSERT_TRUE(parseIpv4(u"192.168.10.21", wanted));
  EXPECT_EQ(table[0].address, wanted);
  IfRow row;
  ASSERT_EQ(pc01.ifEntry(table[0].index, row), ERROR_SUCCESS);
  EXPECT_EQ(row.physicalAddress, (std::vector<BYTE>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(pc01.ifEntry(99, row), ERROR_INVALID_DATA);

  ASSERT_EQ(kes::devices::DeviceManager(pc01.machine()).changeState(kPc01Nic, DICS_DISABLE), ERROR_SUCCESS);
  std::vector<Adapter> shown;
  ASSERT_EQ(pc01.ipHelperAdapters(shown), ERROR_SUCCESS);
  EXPECT_TRUE(shown.empty());
  ASSERT_EQ(pc01.ipAddrTable(table), ERROR_SUCCESS);
  EXPECT_TRUE(table.empty());

  // SRV01 answers with both its addresses, in address order.
  Adapters srv01;
  ASSERT_EQ(Adapters::open(u"SRV01", srv01), ERROR_SUCCESS);
  ASSERT_EQ(srv01.ipAddrTable(table), ERROR_SUCCESS);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(formatIpv4(table[0].address), u"192.168.10.30");
  EXPECT_EQ(formatIpv4(table[1].address), u"192.168.20.30");
}

TEST_F(NetworkTest, AdapterConfigurationMethodsRewriteTheRegistryAndAnswerTheirCodes) {
  using kes::wmi::CimValue;
  using kes::wmi::PropertyValues;
  kes::wmi::WmiService srv;
  ASSERT_EQ(kes::wmi::WmiService::connect(u"\\\\SRV01\\root\\cimv2", srv), WBEM_S_NO_ERROR);
  auto list = [](std::vector<std::u16string> items) {
    std::vector<CimValue::Element> e(items.begin(), items.end());
    return CimValue::array(CIM_STRING, std::move(e));
  };
  const std::u16string config = u"Win32_NetworkAdapterConfiguration.Index=12";
  struct Case {
    const char* what;
    std::u16string_view method;
    PropertyValues in;
    std::uint64_t returnValue;
  } cases[] = {
      {"renew without DHCP", u"RenewDHCPLease", {}, 100},
      {"bad mask", u"EnableStatic", {{u"IPAddress", list({u"192.168.10.31"})}, {u"SubnetMask", list({u"255.0.255.0"})}}, 66},
      {"bad address", u"EnableStatic", {{u"IPAddress", list({u"192.168.10.300"})}, {u"SubnetMask", list({u"255.255.255.0"})}}, 70},
      {"static", u"EnableStatic", {{u"IPAddress", list({u"192.168.10.31"})}, {u"SubnetMask", list({u"255.255.255.0"})}}, 0},
      {"bad gateway", u"SetGateways", {{u"DefaultIPGateway", list({u"gateway"})}}, 71},
      {"gateways", u"SetGateways", {{u"DefaultIPGateway", list({u"192.168.10.254"})}}, 0},
      {"dns", u"SetDNSServerSearchOrder", {{u"DNSServerSearchOrder", list({u"192.168.10.5", u"192.168.10.6"})}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PropertyValues out;
    ASSERT_EQ(srv.execMethod(config, c.method, c.in, out), WBEM_S_NO_ERROR);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.toUInt64(), c.returnValue);
  }
  kes::machine::Machine m;
  ASSERT_EQ(kes::machine::Machine::open(u"SRV01", m), ERROR_SUCCESS);
  kes::registry::Registry reg;
  ASSERT_EQ(m.registry(reg), ERROR_SUCCESS);
  kes::registry::Key tcpip;
  ASSERT_EQ(reg.openKey(kes::registry::Hive::LocalMachine,
                        u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                        u"{9A1B2C3D-4E5F-4061-8293-A4B5C6D7E801}",
                        KEY_READ, tcpip),
            ERROR_SUCCESS);
  std::vector<std::u16string> values;
  ASSERT_EQ(tcpip.getMultiString(u"IPAddress", values), ERROR_SUCCESS);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"192.168.10.31"}));
  ASSERT_EQ(tcpip.getMultiString(u"DefaultGateway", values), ERROR_SUCCESS);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"192.168.10.254"}));
  std::u16string text;
  ASSERT_EQ(tcpip.getString(u"NameServer", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"192.168.10.5,192.168.10.6");
  std::vector<std::u16string> resolved;
  ASSERT_EQ(resolveName(u"SRV01", resolved), ERROR_SUCCESS);
  EXPECT_EQ(resolved.front(), u"192.168.10.31");

  // Through WQL with the connection name as a quoted value, then the device disabled: 84.
  std::vector<kes::wmi::WmiObject> found;
  ASSERT_EQ(srv.execQuery(u"SELECT Index FROM Win32_NetworkAdapter WHERE NetConnectionID = 'Server LAN'", 0xFFFFFFFF, found),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(found.size(), 1u);
  PropertyValues out;
  ASSERT_EQ(srv.execMethod(u"Win32_NetworkAdapter.DeviceID=\"12\"", u"Disable", {}, out), WBEM_S_NO_ERROR);
  EXPECT_EQ(out[0].second.toUInt64(), 0u);
  ASSERT_EQ(srv.execMethod(config, u"EnableDHCP", {}, out), WBEM_S_NO_ERROR);
  EXPECT_EQ(out[0].second.toUInt64(), 84u);
  ASSERT_EQ(srv.execMethod(u"Win32_NetworkAdapter.DeviceID=\"12\"", u"Enable", {}, out), WBEM_S_NO_ERROR);
  ASSERT_EQ(srv.execMethod(config, u"EnableDHCP", {}, out), WBEM_S_NO_ERROR);
  EXPECT_EQ(out[0].second.toUInt64(), 0u);
  kes::registry::Key again;
  ASSERT_EQ(reg.openKey(kes::registry::Hive::LocalMachine,
                        u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                        u"{9A1B2C3D-4E5F-4061-8293-A4B5C6D7E801}",
                        KEY_READ, again),
            ERROR_SUCCESS);
  EXPECT_EQ(again.readDword(u"EnableDHCP", 0), 1u);
  ASSERT_EQ(again.getString(u"DhcpIPAddress", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"192.168.10.31");
}

TEST_F(NetworkTest, TheHostsAdaptersAreItsInterfacesWithoutLoopback) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  Adapters host;
  ASSERT_EQ(Adapters::open(u"", host), ERROR_SUCCESS);
  ASSERT_TRUE(host.machine().live());
  std::vector<Adapter> all;
  ASSERT_EQ(host.list(all), ERROR_SUCCESS);
  std::vector<std::u16string> expected;
  for (const auto& i : kes::live::readInterfaces())
    if (!i.loopback) expected.push_back(kes::text::toUtf16(i.name));
  std::vector<std::u16string> names;
  for (const auto& a : all) {
    names.push_back(a.connection);
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.status == 1 || a.status == 2);
  }
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}
