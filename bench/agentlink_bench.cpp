// KesBase's agent link beside its direct link, on a fixture-network copy with real agents (the agent
// harness), every call as each computer's administrator. One run gives the ratios:
// - Link/Services/agent beside Link/Services/direct (WS01 with 120 services), and Link/OSInfo/agent
//   beside Link/OSInfo/direct: at least 0.1x the direct link's items per second;
// - Connection/pooled beside Connection/each_call (one small read, a new authenticated connection per
//   call): the pool at least 5x faster;
// - Inventory/agent beside Inventory/direct: the demo inventory's reads (operating system, memory,
//   processors, drives, programs) over the fixture's four powered-on computers, each with its agent;
//   computers per second at least 0.25x the direct link's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "agent/host/testing/agent_harness.h"
#include "bench/janitor.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/text/qstring.h"

namespace {

namespace op = Services::KCoS::Operator;
using kescomputer::LinkMode;

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

const std::vector<std::u16string> kComputers = {u"DC01", u"PC01", u"SRV01", u"WS01"};

// WS01's seed grows to 120 services before anything opens its root.
void GrowServices(const std::filesystem::path& root) {
  const std::filesystem::path seed = root / "hosts" / "WS01" / "seed" / "services.json";
  std::ifstream in(seed, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  QJsonArray services = document.value("service").toArray();
  for (int i = services.size(); i < 120; ++i) {
    QJsonObject s;
    s["name"] = QStringLiteral("BenchSvc%1").arg(i);
    s["displayName"] = QStringLiteral("Bench service %1").arg(i);
    s["description"] = QStringLiteral("One of the bench's services.");
    s["type"] = 16;
    s["start"] = 3;
    s["binaryPath"] = QStringLiteral("C:\\Bench\\svc%1.exe").arg(i);
    s["controlsAccepted"] = 1;
    s["state"] = 1;
    services.append(s);
  }
  document["service"] = services;
  std::ofstream(seed, std::ios::binary | std::ios::trunc) << QJsonDocument(document).toJson().toStdString();
}

struct Agents {
  std::filesystem::path root;
  std::unique_ptr<kes::agent::testing::AgentHarness> harness;
  Agents() {
    root = kes::bench::temporaryFolder();
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "TESTHOST", 1);
    harness = std::make_unique<kes::agent::testing::AgentHarness>(root);
    GrowServices(root);
    for (const std::u16string& name : kComputers) {
      if (harness->Start(name)) Fail("agent");
      KesCredentials::KESCRED_REALM realm;
      realm.csComputer = kes::text::toQString(name);
      KesCredentials::KESCREDENTIALS credential;
      credential.csUser = QStringLiteral("Administrator");
      credential.csPassword = QStringLiteral("Admin#") + realm.csComputer;
      if (KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0) != S_OK) Fail("credential");
    }
  }
  ~Agents() {
    kescomputer::AgentConnectionPool::Shared().CloseIdle();
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Agents& Served() {
  static Agents agents;
  return agents;
}

void Bound(CKesComputer& computer, const char16_t* name, LinkMode mode) {
  if (computer.BindResolve(name) != S_OK) Fail("bind");
  computer.SetLinkMode(mode);
}

// One read of WS01 per iteration; `read` answers whether it succeeded.
template <typename Read>
void LinkRead(benchmark::State& state, LinkMode mode, Read read) {
  Served();
  CKesComputer ws01;
  Bound(ws01, u"WS01", mode);
  for (auto _ : state)
    if (!read(ws01)) return state.SkipWithError("read");
  state.SetItemsProcessed(state.iterations());
}

bool Services120(CKesComputer& c) {
  CoreObjects::ODataObjectList list;
  return c.get_Services(list) == S_OK && list.GetCount() >= 120;
}
bool OSInfo(CKesComputer& c) {
  op::OOSInfoSnapshot record;
  return c.get_OSInfo(record) == S_OK;
}
BENCHMARK_CAPTURE(LinkRead, services_direct, LinkMode::Direct, Services120)->Name("Link/Services/direct")->UseRealTime();
BENCHMARK_CAPTURE(LinkRead, services_agent, LinkMode::Agent, Services120)->Name("Link/Services/agent")->UseRealTime();
BENCHMARK_CAPTURE(LinkRead, osinfo_direct, LinkMode::Direct, OSInfo)->Name("Link/OSInfo/direct")->UseRealTime();
BENCHMARK_CAPTURE(LinkRead, osinfo_agent, LinkMode::Agent, OSInfo)->Name("Link/OSInfo/agent")->UseRealTime();

void Connection(benchmark::State& state, bool pooled) {
  Served();
  kescomputer::AgentLinkSetup setup;
  if (kescomputer::FindAgentTarget(u"WS01", 0, setup.target)) return state.SkipWithError("target");
  kes::machine::Machine ws01;
  if (kes::machine::Machine::open(u"WS01", ws01)) return state.SkipWithError("root");
  setup.direct = kescomputer::MakeDirectLink(ws01);
  setup.logon = [] { return kes::agent::AgentLogon(u"WS01\\Administrator", u"Admin#WS01"); };
  setup.pooled = pooled;
  const std::shared_ptr<kescomputer::ComputerLink> link = kescomputer::MakeAgentLink(setup);
  for (auto _ : state) {
    op::OMacMemoryInfo memory;
    if (link->MemoryInfo(memory) != S_OK) return state.SkipWithError("MemoryInfo");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(Connection, pooled, true)->Name("Connection/pooled")->UseRealTime();
BENCHMARK_CAPTURE(Connection, each_call, false)->Name("Connection/each_call")->UseRealTime();

// The results of the demo inventory's reads on one computer (a computer without an answer to one of them
// fails that read alike through both links).
std::vector<HRESULT> InventoryReads(CKesComputer& computer) {
  op::OOSInfoSnapshot os;
  op::OMacMemoryInfo memory;
  CoreObjects::ODataObjectList processors, drives, programs;
  return {computer.get_OSInfo(os), computer.get_MemoryInformation(memory), computer.get_Processors(processors, 1),
          computer.get_LocalDrives(drives, nullptr, 1, 0), computer.get_Programs(programs)};
}

void Inventory(benchmark::State& state, LinkMode mode) {
  Served();
  std::vector<std::vector<HRESULT>> direct;
  for (const std::u16string& name : kComputers) {
    CKesComputer computer;
    Bound(computer, name.c_str(), LinkMode::Direct);
    direct.push_back(InventoryReads(computer));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kComputers.size(); ++i) {
      CKesComputer computer;
      Bound(computer, kComputers[i].c_str(), mode);
      if (InventoryReads(computer) != direct[i]) return state.SkipWithError("results differ from the direct link's");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kComputers.size()));
}
BENCHMARK_CAPTURE(Inventory, direct, LinkMode::Direct)->Name("Inventory/direct")->UseRealTime();
BENCHMARK_CAPTURE(Inventory, agent, LinkMode::Agent)->Name("Inventory/agent")->UseRealTime();

}  // namespace
