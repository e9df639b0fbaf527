// The agent's request server (PC01 of a fixture-network copy, in this process) under hostile load:
//   AdminUnderSilentHost: an administrator's logon and one request from 127.0.0.1 while another host keeps
//     1,000 connections open that never finish their header, reopening each one dropped (goal: 2 s);
//   ConnectionMemory/idle and /announced: the resident memory each authenticated connection takes, idle
//     (64 of them), and after announcing a 64 MiB message of which 16 bytes come (4 of them); counter
//     bytes_per_connection;
//   IdleConnections: 1,000 authenticated connections, each served once and then silent; counter
//     threads_held, the threads the server keeps for them once they are idle (goal: a few).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/host/server.h"
#include "agent/host/testing/hostile_host.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/ntlmusers.h"
#include "bench/janitor.h"
#include "platform/testing/network_root.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::host;
using namespace kes::agent::testing;

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

struct ServedPC01 {
  std::filesystem::path root;
  std::unique_ptr<AgentDispatcher> dispatcher;
  std::unique_ptr<RequestServer> server;
  ServedPC01() {
    root = kes::bench::temporaryFolder();
    kes::testing::copyNetworkFixture(root);
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "PC01", 1);
    const auto users = root / "ntlm-users";
    if (WriteNtlmUsers(users, CollectNtlmUsers(root))) Fail("user file");
    ::setenv("NTLM_USER_FILE", users.c_str(), 1);
    kes::accounts::setServiceProcess(true);
    kes::machine::Machine pc01;
    if (kes::machine::Machine::open(u"PC01", pc01)) Fail("machine root");
    dispatcher = std::make_unique<AgentDispatcher>(pc01);
    // Room for IdleConnections' thousand connections of one account.
    server = std::make_unique<RequestServer>(*dispatcher, [] { return 0; }, HandshakeLimits{},
                                             ConnectionLimits{.connections = 2048, .connectionsPerAccount = 2048});
    DWORD error = 0;
    if (!server->StartListeners(error)) Fail("listeners");
  }
  ~ServedPC01() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

ServedPC01& Served() {
  static ServedPC01 served;
  return served;
}

const AgentLogon kAdministrator{u"PC01\\Administrator", u"Admin#PC01"};

void AdminUnderSilentHost(benchmark::State& state) {
  // Another peer than the administrator's: all of this host's loopback addresses are one.
  const std::string hostile = OtherPeerAddress();
  if (hostile.empty()) return state.SkipWithError("no address but loopback");
  const std::uint16_t port = Served().server->Port();
  constexpr int kHeld = 1000;
  std::atomic<bool> holding{true};
  std::atomic<int> opened{0};
  std::thread host([&] {
    std::vector<int> fds(kHeld, -1);
    for (int& fd : fds) fd = ConnectFrom(hostile.c_str(), port), ++opened;
    while (holding) {
      std::vector<pollfd> polled(kHeld);
      for (int i = 0; i < kHeld; ++i) polled[i] = {fds[i], POLLIN, 0};
      ::poll(polled.data(), polled.size(), 20);
      for (int i = 0; i < kHeld; ++i)
        if (fds[i] < 0 || (polled[i].revents && Closed(fds[i]))) {
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = ConnectFrom(hostile.c_str(), port);
          ++opened;
        }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  while (opened < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int failed = 0;
  for (auto _ : state) {
    AgentClient admin;
    admin.SetTimeout(20000);
    KesCSFrame request, answer;
    request.ID = 153;
    if (admin.Connect(u"127.0.0.1", port, AgentCipher::kNone, kAdministrator) || admin.Call(request, answer)) ++failed;
  }
  holding = false;
  host.join();
  state.counters["failed"] = failed;
  state.counters["host_reopened"] = opened.load() - kHeld;
}

// A figure of /proc/self/status ("VmRSS:", "Threads:"); 0 when missing.
long StatusFigure(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  return 0;
}

long ResidentBytes() { return StatusFigure("VmRSS:") * 1024; }

// Resident memory once it stops moving.
long SettledResidentBytes() {
  long last = ResidentBytes();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = ResidentBytes();
    if (now == last) return now;
    last = now;
  }
  return last;
}

void ConnectionMemory(benchmark::State& state, bool announced) {
  // Few announcing ones: where the reader takes the whole announced length first, each costs 64 MiB.
  const int kConnections = announced ? 4 : 64;
  const std::uint16_t port = Served().server->Port();
  for (auto _ : state) {
    std::vector<std::unique_ptr<AgentClient>> clients;
    const long before = SettledResidentBytes();
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<AgentClient>());
      if (clients.back()->Connect(u"127.0.0.1", port, AgentCipher::kNone, kAdministrator))
        return state.SkipWithError("connect");
      if (announced) {
        std::uint8_t prefix[4 + 16] = {};
        StoreU32(prefix, 64u << 20);
        if (!clients.back()->SendBytes(prefix, sizeof prefix)) return state.SkipWithError("send");
      }
    }
    const long after = SettledResidentBytes();
    state.counters["bytes_per_connection"] = static_cast<double>(after - before) / kConnections;
    state.PauseTiming();
    clients.clear();
    // Their workers end and free what they held.
    while (Served().server->Active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.ResumeTiming();
  }
}

void IdleConnections(benchmark::State& state) {
  constexpr int kIdle = 1000;
  // Both ends of every connection are in this process.
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = std::max<rlim_t>(descriptors.rlim_cur, std::min<rlim_t>(descriptors.rlim_max, 4 * kIdle));
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur < 2 * kIdle + 256)
    return state.SkipWithError("descriptor limit");
  const std::uint16_t port = Served().server->Port();
  for (auto _ : state) {
    const long before = StatusFigure("Threads:");
    std::vector<std::unique_ptr<AgentClient>> clients(kIdle);
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> connecting;
    for (int t = 0; t < 8; ++t)
      connecting.emplace_back([&] {
        for (int i = next++; i < kIdle; i = next++) {
          clients[i] = std::make_unique<AgentClient>();
          KesCSFrame request, answer;
          request.ID = 3;
          if (clients[i]->Connect(u"127.0.0.1", port, AgentCipher::kNone, kAdministrator) || clients[i]->Call(request, answer))
            ++failed;
        }
      });
    for (auto& thread : connecting) thread.join();
    if (failed) return state.SkipWithError("connect");
    // The threads once the figure has stood still a while: workers that end, end within moments of idling.
    long held = StatusFigure("Threads:");
    for (int still = 0, i = 0; still < 15 && i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = StatusFigure("Threads:");
      still = now == held ? still + 1 : 0;
      held = now;
    }
    state.counters["threads_held"] = static_cast<double>(held - before);
    state.PauseTiming();
    clients.clear();
    while (Served().server->Active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(AdminUnderSilentHost)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(ConnectionMemory, idle, false)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(ConnectionMemory, announced, true)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(IdleConnections)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
