// Requests per second of command 3 (the agent's version) on one authenticated connection to the agent's
// request server serving PC01 of a fixture-network copy, without a cipher and with AES, beside a raw
// length-prefixed echo over loopback that moves the same request and answer sizes, each at 1, 10 and 100
// clients (threads, a connection each; the echo has a thread per connection). Compare the items per
// second of Agent/none with RawEcho at the same thread count (at least 0.5x).
// Command 13 from 1 and 10 clients at once beside the same echo.
// Command 13 the same way through a running `agentwright` process of another fixture-network copy, started as
// the README starts it, each client logging on over NTLM: at one thread the run is followed by as many calls
// of a raw echo moving command 13's request and answer sizes, and over_echo is the agent's rate against the
// echo's; at ten, over_one_client is their rate against the run at one; agent_rss_mb is its resident memory
// after the run.
// Command 5 (the process list) on one connection, alone and while a second connection refreshes its
// process monitor (command 8) every 10 ms: BesideBusyMonitor/1's items per second against /0's say how
// prompt the agent stays for others while a monitor is busy.
// Connecting and logging on as the administrator over NTLM, then closing, with AES and with the best
// cipher: what a tool pays before its first request.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/janitor.h"
#include "agent/host/server.h"
#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/client.h"
#include "agent/operations/computerhandlers.h"
#include "agent/operations/monitorhandlers.h"
#include "agent/protocol/ntlmusers.h"
#include "loopback.h"
#include "platform/testing/network_root.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::host;

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

