// One scope action end to end over networks from the demo's generator: a container scope (the whole domain),
// a condition, three report properties and one execute action, run with up to 16 nodes; and the same reads
// and action through KesBase on one thread in a plain loop. Roots answer at once, or 10 ms later every time.
// The network is made outside the timing and removed afterwards; counters give the cost per computer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/startup.h"
#include "demo/network.h"
#include "bench/scopeaction_loop.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/engine/tests/operatorsession.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

namespace {

namespace fs = std::filesystem;

// Removes a folder when this process ends, however it ends: a child of its own process group (so a ^C
// to the bench's group spares it) waits for the end of a pipe only this process holds, then runs rm.
class Janitor {
 public:
  explicit Janitor(const fs::path& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it, only calls safe in a forked child.
    const std::string path = folder.string();
    char rm[] = "/bin/rm";
    char flags[] = "-rf";
    char dashes[] = "--";
    std::vector<char> target(path.begin(), path.end());
    target.push_back('\0');
    char* argv[] = {rm, flags, dashes, target.data(), nullptr};
    child_ = ::fork();
    if (child_ == 0) {
      ::setpgid(0, 0);
      ::signal(SIGINT, SIG_IGN);
      ::close(ends[1]);
      char byte;
      ssize_t got;
      do got = ::read(ends[0], &byte, 1);
      while (got < 0 && errno == EINTR);
      ::execv(rm, argv);
      ::_exit(127);
    }
    ::close(ends[0]);
    if (child_ < 0) {
      ::close(ends[1]);
      return;
    }
    held_ = ends[1];
  }
  ~Janitor() {
    if (held_ < 0) return;
    ::close(held_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

 private:
  pid_t child_ = -1;
  int held_ = -1;
};

// A generated network root, the process pointed at it, removed at the end (by the janitor when the bench
// is killed or crashes).
class BenchNetwork {
 public:
  BenchNetwork(std::size_t computers, DWORD delayMs) {
    std::string pattern = (fs::temp_directory_path() / "kes-scopeaction-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    if (!root_.empty()) janitor_ = std::make_unique<Janitor>(root_);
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
    options.tempFiles = false;
    error_ = kes::demo::makeNetwork(options, network_, message_);
  }
  ~BenchNetwork() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool ok() const { return error_ == 0 && !root_.empty(); }
  const std::string& message() const { return message_; }
  const kes::demo::Network& network() const { return network_; }

 private:
  fs::path root_;
  std::unique_ptr<Janitor> janitor_;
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
    // The computer's rows are Operator requests: without the service every node fails at its condition.
    kes::testing::StartOperatorSession();
  }
  ~Library() {
    kes::testing::StopOperatorSession();
    startup_.Shutdown();
  }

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
  std::size_t nodes = 0, failed = 0;
  for (auto _ : state) {
    // One pass on fresh roots: their stores are made on first use, inside the timing, as in the loop.
    KSAS_STATUSINFO status;
    KesScopeAction action;
    if (!MakeAction(action, net.network().domainDn)) return state.SkipWithError("the computer class offers no such member");
    if (RunToEnd(action, status) != 0) return state.SkipWithError("the run did not complete");
    nodes = status.dwNodeCountTotal.load();
    failed = status.dwNodeCountFailed.load();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["failed"] = static_cast<double>(failed);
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
