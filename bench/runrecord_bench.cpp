// A run record of 1,000 and of 10,000 nodes (20 values and 3 child objects each), written by 16 node
// threads, completed, read back as the reports read it, and merged by a re-run; beside pugixml building
// the same tree on one thread (the baseline) in the same run. Nodes are named by plain texts, made before
// the clock runs, so the figures are the record's own and not the directory's that resolves bind strings.
// The writing (without starting and ending its threads) and the baseline are timed in the process's CPU
// time (all threads together), which a busy shared machine does not inflate as it does wall time; the
// writing's rate by the wall clock is given beside it. The files live in a network root of their own,
// made for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <pugixml.hpp>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/janitor.h"
#include "bench/keepfreed.h"
#include "platform/fs/winpath.h"
#include "records/queryresult.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/model/member.h"

namespace {

using namespace nsScopeActionData;

constexpr int kThreads = 16;
constexpr int kValues = 20;
constexpr int kChildren = 3;

const std::filesystem::path& BenchRoot() {
  static const std::filesystem::path root = [] {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    std::filesystem::create_directories(std::filesystem::path(pattern) / "hosts" / "BENCHHOST" / "drive_c");
    return std::filesystem::path(pattern);
  }();
  return root;
}

double ProcessSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

QString Folder(int nodes) { return QStringLiteral("C:\\Bench\\Run%1").arg(nodes); }

struct Members {
  std::vector<SAO_MEMBER> values;
  SAO_MEMBER childValue;
};

const Members& TheMembers() {
  static const Members members = [] {
    Members m;
    Services::KCoS::Operator::OQryResult live;
    live.SetInfoLoaded(true);
    for (int i = 0; i < kValues; ++i) {
      SAO_MEMBER member;
      const QString name = QStringLiteral("Property %1").arg(i);
      member.SetAsAttribute(u"Computer", reinterpret_cast<const char16_t*>(name.utf16()), u"", SDT_TEXT, SDST_NONE, 0, 1,
                            0, 0, 0, 0, i % 2 ? u"Hardware" : u"System", 1);
      member.SetValueAsString(u"a value of some length");
      member.SetObjectStatus(live);
      m.values.push_back(member);
    }
    m.childValue.SetAsAttribute(u"Share", u"Path", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, 0, 0, 0, u"Share", 1);
    m.childValue.SetValueAsString(u"C:\\Shares\\Data");
    return m;
  }();
  return members;
}

// The nodes' and child objects' names, made before the clock runs: a run gets them from its scope.
struct Names {
  std::vector<QString> nodes;
  QString children[kChildren];
};

const Names& TheNames(int nodes) {
  static std::map<int, Names> made;
  Names& names = made[nodes];
  if (names.nodes.empty()) {
    for (int n = 0; n < nodes; ++n) names.nodes.push_back(QStringLiteral("PC%1").arg(n, 5, 10, QLatin1Char('0')));
    for (int c = 0; c < kChildren; ++c) names.children[c] = QStringLiteral("Share%1").arg(c);
  }
  return names;
}

struct Spent {
  double cpu = 0, wall = 0;
};

// A count the threads wait on by sleeping: std::latch spins and yields before it sleeps, and the CPU a
// waiting thread spends so would count as writing.
class Gate {
 public:
  explicit Gate(int count) : count_(count) {}
  void CountDown() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int count_;
};

// The node threads of one run: each writes its share of the nodes and describes the classes once. The
// process's CPU time and the wall time from the moment all threads stand ready until the last one is
// done go to *spent, so that starting and ending threads is not counted as writing: a thread that is
// done waits until the clocks are read before it ends, since giving back its stack costs time too.
void WriteNodes(CKesSA_Database& db, int nodes, bool failSome, Spent* spent = nullptr) {
  const Members& members = TheMembers();
  const Names& names = TheNames(nodes);
  const QString computer = QStringLiteral("Computer"), share = QStringLiteral("Share");
  Gate ready(kThreads), start(1), done(kThreads), measured(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.CountDown();
      start.Wait();
      const LONG computerClass = db.metadata_AddNode(computer, 0);
      const LONG shareClass = db.metadata_AddNode(share, computerClass);
      if (t == 0) {
        for (const SAO_MEMBER& m : members.values) db.metadata_AddProperty(computerClass, m);
        db.metadata_AddProperty(shareClass, members.childValue);
      }
      for (int n = t; n < nodes; n += kThreads) {
        const QString& name = names.nodes[static_cast<std::size_t>(n)];
        if (failSome && n % 4 == 0) {
          const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, name, 0);
          db.log_RegisterError(failed, EDO_CRITICAL, nullptr, u"The computer did not answer.");
          db.CloseHandleLog(failed);
          continue;
        }
        const LONG object = db.data_AddNode(computer, name, 0);
        for (const SAO_MEMBER& m : members.values) db.data_RegisterProperty(object, m);
        for (int c = 0; c < kChildren; ++c) {
          const LONG child = db.data_AddNode(share, names.children[c], object);
          db.data_RegisterProperty(child, members.childValue);
          db.CloseHandleReport(child);
        }
        db.CloseHandleReport(object);
        db.log_RegisterGoodNode(ST_COMPUTERS, name, 0);
      }
      done.CountDown();
      measured.Wait();
    });
  }
  ready.Wait();
  const double begin = ProcessSeconds();
  const auto wallBegin = std::chrono::steady_clock::now();
  start.CountDown();
  done.Wait();
  if (spent) {
    spent->cpu = ProcessSeconds() - begin;
    spent->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBegin).count();
  }
  measured.CountDown();
  for (std::thread& thread : threads) thread.join();
}