// A raw length-prefixed echo over loopback on a connection of its own, its server a thread answering each
// request with an answer of the size given.
class Echo {
 public:
  Echo(std::uint32_t requestSize, std::uint32_t answerSize)
      : request_(requestSize + 4, 0x42), reply_(answerSize) {
    std::memcpy(request_.data(), &requestSize, 4);
    sockaddr_in address;
    listener_ = kes::bench::LoopbackListener(address);
    server_ = std::thread([this, answerSize] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::uint8_t> buffer(65536), reply(answerSize + 4, 0x41);
      std::memcpy(reply.data(), &answerSize, 4);
      std::uint32_t size = 0;
      using kes::bench::RecvAll;
      while (RecvAll(fd, &size, 4) && size <= buffer.size() && RecvAll(fd, buffer.data(), size))
        if (!kes::bench::SendAll(fd, reply.data(), reply.size())) break;
      ::close(fd);
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Echo() {
    ::close(fd_);
    server_.join();
    ::close(listener_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  bool Call() {
    std::uint32_t size = 0;
    return kes::bench::SendAll(fd_, request_.data(), request_.size()) && kes::bench::RecvAll(fd_, &size, 4) &&
           size <= reply_.size() && kes::bench::RecvAll(fd_, reply_.data(), size);
  }

 private:
  std::vector<std::uint8_t> request_, reply_;
  int listener_ = -1, fd_ = -1;
  std::thread server_;
};

// A copy of the fixture network with the request server of PC01 on a port of the system's choice.
struct ServedPC01 {
  std::filesystem::path root;
  std::unique_ptr<AgentDispatcher> dispatcher;
  std::unique_ptr<RequestServer> server;
  ServedPC01() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    root = pattern;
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
    kes::agent::operations::RegisterComputerOperations(*dispatcher, pc01, nullptr);
    kes::agent::operations::RegisterProcessHandlers(*dispatcher, pc01, static_cast<DWORD>(::getpid()));
    server = std::make_unique<RequestServer>(*dispatcher, [] { return 0; });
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

void AgentRequests(benchmark::State& state, AgentCipher cipher) {
  AgentClient client;
  if (client.Connect(u"127.0.0.1", Served().server->Port(), cipher, {u"PC01\\Administrator", u"Admin#PC01"}))
    return state.SkipWithError("connect");
  KesCSFrame request, answer;
  for (auto _ : state) {
    request.Reset();
    request.ID = 3;
    // Sent as the agent sends its answer to 3: uncompressed, so both ends move the same bytes as the echo.
    if (client.SendFrame(request, false) || client.ReadFrame(answer) || answer.Items().size() != 1)
      return state.SkipWithError("call");
  }
  state.SetItemsProcessed(state.iterations());
}

void ConnectAndLogon(benchmark::State& state, AgentCipher cipher) {
  for (auto _ : state) {
    AgentClient client;
    if (client.Connect(u"127.0.0.1", Served().server->Port(), cipher, {u"PC01\\Administrator", u"Admin#PC01"}))
      return state.SkipWithError("connect");
    client.Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// Command 13 (the memory information, read through the computer's WMI service and stores) from 1 and 10
// clients at once, each on a connection of its own: items per second at 10 against 1 say how the read
// scales with clients, /threads:1 against RawEcho how near it comes to the transport's own speed.
void MemoryInformation(benchmark::State& state) {
  AgentClient client;
  if (client.Connect(u"127.0.0.1", Served().server->Port(), AgentCipher::kNone, {u"PC01\\Administrator", u"Admin#PC01"}))
    return state.SkipWithError("connect");
  KesCSFrame request, answer;
  for (auto _ : state) {
    request.Reset();
    request.ID = 13;
    if (client.Call(request, answer) || answer.resultCode) {
      state.SkipWithError("call");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// PC01's agent as a program of its own, on a copy of the fixture network made for it.
struct RunningPC01 {
  std::unique_ptr<kes::agent::testing::AgentHarness> harness;
  RunningPC01() {
    const std::filesystem::path root = kes::bench::temporaryFolder();
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "TESTHOST", 1);
    harness = std::make_unique<kes::agent::testing::AgentHarness>(root);
    if (harness->Start(u"PC01")) Fail("agentwright");
  }
};

RunningPC01& Running() {
  static RunningPC01 running;
  return running;
}

// A figure of the process's /proc status in kB ("VmRSS:"), 0 when it cannot be read.
double StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr);
  return 0;
}

// Calls a second of one client of the running agent, from its run at one thread, for the runs at more.
double& OneClientRate() {
  static double rate = 0;
  return rate;
}

void Agentwright(benchmark::State& state, int command) {
  kes::agent::testing::AgentHarness& harness = *Running().harness;
  AgentClient client;
  if (harness.Connect(client, u"PC01", kes::agent::testing::Account::Administrator))
    return state.SkipWithError("connect");
  KesCSFrame request, answer;
  std::uint32_t requestSize = 0, answerSize = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    request.Reset();
    request.ID = command;
    if (client.Call(request, answer) || answer.resultCode) {
      state.SkipWithError("call");
      break;
    }
    if (answerSize == 0) {
      requestSize = static_cast<std::uint32_t>(request.ToWire().size());
      answerSize = static_cast<std::uint32_t>(answer.ToWire().size());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.SetItemsProcessed(state.iterations());
  // Beside the same number of calls of a raw echo moving the same request and answer sizes, right after on
  // the same machine: the agent's rate against the transport's own. Counters are summed over the threads.
  if (state.threads() == 1 && answerSize != 0) {
    OneClientRate() = rate;
    Echo echo(requestSize, answerSize);
    const auto echoStart = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < state.iterations(); ++i)
      if (!echo.Call()) return state.SkipWithError("echo");
    const double echoSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - echoStart).count();
    const double echoRate = static_cast<double>(state.iterations()) / echoSeconds;
    state.counters["echo_per_s"] = echoRate;
    state.counters["answer_bytes"] = answerSize;
    state.counters["over_echo"] = rate / echoRate;
  } else if (OneClientRate() > 0) {
    state.counters["over_one_client"] = rate / OneClientRate();
  }
  if (state.thread_index() == 0) {
    const pid_t agent = harness.Pid(u"PC01");
    state.counters["agent_rss_mb"] = StatusKb(agent, "VmRSS:") / 1024;
    state.counters["agent_peak_rss_mb"] = StatusKb(agent, "VmHWM:") / 1024;
  }
}

void BesideBusyMonitor(benchmark::State& state) {
  const AgentLogon admin{u"PC01\\Administrator", u"Admin#PC01"};
  AgentClient client, monitor;
  if (client.Connect(u"127.0.0.1", Served().server->Port(), AgentCipher::kNone, admin) ||
      monitor.Connect(u"127.0.0.1", Served().server->Port(), AgentCipher::kNone, admin))
    return state.SkipWithError("connect");
  KesCSFrame snapshot, taken;
  snapshot.ID = 6;
  snapshot.AddDataString(std::u16string_view(u"0"));
  if (monitor.Call(snapshot, taken) || taken.resultCode) return state.SkipWithError("snapshot");
  std::atomic<bool> done{false};
  std::atomic<long> refreshes{0};
  std::thread busy;
  if (state.range(0))
    busy = std::thread([&] {
      const auto start = std::chrono::steady_clock::now();
      for (long n = 1; !done; ++n) {
        KesCSFrame refresh, answer;
        refresh.ID = 8;
        if (monitor.Call(refresh, answer) || answer.resultCode) break;
        ++refreshes;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
      }
    });
  KesCSFrame request, answer;
  for (auto _ : state) {
    request.Reset();
    request.ID = 5;
    if (client.Call(request, answer) || answer.resultCode) {
      state.SkipWithError("call");
      break;
    }
  }
  done = true;
  if (busy.joinable()) busy.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["refreshes"] = static_cast<double>(refreshes.load());
}

// The wire sizes of command 3's request and answer.
std::pair<std::uint32_t, std::uint32_t> Sizes() {
  KesCSFrame request;
  request.ID = 3;
  KesCSFrame answer;
  answer.ID = 3;
  answer.frameType = 1;
  answer.AddDataString(std::u16string_view(kAgentVersion));
  return {static_cast<std::uint32_t>(request.ToWire().size()), static_cast<std::uint32_t>(answer.ToWire().size())};
}

void RawEcho(benchmark::State& state) {
  const auto [requestSize, answerSize] = Sizes();
  Echo echo(requestSize, answerSize);
  for (auto _ : state)
    if (!echo.Call()) return state.SkipWithError("echo");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(RawEcho)->Threads(1)->Threads(10)->Threads(100)->UseRealTime();
BENCHMARK_CAPTURE(AgentRequests, none, AgentCipher::kNone)->Threads(1)->Threads(10)->Threads(100)->UseRealTime();
BENCHMARK_CAPTURE(AgentRequests, aes, AgentCipher::kAes)->UseRealTime();
BENCHMARK_CAPTURE(ConnectAndLogon, aes, AgentCipher::kAes)->UseRealTime();
BENCHMARK_CAPTURE(ConnectAndLogon, best, AgentCipher::kBest)->UseRealTime();
BENCHMARK(MemoryInformation)->Threads(1)->Threads(10)->UseRealTime();
BENCHMARK(BesideBusyMonitor)->Arg(0)->Arg(1)->UseRealTime();
// Last: the running agent's copy of the network is made once the in-process benches are done with theirs.
BENCHMARK_CAPTURE(Agentwright, 13, 13)->Threads(1)->Threads(10)->UseRealTime();
