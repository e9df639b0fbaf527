// The cost of a right password's bookkeeping at the account's gate, and right logons per second.
//
// Bookkeeping/*: on the 50-computer demo network, what a door around a security package does for one right
// password (beginLogonAttempt or, as the central server, beginNetworkLogonAttempt, then settle(true)): the
// lock-out read under the account's gate and whatever the verdict writes, for one of a computer's own users
// and for a domain user, without the package's own check.
// RightLogons/*: whole logons (key exchange and NTLM) with the right password, one connection each, at PC01's
// agent and at a central server (as programs, on a copy of the fixture network), for PC01's helpdesk and the
// domain's anna. The bookkeeping's share of a logon is Bookkeeping's time over RightLogons'.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "bench/benchnetwork.h"
#include "bench/janitor.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::testing;

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

// The demo network's accounts: a member computer's Administrator and the domain's administrator.
struct DemoAccounts {
  kes::bench::BenchNetwork network{50, 0, KES_DEMO_DESCRIPTION};
  kes::machine::Machine computer;
  std::u16string name, domain, admin;
  DemoAccounts() {
    if (!network.ok()) Fail(network.message().c_str());
    for (const kes::demo::NetworkComputer& c : network.network().computers) {
      if (c.set == "controller" || c.set == "admin") continue;
      name = kes::text::toUtf16(c.name);
      break;
    }
    if (name.empty() || kes::machine::Machine::open(name, computer)) Fail("a member computer");
    kes::accounts::UserRecord user;
    if (kes::accounts::LocalAccounts(computer).getUser(u"Administrator", user)) Fail("its Administrator");
    domain = kes::text::toUtf16(network.network().netbios);
    admin = kes::text::toUtf16(network.network().adminUser);
  }
};

DemoAccounts& Demo() {
  static DemoAccounts accounts;
  return accounts;
}

enum Which { kLocal, kDomain, kCentralLocal, kCentralDomain };

void Bookkeeping(benchmark::State& state, Which which) {
  DemoAccounts& demo = Demo();
  const bool local = which == kLocal || which == kCentralLocal;
  const std::u16string user = local ? u"Administrator" : demo.admin, domain = local ? demo.name : demo.domain;
  for (auto _ : state) {
    kes::accounts::LogonAttempt attempt;
    const DWORD rc = which <= kDomain ? kes::accounts::beginLogonAttempt(demo.computer, user, domain, attempt)
                                      : kes::accounts::beginNetworkLogonAttempt(domain, user, attempt);
    if (rc) Fail("beginning the attempt");
    attempt.settle(true);
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(Bookkeeping, agent_local, kLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Bookkeeping, agent_domain, kDomain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Bookkeeping, central_local, kCentralLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Bookkeeping, central_domain, kCentralDomain)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Programs {
  std::filesystem::path root = kes::bench::temporaryFolder();
  std::unique_ptr<AgentHarness> harness;
  std::unique_ptr<CentralServerProcess> central;
  Programs() {
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "TESTHOST", 1);
    harness = std::make_unique<AgentHarness>(root);
    if (harness->Start(u"PC01")) Fail("agentwright");
    central = std::make_unique<CentralServerProcess>(root, "central");
    if (central->Start("7|1|600|3|0")) Fail("kescentralsrv");
  }
};

void RightLogons(benchmark::State& state, Which which) {
  static Programs programs;
  const bool local = which == kLocal || which == kCentralLocal;
  const std::uint16_t port = which <= kDomain ? programs.harness->Port(u"PC01") : programs.central->Port();
  const AgentLogon logon =
      local ? AgentLogon(u"PC01\\helpdesk", u"Help#2012") : AgentLogon(u"KESTRAVA\\anna", u"Anna#2011");
  for (auto _ : state) {
    AgentClient client;
    if (client.Connect(u"127.0.0.1", port, AgentCipher::kBest, logon)) Fail("a right logon");
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(RightLogons, agent_local, kLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RightLogons, agent_domain, kDomain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RightLogons, central_local, kCentralLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RightLogons, central_domain, kCentralDomain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
