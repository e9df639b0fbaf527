// GetInstalledProducts on a 64-bit computer of 300 products in each view beside a raw walk of the same
// Uninstall keys that reads the same values as text, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/janitor.h"
#include "collectors/software.h"
#include "platform/machine/machine.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace {

constexpr int kProducts = 300;
constexpr const char16_t* kViews[] = {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                      u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
constexpr const char16_t* kValues[] = {
    u"DisplayName",  u"QuietDisplayName", u"ParentDisplayName", u"SystemComponent",  u"Language",
    u"HelpLink",     u"HelpTelephone",    u"InstallDate",       u"InstallLocation",  u"InstallSource",
    u"Publisher",    u"URLInfoAbout",     u"DisplayVersion",    u"ProductID",        u"RegCompany",
    u"RegOwner",     u"EstimatedSize",    u"UninstallString",   u"QuietUninstallString", u"RequiresIESysFile",
    u"TSAware"};

// A network root with one 64-bit computer whose registry seed holds the products.
struct BenchNetwork {
  BenchNetwork() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    root = pattern;
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    const auto seed = root / "hosts" / "BENCHSW" / "seed";
    std::filesystem::create_directories(seed);
    std::ofstream(seed / "identity.json") << R"({"identity": [{"architecture": 9}]})";
    std::ofstream reg(seed / "registry.reg");
    reg << "Windows Registry Editor Version 5.00\r\n\r\n";
    for (const char* view : {"", "Wow6432Node\\"}) {
      for (int i = 0; i < kProducts; ++i) {
        char code[64];
        std::snprintf(code, sizeof code, "{6F1A2B3C-4D5E-4F60-8A7B-%012X}", i);
        reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" << view << "Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
            << (i % 5 ? code : "Bench product " + std::to_string(i)) << "]\r\n"
            << "\"DisplayName\"=\"Bench product " << i << "\"\r\n"
            << "\"DisplayVersion\"=\"1." << i << "\"\r\n"
            << "\"Publisher\"=\"Halbrook Systems\"\r\n"
            << "\"InstallDate\"=\"2012" << (10 + i % 3) << (10 + i % 18) << "\"\r\n"
            << "\"InstallLocation\"=\"C:\\\\Program Files\\\\Bench " << i << "\"\r\n"
            << "\"EstimatedSize\"=dword:" << std::hex << (2048 + i) << std::dec << "\r\n"
            << "\"UninstallString\"=\"MsiExec.exe /X" << code << "\"\r\n"
            << "\"Language\"=dword:00000409\r\n\r\n";
      }
    }
  }
  ~BenchNetwork() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

kes::machine::Machine Computer() {
  static BenchNetwork network;
  kes::machine::Machine computer;
  if (kes::machine::Machine::open(u"BENCHSW", computer)) std::abort();
  // The registry is seeded once, before anything is timed.
  CoreObjects::ODataObjectList list;
  if (kes::collectors::GetInstalledProducts(computer, list) != 0 || list.GetCount() != 2 * kProducts) std::abort();
  return computer;
}

void BM_GetInstalledProducts(benchmark::State& state) {
  const kes::machine::Machine computer = Computer();
  int products = 0;
  for (auto _ : state) {
    CoreObjects::ODataObjectList list;
    if (kes::collectors::GetInstalledProducts(computer, list) != 0) state.SkipWithError("listing failed");
    products = list.GetCount();
    benchmark::DoNotOptimize(products);
  }
  state.counters["products"] = products;
}
BENCHMARK(BM_GetInstalledProducts)->Unit(benchmark::kMillisecond);

void BM_RawUninstallWalk(benchmark::State& state) {
  const kes::machine::Machine computer = Computer();
  int products = 0;
  for (auto _ : state) {
    products = 0;
    kes::registry::Registry registry;
    if (computer.registry(registry)) state.SkipWithError("no registry");
    for (const char16_t* view : kViews) {
      kes::registry::Key uninstall;
      if (registry.openKey(kes::registry::Hive::LocalMachine, view, KEY_READ, uninstall)) continue;
      std::vector<std::u16string> names;
      kes::registry::RegEnumSubKeyNames(uninstall, names);
      for (const std::u16string& name : names) {
        kes::registry::Key product;
        if (uninstall.openKey(name, KEY_READ, product)) continue;
        for (const char16_t* value : kValues) {
          std::u16string text;
          kes::registry::KesRegQueryValue(product, value, text, true);
          benchmark::DoNotOptimize(text.data());
        }
        ++products;
      }
    }
  }
  state.counters["products"] = products;
}
BENCHMARK(BM_RawUninstallWalk)->Unit(benchmark::kMillisecond);

}  // namespace
