#include "outside/kesbase/objects/ipscanner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/win32/errors.h"

namespace {

class IpScannerTest : public kes::testing::NetworkRootTest {
 protected:
  static CIPScanner::SCAN_PARAM Param(const char* first, const char* last, bool mustPing, QStringList* names) {
    CIPScanner::SCAN_PARAM p;
    p.csIPStart = QString::fromUtf8(first);
    p.csIPEnd = QString::fromUtf8(last);
    p.dwPingTimeOut = 500;
    p.dwProbeCount = 1;
    p.dwParallelProbes = 8;
    p.dwProbeIntervalMs = 20;
    p.iNamesOnly = 1;
    p.pNames = names;
    p.bMustPing = mustPing;
    p.bMustResolveName = 1;
    return p;
  }
};

// A loopback port that accepts connections for the test's lifetime, and one that does not.
class Loopback {
 public:
  explicit Loopback(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listen) ::listen(fd_, 16);
  }
  ~Loopback() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(IpScannerTest, TakesEveryNamedComputerOrOnlyThoseThatAnswer) {
  struct Case {
    bool mustPing;
    QStringList expected;
  };
  const Case cases[] = {
      {false, {"PC01", "SRV01", "WS01", "WS02"}},
      {true, {"PC01", "SRV01", "WS01"}},  // WS02 is off
  };
  for (const Case& c : cases) {
    QStringList names{"kept"};
    CIPScanner::SCAN_PARAM p = Param("192.168.10.20", "192.168.10.50", c.mustPing, &names);
    ASSERT_TRUE(CIPScanner::ScanIpRange(p));
    EXPECT_EQ(names, QStringList{"kept"} + c.expected) << c.mustPing;
  }
}

// The scan costs the addresses the computers hold, not the range's size. This host's own computer, which
// joins the network once something opens it, is not the fixture's.
TEST_F(IpScannerTest, AScanOfAWholeClassAFindsTheComputersThere) {
  const QStringList fixture{"DC01", "DC02", "PC01", "SRV01", "WS01", "WS02"};
  const QStringList answering{"192.168.10.5 DC01", "192.168.10.21 PC01", "192.168.10.30 SRV01",
                              "192.168.10.41 WS01", "192.168.20.30 SRV01"};
  const QStringList named{"192.168.10.5 DC01",   "192.168.10.6 DC02",   "192.168.10.21 PC01", "192.168.10.30 SRV01",
                          "192.168.10.41 WS01", "192.168.10.42 WS02", "192.168.20.30 SRV01"};
  for (const bool mustPing : {true, false}) {
    QStringList names;
    std::vector<CIPScanner::FOUND> found;
    CIPScanner::SCAN_PARAM p = Param("192.0.0.0", "192.255.255.255", mustPing, &names);
    p.pFound = &found;
    ASSERT_TRUE(CIPScanner::ScanIpRange(p)) << mustPing;
    QStringList listed;
    for (const CIPScanner::FOUND& f : found)
      if (fixture.contains(f.name)) listed << f.address + " " + f.name;
    EXPECT_EQ(listed, mustPing ? answering : named) << mustPing;
  }
}

TEST_F(IpScannerTest, AddressTableEntriesCountWhenTheirPortAcceptsAConnection) {
  const Loopback open(true), closed(false);
  std::ofstream(root_ / "addresses") << "WS01 127.0.0.1:" << open.port() << "\nWS02 127.0.0.1:" << closed.port()
                                     << "\n";
  for (const bool mustPing : {true, false}) {
    QStringList names;
    CIPScanner::SCAN_PARAM p = Param("127.0.0.1", "127.0.0.1", mustPing, &names);
    ASSERT_TRUE(CIPScanner::ScanIpRange(p));
    EXPECT_EQ(names, mustPing ? QStringList{"WS01"} : QStringList({"WS01", "WS02"}));
  }
}

TEST_F(IpScannerTest, AComputersAgentAnswersWhereTheAddressTableListsIt) {
  // Agents listen on loopback addresses, not on the computers' own: each is probed where the table says.
  const Loopback open(true), closed(false);
  std::ofstream(root_ / "addresses") << "PC01 127.0.0.1:" << open.port() << "\nSRV01 127.0.0.1:" << closed.port() << "\n";
  for (const bool mustPing : {true, false}) {
    QStringList names;
    std::vector<CIPScanner::FOUND> found;
    CIPScanner::SCAN_PARAM p = Param("192.168.10.20", "192.168.10.50", mustPing, &names);
    p.pFound = &found;
    ASSERT_TRUE(CIPScanner::ScanIpRange(p));
    QStringList agents;
    for (const CIPScanner::FOUND& f : found)
      if (f.agentAnswers) agents << f.name;
    EXPECT_EQ(agents, QStringList{"PC01"}) << mustPing;
  }
}

// What the scan cannot read fails it, rather than passing a short list for the whole: the address table,
// and a computer whose store cannot be read (its addresses are not known).
TEST_F(IpScannerTest, AnUnreadableNetworkFailsTheScan) {
  struct Case {
    const char* what;
    std::filesystem::path file;
    const char* text;
    DWORD error;
  } cases[] = {
      {"a malformed address table", root_ / "addresses", "PC01 127.0.0.1:not-a-port\n", ERROR_FILE_CORRUPT},
      {"a damaged computer store", root_ / "hosts" / "SRV01" / "machine.db", "not a database",
       ERROR_DATABASE_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ifstream in(c.file, std::ios::binary);
    const std::string was((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool existed = in.is_open();
    in.close();
    // The store this process keeps open would go on serving what it read.
    kes::machine::Machine::letGo(u"SRV01");
    std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.text;
    for (const bool mustPing : {true, false}) {
      QStringList names{"kept"};
      CIPScanner::SCAN_PARAM p = Param("192.168.10.20", "192.168.10.50", mustPing, &names);
      EXPECT_FALSE(CIPScanner::ScanIpRange(p)) << mustPing;
      EXPECT_EQ(kes::win32::getLastError(), c.error);
      EXPECT_EQ(names, QStringList{"kept"});
    }
    if (existed)
      std::ofstream(c.file, std::ios::binary | std::ios::trunc) << was;
    else
      std::filesystem::remove(c.file);
  }
  // A list of computers that cannot be read.
  std::filesystem::create_directories(root_ / "hosts" / "aliases");
  for (const bool mustPing : {true, false}) {
    QStringList names{"kept"};
    CIPScanner::SCAN_PARAM p = Param("192.168.10.20", "192.168.10.50", mustPing, &names);
    EXPECT_FALSE(CIPScanner::ScanIpRange(p)) << mustPing;
    EXPECT_NE(kes::win32::getLastError(), ERROR_SUCCESS);
    EXPECT_EQ(names, QStringList{"kept"});
  }
}

TEST_F(IpScannerTest, BadRangesAndAbortsFail) {
  QStringList names;
  for (const auto& [first, last] : {std::pair{"192.168.10.50", "192.168.10.20"}, std::pair{"192.168.10", "192.168.10.2"},
                                    std::pair{"", "192.168.10.2"}}) {
    CIPScanner::SCAN_PARAM p = Param(first, last, true, &names);
    EXPECT_FALSE(CIPScanner::ScanIpRange(p)) << first;
    EXPECT_EQ(kes::win32::getLastError(), ERROR_INVALID_PARAMETER);
  }
  CIPScanner::SCAN_PARAM noList = Param("192.168.10.20", "192.168.10.50", true, nullptr);
  EXPECT_FALSE(CIPScanner::ScanIpRange(noList));

  // A scan of sixteen million addresses whose one listed agent refuses, to be asked again every second
  // for ever, is aborted from another thread while it runs (or, should the thread start late, before it
  // begins): either way it ends with 995.
  {
    const Loopback closed(false);
    std::ofstream(root_ / "addresses") << "WS02 127.0.0.1:" << closed.port() << "\n";
    CIPScanner::SCAN_PARAM p = Param("127.0.0.0", "127.255.255.255", true, &names);
    p.dwProbeCount = 1000000;
    p.dwProbeIntervalMs = 1000;
    BOOL result = 1;
    DWORD error = 0;
    std::thread scan([&] {
      result = CIPScanner::ScanIpRange(p);
      error = kes::win32::getLastError();
    });
    CoreObjects::OSignal(p.abort).Set();
    scan.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  }
  CIPScanner::SCAN_PARAM p = Param("192.168.10.20", "192.168.10.50", false, &names);
  p.abort.Set();
  EXPECT_FALSE(CIPScanner::ScanIpRange(p));
  EXPECT_EQ(kes::win32::getLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(names.isEmpty());
}

}  // namespace
