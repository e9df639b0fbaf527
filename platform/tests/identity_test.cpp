#include "platform/machine/identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs/hostnames.h"
#include "platform/machine/clock.h"
#include "platform/sync/readingscope.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::machine;
using kes::text::toUtf8;
using kes::win32::verSetConditionMask;

namespace {

void writeIdentityFile(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Records what a join asks of the directory.
class RecordingDirectory : public JoinDirectory {
 public:
  DWORD createComputerAccount(std::u16string_view domain, std::u16string_view computer,
                              std::u16string_view ou) override {
    calls.push_back(u"create " + std::u16string(domain) + u" " + std::u16string(computer) + u" " + std::u16string(ou));
    return ERROR_SUCCESS;
  }
  DWORD disableComputerAccount(std::u16string_view domain, std::u16string_view computer) override {
    calls.push_back(u"disable " + std::u16string(domain) + u" " + std::u16string(computer));
    return ERROR_SUCCESS;
  }
  DWORD renameComputerAccount(std::u16string_view domain, std::u16string_view computer,
                              std::u16string_view newName) override {
    calls.push_back(u"rename " + std::u16string(domain) + u" " + std::u16string(computer) + u" " +
                    std::u16string(newName));
    return ERROR_SUCCESS;
  }
  std::vector<std::u16string> calls;
};

class IdentityTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(ComputerIdentity::open(u"PC01", pc_), ERROR_SUCCESS);
    ASSERT_EQ(ComputerIdentity::open(u"\\\\SRV01", srv_), ERROR_SUCCESS);
  }
  void TearDown() override {
    setJoinDirectory(nullptr);
    NetworkRootTest::TearDown();
  }

  std::u16string name(const ComputerIdentity& id, DWORD format) {
    std::u16string out;
    EXPECT_EQ(id.getComputerNameEx(format, out), ERROR_SUCCESS);
    return out;
  }

  std::vector<JournalEntry> journal(const ComputerIdentity& id) {
    std::vector<JournalEntry> out;
    EXPECT_EQ(id.machine().journal().entries(0, out), ERROR_SUCCESS);
    return out;
  }

  std::pair<std::u16string, NETSETUP_JOIN_STATUS> joinInfo(const ComputerIdentity& id) {
    std::pair<std::u16string, NETSETUP_JOIN_STATUS> out;
    EXPECT_EQ(id.netGetJoinInformation(out.first, out.second), ERROR_SUCCESS);
    return out;
  }

  ComputerIdentity pc_, srv_;
};

}  // namespace

