// KesBase's computer object beside the collectors it calls, on the same root and in the same run:
// get_Services over a computer of 120 services against ListServices, and get_OSInfo against
// BuildOsInfoRecord. The difference is what the object adds per call: the checks, the power test,
// the effective account's token and the impersonation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchroot.h"
#include "collectors/osinfo.h"
#include "collectors/servicecontrol.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace {

constexpr std::size_t kServices = 120;

using kes::bench::fail;

struct BenchComputer : kes::bench::BenchRoot {
  BenchComputer() {
    kes::services::ServiceManager manager;
    if (kes::services::ServiceManager::open(u"", SC_MANAGER_ALL_ACCESS, manager)) fail("service manager");
    std::vector<kes::services::ServiceEntry> entries;
    if (manager.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, entries)) fail("enumeration");
    for (std::size_t i = entries.size(); i < kServices; ++i) {
      const std::u16string name = u"KesBench" + kes::text::toUtf16(std::to_string(i));
      kes::services::ServiceConfig config;
      config.binaryPathName = u"C:\\Program Files\\Kestrava\\" + name + u".exe";
      config.serviceStartName = u"LocalSystem";
      config.displayName = u"Bench service " + name;
      kes::services::Service made;
      if (manager.createService(name, config, {}, SERVICE_ALL_ACCESS, made) ||
          made.setDescription(u"A service of the benchmark's computer."))
        fail("service");
    }
    if (const HRESULT hr = object.BindResolve(u"KESBENCH"); hr != S_OK) {
      std::fprintf(stderr, "bind: 0x%08X\n", static_cast<unsigned>(hr));
      fail("bind");
    }
  }
  CKesComputer object;
};

BenchComputer& bench() {
  static BenchComputer* computer = new BenchComputer;
  return *computer;
}

void BM_CollectorListServices(benchmark::State& state) {
  const kes::machine::Machine& computer = bench().computer;
  CoreObjects::ODataObjectList list;
  for (auto _ : state) {
    if (kes::collectors::ListServices(computer, list, false)) state.SkipWithError("ListServices failed");
    benchmark::DoNotOptimize(list.GetCount());
  }
  state.counters["services"] = static_cast<double>(list.GetCount());
}
BENCHMARK(BM_CollectorListServices)->Unit(benchmark::kMillisecond);

void BM_ComputerGetServices(benchmark::State& state) {
  CKesComputer& object = bench().object;
  CoreObjects::ODataObjectList list;
  for (auto _ : state) {
    if (object.get_Services(list) != S_OK) state.SkipWithError("get_Services failed");
    benchmark::DoNotOptimize(list.GetCount());
  }
  state.counters["services"] = static_cast<double>(list.GetCount());
}
BENCHMARK(BM_ComputerGetServices)->Unit(benchmark::kMillisecond);

void BM_CollectorBuildOsInfo(benchmark::State& state) {
  const kes::machine::Machine& computer = bench().computer;
  for (auto _ : state) {
    Services::KCoS::Operator::OOSInfoSnapshot record;
    kes::collectors::BuildOsInfoRecord(computer, record, true);
    benchmark::DoNotOptimize(record.GetMajorVersion());
  }
}
BENCHMARK(BM_CollectorBuildOsInfo)->Unit(benchmark::kMillisecond);

void BM_ComputerGetOSInfo(benchmark::State& state) {
  CKesComputer& object = bench().object;
  for (auto _ : state) {
    Services::KCoS::Operator::OOSInfoSnapshot record;
    if (object.get_OSInfo(record) != S_OK) state.SkipWithError("get_OSInfo failed");
    benchmark::DoNotOptimize(record.GetMajorVersion());
  }
}
BENCHMARK(BM_ComputerGetOSInfo)->Unit(benchmark::kMillisecond);

}  // namespace
