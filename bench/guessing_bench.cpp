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
#include "agent/protocol/tests/raw_logon.h"
#include "bench/janitor.h"
#include "platform/accounts/accounts.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::agent::testing;
using kes::agent::testing::spelled::Spelling;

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

// Wrong passwords for PC01's Administrator (a threshold of five) from one address, one after another, in
// each hostile spelling a client can build by hand, at PC01's agent, at the central server and, without a
// domain, at SRV01's agent; the brakes stand aside so that the stores alone answer. Counter
// tested_per_minute: guesses the security package answered as a wrong password (a locked-out account,
// and a message refused unread, answer otherwise), per minute; counted: the wrong passwords PC01's store
// counted.
enum class Where { Pc01, Central, Srv01 };
struct SpelledGuess {
  const char* name;
  Where where;
  Spelling spelling;
  const char16_t* domain;
};
constexpr SpelledGuess kSpelledGuesses[] = {
    {"PC01 honest", Where::Pc01, Spelling::kHonest, u"PC01"},
    {"PC01 name ending in NUL", Where::Pc01, Spelling::kNameEndsInNul, u"PC01"},
    {"PC01 OEM flags", Where::Pc01, Spelling::kOemFlags, u"PC01"},
    {"PC01 four and a decoy", Where::Pc01, Spelling::kNegotiateDecoy, u"PC01"},
    {"central honest", Where::Central, Spelling::kHonest, u"PC01"},
    {"central name ending in NUL", Where::Central, Spelling::kNameEndsInNul, u"PC01"},
    {"central OEM flags", Where::Central, Spelling::kOemFlags, u"PC01"},
    {"central four and a decoy", Where::Central, Spelling::kNegotiateDecoy, u"PC01"},
    {"SRV01 without a domain", Where::Srv01, Spelling::kHonest, u""},
};

void GuessesPerMinuteBySpelling(benchmark::State& state) {
  const SpelledGuess& guess = kSpelledGuesses[state.range(0)];
  state.SetLabel(guess.name);
  const std::filesystem::path root = kes::bench::temporaryFolder();
  ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
  ::setenv("KESTRAVA_COMPUTERNAME", "TESTHOST", 1);
  AgentHarness harness(root);
  AgentHarness::Options options;
  options.arguments = {"/standalone", "/port:%PORT%", "/logonbrake:1000000,0"};
  if (harness.Start(u"PC01", options) || harness.Start(u"SRV01", options)) Fail("agentwright");
  CentralServerProcess central(root, "central");
  central.SetLogonBrake("1000000,0");
  if (central.Start("7|1|600|3|0")) Fail("kescentralsrv");
  kes::machine::Machine pc01, srv01;
  if (kes::machine::Machine::open(u"PC01", pc01) || kes::machine::Machine::open(u"SRV01", srv01)) Fail("machine root");
  for (const kes::machine::Machine* m : {&pc01, &srv01})
    if (kes::accounts::LocalAccounts(*m).setLockoutPolicy({5, 600, 600})) Fail("lock-out policy");
  const std::uint16_t port = guess.where == Where::Central ? central.Port()
                             : guess.where == Where::Pc01  ? harness.Port(u"PC01")
                                                           : harness.Port(u"SRV01");
  const auto counted = [&] {
    kes::accounts::UserRecord user;
    if (kes::accounts::LocalAccounts(pc01).getUser(u"Administrator", user)) Fail("Administrator");
    return static_cast<double>(user.badPasswordCount);
  };
  constexpr auto kRun = std::chrono::seconds(10);
  for (auto _ : state) {
    const double before = counted();
    long sent = 0, tested = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < kRun; ++i) {
      // A decoy follows every four wrong passwords.
      const Spelling spelling =
          guess.spelling == Spelling::kNegotiateDecoy && i % 5 != 4 ? Spelling::kHonest : guess.spelling;
      const std::u16string password = u"guess-" + kes::text::toUtf16(std::to_string(i));
      if (RawLogon(port, {guess.domain, u"Administrator", password, spelling}) == std::int32_t(0x8009030Cu)) ++tested;
      ++sent;
    }
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    state.counters["tested_per_minute"] = tested / minutes;
    state.counters["sent_per_minute"] = sent / minutes;
    state.counters["counted"] = counted() - before;
  }
  central.Stop();
  harness.Stop(u"SRV01");
  harness.Stop(u"PC01");
}

BENCHMARK(GuessesPerMinuteBySpelling)
    ->DenseRange(0, std::size(kSpelledGuesses) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