TEST_F(IdentityTest, NameKindsOfAWorkstationAndAMemberServer) {
  struct Case {
    DWORD format;
    const char16_t* pc;
    const char16_t* srv;
  } cases[] = {
      {ComputerNameNetBIOS, u"PC01", u"SRV01"},
      {ComputerNameDnsHostname, u"PC01", u"SRV01"},
      {ComputerNameDnsDomain, u"", u"kestrava.test"},
      {ComputerNameDnsFullyQualified, u"PC01", u"SRV01.kestrava.test"},
      {ComputerNamePhysicalNetBIOS, u"PC01", u"SRV01"},
      {ComputerNamePhysicalDnsHostname, u"PC01", u"SRV01"},
      {ComputerNamePhysicalDnsDomain, u"", u"kestrava.test"},
      {ComputerNamePhysicalDnsFullyQualified, u"PC01", u"SRV01.kestrava.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(name(pc_, c.format), c.pc);
    EXPECT_EQ(name(srv_, c.format), c.srv);
  }
  std::u16string out = u"x";
  EXPECT_EQ(pc_.getComputerNameEx(8, out), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out, u"");
}

TEST_F(IdentityTest, WorkstationAndServerRecords) {
  WKSTA_INFO_100 w100;
  ASSERT_EQ(pc_.netWkstaGetInfo(w100), ERROR_SUCCESS);
  EXPECT_EQ(w100.wki100_platform_id, PLATFORM_ID_NT);
  EXPECT_EQ(w100.wki100_computername, u"PC01");
  EXPECT_EQ(w100.wki100_langroup, u"WORKGROUP");
  EXPECT_EQ(w100.wki100_ver_major, 6u);
  EXPECT_EQ(w100.wki100_ver_minor, 1u);
  WKSTA_INFO_101 w101;
  ASSERT_EQ(srv_.netWkstaGetInfo(w101), ERROR_SUCCESS);
  EXPECT_EQ(w101.wki101_computername, u"SRV01");
  EXPECT_EQ(w101.wki101_langroup, u"KESTRAVA");
  EXPECT_EQ(w101.wki101_lanroot, u"C:\\Windows");

  SERVER_INFO_101 s;
  ASSERT_EQ(pc_.netServerGetInfo(s), ERROR_SUCCESS);
  EXPECT_EQ(s.sv101_name, u"PC01");
  EXPECT_EQ(s.sv101_type, SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT);
  EXPECT_EQ(s.sv101_comment, u"Front desk");
  ASSERT_EQ(srv_.netServerGetInfo(s), ERROR_SUCCESS);
  EXPECT_EQ(s.sv101_type, SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_MEMBER);
  EXPECT_EQ(s.sv101_version_major, 6u);
  EXPECT_EQ(s.sv101_comment, u"File and print server");

  IdentityRecord record;
  ASSERT_EQ(pc_.read(record), ERROR_SUCCESS);
  EXPECT_EQ(record.installTime, 129814569000000000ULL);  // 2012-05-14T08:15:00Z
  EXPECT_EQ(record.architecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(record.bootMode, 0u);
}

TEST_F(IdentityTest, VersionAndItsComparisons) {
  OSVERSIONINFOEXW v;
  ASSERT_EQ(pc_.getVersionEx(v), ERROR_SUCCESS);
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 7601u);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(std::u16string(v.szCSDVersion), u"Service Pack 1");
  EXPECT_EQ(v.wServicePackMajor, 1);
  EXPECT_EQ(v.wServicePackMinor, 0);
  EXPECT_EQ(v.wSuiteMask, VER_SUITE_SINGLEUSERTS);
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  ASSERT_EQ(srv_.getVersionEx(v), ERROR_SUCCESS);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  EXPECT_EQ(v.wSuiteMask, VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS);

  auto wanted = [](DWORD major, DWORD minor, WORD sp = 0) {
    OSVERSIONINFOEXW w{};
    w.dwMajorVersion = major;
    w.dwMinorVersion = minor;
    w.wServicePackMajor = sp;
    w.dwBuildNumber = 7600;
    w.wProductType = VER_NT_WORKSTATION;
    w.wSuiteMask = VER_SUITE_TERMINAL;
    return w;
  };
  constexpr DWORD kVersion = VER_MAJORVERSION | VER_MINORVERSION;
  constexpr DWORD kWithSp = kVersion | VER_SERVICEPACKMAJOR;
  auto cond = [](DWORD type, BYTE condition) { return verSetConditionMask(0, type, condition); };
  struct Case {
    const char* what;
    const ComputerIdentity* id;
    OSVERSIONINFOEXW want;
    DWORD type;
    ULONGLONG mask;
    DWORD expected;
  } cases[] = {
      {"at least 6.0", &pc_, wanted(6, 0), kVersion, cond(kVersion, VER_GREATER_EQUAL), ERROR_SUCCESS},
      {"at least 6.2", &pc_, wanted(6, 2), kVersion, cond(kVersion, VER_GREATER_EQUAL), ERROR_OLD_WIN_VERSION},
      {"at least 5.2", &pc_, wanted(5, 2), kVersion, cond(kVersion, VER_GREATER_EQUAL), ERROR_SUCCESS},
      {"at least 6.1 SP1", &pc_, wanted(6, 1, 1), kWithSp, cond(kWithSp, VER_GREATER_EQUAL), ERROR_SUCCESS},
      {"at least 6.1 SP2", &pc_, wanted(6, 1, 2), kWithSp, cond(kWithSp, VER_GREATER_EQUAL), ERROR_OLD_WIN_VERSION},
      {"exactly 6.1", &pc_, wanted(6, 1), kVersion, cond(kVersion, VER_EQUAL), ERROR_SUCCESS},
      {"below 6.1", &pc_, wanted(6, 1), kVersion, cond(kVersion, VER_LESS), ERROR_OLD_WIN_VERSION},
      {"major above 5", &pc_, wanted(5, 9), VER_MAJORVERSION, cond(VER_MAJORVERSION, VER_GREATER), ERROR_SUCCESS},
      {"build at least 7600", &pc_, wanted(6, 1), VER_BUILDNUMBER, cond(VER_BUILDNUMBER, VER_GREATER_EQUAL),
       ERROR_SUCCESS},
      {"a workstation", &pc_, wanted(6, 1), VER_PRODUCT_TYPE, cond(VER_PRODUCT_TYPE, VER_EQUAL), ERROR_SUCCESS},
      {"a server is no workstation", &srv_, wanted(6, 1), VER_PRODUCT_TYPE, cond(VER_PRODUCT_TYPE, VER_EQUAL),
       ERROR_OLD_WIN_VERSION},
      {"terminal suite", &pc_, wanted(6, 1), VER_SUITENAME, cond(VER_SUITENAME, VER_AND), ERROR_OLD_WIN_VERSION},
      {"terminal suite", &srv_, wanted(6, 1), VER_SUITENAME, cond(VER_SUITENAME, VER_AND), ERROR_SUCCESS},
      {"no type", &pc_, wanted(6, 1), 0, cond(kVersion, VER_EQUAL), ERROR_BAD_ARGUMENTS},
      {"no condition", &pc_, wanted(6, 1), kVersion, 0, ERROR_BAD_ARGUMENTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.id->verifyVersionInfo(c.want, c.type, c.mask), c.expected);
  }
  auto either = wanted(6, 1);
  either.wSuiteMask = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
  EXPECT_EQ(pc_.verifyVersionInfo(either, VER_SUITENAME, cond(VER_SUITENAME, VER_OR)), ERROR_SUCCESS);
  EXPECT_EQ(pc_.verifyVersionInfo(either, VER_SUITENAME, cond(VER_SUITENAME, VER_AND)), ERROR_OLD_WIN_VERSION);
}

TEST_F(IdentityTest, JoinFactsAndTheDomainController) {
  EXPECT_EQ(joinInfo(pc_), std::make_pair(std::u16string(u"WORKGROUP"), NetSetupWorkgroupName));
  EXPECT_EQ(joinInfo(srv_), std::make_pair(std::u16string(u"KESTRAVA"), NetSetupDomainName));

  PolicyPrimaryDomainInfo primary;
  ASSERT_EQ(pc_.lsaPrimaryDomain(primary), ERROR_SUCCESS);
  EXPECT_EQ(primary.name, u"WORKGROUP");
  EXPECT_EQ(primary.sid, u"");
  ASSERT_EQ(srv_.lsaPrimaryDomain(primary), ERROR_SUCCESS);
  EXPECT_EQ(primary.sid, u"S-1-5-21-67305985-134678021-202050057");
  PolicyDnsDomainInfo dns;
  ASSERT_EQ(srv_.lsaDnsDomain(dns), ERROR_SUCCESS);
  EXPECT_EQ(dns.name, u"KESTRAVA");
  EXPECT_EQ(dns.dnsDomainName, u"kestrava.test");
  EXPECT_EQ(dns.dnsForestName, u"kestrava.test");
  ASSERT_EQ(pc_.lsaDnsDomain(dns), ERROR_SUCCESS);
  EXPECT_EQ(dns.name, u"WORKGROUP");
  EXPECT_EQ(dns.dnsDomainName, u"");
  EXPECT_EQ(dns.sid, u"");

  std::u16string dc;
  EXPECT_EQ(srv_.netGetDCName({}, dc), ERROR_SUCCESS);
  EXPECT_EQ(dc, u"\\\\DC01");
  EXPECT_EQ(srv_.netGetAnyDCName(u"kestrava.test", dc), ERROR_SUCCESS);
  EXPECT_EQ(dc, u"\\\\DC01");
  EXPECT_EQ(pc_.netGetDCName({}, dc), NERR_DCNotFound);
  EXPECT_EQ(dc, u"");
  EXPECT_EQ(pc_.netGetDCName(u"KESTRAVA", dc), ERROR_SUCCESS);
  EXPECT_EQ(pc_.netGetDCName(u"EMEA", dc), NERR_DCNotFound);  // a domain without a controller
  EXPECT_EQ(pc_.netGetAnyDCName(u"NOWHERE", dc), ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(pc_.netGetDCName(u"NOWHERE", dc), NERR_DCNotFound);
}

TEST_F(IdentityTest, RenamesStayPendingUntilApplied) {
  ASSERT_EQ(pc_.setComputerNameEx(ComputerNamePhysicalDnsHostname, u"Ws-Front"), ERROR_SUCCESS);
  ASSERT_EQ(pc_.setComputerNameEx(ComputerNamePhysicalDnsDomain, u"corp.example"), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"PC01");
  EXPECT_EQ(name(pc_, ComputerNamePhysicalDnsFullyQualified), u"PC01");
  EXPECT_EQ(journal(pc_).size(), 2u);

  ASSERT_EQ(pc_.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"WS-FRONT");
  EXPECT_EQ(name(pc_, ComputerNameDnsHostname), u"Ws-Front");
  EXPECT_EQ(name(pc_, ComputerNameDnsFullyQualified), u"Ws-Front.corp.example");
  ASSERT_EQ(pc_.applyPendingNames(), ERROR_SUCCESS);  // nothing pending: no change, no entry
  const auto entries = journal(pc_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].op, u"SetComputerNameEx");
  EXPECT_EQ(entries[0].args, uR"({"format":"5","name":"Ws-Front"})");
  EXPECT_EQ(entries[2].op, u"applyPendingNames");

  ASSERT_EQ(pc_.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"pc7"), ERROR_SUCCESS);
  ASSERT_EQ(pc_.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"PC7");
  EXPECT_EQ(name(pc_, ComputerNameDnsHostname), u"Ws-Front");  // the NetBIOS name alone

  struct Refused {
    DWORD format;
    const char16_t* name;
    DWORD code;
  } refused[] = {
      {ComputerNamePhysicalNetBIOS, u"", ERROR_INVALID_COMPUTERNAME},
      {ComputerNamePhysicalNetBIOS, u"SIXTEEN-CHARS-XY", ERROR_INVALID_COMPUTERNAME},
      {ComputerNamePhysicalNetBIOS, u"a*b", ERROR_INVALID_COMPUTERNAME},
      {ComputerNamePhysicalDnsHostname, u"bad_name", ERROR_INVALID_COMPUTERNAME},
      {ComputerNamePhysicalDnsHostname, u"-lead", ERROR_INVALID_COMPUTERNAME},
      {ComputerNamePhysicalDnsDomain, u"bad..domain", ERROR_INVALID_PARAMETER},
      {ComputerNameNetBIOS, u"PC02", ERROR_INVALID_PARAMETER},
      {ComputerNamePhysicalDnsFullyQualified, u"pc02.corp", ERROR_INVALID_PARAMETER},
  };
  for (const auto& r : refused) EXPECT_EQ(pc_.setComputerNameEx(r.format, r.name), r.code) << toUtf8(r.name);
  EXPECT_EQ(journal(pc_).size(), 5u);
}