void Open(CKesSA_Database& db, int nodes, KSAS_DATAMODE mode) {
  if (!db.initializeWrite(Folder(nodes), QStringLiteral("Inventory"), {}, {}, ST_COMPUTERS, mode, 1, 0).IsSuccess())
    std::abort();
}

void Finish(CKesSA_Database& db, KSAS_DATAMODE mode, int nodes) {
  SA_EXEC_RUNSTAT stat;
  stat.execMode = mode;
  stat.dwGoodNodesCount = static_cast<DWORD>(nodes);
  db.add_RunStatistics(stat);
  if (!db.complete().IsSuccess()) std::abort();
}

// A completed record of that size, written once.
void EnsureRecord(int nodes) {
  BenchRoot();
  if (CKesSA_Database::IsDataAvailable(Folder(nodes), QStringLiteral("Inventory"))) return;
  CKesSA_Database db;
  Open(db, nodes, KSAS_NORMAL);
  WriteNodes(db, nodes, false);
  Finish(db, KSAS_NORMAL, nodes);
}

// A record of that size written and completed, the CPU and wall time of its writing in *spent.
void WriteRecord(int nodes, Spent* spent) {
  CKesSA_Database db;
  Open(db, nodes, KSAS_NORMAL);
  WriteNodes(db, nodes, false, spent);
  Finish(db, KSAS_NORMAL, nodes);
}

void BM_WriteNodes(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  BenchRoot();
  TheNames(nodes);
  Spent spent;
  WriteRecord(nodes, &spent);  // before the clock: see the note at the end
  double wall = 0;
  for (auto _ : state) {
    WriteRecord(nodes, &spent);
    state.SetIterationTime(spent.cpu);
    wall += spent.wall;
  }
  state.SetItemsProcessed(state.iterations() * nodes);
  // Beside the rate per CPU-second, the rate by the clock on the wall, which the threads share.
  state.counters["wall_nodes_per_second"] = static_cast<double>(state.iterations()) * nodes / wall;
}

