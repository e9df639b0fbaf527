// One scope action end to end over networks from the demo's generator: a container scope (the whole domain),
// a condition, three report properties and one execute action, run with up to 16 nodes; and the same reads
// and action through KesBase on one thread in a plain loop. Roots answer at once, or 10 ms later every time.
// The network is made outside the timing and removed afterwards; counters give the cost per computer.
#include <benchmark/benchmark.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/startup.h"
#include "demo/network.h"
#include "bench/scopeaction_loop.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

namespace {

namespace fs = std::filesystem;

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// A generated network root, the process pointed at it, removed at the end.
class BenchNetwork {
 public:
  BenchNetwork(std::size_t computers, DWORD delayMs) {
    std::string pattern = (fs::temp_directory_path() / "kes-scopeaction-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    ::setenv("KESTRAVA_ROOT", root_.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    ::setenv("KESTRAVA_USER", "KESDEMO\\benchadmin", 1);
    kes::demo::NetworkOptions options;
    options.description = KES_DEMO_DESCRIPTION;
    options.root = root_;
    options.computers = computers;
    options.adminComputer = "BENCHHOST";
    options.adminUser = "benchadmin";
    options.specials = false;
    options.delayMs = delayMs;
    error_ = kes::demo::makeNetwork(options, network_, message_);
  }
  ~BenchNetwork() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ok() const { return error_ == 0 && !root_.empty(); }
  const std::string& message() const { return message_; }
  const kes::demo::Network& network() const { return network_; }

 private:
  fs::path root_;
  kes::demo::Network network_;
  DWORD error_ = 0;
  std::string message_;
};

class Library {
 public:
  Library() {
    startup_.Add(SAO_DescriptorsStep());
    startup_.Add(SAO_ScopeObjectsStep());
    startup_.Add(BenchComputerObjectsStep());
    startup_.Start();
  }
  ~Library() { startup_.Shutdown(); }

 private:
  LibraryStartup startup_;
};

// "Total Physical RAM (KB)" above 0; report "OS Display Name", "Service Pack", "Available Physical RAM (KB)";
// execute "Update Group Policies".
bool MakeAction(KesScopeAction& action, const std::string& domainDn) {
  const SAO_RUNTIME_CLASS* computerClass = SAO_GetObjectClass(u"SA_ComputerObject");
  if (!computerClass) return false;
  const std::unique_ptr<SAO_RuntimeObject> made = computerClass->CreateObject();
  auto* computer = dynamic_cast<SA_baseObject*>(made.get());
  if (!computer) return false;
  action.setSAO_DefinitionDir(u"C:\\Bench");
  action.setSAO_Name(u"Bench");
  action.SetScopeType(ST_COMPUTERS);
  action.GetOutput()->SetOutputFolder(u"C:\\Bench\\Reports");
  action.GetOutput()->SetConvertType(SCVT_NONE);
  action.GetOutput()->SetAutoOpen(0);
  SAO_SCP_OBJECT record;
  record.Type = SOT_CONTAINER;
  record.container.BindString = QStringLiteral("LDAP://") + QString::fromStdString(domainDn);
  record.container.RecurseSubDirectory = 1;
  action.GetScope()->AddScopeObject(record, u"Bench");
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Bench");
  module->SetScopeType(ST_COMPUTERS);
  SAO_MEMBER ram;
  if (computer->Find_Property(u"Total Physical RAM (KB)", SAIT_REPORT, &ram) != 1) return false;
  ram.SetValueAsString(u"0");
  module->GetConditions()->Add(ram, SCT_GREATER, CS_ANY_INSTANCE);
  for (const char16_t* path : {u"OS Display Name", u"Service Pack", u"Available Physical RAM (KB)"}) {
    SAO_ACTION_ITEM item;
    if (computer->Find_Property(path, SAIT_REPORT, &item) != 1) return false;
    module->GetActions()->AddAction(&item);
  }
  SAO_ACTION_ITEM execute;
  if (computer->Find_Property(u"Update Group Policies", SAIT_EXECUTE, &execute) != 1) return false;
  execute.actionType = SAIT_EXECUTE;
  module->GetActions()->AddAction(&execute);
  action.GetActionModules()->AddModule(std::move(module));
  return true;
}

// Runs to the end, taking every status text as a host does.
DWORD RunToEnd(KesScopeAction& action, KSAS_STATUSINFO& status) {
  if (action.Execute(16, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL) != 0) return 1;
  DWORD code = 259;
  while (action.GetExecutionExitCode(&code) && code == 259) {
    if (status.hUpdateEvent && status.hUpdateEvent.isSet()) status.hUpdateEvent.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return code;
}

void BM_ScopeAction(benchmark::State& state) {
  const auto computers = static_cast<std::size_t>(state.range(0));
  const auto delayMs = static_cast<DWORD>(state.range(1));
  BenchNetwork net(computers, delayMs);
  if (!net.ok()) return state.SkipWithError(net.message().c_str());
  Library library;
  std::size_t nodes = 0;
  for (auto _ : state) {
    // One pass on fresh roots: their stores are made on first use, inside the timing, as in the loop.
    KSAS_STATUSINFO status;
    KesScopeAction action;
    if (!MakeAction(action, net.network().domainDn)) return state.SkipWithError("the computer class offers no such member");
    if (RunToEnd(action, status) != 0) return state.SkipWithError("the run did not complete");
    nodes = status.dwNodeCountTotal.load();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["per_computer"] =
      benchmark::Counter(static_cast<double>(computers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same reads and action through KesBase, one computer after another.
void BM_KesBaseLoop(benchmark::State& state) {
  const auto computers = static_cast<std::size_t>(state.range(0));
  const auto delayMs = static_cast<DWORD>(state.range(1));
  BenchNetwork net(computers, delayMs);
  if (!net.ok()) return state.SkipWithError(net.message().c_str());
  Library library;
  std::size_t acted = 0;
  for (auto _ : state) acted = BenchKesBaseLoop(net.network());
  state.counters["acted"] = static_cast<double>(acted);
  state.counters["per_computer"] =
      benchmark::Counter(static_cast<double>(computers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ScopeAction)
    ->ArgsProduct({{100, 1000, 10000}, {0, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_KesBaseLoop)->ArgsProduct({{100, 1000}, {0, 10}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