TEST_F(IdentityTest, JoinAndUnjoinCodes) {
  auto recorder = std::make_shared<RecordingDirectory>();
  setJoinDirectory(recorder);
  constexpr DWORD kJoin = NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE;
  constexpr std::u16string_view kOu = u"OU=Workstations,DC=kestrava,DC=test";

  EXPECT_EQ(pc_.netJoinDomain(u"NOWHERE", {}, u"KESTRAVA\\anna", u"Anna#2011", kJoin), ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(pc_.netJoinDomain(u"KESTRAVA", kOu, u"KESTRAVA\\anna", u"wrong", kJoin), ERROR_LOGON_FAILURE);
  EXPECT_EQ(pc_.netJoinDomain(u"KESTRAVA", kOu, u"KESTRAVA\\nobody", u"Anna#2011", kJoin), ERROR_LOGON_FAILURE);
  EXPECT_EQ(pc_.netJoinDomain(u"KESTRAVA", kOu, u"EMEA\\anna", u"Anna#2011", kJoin), ERROR_LOGON_FAILURE);
  EXPECT_EQ(pc_.netJoinDomain(u"KESTRAVA", kOu, u"KESTRAVA\\WS01$", u"", kJoin), ERROR_LOGON_FAILURE);
  EXPECT_EQ(pc_.netJoinDomain({}, {}, {}, {}, kJoin), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(joinInfo(pc_).second, NetSetupWorkgroupName);
  EXPECT_TRUE(journal(pc_).empty());
  EXPECT_TRUE(recorder->calls.empty());

  ASSERT_EQ(pc_.netJoinDomain(u"kestrava.test", kOu, u"anna@kestrava.test", u"Anna#2011", kJoin), ERROR_SUCCESS);
  EXPECT_EQ(joinInfo(pc_), std::make_pair(std::u16string(u"KESTRAVA"), NetSetupDomainName));
  EXPECT_EQ(recorder->calls, std::vector<std::u16string>{u"create KESTRAVA PC01 " + std::u16string(kOu)});
  EXPECT_EQ(name(pc_, ComputerNameDnsDomain), u"");  // the new DNS suffix waits for the restart
  ASSERT_EQ(pc_.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameDnsFullyQualified), u"PC01.kestrava.test");
  PolicyPrimaryDomainInfo primary;
  ASSERT_EQ(pc_.lsaPrimaryDomain(primary), ERROR_SUCCESS);
  EXPECT_EQ(primary.sid, u"S-1-5-21-67305985-134678021-202050057");

  EXPECT_EQ(pc_.netJoinDomain(u"KESTRAVA", {}, u"KESTRAVA\\anna", u"Anna#2011", kJoin), NERR_SetupAlreadyJoined);
  EXPECT_EQ(pc_.netJoinDomain(u"LAB", {}, {}, {}, 0), NERR_SetupAlreadyJoined);
  EXPECT_EQ(pc_.netUnjoinDomain(u"KESTRAVA\\anna", u"nope", NETSETUP_ACCT_DELETE), ERROR_LOGON_FAILURE);
  ASSERT_EQ(pc_.netUnjoinDomain(u"KESTRAVA\\anna", u"Anna#2011", NETSETUP_ACCT_DELETE), ERROR_SUCCESS);
  EXPECT_EQ(recorder->calls.back(), u"disable KESTRAVA PC01");
  EXPECT_EQ(joinInfo(pc_), std::make_pair(std::u16string(u"WORKGROUP"), NetSetupWorkgroupName));
  EXPECT_EQ(pc_.netUnjoinDomain({}, {}, 0), NERR_SetupNotJoined);
  EXPECT_EQ(pc_.netRenameMachineInDomain(u"PC02", {}, {}, NETSETUP_ACCT_CREATE), NERR_SetupNotJoined);

  // A workgroup join needs no account and only names the workgroup.
  ASSERT_EQ(pc_.netJoinDomain(u"lab", {}, {}, {}, 0), ERROR_SUCCESS);
  EXPECT_EQ(joinInfo(pc_), std::make_pair(std::u16string(u"LAB"), NetSetupWorkgroupName));
  EXPECT_EQ(pc_.netJoinDomain(u"bad*name", {}, {}, {}, 0), ERROR_INVALID_NAME);

  const auto entries = journal(pc_);
  ASSERT_EQ(entries.size(), 4u);  // join, the names it left pending, unjoin, workgroup join
  EXPECT_EQ(entries[0].op, u"NetJoinDomain");
  EXPECT_EQ(entries[0].args.find(u"Anna#2011"), std::u16string::npos);
  EXPECT_NE(entries[0].args.find(uR"("password":"********")"), std::u16string::npos);
  EXPECT_EQ(entries[2].op, u"NetUnjoinDomain");
}

TEST_F(IdentityTest, RenameInTheDomainAndAControllerThatCannotLeave) {
  auto recorder = std::make_shared<RecordingDirectory>();
  setJoinDirectory(recorder);
  EXPECT_EQ(srv_.netRenameMachineInDomain(u"SRV02", u"KESTRAVA\\anna", u"bad", NETSETUP_ACCT_CREATE),
            ERROR_LOGON_FAILURE);
  EXPECT_EQ(srv_.netRenameMachineInDomain(u"bad name", {}, {}, NETSETUP_ACCT_CREATE), ERROR_INVALID_COMPUTERNAME);
  ASSERT_EQ(srv_.netRenameMachineInDomain(u"srv02", u"KESTRAVA\\anna", u"Anna#2011", NETSETUP_ACCT_CREATE),
            ERROR_SUCCESS);
  EXPECT_EQ(recorder->calls, std::vector<std::u16string>{u"rename KESTRAVA SRV01 SRV02"});
  EXPECT_EQ(name(srv_, ComputerNameNetBIOS), u"SRV01");
  ASSERT_EQ(srv_.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(srv_, ComputerNameNetBIOS), u"SRV02");
  EXPECT_EQ(name(srv_, ComputerNameDnsFullyQualified), u"srv02.kestrava.test");

  writeIdentityFile(root_ / "hosts/DC01/seed/identity.json",
            R"({"identity": [{"joinStatus": 3, "domainName": "KESTRAVA", "dnsDomainName": "kestrava.test",
                              "productType": 2, "suiteMask": "0x110"}]})");
  ComputerIdentity dc;
  ASSERT_EQ(ComputerIdentity::open(u"DC01", dc), ERROR_SUCCESS);
  EXPECT_EQ(dc.netUnjoinDomain({}, {}, 0), NERR_SetupDomainController);
  SERVER_INFO_101 s;
  ASSERT_EQ(dc.netServerGetInfo(s), ERROR_SUCCESS);
  EXPECT_EQ(s.sv101_type, SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_CTRL);
}