void BM_WriteAndComplete(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  BenchRoot();
  for (auto _ : state) {
    CKesSA_Database db;
    Open(db, nodes, KSAS_NORMAL);
    WriteNodes(db, nodes, false);
    Finish(db, KSAS_NORMAL, nodes);
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_ReadBack(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  EnsureRecord(nodes);
  for (auto _ : state) {
    CKesSA_Database db;
    if (!db.initializeRead(Folder(nodes), QStringLiteral("Inventory"), nullptr).IsSuccess()) std::abort();
    DATA_SCOPE_OBJECTS objects;
    db.read_ScopeObjects(objects, 0);
    std::size_t values = 0;
    for (const DATA_SCOPE_OBJECT& object : objects) {
      OReportObjInfo info;
      DATA_SCOPE_OBJECTS children;
      QStringList types;
      db.read_ObjectInfo(object, info, &children, types, nullptr);
      values += static_cast<std::size_t>(info.GetHProps().GetCount());
      OReportObjPropertyList props, childValues;
      db.read_ObjectsProperties(children, props, childValues, nullptr);
      values += static_cast<std::size_t>(childValues.GetCount());
      db.CloseHandleReport(children);
    }
    db.CloseHandleReport(objects);
    if (values != static_cast<std::size_t>(nodes) * (kValues + kChildren)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_MergeReRun(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    EnsureRecord(nodes);
    state.ResumeTiming();
    CKesSA_Database db;
    Open(db, nodes, KSAS_RERUN_MERGE);
    WriteNodes(db, nodes, true);
    Finish(db, KSAS_RERUN_MERGE, nodes);
    state.PauseTiming();
    CKesSA_Database::ResetAllData(Folder(nodes), QStringLiteral("Inventory"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}

// The same tree built by pugixml alone on one thread.
void BM_PugixmlBaseline(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::vector<std::string> names, elements, children;
  for (int n = 0; n < nodes; ++n) names.push_back(TheNames(nodes).nodes[static_cast<std::size_t>(n)].toStdString());
  for (int v = 0; v < kValues; ++v) elements.push_back("Property_" + std::to_string(v));
  for (int c = 0; c < kChildren; ++c) children.push_back("Share" + std::to_string(c));
  const auto build = [&] {
    const double start = ProcessSeconds();
    pugi::xml_document doc;
    pugi::xml_node data = doc.append_child("KesDOG").append_child("Data");
    for (int n = 0; n < nodes; ++n) {
      pugi::xml_node object = data.append_child("Computer");
      object.append_attribute("Name") = names[static_cast<std::size_t>(n)].c_str();
      object.append_attribute("Source") = "";
      object.append_attribute("Timestamp") = "20130107100000.000000+060";
      for (int v = 0; v < kValues; ++v) {
        pugi::xml_node value = object.append_child(elements[static_cast<std::size_t>(v)].c_str());
        value.append_attribute("Category") = v % 2 ? "Hardware" : "System";
        value.append_child(pugi::node_pcdata).set_value("a value of some length");
      }
      for (int c = 0; c < kChildren; ++c) {
        pugi::xml_node child = object.append_child("Share");
        child.append_attribute("Name") = children[static_cast<std::size_t>(c)].c_str();
        child.append_attribute("Source") = "";
        child.append_attribute("Timestamp") = "20130107100000.000000+060";
        pugi::xml_node value = child.append_child("Path");
        value.append_attribute("Category") = "Share";
        value.append_child(pugi::node_pcdata).set_value("C:\\Shares\\Data");
      }
    }
    benchmark::DoNotOptimize(doc);
    return ProcessSeconds() - start;  // the tree is given back after, outside the clock as the writer's is
  };
  build();  // before the clock: see the note below
  for (auto _ : state) state.SetIterationTime(build());
  state.SetItemsProcessed(state.iterations() * nodes);
}

// A scope whose node threads could not be made: every node's failure noted, as the run notes each node it
// could not start, each in an error node of its own.
void BM_NodeFailures(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::vector<QString>& names = TheNames(nodes).nodes;
  const QString reason = QStringLiteral("Failed to spawn a new execution node.");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<CKesSA_Database>();
    if (!db->initializeWrite(Folder(nodes), QStringLiteral("Refused"), {}, {}, ST_COMPUTERS, KSAS_NORMAL, 0, 0)
             .IsSuccess()) {
      state.SkipWithError("the record could not be opened");
      return;
    }
    state.ResumeTiming();
    for (const QString& name : names) db->log_RegisterNodeFailure(ST_COMPUTERS, name, reason);
    state.PauseTiming();
    db.reset();
    CKesSA_Database::ResetAllData(Folder(nodes), QStringLiteral("Refused"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}

// Both sides build their tree once before the clock runs: on a virtual machine the first touch of fresh
// pages costs more than the work (at 10,000 nodes up to 25 times pugixml's own time), and only the first
// round touches them; later rounds reuse the memory the first freed, which the process keeps (main below).
// Google Benchmark 1.7 warms up only a bench given a minimum time of its own, which a command line could
// then not change. On a shared machine a neighbour's burst slows one thread's rounds by half for a second
// at a time: each side is timed five times over and its median stands, so that a burst moves neither.
BENCHMARK(BM_PugixmlBaseline)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteNodes)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteAndComplete)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBack)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeReRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeFailures)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both sides keep what they free for their next round: a 10,000-node tree takes more than the 64 MiB
  // the stores' own setting keeps.
  const int code = kes::bench::runKeepingFreedMemory(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(BenchRoot(), ec);
  return code;
}
