// Wrong passwords heard per minute against one account (PC01\helpdesk, no lock-out threshold), with 30
// loopback addresses guessing at once through every door that checks its password: PC01's agent (as a
// program, on a copy of the fixture network) at its network logon, run-as, run-as handed to pat's session
// helper, the console's named logon and command 18, and a central server's logon. Each address guesses
// on a connection of its own per guess, for 30 seconds. Counter heard_per_minute: the wrong passwords the
// account's store counted (every door counts each one it hears there), per minute.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/host/testing/password_doors.h"
#include "agent/host/testing/source_relay.h"
#include "bench/janitor.h"
#include "platform/accounts/accounts.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::agent::testing;

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

constexpr Door kCheckingDoors[] = {Door::Network, Door::RunAs,   Door::HandedOver,
                                   Door::Console, Door::NamedRun, Door::Central};

DWORD Counted(const kes::machine::Machine& pc01) {
  kes::accounts::UserRecord user;
  if (kes::accounts::LocalAccounts(pc01).getUser(u"helpdesk", user)) Fail("helpdesk");
  return user.badPasswordCount;
}

void GuessesPerMinute(benchmark::State& state) {
  const std::filesystem::path root = kes::bench::temporaryFolder();
  ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
  ::setenv("KESTRAVA_COMPUTERNAME", "TESTHOST", 1);
  AgentHarness harness(root);
  if (harness.Start(u"PC01")) Fail("agentwright");
  CentralServerProcess central(root, "central");
  if (central.Start("7|1|600|3|0")) Fail("kescentralsrv");
  std::vector<std::unique_ptr<SourceRelay>> agent, server;
  for (int i = 0; i < 30; ++i) {
    agent.push_back(std::make_unique<SourceRelay>(harness.Port(u"PC01"), "127.0.0." + std::to_string(2 + i)));
    server.push_back(std::make_unique<SourceRelay>(central.Port(), "127.0.0." + std::to_string(2 + i)));
  }
  kes::machine::Machine pc01;
  if (kes::machine::Machine::open(u"PC01", pc01)) Fail("machine root");
  constexpr auto kRun = std::chrono::seconds(30);
  for (auto _ : state) {
    const DWORD before = Counted(pc01);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long> sent{0};
    std::vector<std::thread> addresses;
    for (int a = 0; a < 30; ++a)
      addresses.emplace_back([&, a] {
        for (int i = 0; std::chrono::steady_clock::now() - start < kRun; ++i) {
          const Door door = kCheckingDoors[(a + i) % std::size(kCheckingDoors)];
          DoorGuess guess;
          guess.Open(door, (door == Door::Central ? server : agent)[a]->Port());
          guess.Try(u"PC01\\helpdesk", u"guess-" + kes::text::toUtf16(std::to_string(a * 100000 + i)));
          ++sent;
        }
      });
    for (std::thread& thread : addresses) thread.join();
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    state.counters["heard_per_minute"] = (Counted(pc01) - before) / minutes;
    state.counters["sent_per_minute"] = sent / minutes;
  }
  central.Stop();
  harness.Stop(u"PC01");
}

BENCHMARK(GuessesPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
