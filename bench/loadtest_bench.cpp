// Settings distributions per second against the stand-in central server (in this process, loopback):
// Probewright's load-test engine (pool threads, one short connection and one identity frame each)
// beside the raw client (tester/rawclient.h) of the same thread count that sends the same prebuilt
// request bytes over blocking sockets and reads each reply. Counter "rate" is requests answered per second of wall time.
// Both log on as this process's account, which a throw-away root and its NTLM user file hold.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/central/client.h"
#include "bench/benchroot.h"
#include "outside/centralserver/centralserver.h"
#include "platform/accounts/token.h"
#include "platform/fs/ntlmusers.h"
#include "tester/loadtest.h"
#include "tester/rawclient.h"

namespace {

using namespace kes;
constexpr auto kRun = std::chrono::milliseconds(1500);

agent::central::CentralIdentity Identity() {
  agent::central::CentralIdentity identity;
  identity.computer = u"TESTHOST";
  identity.domain = u"KESTRAVA";
  identity.sid = u"S-1-5-21-1-2-3-1130";
  return identity;
}

// The server admits only accounts of its user file: this process's own goes there with a password.
struct OwnAccount {
  bench::BenchRoot root;
  std::filesystem::path users = root.path / "ntlm-users";
  OwnAccount() {
    ::setenv("NTLM_USER_FILE", users.c_str(), 1);
    const accounts::TokenPtr token = accounts::processToken();
    if (!token || fs::writeNtlmUserText(users, "") ||
        fs::updateNtlmUser(fs::NtlmUserChange{token->domain(), token->name(), std::nullopt, u"Bench#2013", token->user().rid()}))
      bench::fail("own account in the user file");
  }
};

centralserver::CentralServer& Server() {
  [[maybe_unused]] static const OwnAccount* account = new OwnAccount;
  static centralserver::CentralServer* server = [] {
    auto* s = new centralserver::CentralServer;
    s->Start(0, u"7|1|600|2|10=1|11=2|0|");
    return s;
  }();
  return *server;
}

void EngineRate(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  double answered = 0, seconds = 0;
  for (auto _ : state) {
    tester::TestRequestSender sender(Identity());
    std::atomic<unsigned> ok{0};
    tester::LoadTestEngine engine(sender, [&](DWORD result, tester::KCS_LOADTEST_TYPE) { ok += result == 0; });
    engine.SetPoolSize(threads);
    const auto start = std::chrono::steady_clock::now();
    engine.StartTest({u"127.0.0.1", Server().Port(), 2000});
    std::this_thread::sleep_for(kRun);
    const unsigned counted = ok.load();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine.StopTest();
    answered += counted;
  }
  state.counters["rate"] = answered / seconds;
}

void RawRate(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const agent::central::CentralIdentity identity = Identity();
  double answered = 0, seconds = 0;
  for (auto _ : state) {
    tester::RawLoadClient raw(identity, {});
    const auto start = std::chrono::steady_clock::now();
    raw.Start({u"127.0.0.1", Server().Port(), 2000}, threads);
    std::this_thread::sleep_for(kRun);
    const unsigned counted = raw.Answered();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    raw.Stop();
    answered += counted;
  }
  state.counters["rate"] = answered / seconds;
}

BENCHMARK(EngineRate)->Arg(1)->Arg(5)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawRate)->Arg(1)->Arg(5)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