TEST_F(IdentityTest, ARootWithOnlyAnIdentitySeedIsComplete) {
  writeIdentityFile(root_ / "hosts/LONE/seed/identity.json", R"({"identity": [{"productType": 3}]})");
  ComputerIdentity lone;
  ASSERT_EQ(ComputerIdentity::open(u"lone", lone), ERROR_SUCCESS);
  EXPECT_EQ(name(lone, ComputerNameDnsFullyQualified), u"LONE");
  OSVERSIONINFOEXW v;
  ASSERT_EQ(lone.getVersionEx(v), ERROR_SUCCESS);
  EXPECT_EQ(v.dwBuildNumber, 7601u);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  IdentityRecord r;
  ASSERT_EQ(lone.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.joinStatus, NetSetupWorkgroupName);
  EXPECT_EQ(r.domainName, u"WORKGROUP");
  EXPECT_EQ(r.suiteMask, VER_SUITE_SINGLEUSERTS);
  EXPECT_EQ(r.installTime, 129750660000000000ULL);  // the base seed's 2012-03-01T09:00:00Z
}

TEST_F(IdentityTest, AMalformedIdentitySeedSeedsNothing) {
  const std::filesystem::path file = root_ / "hosts/LONE/seed/identity.json";
  writeIdentityFile(file, "{\n  \"identity\": [\n    {\"productType\": 3,\n     \"sutieMask\": 16}\n  ]\n}\n");
  ComputerIdentity lone;
  ASSERT_EQ(ComputerIdentity::open(u"LONE", lone), ERROR_SUCCESS);
  SeedError error;
  ASSERT_EQ(lone.machine().prepare(identityFacility(), &error), ERROR_FILE_CORRUPT);
  EXPECT_EQ(error.line, 4u);
  EXPECT_EQ(error.field, u"sutieMask");
  std::u16string out;
  EXPECT_EQ(lone.getComputerNameEx(ComputerNameNetBIOS, out), ERROR_FILE_CORRUPT);
  EXPECT_EQ(lone.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"X"), ERROR_FILE_CORRUPT);
  EXPECT_TRUE(journal(lone).empty());
}

