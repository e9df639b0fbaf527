#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "collectors/hardware.h"
#include "collectors/loginhistory.h"
#include "collectors/software.h"
#include "collectors/startup.h"
#include "collectors/userdata.h"
#include "outside/kesbase/objects/user.h"
#include "collectors/servicecontrol.h"
#include "collectors/shares.h"
#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "platform/tests/listener.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/power/power.h"
#include "platform/tests/host_root.h"
#include "platform/tests/swap_after_check.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

using kesobjects::kUnknownComputer;
using kescomputer::MemberKind;

class ComputerTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    IntelVPro::CIntelVProServices::clearCache();
  }

  static void Bound(CKesComputer& c, const char16_t* name) { ASSERT_EQ(c.BindResolve(name), S_OK) << Utf8(Q(name)); }

  static const kescomputer::ComputerMember& Row(const char* member) {
    const kescomputer::ComputerMember* row = kescomputer::FindComputerMember(member);
    EXPECT_NE(row, nullptr) << member;
    return *row;
  }

  // Every top-level key of the answer is one of its class's keys with the class's type.
  static void ExpectClassKeys(const char* member, const MemberAnswer& a) {
    std::string cls = Row(member).record;
    if (cls.empty()) return;
    const bool list = cls.rfind("[]", 0) == 0;
    if (list) cls = cls.substr(2);
    std::map<std::string, int> table;
    for (const op::RecordKey& k : op::FindRecordKeys(cls)) table[k.name] = k.type;
    if (cls == "LoggedInUser")
      for (const op::RecordKey& k : op::FindRecordKeys("ONetworkObjectHandle")) table[k.name] = k.type;
    ASSERT_FALSE(table.empty()) << cls;
    std::vector<CoreObjects::ODataObject> records;
    if (list) {
      for (int pos = a.list.GetHeadPosition(); pos != 0;) records.push_back(a.list.GetNext(pos));
    } else {
      records.push_back(a.record);
    }
    for (const CoreObjects::ODataObject& r : records)
      for (const auto& [key, type] : TopKeys(r)) {
        ASSERT_TRUE(table.count(key)) << member << ": " << key << " is not a key of " << cls;
        EXPECT_EQ(type, table[key]) << member << ": " << key;
      }
  }
};

// What the fixture's PC01 answers, row by row (a substring of the printed answer).
const std::map<std::string, std::string> kPc01Values = {
    {"get_NetworkName", "PC01"},
    {"get_NetworkFriendlyName", "PC01"},
    {"get_IPAddress", "192.168.10.21"},
    {"IsPingable", "192.168.10.21"},
    {"get_CredentialsRealm", "PC01|WORKGROUP|"},
    {"get_ActInfo", "SamActNameUNC (17): \"WORKGROUP\\PC01\""},
    {"get_OSInfo", "Caption (17): \"Microsoft Windows 7 Professional\""},
    {"fastget_OSInformation", "Hostname (17): \"PC01\""},
    {"get_autoLoginInfo", "AutoLogin (4)"},
    {"get_SysEnvVariables", "Name (17): \"KES_HOME\""},
    {"get_HardwareSnapshot", "CPUs (2)"},
    {"get_MemoryInformation", "MemArrays (2)"},
    {"get_Processors", "Name (17)"},
    {"get_Services", "Name (17): \"BFE\""},
    {"get_Service", "DisplayName (17): \"Base Filtering Engine\""},
    {"get_Shares", "Name (17)"},
    {"get_Printers", "Name (17): \"Receipt\""},
    {"get_LocalDrives", "ShareName (17): \"\\\\SRV01\\Backup$\""},
    {"get_LoggedInUsersInfo", "UNCName (17): \"PC01\\pat\""},
    {"get_WinSessionState", "ConsoleUser (17): \"PC01\\pat\""},
    {"get_NetSettingsInfo", "NetAdapters (2)"},
    {"get_LocalUsers", "pat"},
    {"get_IVPro_IsAMTReadyIP", "|1"},
    {"get_IVPro_WebPortalURL", "https://192.168.10.22:16993"},
    {"get_IVPro_PowerState", "|1"},
    {"get_AgentsInfo", "vCurrent (17): \"8.05.04\""},
    {"get_RegistryObjects", "DataStr (17): \"Kestrava Test\""},
    {"get_FileSystemObjects", "Name (17): \"agenda.txt\""},
    {"get_StartupPrograms", "Type (9)"},
    {"get_wusSettings", "InstallTime (9): 3"},
    {"get_wusGetUpdates", "KB2753842"},
    {"get_wusGetHistory", "KB2736422"},
    {"get_Programs", "Mozilla Firefox"},
};

