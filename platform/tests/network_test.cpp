#include <gtest/gtest.h>

#include <fstream>

#include "platform/devices/devices.h"
#include "platform/network/adapters.h"
#include "platform/network/names.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/tests/network_root.h"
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
  EXPECT_EQ(ping(u"DC01", reply), ERROR_HOST_UNREACHABLE);  // a name, but no computer of ours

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
  EXPECT_EQ(addresses, (std::vector<std::u16string>{u"192.168.10.21", u"192.168.10.25", u"192.168.10.30"}));

  Power ws03;
  ASSERT_EQ(Power::open(u"WS03", ws03), ERROR_SUCCESS);
  ASSERT_EQ(ws03.powerOff(u"test"), ERROR_SUCCESS);
  ASSERT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", none, found), ERROR_SUCCESS);
  EXPECT_EQ(found.size(), 2u);

  const auto aborted = kes::sync::Event::create(kes::sync::Reset::Manual, true);
  EXPECT_EQ(scanRange(u"192.168.10.1", u"192.168.10.40", aborted, found), ERROR_CANCELLED);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(scanRange(u"192.168.10.40", u"192.168.10.1", none, found), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(scanRange(u"192.168.10", u"192.168.10.1", none, found), ERROR_INVALID_PARAMETER);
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
