// The logon brake's memory at capacity: a brake in memory (as the central server keeps it) filled with
// 8192 peer and account pairs and 8192 accounts' ceilings by strangers' wrong passwords, as 32 peers of 256
// names each do. The counter `bytes` is the heap it then holds (mallinfo2's bytes in use, before and after).
//
// AtCapacity/50: names of a SID's length, what accounts a store keeps are to the brake (the largest a door
// hands it now). AtCapacity/1550: the longest names a logon message can carry (256 characters of domain and
// of user, three bytes each in UTF-8), what made-up names could make it hold when doors gave it any name.
//
// OwnerLogon/N: one right logon of an account's known owner (admit, then succeeded) at a brake kept in a
// file, as the agent keeps it, beside N pairs strangers' failures left there: what the file costs a logon
// that changes nothing in it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/janitor.h"
#include "platform/accounts/logonbrake.h"
#include "platform/machine/clock.h"
#include "platform/text/utf.h"

namespace {

void AtCapacity(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const kes::accounts::LogonBrakeLimits limits{.settleWaitMs = 0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto brake = std::make_unique<kes::accounts::LogonBrake>(limits);
    for (std::size_t i = 0; i < limits.capacity; ++i) {
      const std::string peer = "203.0.113." + std::to_string(i / limits.namesPerPeer);
      std::u16string account = kes::text::toUtf16(std::to_string(i));
      account.resize(length / 3, u'\u4e00');  // three bytes each in UTF-8
      if (brake->admit(peer, account) == 0) brake->failed(peer, account);
    }
    bytes = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(brake->size());
    state.PauseTiming();
    brake.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(AtCapacity)->Arg(50)->Arg(1550)->Unit(benchmark::kMillisecond)->Iterations(1);

void OwnerLogon(benchmark::State& state) {
  const std::filesystem::path file = kes::bench::temporaryFolder() / "logonbrake";
  {
    // The strangers' pairs as a brake writes them, one wrong password each a moment ago.
    const std::string now = std::to_string(kes::machine::fileTimeNow() / 10000);
    std::ofstream out(file, std::ios::binary);
    out << "kestrava-logonbrake 1\nG 1\n";
    for (std::int64_t i = 0; i < state.range(0); ++i)
      out << "E 203.0.113." << i / 256 << " S-1-5-21-9-9-9-" << 1000 + i << " 1 " << now << " 0 " << now << " 0\n";
  }
  kes::accounts::LogonBrake brake({.settleWaitMs = 0}, file);
  const std::u16string owner = u"S-1-5-21-9-9-9-500";
  if (brake.admit("198.51.100.4", owner) == 0) brake.succeeded("198.51.100.4", owner);
  for (auto _ : state) {
    if (brake.admit("198.51.100.4", owner) == 0) brake.succeeded("198.51.100.4", owner);
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(OwnerLogon)->Arg(0)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