// Results that are not S_OK on PC01.
const std::map<std::string, HRESULT> kPc01Results = {
    {"fastcheck_CanConnectViaAgents", S_FALSE},    // nothing listens at its address
    {"get_IVPro_IsPowerMountedImage", S_FALSE},   // no image mounted
};

TEST_F(ComputerTest, EveryReadRowAnswersFromTheFixtureWithItsClassKeys) {
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  std::set<std::string> covered;
  for (const MemberRow& row : ReadRows()) {
    SCOPED_TRACE(row.member);
    covered.insert(row.member);
    MemberAnswer a;
    row.call(pc01, u"PC01", a);
    const auto result = kPc01Results.find(row.member);
    EXPECT_EQ(a.hr, result == kPc01Results.end() ? S_OK : result->second);
    ExpectClassKeys(row.member, a);
    if (const auto value = kPc01Values.find(row.member); value != kPc01Values.end()) {
      EXPECT_NE(a.Print().find(value->second), std::string::npos) << a.Print();
    }
  }
  for (const kescomputer::ComputerMember& member : kescomputer::ComputerMembers())
    if (member.kind == MemberKind::Read && std::string(member.name).rfind("Bind", 0) != 0) {
      EXPECT_TRUE(covered.count(member.name)) << member.name << " has no row";
    }
}

TEST_F(ComputerTest, ListsEqualWhatTheCollectorsGiveOnTheSameRoot) {
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  machine::Machine root;
  ASSERT_EQ(machine::Machine::open(u"PC01", root), 0u);
  const auto print = [](const CoreObjects::ODataObjectList& l) { return op::PrintRecordList(l); };

  CoreObjects::ODataObjectList viaObject, direct;
  ASSERT_EQ(pc01.get_Services(viaObject), S_OK);
  ASSERT_EQ(collectors::ListServices(root, direct, false), 0u);
  EXPECT_EQ(print(viaObject), print(direct));
  EXPECT_GT(viaObject.GetCount(), 3);

  viaObject.RemoveAll(), direct.RemoveAll();
  ASSERT_EQ(pc01.get_Shares(viaObject), S_OK);
  ASSERT_EQ(collectors::ListShares(root, direct), 0u);
  EXPECT_EQ(print(viaObject), print(direct));

  viaObject.RemoveAll(), direct.RemoveAll();
  ASSERT_EQ(pc01.get_dmGetDevices(viaObject), S_OK);
  ASSERT_EQ(collectors::CollectPnPDevices(root, direct), S_OK);
  EXPECT_EQ(print(viaObject), print(direct));
}

