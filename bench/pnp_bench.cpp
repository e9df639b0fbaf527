// CollectPnPDevices on a computer of 3,000 devices (and 1,000, to show the merge grows linearly) beside
// what it is built from: the device store's listing plus the WMI query of the same rows, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/janitor.h"
#include "collectors/hardware.h"
#include "collectors/wmiconnection.h"
#include "platform/devices/devices.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace {

constexpr const char* kClasses[] = {"{4d36e97d-e325-11ce-bfc1-08002be10318}", "{4d36e972-e325-11ce-bfc1-08002be10318}",
                                    "{36fc9e60-c465-11cf-8056-444553540000}", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}"};

// A network root with one computer per size, its devices written as a seed: some only in the device tree,
// some named by WMI in another case, most with a driver key.
struct BenchNetwork {
  BenchNetwork() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    root = pattern;
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    for (const int count : {1000, 3000}) Seed("BENCH" + std::to_string(count), count);
  }
  ~BenchNetwork() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void Seed(const std::string& name, int count) {
    const auto seed = root / "hosts" / name / "seed";
    std::filesystem::create_directories(seed);
    std::ofstream out(seed / "devices.json");
    out << "{\n  \"device\": [\n";
    for (int i = 0; i < count; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "PCI\\\\VEN_8086&DEV_%04X\\\\3&bench&0&%04X", i % 0xFFFF, i);
      const char* cls = kClasses[i % 4];
      out << (i ? ",\n" : "") << "    {\"instanceId\": \"" << id << "\", \"parent\": \"HTREE\\\\ROOT\\\\0\", \"classGuid\": \""
          << cls << "\", \"description\": \"Bench device " << i << "\", \"manufacturer\": \"Bench\", \"service\": \"bench\"";
      if (i % 3 != 2)
        out << ", \"driver\": \"" << cls << "\\\\" << (1000 + i) << "\", \"driverDate\": \"2012-03-19T00:00:00Z\", "
            << "\"driverVersion\": \"1.0." << i << "\", \"driverProvider\": \"Bench\"";
      if (i % 10 == 0) out << ", \"inWmi\": false";
      if (i % 10 == 1) {
        std::string upper = id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out << ", \"wmiId\": \"" << upper << "\"";
      }
      out << "}";
    }
    out << "\n  ]\n}\n";
  }
  std::filesystem::path root;
};

kes::machine::Machine Computer(int count) {
  static BenchNetwork network;
  kes::machine::Machine computer;
  if (kes::machine::Machine::open(kes::text::toUtf16("BENCH" + std::to_string(count)), computer)) std::abort();
  // Seeding the stores and the registry happens once, before anything is timed.
  CoreObjects::ODataObjectList list;
  if (kes::collectors::CollectPnPDevices(computer, list) != S_OK) std::abort();
  return computer;
}

void BM_CollectPnPDevices(benchmark::State& state) {
  const kes::machine::Machine computer = Computer(static_cast<int>(state.range(0)));
  CoreObjects::ODataObjectList list;
  for (auto _ : state) {
    if (kes::collectors::CollectPnPDevices(computer, list) != S_OK) state.SkipWithError("collection failed");
    benchmark::DoNotOptimize(list.GetCount());
  }
  state.counters["devices"] = list.GetCount();
}
BENCHMARK(BM_CollectPnPDevices)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_DeviceListingAndWmiQuery(benchmark::State& state) {
  const kes::machine::Machine computer = Computer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kes::devices::DeviceSet set;
    if (kes::devices::DeviceManager(computer).getClassDevs({}, DIGCF_PRESENT | DIGCF_ALLCLASSES, set))
      state.SkipWithError("listing failed");
    kes::collectors::CWmiConnection wmi(computer);
    if (FAILED(wmi.Open(u"root\\CIMV2:")) ||
        FAILED(wmi.ExecQuery(u"select * from Win32_PnPEntity", kes::collectors::kWmiNoLimit)))
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(set.devices.size() + wmi.GetCount());
  }
}
BENCHMARK(BM_DeviceListingAndWmiQuery)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
