// Every read with an agent form, on WS01 through the direct link and through its running agent: equal
// results, keys, value types and values, except the rows that name a known difference.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"

namespace kes::testing {
namespace {

using kescomputer::AgentLinkRequestsSent;
using kescomputer::LinkMode;

// The link operation each read member of the computer object reaches.
const std::map<std::string, std::string_view>& ReadOperations() {
  static const std::map<std::string, std::string_view> kOps = {
      {"get_OSInfo", "OSInfo"},
      {"get_autoLoginInfo", "AutoLogin"},
      {"get_SysEnvVariables", "EnvVariables"},
      {"get_UserEnvVariables", "EnvVariables"},
      {"exec_GetShutdownActionScheduled", "ScheduledShutdown"},
      {"get_HardwareSnapshot", "HardwareSnapshot"},
      {"get_MemoryInformation", "MemoryInfo"},
      {"get_MainBoardInformation", "BaseBoard"},
      {"get_Processors", "Processors"},
      {"get_dmGetSystemSlots", "SystemSlots"},
      {"get_dmGetBusDevices", "BusDevices"},
      {"get_dmGetDevices", "PnPDevices"},
      {"get_dmGetPortConnectors", "PortConnectors"},
      {"get_Services", "Services"},
      {"get_Devices", "Services"},
      {"get_Service", "Service"},
      {"get_Shares", "Shares"},
      {"get_ShareConnections", "ShareConnections"},
      {"get_OSessions", "NetSessions"},
      {"get_OFiles", "OpenFiles"},
      {"get_LoggedInUsersInfo", "LoggedInUsers"},
      {"get_WinSessionState", "SessionState"},
      {"get_NetSettingsInfo", "NetConfig"},
      {"get_FileSystemObjects", "FileSystemObjects"},
      {"get_RegistryObjects", "RegistryObjects"},
      {"get_StartupPrograms", "StartupPrograms"},
      {"get_wusSettings", "UpdateSettings"},
      {"get_wusGetUpdates", "Updates"},
      {"get_wusGetHistory", "UpdateHistory"},
      {"get_LoginHistory", "LoginHistory"},
      {"get_RMCLogHistory", "RemoteControlHistory"},
      {"get_Programs", "Programs"},
  };
  return kOps;
}

// The reads of the link table: its rows from OSInfo to Programs, the interface's read section.
std::set<std::string_view> AgentFormReads() {
  std::set<std::string_view> reads;
  bool inside = false;
  for (const kescomputer::AgentLinkRow& row : kescomputer::AgentLinkRows()) {
    if (row.operation == "OSInfo") inside = true;
    if (inside && !row.Direct()) reads.insert(row.operation);
    if (row.operation == "Programs") break;
  }
  return reads;
}

// An answer as comparable text: a handle's "id" is made afresh for every handle, by either link.
std::string Steady(const MemberAnswer& answer) {
  std::istringstream lines(answer.Print());
  std::string out, line;
  while (std::getline(lines, line))
    if (line.find("id (12): ") != 2) out += line + "\n";
  return out;
}

MemberAnswer Read(const MemberRow& row, LinkMode mode) {
  CKesComputer computer;
  MemberAnswer answer;
  answer.hr = E_FAIL;
  if (BindWs01(computer, mode)) row.call(computer, u"WS01", answer);
  return answer;
}

class ReadsTest : public ConformanceTest {
 protected:
  // Whether the running agent has a handler for the row's commands: one it lacks answers "unsupported"
  // (ID 0), which the link reads as 0x8007000D.
  bool AgentServes(const kescomputer::AgentLinkRow& row) {
    agent::AgentClient client;
    if (harness_->Connect(client, u"WS01", agent::testing::Account::Administrator) != S_OK) return false;
    for (const std::uint16_t id : row.commands) {
      if (id == 0) break;
      agent::KesCSFrame request, answer;
      request.ID = id;
      if (client.Call(request, answer) != 0 || answer.ID == 0) return false;
    }
    return true;
  }
};

TEST_F(ReadsTest, EveryAgentFormReadIsCovered) {
  std::set<std::string_view> covered;
  for (const auto& [member, operation] : ReadOperations()) covered.insert(operation);
  for (const std::string_view read : AgentFormReads()) EXPECT_TRUE(covered.count(read)) << read;
  std::set<std::string> rows;
  for (const MemberRow& row : ReadRows()) rows.insert(row.member);
  for (const auto& [member, operation] : ReadOperations()) EXPECT_TRUE(rows.count(member)) << member;
}

TEST_F(ReadsTest, BothLinksGiveTheSameAnswers) {
  for (const MemberRow& row : ReadRows()) {
    const auto it = ReadOperations().find(row.member);
    if (it == ReadOperations().end()) continue;
    SCOPED_TRACE(row.member);
    const kescomputer::AgentLinkRow* link = kescomputer::FindAgentLinkRow(it->second);
    ASSERT_NE(link, nullptr);
    const MemberAnswer direct = Read(row, LinkMode::Direct);
    const std::uint64_t before = AgentLinkRequestsSent();
    const MemberAnswer agent = Read(row, LinkMode::Agent);
    EXPECT_GT(AgentLinkRequestsSent(), before);
    if (!AgentServes(*link)) {
      // Never an empty success in its place.
      EXPECT_EQ(agent.hr, kescomputer::kAgentUnreadable);
      std::printf("agent without a handler for %s: compared once it has one\n", row.member);
      continue;
    }
    EXPECT_EQ(agent.hr, direct.hr);
    if (!link->difference.empty()) continue;
    EXPECT_EQ(Steady(agent), Steady(direct));
  }
}

TEST_F(ReadsTest, RecursiveListingsFillThePathAsked) {
  for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
    CKesComputer ws01;
    Bind(ws01, mode);
    CKesChildObjectList keys;
    ASSERT_EQ(ws01.get_RegistryObjects(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab", 1, keys), S_OK);
    ASSERT_FALSE(keys.empty());
    for (const auto& key : keys) EXPECT_FALSE(key->data().GetStringW("Path").empty());
  }
}

// Eight threads on one computer object, every agent-form read twenty times: the answers of one thread
// alone, on at most four connections.
TEST_F(ReadsTest, ManyThreadsShareFourConnections) {
  std::vector<std::pair<const MemberRow*, std::string>> expected;
  const std::vector<MemberRow> rows = ReadRows();
  for (const MemberRow& row : rows)
    if (ReadOperations().count(row.member) && !kescomputer::FindAgentLinkRow(ReadOperations().at(row.member))->longRow)
      expected.emplace_back(&row, Steady(Read(row, LinkMode::Agent)));
  CKesComputer ws01;
  Bind(ws01, LinkMode::Agent);
  kescomputer::AgentTarget target;
  ASSERT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, target), 0u);
  std::atomic<std::size_t> mostOpen{0};
  std::atomic<int> mismatches{0};
  std::mutex firstMu;
  std::string first;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& [row, want] : expected) {
          MemberAnswer a;
          row->call(ws01, u"WS01", a);
          if (Steady(a) != want && ++mismatches == 1) {
            std::lock_guard lock(firstMu);
            first = std::string(row->member) + ":\n" + Steady(a) + "\nwanted\n" + want;
          }
          const std::size_t open = kescomputer::AgentConnectionPool::Shared().OpenCount(target);
          std::size_t seen = mostOpen.load();
          while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
          }
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0) << first;
  EXPECT_LE(mostOpen.load(), kescomputer::AgentConnectionPool::kPerTarget);
  EXPECT_GE(mostOpen.load(), 1u);
}

}  // namespace
}  // namespace kes::testing
