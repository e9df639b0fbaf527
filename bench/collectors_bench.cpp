// ListServices over a computer of 250 services beside the raw service-manager calls it is made of
// (enumeration, then each service's configuration, description and status), in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "collectors/servicecontrol.h"
#include "platform/machine/machine.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace {

constexpr std::size_t kServices = 250;

struct BenchComputer {
  BenchComputer() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::abort();
    ::setenv("KESTRAVA_COMPUTERNAME", host, 1);
    path = pattern;
    if (kes::machine::Machine::open(u"", computer)) std::abort();
    kes::services::ServiceManager manager;
    if (kes::services::ServiceManager::open(u"", SC_MANAGER_ALL_ACCESS, manager)) std::abort();
    std::vector<kes::services::ServiceEntry> entries;
    if (manager.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, entries)) std::abort();
    for (std::size_t i = entries.size(); i < kServices; ++i) {
      const std::u16string name = u"KesBench" + kes::text::toUtf16(std::to_string(i));
      kes::services::ServiceConfig config;
      config.binaryPathName = u"C:\\Program Files\\Kestrava\\" + name + u".exe";
      config.serviceStartName = u"LocalSystem";
      config.displayName = u"Bench service " + name;
      kes::services::Service made;
      if (manager.createService(name, config, {}, SERVICE_ALL_ACCESS, made) ||
          made.setDescription(u"A service of the benchmark's computer."))
        std::abort();
    }
  }
  ~BenchComputer() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  kes::machine::Machine computer;
};

const BenchComputer& benchComputer() {
  static const BenchComputer computer;
  return computer;
}

void BM_ListServices(benchmark::State& state) {
  const kes::machine::Machine& computer = benchComputer().computer;
  CoreObjects::ODataObjectList list;
  for (auto _ : state) {
    if (kes::collectors::ListServices(computer, list, false)) state.SkipWithError("ListServices failed");
    benchmark::DoNotOptimize(list.GetCount());
  }
  state.counters["services"] = static_cast<double>(list.GetCount());
}
BENCHMARK(BM_ListServices)->Unit(benchmark::kMillisecond);

void BM_RawServiceManager(benchmark::State& state) {
  benchComputer();
  std::size_t read = 0;
  for (auto _ : state) {
    kes::services::ServiceManager manager;
    std::vector<kes::services::ServiceEntry> entries;
    if (kes::services::ServiceManager::open(u"", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, manager) ||
        manager.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, entries))
      state.SkipWithError("enumeration failed");
    read = 0;
    for (const kes::services::ServiceEntry& entry : entries) {
      kes::services::Service service;
      kes::services::ServiceConfig config;
      std::u16string description;
      SERVICE_STATUS_PROCESS status{};
      if (manager.openService(entry.serviceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, service) ||
          service.config(config))
        continue;
      service.description(description);
      service.status(status);
      benchmark::DoNotOptimize(config.displayName.data());
      ++read;
    }
  }
  state.counters["services"] = static_cast<double>(read);
}
BENCHMARK(BM_RawServiceManager)->Unit(benchmark::kMillisecond);

}  // namespace