// A link is listed as an entry, never as a folder: two links to "." end a recursive listing at once.
TEST_F(ComputerTest, ARecursiveFileListingDoesNotDescendIntoLinks) {
  machine::Machine root;
  ASSERT_EQ(machine::Machine::open(u"PC01", root), 0u);
  const std::filesystem::path loop = root.folder() / "drive_c" / "Loop";
  std::filesystem::create_directories(loop / "Sub");
  std::ofstream(loop / "real.tmp") << "real";
  std::ofstream(loop / "Sub" / "deep.tmp") << "deep";
  std::filesystem::create_directory_symlink(".", loop / "Here");
  std::filesystem::create_directory_symlink("..", loop / "Sub" / "Back");
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  CKesChildObjectList children;
  ASSERT_EQ(pc01.get_FileSystemObjects(u"C:\\Loop", 1, children, op::ORunAsMode()), S_OK);
  QStringList names;
  for (const auto& child : children) names << child->get_Name();
  EXPECT_EQ(names.join(u' ').toStdString(), "Here real.tmp Sub Back deep.tmp");
}

TEST_F(ComputerTest, EveryMemberEmptiesTheCallersOutputFirst) {
  CKesComputer ws02;
  Bound(ws02, u"WS02");  // off: every read that needs it fails
  CoreObjects::ODataObjectList list;
  list.AddTail(op::OMacService());
  EXPECT_EQ(ws02.get_Services(list), kUnknownComputer);
  EXPECT_EQ(list.GetCount(), 0);
  op::OOSInfoSnapshot os;
  os.SetHostname(u"stale");
  EXPECT_EQ(ws02.get_OSInfo(os), kUnknownComputer);
  EXPECT_TRUE(os.GetHostname().GetWString().empty());
  CKesRootObjectList users;
  users.push_back(std::make_unique<CKesRootObject>());
  EXPECT_EQ(ws02.get_LocalUsers(users), kUnknownComputer);
  EXPECT_TRUE(users.empty());
}

TEST_F(ComputerTest, ATargetThatIsOffAnswers80070035WhereItMustBeOn) {
  CKesComputer ws02;
  Bound(ws02, u"WS02");
  for (const MemberRow& row : ReadRows()) {
    SCOPED_TRACE(row.member);
    MemberAnswer a;
    row.call(ws02, u"WS02", a);
    if (Row(row.member).needsOn) {
      EXPECT_EQ(a.hr, kUnknownComputer);
    }
  }
  EXPECT_EQ(ws02.get_NetworkName(), "WS02");
  QString address;
  EXPECT_EQ(ws02.get_IPAddress(address), S_OK);
  NetworkCom::ONetAddress ping;
  EXPECT_EQ(ws02.IsPingable(1, -1, ping, nullptr), 0);
}

TEST_F(ComputerTest, AnUnboundObjectAnswersE_HANDLE) {
  CKesComputer unbound;
  for (const MemberRow& row : ReadRows()) {
    if (Row(row.member).isStatic) continue;
    SCOPED_TRACE(row.member);
    MemberAnswer a;
    row.call(unbound, u"PC01", a);
    EXPECT_EQ(a.hr, row.value ? S_FALSE : E_HANDLE);
  }
  EXPECT_FALSE(unbound.GetLastErrorString().isEmpty());
}

TEST_F(ComputerTest, ARegisteredCredentialWithABadPasswordFailsEveryReadOfTheTarget) {
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  KesCredentials::KESCRED_REALM realm;
  ASSERT_EQ(pc01.get_CredentialsRealm(realm), S_OK);
  KesCredentials::KESCREDENTIALS credential;
  credential.csUser = QStringLiteral("pat");
  credential.csPassword = QStringLiteral("not the password");
  ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), S_OK);
  for (const MemberRow& row : ReadRows()) {
    if (!Row(row.member).needsOn || Row(row.member).isStatic) continue;
    SCOPED_TRACE(row.member);
    MemberAnswer a;
    row.call(pc01, u"PC01", a);
    EXPECT_EQ(a.hr, static_cast<HRESULT>(0x8007052Eu));
  }
  EXPECT_FALSE(pc01.GetLastErrorString().isEmpty());
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
}

