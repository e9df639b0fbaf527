// Command 8's work (a refresh of the process monitor's tree and its blob) over 500 simulated processes
// of PC01 with 5 % of them changed before each refresh, beside a raw listing of the same rows from the
// process table, timed in the same run: "ratio" is the listing's time over the refresh's, in the thread's
// CPU time (a loaded machine stretches wall times at random); "wall_ratio" is the same in wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/operations/processtree.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"

namespace {

constexpr int kProcesses = 500;
constexpr int kChanged = kProcesses / 20;

struct BenchNetwork {
  BenchNetwork() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kes-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    std::filesystem::copy(KES_TEST_NETWORK, path, std::filesystem::copy_options::recursive);
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    if (kes::machine::Machine::open(u"PC01", computer) != 0) std::abort();
    std::vector<kes::processes::ProcessRecord> rows;
    if (kes::processes::Processes(computer).list(rows) != 0) std::abort();
    const DWORD rc = computer.write(kes::processes::processesFacility(), "bench", u"", {}, [&](kes::machine::Transaction& tx) {
      for (int i = static_cast<int>(rows.size()); i < kProcesses; ++i) {
        const std::string pid = std::to_string(20000 + i);
        if (const DWORD e = tx.exec("INSERT INTO process (pid, parentPid, name, imagePath, commandLine, threads, "
                                    "workingSet, cpuTime, handles) VALUES (" + pid + ", 1520, 'worker" + pid +
                                    ".exe', 'C:\\Tools\\worker" + pid + ".exe', 'C:\\Tools\\worker" + pid +
                                    ".exe -n " + pid + "', 4, 4096000, 0, 100)"))
          return e;
      }
      return DWORD(0);
    });
    if (rc != 0) std::abort();
  }
  ~BenchNetwork() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Moves CPU time and memory of one twentieth of the rows, a different part each round.
  void Change(int round) {
    const int first = 20000 + (round * kChanged) % kProcesses;
    computer.write(kes::processes::processesFacility(), "bench", u"", {}, [&](kes::machine::Transaction& tx) {
      return tx.exec("UPDATE process SET cpuTime = cpuTime + 100000, workingSet = workingSet + 4096 WHERE pid >= " +
                     std::to_string(first) + " AND pid < " + std::to_string(first + kChanged));
    });
  }
  std::filesystem::path path;
  kes::machine::Machine computer;
};

double ThreadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

BenchNetwork& Network() {
  static BenchNetwork network;
  return network;
}

void BM_RefreshBesideRawListing(benchmark::State& state) {
  BenchNetwork& network = Network();
  kes::agent::operations::CKesProcessTree tree(network.computer, nullptr);
  if (tree.TakeSnapshot(nullptr, false) != S_OK) return state.SkipWithError("snapshot failed");
  tree.Refresh(nullptr);
  const kes::processes::Processes table(network.computer);
  std::vector<kes::processes::ProcessRecord> rows;
  double raw = 0, refresh = 0, rawWall = 0, refreshWall = 0;
  std::size_t changed = 0;
  int round = 0;
  for (auto _ : state) {
    network.Change(round++);
    const auto a = std::chrono::steady_clock::now();
    const double ca = ThreadSeconds();
    if (table.list(rows)) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows.data());
    const auto b = std::chrono::steady_clock::now();
    const double cb = ThreadSeconds();
    if (tree.Refresh(nullptr) != S_OK) return state.SkipWithError("refresh failed");
    const std::vector<std::uint8_t> blob = tree.SerializeSnapshot(true);
    benchmark::DoNotOptimize(blob.data());
    const auto c = std::chrono::steady_clock::now();
    const double cc = ThreadSeconds();
    raw += cb - ca;
    refresh += cc - cb;
    rawWall += std::chrono::duration<double>(b - a).count();
    refreshWall += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(cc - cb);
    kes::agent::ProcessRefreshBlob decoded;
    if (kes::agent::ReadRefreshBlob(blob.data(), blob.size(), decoded)) changed = decoded.changed.size();
  }
  state.counters["processes"] = static_cast<double>(rows.size());
  state.counters["changed"] = static_cast<double>(changed);
  state.counters["raw_listing_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = refresh > 0 ? raw / refresh : 0;
  state.counters["wall_ratio"] = refreshWall > 0 ? rawWall / refreshWall : 0;
}
BENCHMARK(BM_RefreshBesideRawListing)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
