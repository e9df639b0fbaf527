// The Operator service's result cache beside the computer it spares, on the same root in one run: a
// repeated getComputer_OSInfo of PC01 answered from the cache (the client half with its request keys,
// the cache's lookup and the copies into the caller's objects), and KesBase's get_OSInfo on PC01 itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/janitor.h"
#include "outside/kesbase/objects/computer.h"
#include "services/operator/operatorservice.h"

namespace {

namespace op = Services::KCoS::Operator;

[[noreturn]] void fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

// A copy of the test network in a root of its own.
struct BenchNetwork {
  BenchNetwork() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    path = pattern;
    std::filesystem::copy(KES_TEST_NETWORK, path, std::filesystem::copy_options::recursive);
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "KESBENCH", 1);
  }
  ~BenchNetwork() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

BenchNetwork& Network() {
  static BenchNetwork network;
  return network;
}

void BM_CachedOSInfo(benchmark::State& state) {
  Network();
  op::OperatorServiceHooks hooks;
  hooks.cacheClock = [] { return std::int64_t{1'800'000'000}; };  // the item never ages
  op::IOperatorImpl service(hooks);
  op::ONetworkObjectHandle handle;
  if (!service.getNetworkObjectHandle(1, u"PC01", handle, false, false, -1).IsSuccess()) fail("handle");
  op::OOSInfoSnapshot info;
  if (!service.getComputer_OSInfo(handle, info, false, CoreObjects::OSignal()).Succeeded()) fail("first query");
  for (auto _ : state) {
    op::OOSInfoSnapshot answer;
    benchmark::DoNotOptimize(service.getComputer_OSInfo(handle, answer, false, CoreObjects::OSignal()));
  }
}
BENCHMARK(BM_CachedOSInfo);

void BM_DirectGetOSInfo(benchmark::State& state) {
  Network();
  CKesComputer computer;
  if (computer.BindResolve(u"PC01") != S_OK) fail("bind");
  for (auto _ : state) {
    op::OOSInfoSnapshot answer;
    benchmark::DoNotOptimize(computer.get_OSInfo(answer));
  }
}
BENCHMARK(BM_DirectGetOSInfo);

}  // namespace