TEST_F(ComputerTest, NobodyLoggedOnAnswers800704DDWithAnEmptyList) {
  CKesComputer dc01;
  Bound(dc01, u"DC01");
  CoreObjects::ODataObjectList users;
  EXPECT_EQ(dc01.get_LoggedInUsersInfo(users), static_cast<HRESULT>(0x800704DDu));
  EXPECT_EQ(users.GetCount(), 0);
}

TEST_F(ComputerTest, TheHostsOwnRootAnswersLive) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ScopedEnv hostName("KESTRAVA_COMPUTERNAME", std::string(name));
  machine::Machine host;
  ASSERT_EQ(machine::Machine::open(u"", host), 0u);
  ASSERT_TRUE(host.live());
  CKesComputer self;
  Bound(self, host.name().c_str());
  CKesChildObjectList processes;
  ASSERT_EQ(self.get_RunningProcesses(processes), S_OK);
  bool listed = false;
  for (const auto& child : processes)
    listed |= static_cast<const CKesComputerProcess*>(child.get())->m_dwPID == static_cast<DWORD>(getpid());
  EXPECT_TRUE(listed);
  op::OMacMemoryInfo memory;
  ASSERT_EQ(self.get_MemoryInformation(memory), S_OK);
  EXPECT_EQ(memory.GetOSPhysKB(), kes::testing::MemTotalKb());
}

TEST_F(ComputerTest, BindTakesEveryFormOfAComputersName) {
  struct Case {
    const char16_t* text;
    bool resolve;  // BindResolve, else Bind
    HRESULT hr;
    const char* name;
  } cases[] = {
      {u"LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test", false, S_OK, "WS01"},
      {u"WinNT://KESTRAVA/WS01,computer", false, S_OK, "WS01"},
      {u"KESTRAVA/WS01", true, S_OK, "WS01"},  // the NT bind string cut at ",computer"
      {u"KESTRAVA\\WS01", true, S_OK, "WS01"},
      {u"ws01.kestrava.test", true, S_OK, "WS01"},
      {u"192.168.10.41", true, S_OK, "WS01"},
      {u"WS01", true, S_OK, "WS01"},
      {u"PC01", false, S_OK, "PC01"},  // a plain name through Bind
      {u"WS02", true, S_OK, "WS02"},   // off, and still bound
      {u"NOSUCH", true, kUnknownComputer, ""},
      {u"10.9.9.9", true, kUnknownComputer, ""},
      {u"WinNT://KESTRAVA/NOSUCH,computer", false, kUnknownComputer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.text)));
    CKesComputer computer;
    EXPECT_EQ(c.resolve ? computer.BindResolve(c.text) : computer.Bind(c.text), c.hr);
    EXPECT_EQ(Utf8(computer.get_NetworkName()), c.name);
    EXPECT_EQ(computer.IsBound(), c.hr == S_OK);
    EXPECT_EQ(computer.kind(), c.hr == S_OK ? KES_OTYPE_COMPUTER : KES_OTYPE_UNKNOWN);
  }
}

// A scope binds thousands of computers before it reads any: binding opens no machine root (no store, no
// open files), the first read does, and a root whose store is damaged answers with the damage.
TEST_F(ComputerTest, BindingOpensTheMachineRootOnlyAtTheFirstRead) {
  const std::filesystem::path store = root_ / "hosts" / "WS01" / "machine.db";
  ASSERT_FALSE(std::filesystem::exists(store));
  CKesComputer ws01;
  ASSERT_EQ(ws01.Bind(kWs01), S_OK);
  EXPECT_EQ(Utf8(ws01.get_NetworkName()), "WS01");
  EXPECT_FALSE(std::filesystem::exists(store));
  op::OMacMemoryInfo memory;
  EXPECT_EQ(ws01.get_MemoryInformation(memory), S_OK);
  EXPECT_TRUE(std::filesystem::exists(store));

  const std::filesystem::path broken = root_ / "hosts" / "SRV01" / "machine.db";
  ASSERT_FALSE(std::filesystem::exists(broken));
  std::ofstream(broken, std::ios::binary) << "not a database";
  CKesComputer srv01;
  ASSERT_EQ(srv01.Bind(u"LDAP://CN=SRV01,CN=Computers,DC=kestrava,DC=test"), S_OK);
  EXPECT_EQ(Utf8(srv01.get_NetworkName()), "SRV01");
  EXPECT_EQ(srv01.get_MemoryInformation(memory), HRESULT_FROM_WIN32(ERROR_DATABASE_FAILURE));
  std::ifstream left(broken, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>()), "not a database");
}