TEST_F(IdentityTest, TwoProcessesOnAFreshRootSeedItsIdentityOnce) {
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ComputerIdentity id;
      std::u16string domain;
      NETSETUP_JOIN_STATUS status;
      ::_exit(ComputerIdentity::open(u"SRV01", id) || id.netGetJoinInformation(domain, status) || domain != u"KESTRAVA"
                  ? 1
                  : 0);
    }
    children.push_back(pid);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(srv_.machine().read(identityFacility(), "count", {},
                                [](Transaction& tx) -> DWORD {
                                  Statement q = tx.prepare("SELECT COUNT(*) FROM identity");
                                  return q.next() && q.integer(0) == 1 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
                                }),
            ERROR_SUCCESS);
}

TEST_F(IdentityTest, TheLinuxHostsRootAnswersWithItsLinuxNamesAndARenameStaysInTheStore) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(host));
  ComputerIdentity live;
  ASSERT_EQ(ComputerIdentity::open({}, live), ERROR_SUCCESS);
  ASSERT_TRUE(live.machine().live());
  const kes::fs::HostNames linux = kes::fs::linuxHostNames();
  EXPECT_EQ(name(live, ComputerNameNetBIOS), linux.netbios);
  EXPECT_EQ(name(live, ComputerNameDnsHostname), linux.hostname);
  EXPECT_EQ(name(live, ComputerNameDnsDomain), linux.dnsDomain);
  IdentityRecord r;
  ASSERT_EQ(live.read(r), ERROR_SUCCESS);
  EXPECT_NE(r.lastBoot, 130020174000000000ULL);  // the boot time is Linux's, not the base seed's

  ASSERT_EQ(live.setComputerNameEx(ComputerNamePhysicalDnsHostname, u"kes-renamed"), ERROR_SUCCESS);
  ASSERT_EQ(live.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(live, ComputerNameDnsHostname), u"kes-renamed");
  char after[256] = {};
  ASSERT_EQ(::gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(after, host);
}

