// The locator: which SRV names it asks for, in which order, and when it stops; the computer's suffixes
// and site from its root; the network's SRV records.
#include <gtest/gtest.h>

#include <map>

#include "agent/central/locator.h"
#include "platform/network/names.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace kes::agent::central {
namespace {

struct Answer {
  DWORD error = ERROR_SUCCESS;
  std::u16string host;
  WORD port = 0;
};

class FakeResolver : public SrvResolver {
 public:
  std::map<std::u16string, Answer> answers;
  std::vector<std::u16string> asked;
  DWORD QuerySrv(const std::u16string& name, std::u16string& host, WORD& port) override {
    asked.push_back(name);
    const auto found = answers.find(name);
    if (found == answers.end()) return 9003;  // DNS_ERROR_RCODE_NAME_ERROR
    host = found->second.host;
    port = found->second.port;
    return found->second.error;
  }
};

TEST(CentralLocator, QueriesAndStops) {
  const std::u16string siteA = u"_kestrava._tcp.S._sites.a.test.", domainA = u"_kestrava._tcp.a.test.";
  const std::u16string siteB = u"_kestrava._tcp.S._sites.b.test.", domainB = u"_kestrava._tcp.b.test.";
  struct Case {
    const char* what;
    std::u16string site;
    std::vector<std::u16string> suffixes;
    std::map<std::u16string, Answer> answers;
    std::vector<std::u16string> asked;
    std::vector<KESCENTRAL_SERVERINFO> found;
  } cases[] = {
      {"no site, one suffix", u"", {u"a.test"}, {}, {domainA}, {}},
      {"no site, five suffixes, nothing found",
       u"",
       {u"a.test", u"b.test", u"c.test", u"d.test", u"e.test"},
       {},
       {domainA, domainB, u"_kestrava._tcp.c.test.", u"_kestrava._tcp.d.test."},
       {}},
      {"no site: always a second suffix",
       u"",
       {u"a.test", u"b.test", u"c.test"},
       {{domainA, {0, u"ca", 7070}}, {domainB, {0, u"cb", 7071}}},
       {domainA, domainB},
       {{u"ca", 7070, u""}, {u"cb", 7071, u""}}},
      {"a site server found stops after two",
       u"S",
       {u"a.test", u"b.test"},
       {{siteA, {0, u"site", 7000}}},
       {siteA, domainA},
       {{u"site", 7000, u"S"}}},
      {"site servers go first, domain-wide ones last",
       u"S",
       {u"a.test", u"b.test"},
       {{domainA, {0, u"wide", 7001}}, {siteA, {0, u"site", 7000}}},
       {siteA, domainA},
       {{u"site", 7000, u"S"}, {u"wide", 7001, u""}}},
      {"port 0 adds nothing", u"", {u"a.test"}, {{domainA, {0, u"zero", 0}}}, {domainA}, {}},
      {"a site query timing out skips that suffix's domain-wide query",
       u"S",
       {u"a.test", u"b.test"},
       {{siteA, {WSAETIMEDOUT, u"", 0}}, {domainB, {0, u"wide", 7001}}},
       {siteA, siteB, domainB},
       {{u"wide", 7001, u""}}},
      {"a suffix named twice is asked once", u"", {u"A.test", u"a.test"}, {}, {domainA}, {}},
      {"a suffix ending in a dot makes no double dot",
       u"S",
       {u"a.test."},
       {},
       {siteA, domainA},
       {}},
  };
  for (Case& c : cases) {
    FakeResolver resolver;
    resolver.answers = c.answers;
    KCentral_ServiceLocator locator(machine::Machine(), resolver);
    locator.SetFacts(c.site, c.suffixes);
    std::vector<KESCENTRAL_SERVERINFO> list{{u"stale", 1, u""}};
    int queries = 0;
    EXPECT_EQ(locator.ResolveServers(list, &queries), !c.found.empty()) << c.what;
    EXPECT_EQ(resolver.asked, c.asked) << c.what;
    EXPECT_EQ(queries, static_cast<int>(c.asked.size())) << c.what;
    EXPECT_EQ(list, c.found) << c.what;
  }
}

class LocatorRootTest : public kes::testing::NetworkRootTest {};

TEST_F(LocatorRootTest, TheComputersSuffixesAndSite) {
  // WS01 gets a primary DNS suffix other than its adapters'.
  {
    registry::Registry reg;
    registry::Key key;
    ASSERT_EQ(registry::Registry::open(reg, u"WS01"), ERROR_SUCCESS);
    ASSERT_EQ(reg.createKey(registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                            KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.setString(u"Domain", u"Corp.Example"), ERROR_SUCCESS);
  }
  struct Case {
    const char16_t* computer;
    const char16_t* site;
    std::vector<std::u16string> suffixes;
  } cases[] = {
      // The TCP/IP domain and the adapter's suffix are the same name: listed once.
      {u"SRV01", u"Default-First-Site-Name", {u"kestrava.test"}},
      {u"PC01", u"", {}},
      // The TCP/IP domain first, then the adapters' suffixes.
      {u"WS01", u"Default-First-Site-Name", {u"corp.example", u"kestrava.test"}},
  };
  for (const Case& c : cases) {
    machine::Machine computer;
    ASSERT_EQ(machine::Machine::open(c.computer, computer), ERROR_SUCCESS);
    NetworkSrvResolver resolver;
    KCentral_ServiceLocator locator(computer, resolver);
    EXPECT_EQ(locator.GetLocalMachineInfo(), !c.suffixes.empty());
    EXPECT_EQ(locator.Site(), c.site);
    EXPECT_EQ(locator.Suffixes(), c.suffixes);
  }
}

TEST_F(LocatorRootTest, ServersFromTheNetworksRecords) {
  {
    // The fixture names central servers under another label; a test adds the locator's own.
    std::string json = R"({"zones": [{"name": "kestrava.test", "answers": true},
      {"name": "branch.kestrava.test", "answers": false}],
      "srv": [{"name": "_kestrava._tcp.kestrava.test", "target": "127.0.0.1", "port": 7070, "priority": 0,
               "weight": 10},
              {"name": "_kestrava._tcp.kestrava.test", "target": "127.0.0.2", "port": 7071, "priority": 5,
               "weight": 10}]})";
    std::FILE* file = std::fopen((root_ / "dns.json").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(json.c_str(), file);
    std::fclose(file);
  }
  NetworkSrvResolver resolver;
  std::u16string host;
  WORD port = 0;
  EXPECT_EQ(resolver.QuerySrv(u"_kestrava._tcp.kestrava.test.", host, port), ERROR_SUCCESS);
  EXPECT_EQ(host, u"127.0.0.1");
  EXPECT_EQ(port, 7070);
  EXPECT_EQ(resolver.QuerySrv(u"_kestrava._tcp.branch.kestrava.test.", host, port), static_cast<DWORD>(WSAETIMEDOUT));
  EXPECT_NE(resolver.QuerySrv(u"_kestrava._tcp.elsewhere.test.", host, port), static_cast<DWORD>(ERROR_SUCCESS));

  machine::Machine srv01;
  ASSERT_EQ(machine::Machine::open(u"SRV01", srv01), ERROR_SUCCESS);
  KCentral_ServiceLocator locator(srv01, resolver);
  std::vector<KESCENTRAL_SERVERINFO> list;
  EXPECT_TRUE(locator.ResolveCentralServerName(list));
  const std::vector<KESCENTRAL_SERVERINFO> expected{{u"127.0.0.1", 7070, u""}};
  EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace kes::agent::central