TEST_F(ComputerTest, AccountInformationComesFromTheComputersDirectoryEntry) {
  CKesComputer ws01;
  Bound(ws01, u"WS01");
  op::OMacAccountInfo info;
  ASSERT_EQ(ws01.get_ActInfo(info), S_OK);
  EXPECT_EQ(info.GetSamActName().GetWString(), u"WS01");
  EXPECT_EQ(info.GetSamActNameUNC().GetWString(), u"KESTRAVA\\WS01");
  EXPECT_EQ(info.GetRDNname().GetWString(), u"CN=WS01");
  EXPECT_EQ(info.GetDescription().GetWString(), u"");
  EXPECT_EQ(info.GetLoc().GetWString(), u"Building 2, lab");
  EXPECT_EQ(info.GetADCreatedtime(), 1330594200u);  // 2012-03-01 09:30 UTC
  EXPECT_EQ(info.GetactFlags(), 4096);
  EXPECT_EQ(info.Getpwd_age(), 40);
  EXPECT_EQ(info.Getpwd_expired(), 0);
  std::set<std::string> keys;
  for (const auto& [key, type] : TopKeys(info)) keys.insert(key);
  std::set<std::string> table;
  for (const op::RecordKey& k : op::OMacAccountInfo::Keys()) table.insert(k.name);
  EXPECT_EQ(keys, table);
  EXPECT_EQ(ws01.get_NetworkFriendlyName(1), "ws01.kestrava.test");
}

TEST_F(ComputerTest, TheIdentityCacheAnswersWhileCachingIsOnForSixtySeconds) {
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  network::Adapters adapters;
  ASSERT_EQ(network::Adapters::open(u"PC01", adapters), 0u);
  std::vector<network::Adapter> list;
  ASSERT_EQ(adapters.list(list), 0u);
  ASSERT_FALSE(list.empty());
  network::Adapter adapter = list.front();
  const auto readdress = [&](const char16_t* address) {
    adapter.addresses = {{address, u"255.255.255.0"}};
    ASSERT_EQ(adapters.configure(adapter), 0u);
  };
  const auto address = [&] {
    QString out;
    EXPECT_EQ(pc01.get_IPAddress(out), S_OK);
    return Utf8(out);
  };

  EXPECT_EQ(address(), "192.168.10.21");
  readdress(u"192.168.10.121");
  EXPECT_EQ(address(), "192.168.10.21");  // cached
  pc01.ResetCacheData();
  EXPECT_EQ(address(), "192.168.10.121");

  pc01.m_CachingPair[0] = pc01.m_CachingPair[1] = 0;
  readdress(u"192.168.10.122");
  EXPECT_EQ(address(), "192.168.10.122");  // always read

  pc01.m_CachingPair[0] = pc01.m_CachingPair[1] = 1;
  EXPECT_EQ(address(), "192.168.10.122");
  readdress(u"192.168.10.123");
  clock_->advanceMs(59999);
  EXPECT_EQ(address(), "192.168.10.122");
  clock_->advanceMs(1);
  EXPECT_EQ(address(), "192.168.10.123");  // sixty seconds old

  readdress(u"192.168.10.124");
  EXPECT_TRUE(pc01.exec_IVPro_PowerOn().IsSuccess());
  EXPECT_EQ(address(), "192.168.10.124");  // an action drops the cache
}