// A reading answers repeats from what it read; each call must still meet the faults scripted for it.
TEST_F(IdentityTest, AReadingStillMeetsEachCallsScriptedFault) {
  struct Case {
    const char16_t* op;
    std::function<DWORD(const ComputerIdentity&)> call;
  } cases[] = {
      {u"read", [](const ComputerIdentity& id) { IdentityRecord r; return id.read(r); }},
      {u"GetComputerNameEx", [](const ComputerIdentity& id) { std::u16string n; return id.getComputerNameEx(0, n); }},
      {u"GetVersionEx", [](const ComputerIdentity& id) { OSVERSIONINFOEXW v; return id.getVersionEx(v); }},
      {u"NetServerGetInfo", [](const ComputerIdentity& id) { SERVER_INFO_101 s; return id.netServerGetInfo(s); }},
      {u"NetWkstaGetInfo", [](const ComputerIdentity& id) { WKSTA_INFO_101 w; return id.netWkstaGetInfo(w); }},
  };
  const IdentityReading reading(pc_.machine());
  for (const auto& c : cases) ASSERT_EQ(c.call(pc_), ERROR_SUCCESS) << toUtf8(c.op);
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.op));
    ASSERT_EQ(pc_.machine().faults().add({u"identity", c.op, u"", ERROR_NOT_READY, 1, 0}), ERROR_SUCCESS);
    EXPECT_EQ(c.call(pc_), ERROR_NOT_READY);
    EXPECT_EQ(c.call(pc_), ERROR_SUCCESS);
  }
}

