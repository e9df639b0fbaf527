// KesDOG insertions against pugixml appending the same nodes (the baseline), and the insertion rate when
// 8 threads share one document against 1 thread. Each insertion is one element with two attributes and two
// properties, as the run record writes a node.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <string>
#include <thread>
#include <vector>

#include "bench/keepfreed.h"
#include "outside/kesdog/kesdog.h"

namespace {

constexpr int kInsertions = 100000;

struct Names {
  std::vector<std::u16string> wide;
  std::vector<std::string> narrow;
};

const Names& TheNames() {
  static const Names names = [] {
    Names n;
    for (int i = 0; i < kInsertions; ++i) {
      const std::string name = "PC-" + std::to_string(i);
      n.narrow.push_back(name);
      n.wide.emplace_back(name.begin(), name.end());
    }
    return n;
  }();
  return names;
}

void InsertRange(KesDOG& doc, LONG parent, int from, int to) {
  const Names& names = TheNames();
  for (int i = from; i < to; ++i) {
    const LONG node = doc.InsertObject(u"Computer", parent);
    doc.AddAttribute(node, u"Name", names.wide[i].c_str());
    doc.AddAttribute(node, u"Source", u"KESTRAVA");
    doc.AddProperty(node, u"Operating_System", u"Linux");
    doc.AddProperty(node, u"Index", LONG{i});
    doc.CloseHandle(node);
  }
}

// Every bench builds its document once before the clock runs: on a virtual machine the first touch of fresh
// pages costs ten times the work, and only the first round touches them; later rounds reuse the memory the
// first freed, which the process keeps (main below). Without it a slow round is timed alone, since Google
// Benchmark stops after one round that takes longer than its minimum time.
void BM_KesDOGInsert(benchmark::State& state) {
  TheNames();
  const auto round = [] {
    KesDOG doc;
    KESDOG_INIT init;
    init.mode = 1;
    doc.InitializeWrite(init);
    InsertRange(doc, doc.InsertObject(u"Data", 0), 0, kInsertions);
    benchmark::DoNotOptimize(doc.GetObjectHasChild(0));
  };
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kInsertions);
}
BENCHMARK(BM_KesDOGInsert)->Unit(benchmark::kMillisecond);

void BM_PugixmlAppendBaseline(benchmark::State& state) {
  const Names& names = TheNames();
  const auto round = [&names] {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("KesDOG");
    pugi::xml_node data = root.append_child("Data");
    for (int i = 0; i < kInsertions; ++i) {
      pugi::xml_node node = data.append_child("Computer");
      node.append_attribute("Name").set_value(names.narrow[i].c_str());
      node.append_attribute("Source").set_value("KESTRAVA");
      node.append_child("Operating_System").append_child(pugi::node_pcdata).set_value("Linux");
      node.append_child("Index").append_child(pugi::node_pcdata).set_value(std::to_string(i).c_str());
    }
    benchmark::DoNotOptimize(root.first_child());
  };
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kInsertions);
}
BENCHMARK(BM_PugixmlAppendBaseline)->Unit(benchmark::kMillisecond);

// The same 100,000 insertions shared among the given number of threads, into one document.
void BM_KesDOGInsertThreads(benchmark::State& state) {
  TheNames();
  const int threads = static_cast<int>(state.range(0));
  const auto round = [threads] {
    KesDOG doc;
    KESDOG_INIT init;
    init.mode = 1;
    doc.InitializeWrite(init);
    const LONG data = doc.InsertObject(u"Data", 0);
    std::vector<std::thread> workers;
    const int share = kInsertions / threads;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&doc, data, t, share] { InsertRange(doc, data, t * share, (t + 1) * share); });
    for (std::thread& worker : workers) worker.join();
    benchmark::DoNotOptimize(doc.GetObjectHasChild(0));
  };
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kInsertions);
}
BENCHMARK(BM_KesDOGInsertThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return kes::bench::runKeepingFreedMemory(argc, argv); }