TEST_F(ComputerTest, OneObjectServesEightThreadsWithTheSingleThreadAnswers) {
  CKesComputer pc01;
  Bound(pc01, u"PC01");
  const std::vector<MemberRow> rows = ReadRows();
  // Answers that change from call to call on their own are left out of the comparison: user handles
  // get new ids, and the listed files' access times move as they are read.
  const std::set<std::string> moving = {"get_LoggedInUsersInfo", "get_FileSystemObjects"};
  std::vector<std::string> expected;
  for (const MemberRow& row : rows) {
    MemberAnswer a;
    row.call(pc01, u"PC01", a);
    expected.push_back(a.Print());
  }
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> mismatches{0};
  std::mutex firstMu;
  std::string first;  // the first answer that differed, for the failure message
  const auto differs = [&](const MemberRow& row, const std::string& answer) {
    ++mismatches;
    std::lock_guard lock(firstMu);
    if (first.empty()) first = std::string(row.member) + ":\n" + answer;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          MemberAnswer a;
          rows[i].call(pc01, u"PC01", a);
          if (moving.count(rows[i].member)) continue;
          if (a.Print() != expected[i] || (a.hr != S_OK && a.hr != S_FALSE)) differs(rows[i], a.Print());
        }
        pc01.m_CachingPair[0] = pc01.m_CachingPair[1] = (round + t) % 2;
        pc01.m_NoUIPair[0] = pc01.m_NoUIPair[1] = round % 2;
        if (round % 5 == t % 5) pc01.ResetCacheData();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0) << first;
}

TEST_F(ComputerTest, LastErrorTextsAreKeptPerThread) {
  CKesComputer ws02;
  Bound(ws02, u"WS02");
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(ws02.get_Services(list), kUnknownComputer);
  const QString mine = ws02.GetLastErrorString();
  EXPECT_FALSE(mine.isEmpty());
  QString other = QStringLiteral("unset");
  std::thread([&] { other = ws02.GetLastErrorString(); }).join();
  EXPECT_TRUE(other.isEmpty());
  EXPECT_EQ(ws02.GetLastErrorString(), mine);
}

// A listener that takes the connection but never speaks the agent's protocol is no agent; the check
// against a running agent is in the agent link's suite.
TEST_F(ComputerTest, TheAgentCheckWantsMoreThanAListener) {
  SilentListener listener;
  ASSERT_NE(listener.Port(), 0);
  std::ofstream(root_ / "addresses") << "PC01 127.0.0.1:" << listener.Port() << "\n";
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"PC01", 200), 0);
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"SRV01", 200), 0);  // no entry
  listener.Close();
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"PC01", 200), 0);
}

TEST_F(ComputerTest, DisplayTablesNameTheCodes) {
  EXPECT_EQ(CKesComputer::osinfo_GetDomainRoleString(1), "Member Workstation");
  EXPECT_EQ(CKesComputer::osinfo_GetDomainRoleString(9), "Unknown");
  EXPECT_EQ(CKesComputer::osinfo_GetProductSuiteString(0x110), "Terminal Services, Single User Terminal Services");
  EXPECT_EQ(CKesComputer::osinfo_GetProductSuiteString(0), "");
  EXPECT_EQ(CKesComputer::osinfo_GetWakeTypeString(6), "Power Switch");
  EXPECT_EQ(CKesComputer::osinfo_GetOSLanguageString(1033), "English (United States)");
  EXPECT_EQ(CKesComputer::osinfo_GetOSLanguageString(0x0437), "Unknown (0x0437)");
  EXPECT_EQ(CKesComputer::osinfo_GetChassisTypeString(516), "Desktop, Notebook");
  EXPECT_EQ(CKesComputer::osinfo_GetChassisTypeString(0), "Unknown");
  EXPECT_EQ(CKesComputer::boarddev_GetTypeString(4), "SCSI Controller");
  EXPECT_EQ(CKesComputer::boarddev_GetTypeString(99), "Unknown");
}