TEST_F(IdentityTest, AReadingSeesTheChangesMadeThroughTheIdentityAndOnlyItsComputer) {
  const IdentityReading reading(pc_.machine());
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"PC01");
  EXPECT_EQ(name(srv_, ComputerNameNetBIOS), u"SRV01");
  WKSTA_INFO_101 w;
  ASSERT_EQ(pc_.netWkstaGetInfo(w), ERROR_SUCCESS);
  EXPECT_EQ(w.wki101_langroup, u"WORKGROUP");
  IdentityRecord r;
  ASSERT_EQ(pc_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.bootMode, 0u);

  // Each change is looked at before the next, which would make the reading forget all the same.
  ASSERT_EQ(pc_.setComputerNameEx(ComputerNamePhysicalDnsHostname, u"ws-renamed"), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"PC01");  // pending
  ASSERT_EQ(pc_.applyPendingNames(), ERROR_SUCCESS);
  EXPECT_EQ(name(pc_, ComputerNameNetBIOS), u"WS-RENAMED");
  SERVER_INFO_101 s;
  ASSERT_EQ(pc_.netServerGetInfo(s), ERROR_SUCCESS);
  EXPECT_EQ(s.sv101_name, u"WS-RENAMED");
  ASSERT_EQ(pc_.boot(1), ERROR_SUCCESS);
  ASSERT_EQ(pc_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.bootMode, 1u);
  ASSERT_EQ(pc_.netJoinDomain(u"LAB", {}, {}, {}, 0), ERROR_SUCCESS);
  ASSERT_EQ(pc_.netWkstaGetInfo(w), ERROR_SUCCESS);
  EXPECT_EQ(w.wki101_computername, u"WS-RENAMED");
  EXPECT_EQ(w.wki101_langroup, u"LAB");
  EXPECT_EQ(name(srv_, ComputerNameNetBIOS), u"SRV01");
}

// What another thread changes reaches a reading once a reading scope's snapshot would have.
TEST_F(IdentityTest, AReadingForgetsWhatItReadAfterAScopesHoldingTime) {
  const auto clock = std::make_shared<kes::machine::ManualClock>();
  const kes::machine::ScopedClock scoped(clock);
  const IdentityReading reading(pc_.machine());
  IdentityRecord r;
  ASSERT_EQ(pc_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.bootMode, 0u);
  std::thread([&] { EXPECT_EQ(pc_.boot(2), ERROR_SUCCESS); }).join();
  ASSERT_EQ(pc_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.bootMode, 0u) << "held for the scope's time";
  clock->advanceMs(kes::sync::ReadingScope::kHoldFor.count());
  ASSERT_EQ(pc_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.bootMode, 2u);
}