TEST_F(ComputerTest, TheHistoriesStartupAndSoftwareEqualWhatTheCollectorsGive) {
  machine::Machine root;
  ASSERT_EQ(machine::Machine::open(u"PC01", root), 0u);
  op::OWinLoginEvent login;
  login.SetComputer(u"PC01");
  login.SetUserName(u"pat");
  login.SetUserDomain(u"PC01");
  login.SetTimeStart(1357545600);
  ASSERT_EQ(collectors::AddMachineLoginEvent(root, login, 25), 0u);
  op::ORCEvent session;
  session.SetadminUser(u"KESTRAVA\\anna");
  session.SetadminMac(u"ADMIN7");
  session.SetconsUser(u"PC01\\pat");
  session.SetstartTime(1357545600);
  ASSERT_EQ(collectors::AppendRemoteControlHistory(root, session, 25), 0u);

  CKesComputer pc01;
  Bound(pc01, u"PC01");
  struct Case {
    const char* member;
    std::function<HRESULT(CoreObjects::ODataObjectList&)> viaObject, direct;
  } cases[] = {
      {"get_LoginHistory", [&](auto& l) { return pc01.get_LoginHistory(l); },
       [&](auto& l) { collectors::ReadMachineLoginHistory(root, l); return S_OK; }},
      {"get_RMCLogHistory", [&](auto& l) { return pc01.get_RMCLogHistory(l); },
       [&](auto& l) { collectors::ReadRemoteControlHistory(root, l); return S_OK; }},
      {"get_StartupPrograms", [&](auto& l) { return pc01.get_StartupPrograms(l); },
       [&](auto& l) { return HRESULT_FROM_WIN32(collectors::ListStartupItems(root, l)); }},
      {"get_Programs", [&](auto& l) { return pc01.get_Programs(l); },
       [&](auto& l) { return HRESULT_FROM_WIN32(collectors::GetInstalledProducts(root, l)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    CoreObjects::ODataObjectList viaObject, direct;
    viaObject.AddTail(op::OMacService());  // stale
    ASSERT_EQ(c.viaObject(viaObject), S_OK);
    ASSERT_EQ(c.direct(direct), S_OK);
    EXPECT_GT(viaObject.GetCount(), 0);
    EXPECT_EQ(op::PrintRecordList(viaObject), op::PrintRecordList(direct));
  }
  CoreObjects::ODataObjectList history;
  ASSERT_EQ(pc01.get_wusGetHistory(history, 1), S_OK);
  EXPECT_EQ(history.GetCount(), 1);
}

TEST_F(ComputerTest, AUsersLoginHistoryIsReadFromTheUsersOwnFile) {
  op::OWinLoginEvent event;
  event.SetComputer(u"WS01");
  event.SetComputerDomain(u"KESTRAVA");
  event.SetUserName(u"anna");
  event.SetUserDomain(u"KESTRAVA");
  event.SetTimeStart(1357545600);
  const std::string line = kes::text::toUtf8(collectors::FormatUserHistoryRecord(event));
  const auto writeFile = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "KesNTUser.dat", std::ios::binary)
        << "<KesLoginHistoryData>\r\n" << line << "\r\nnot a record\r\n</KesLoginHistoryData>\r\n";
  };

  CKesUser anna;
  ASSERT_EQ(anna.Bind(kAnna), S_OK);
  anna.m_CachingPair[0] = 0;
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(anna.set_AccountProfilePath(QStringLiteral("\\\\SRV01\\C$\\Profiles\\anna")), S_OK);
  ASSERT_EQ(anna.SetInfo(), S_OK);
  std::filesystem::create_directories(root_ / "hosts" / "SRV01" / "drive_c" / "Profiles" / "anna");
  list.AddTail(op::OMacService());  // stale
  EXPECT_EQ(anna.get_LoginHistory(list), S_OK);  // no history yet
  EXPECT_EQ(list.GetCount(), 0);
  writeFile(root_ / "hosts" / "SRV01" / "drive_c" / "Profiles" / "anna.V2");
  ASSERT_EQ(anna.get_LoginHistory(list), S_OK);
  ASSERT_EQ(list.GetCount(), 1);
  const op::OWinLoginEvent read(list.GetAt(1));
  EXPECT_EQ(read.GetComputer().GetWString(), u"WS01");
  EXPECT_EQ(read.GetUserName().GetWString(), u"anna");

  CKesUser lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  ASSERT_EQ(lena.set_AccountProfilePath(QString()), S_OK);
  ASSERT_EQ(lena.SetInfo(), S_OK);
  lena.ResetCacheData();
  EXPECT_EQ(lena.get_LoginHistory(list), kesobjects::kNoRoamingProfile);

  CKesUser unbound;
  EXPECT_EQ(unbound.get_LoginHistory(list), kesobjects::kNotBound);
}

TEST_F(ComputerTest, AProfileIsNeitherMeasuredNorReadThroughALinkSwappedInAfterItsCheck) {
  CKesUser anna;
  ASSERT_EQ(anna.Bind(kAnna), S_OK);
  anna.m_CachingPair[0] = 0;
  ASSERT_EQ(anna.set_AccountProfilePath(QStringLiteral("\\\\SRV01\\C$\\Profiles\\anna")), S_OK);
  ASSERT_EQ(anna.SetInfo(), S_OK);
  const std::filesystem::path profile = root_ / "hosts" / "SRV01" / "drive_c" / "Profiles" / "anna";
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directories(profile);
  // Outside waits a profile of its own: two megabytes and a login record.
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "big.bin").close();
  std::filesystem::resize_file(outside / "big.bin", 2u << 20);
  op::OWinLoginEvent event;
  event.SetComputer(u"WS01");
  event.SetUserName(u"anna");
  event.SetTimeStart(1357545600);
  std::ofstream(outside / "KesNTUser.dat", std::ios::binary)
      << "<KesLoginHistoryData>\r\n" << kes::text::toUtf8(collectors::FormatUserHistoryRecord(event))
      << "\r\n</KesLoginHistoryData>\r\n";
  const struct {
    const char* what;
    std::function<HRESULT()> read;
  } cases[] = {
      {"size", [&] {
         ULONGLONG megabytes = 0;
         const HRESULT h = anna.get_ProfileSize(megabytes);
         return megabytes ? S_OK : h;
       }},
      {"time stamp", [&] {
         KESTIMESTAMP stamp;
         return anna.get_ProfileTimeStamp(stamp);
       }},
      {"login history", [&] {
         CoreObjects::ODataObjectList list;
         const HRESULT h = anna.get_LoginHistory(list);
         return list.GetCount() ? S_OK : h;
       }},
  };
  for (const auto& c : cases) {
    kes::testing::SwapAfterCheck swap(profile, outside);
    EXPECT_EQ(c.read(), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)) << c.what;
  }
  // In place, the profile is the empty folder it is.
  ULONGLONG megabytes = 1;
  ASSERT_EQ(anna.get_ProfileSize(megabytes), S_OK);
  EXPECT_EQ(megabytes, 0u);
}

TEST_F(ComputerTest, TheStartUpStepMakesComputerObjects) {
  LibraryStartup startup;
  startup.Add(ComputerObjectsStep());
  startup.Start();
  EXPECT_NE(dynamic_cast<CKesComputer*>(CKesRootObject::Create(KES_OTYPE_COMPUTER).get()), nullptr);
  startup.Shutdown();
  EXPECT_EQ(dynamic_cast<CKesComputer*>(CKesRootObject::Create(KES_OTYPE_COMPUTER).get()), nullptr);
}

}  // namespace
}  // namespace kes::testing
