// The request server in the test's own process: IPv6 that cannot have the port at the start is opened
// again once the port is free, and an IPv4 port held by another program fails the start. Idle
// authenticated connections are parked without a thread, served again when a request comes, dropped at
// their idle limit and ended promptly by the final stop. Strangers at many addresses end no handshake of a
// client that has logged on before. A newcomer no thread can be had for is dropped, and the listener
// serves on. A connection handed to a helper that cannot be watched ends with its place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/host/testing/hostile_host.h"
#include "agent/protocol/client.h"
#include "agent/protocol/tests/link_relay.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/await.h"
#include "platform/tests/sanitized.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class RequestServerTest : public AgentHarnessTest {};

std::uint16_t BoundPort6(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin6_port);
}

// IPv6 is served beside the IPv4 address the tools are given: losing it at the start costs nothing but
// its clients for the moment.
TEST_F(RequestServerTest, IPv6LostAtTheStartIsOpenedOnceItIsFree) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  kes::accounts::setServiceProcess(true);
  const int v6 = HoldPort(AF_INET6, 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 on this machine";
  const std::uint16_t port = BoundPort6(v6);
  const int probe = HoldPort(AF_INET, port);
  if (probe < 0) {
    ::close(v6);
    GTEST_SKIP() << "the port IPv6 was given is taken on IPv4";
  }
  ::close(probe);

  auto pc01 = Open(u"PC01");
  host::AgentDispatcher dispatcher(pc01);
  host::RequestServer server(dispatcher, [port] { return port; });
  DWORD error = 0;
  ASSERT_TRUE(server.StartListeners(error)) << error;
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(server.Port(), port);

  // The other socket lets the port go: IPv6 clients are served from then on.
  ::close(v6);
  AgentClient client;
  bool connected = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connected && std::chrono::steady_clock::now() < until) {
    connected = client.Connect(u"::1", port, AgentCipher::kNone, LogonFor(u"PC01", Account::Administrator)) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected) << "IPv6 was never listened on again (hang guard: 20 s)";
  KesCSFrame request, answer;
  request.ID = 3;
  ASSERT_EQ(client.Call(request, answer), 0u);
  EXPECT_EQ(answer.Items().size(), 1u);
}

// The IPv4 port is where the tools are sent: held by another program, it fails the start whether or not
// IPv6 is free, so that no client reaches that program believing it the agent; nothing of the agent is
// left listening.
TEST_F(RequestServerTest, AnIPv4PortHeldByAnotherProgramFailsTheStart) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  auto pc01 = Open(u"PC01");
  host::AgentDispatcher dispatcher(pc01);
  for (const bool v6Held : {false, true}) {
    SCOPED_TRACE(v6Held ? "IPv6 held too" : "IPv6 free");
    const int v4 = HoldPort(AF_INET, 0);
    ASSERT_GE(v4, 0);
    const std::uint16_t port = BoundPort(v4);
    const int v6 = v6Held ? HoldPort(AF_INET6, port) : -1;
    {
      host::RequestServer server(dispatcher, [port] { return port; });
      DWORD error = 0;
      EXPECT_FALSE(server.StartListeners(error));
      EXPECT_EQ(error, 10048u);  // WSAEADDRINUSE
      if (!v6Held) {
        const int free6 = HoldPort(AF_INET6, port);
        EXPECT_TRUE(free6 >= 0 || errno != EADDRINUSE) << "IPv6 was kept though the start failed";
        if (free6 >= 0) ::close(free6);
      }
    }
    ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
}

// A running server asked to move to a port another program holds goes on serving where it was; moved to a
// free port, it serves there and lets the old one go.
TEST_F(RequestServerTest, AMoveToAHeldPortKeepsServingOnTheOldOne) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  kes::accounts::setServiceProcess(true);
  auto pc01 = Open(u"PC01");
  host::AgentDispatcher dispatcher(pc01);
  std::atomic<int> wanted{0};
  host::RequestServer server(dispatcher, [&wanted] { return wanted.load(); });
  DWORD error = 0;
  ASSERT_TRUE(server.StartListeners(error)) << error;
  const std::uint16_t first = server.Port();
  auto answers = [](std::uint16_t port) {
    AgentClient client;
    if (client.Connect(u"127.0.0.1", port, AgentCipher::kNone, LogonFor(u"PC01", Account::Administrator)) != 0)
      return false;
    KesCSFrame request, answer;
    request.ID = 3;
    return client.Call(request, answer) == 0 && answer.Items().size() == 1;
  };
  ASSERT_TRUE(answers(first));

  const int held = HoldPort(AF_INET, 0);
  ASSERT_GE(held, 0);
  wanted = BoundPort(held);
  EXPECT_FALSE(server.StartListeners(error));
  EXPECT_EQ(error, 10048u);  // WSAEADDRINUSE
  EXPECT_EQ(server.Port(), first);
  EXPECT_TRUE(answers(first)) << "the agent listens nowhere after a move it could not make";

  const std::uint16_t next = FreePort();
  wanted = next;
  ASSERT_TRUE(server.StartListeners(error)) << error;
  EXPECT_EQ(server.Port(), next);
  EXPECT_TRUE(answers(next));
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(first);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "the old port was kept after the move";
  ::close(probe);
  ::close(held);
  server.Shutdown();
}

// --- idle connections parked ----------------------------------------------------------------------

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A keep-alive carrying its own text: an answer crossed with another connection's shows.
bool Echoes(AgentClient& client, const std::string& text) {
  KesCSFrame request, answer;
  request.ID = kFrameKeepAlive;
  request.AddDataString(std::u16string_view(kes::text::toUtf16(text)));
  return client.Call(request, answer) == 0 && answer.Items().size() == 1 &&
         answer.Items()[0].value == kes::text::toUtf16(text);
}

// PC01 served in this process with short idle times, so that connections park within moments.
class ParkingTest : public AgentHarnessTest {
 protected:
  // A hang guard for what takes a moment: many times a parked connection's wake-up or the linger of a close.
  static constexpr auto kHangGuard = std::chrono::seconds(20);

  void SetUp() override {
    AgentHarnessTest::SetUp();
    kes::accounts::setServiceProcess(true);
    pc01_ = std::make_unique<kes::machine::Machine>(Open(u"PC01"));
    dispatcher_ = std::make_unique<host::AgentDispatcher>(*pc01_);
  }
  void TearDown() override {
    server_.reset();
    dispatcher_.reset();
    pc01_.reset();
    AgentHarnessTest::TearDown();
  }
  // peerRule: which peer an address is, when not the server's own rule.
  void Serve(host::ConnectionLimits limits, std::function<std::string(const std::string&)> peerRule = {}) {
    // A sanitizer's runtime starts a thread of its own with the process's first: counted after it, it
    // is no thread of the server's.
    std::thread([] {}).join();
    threadsBefore_ = ThreadsOfThisProcess();
    server_ = std::make_unique<host::RequestServer>(*dispatcher_, [] { return 0; }, HandshakeLimits{}, limits);
    if (peerRule) server_->SetPeerRule(std::move(peerRule));
    DWORD error = 0;
    ASSERT_TRUE(server_->StartListeners(error)) << error;
    threadsServing_ = ThreadsOfThisProcess();
  }
  std::unique_ptr<AgentClient> Connected(Account account = Account::Administrator) {
    return Connected(LogonFor(u"PC01", account));
  }
  std::unique_ptr<AgentClient> Connected(const AgentLogon& logon) {
    auto client = std::make_unique<AgentClient>();
    client->SetTimeout(static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
    EXPECT_EQ(client->Connect(u"127.0.0.1", server_->Port(), AgentCipher::kNone, logon), 0);
    return client;
  }
  // Every worker gone: the listeners' threads and the parking thread are all the server has.
  bool OnlyParkingThreadLeft() {
    return kes::testing::Await([&] { return ThreadsOfThisProcess() <= threadsServing_; }, kHangGuard);
  }

  kes::testing::ScopedEnv computerName_{"KESTRAVA_COMPUTERNAME", "PC01"};
  std::unique_ptr<kes::machine::Machine> pc01_;
  std::unique_ptr<host::AgentDispatcher> dispatcher_;
  std::unique_ptr<host::RequestServer> server_;
  int threadsBefore_ = 0, threadsServing_ = 0;
};

TEST_F(ParkingTest, IdleConnectionsHoldNoThreadAndEachIsServedWhenItsNextRequestComes) {
  Serve({.parkAfterMs = 50});
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connected());
    ASSERT_TRUE(Echoes(*clients.back(), "first " + std::to_string(i)));
  }
  EXPECT_TRUE(OnlyParkingThreadLeft()) << ThreadsOfThisProcess() << " threads for " << kClients << " idle connections";
  EXPECT_EQ(server_->Active(), kClients);

  // Woken in turn and all at once; what a handler keeps for a connection survives its parking.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(Echoes(*clients[i], std::to_string(round) + ":" + std::to_string(i)));
    EXPECT_TRUE(OnlyParkingThreadLeft()) << round;
  }
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i)
    callers.emplace_back([&, i] { answered += Echoes(*clients[i], "together " + std::to_string(i)); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, kClients);

  // Two requests in one go, then silence: the second is answered though its bytes came with the first's.
  KesCSFrame first, second, answer;
  first.ID = kFrameKeepAlive;
  first.AddDataString(std::u16string_view(u"one"));
  second.ID = kFrameKeepAlive;
  second.AddDataString(std::u16string_view(u"two"));
  ASSERT_EQ(clients[0]->SendFrame(first), 0u);
  ASSERT_EQ(clients[0]->SendFrame(second), 0u);
  ASSERT_EQ(clients[0]->ReadFrame(answer), 0u);
  EXPECT_EQ(answer.Items().at(0).value, u"one");
  ASSERT_EQ(clients[0]->ReadFrame(answer), 0u);
  EXPECT_EQ(answer.Items().at(0).value, u"two");

  // A client that goes while parked is ended by the parking thread's wake-up.
  clients.clear();
  EXPECT_TRUE(kes::testing::Await([&] { return server_->Active() == 0; }, kHangGuard)) << "hang guard";
}

TEST_F(ParkingTest, AParkedConnectionIdleBeyondItsLimitIsDroppedAndGivesItsPlaceBack) {
  // The idle limit runs on the process's clock, moved here; parking comes after 20 ms of the system's.
  const auto clock = std::make_shared<kes::machine::ManualClock>(kes::machine::fileTimeNow(), kes::machine::steadyNowMs());
  const kes::machine::ScopedClock scoped(clock);
  Serve({.connectionsPerAccount = 1, .idleMs = 600, .parkAfterMs = 20});
  // Requests just inside the limit apart, each once the gap has parked it: the limit counts from the last
  // answer.
  auto steady = Connected();
  for (int request = 0; request < 5; ++request) {
    ASSERT_TRUE(OnlyParkingThreadLeft()) << "parked";
    clock->advanceMs(599);
    ASSERT_TRUE(Echoes(*steady, "steady")) << "dropped within its idle limit";
  }

  // Silent, it is dropped at its limit and the account's one place is free again.
  ASSERT_TRUE(OnlyParkingThreadLeft()) << "parked";
  clock->advanceMs(600);
  ASSERT_TRUE(kes::testing::Await([&] { return server_->Active() == 0; }, kHangGuard)) << "hang guard";
  EXPECT_FALSE(Echoes(*steady, "too late"));
  auto next = Connected();
  EXPECT_TRUE(Echoes(*next, "next"));
}

// A connection handed to a helper that the agent cannot watch (no descriptor to be had for it) ends
// there rather than being served on uncounted: the helper's copy sees its end, and its place is free.
TEST_F(ParkingTest, AHandedConnectionThatCannotBeWatchedEndsWithItsPlace) {
  Serve({.connectionsPerAccount = 1});
  rlimit room{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &room), 0);
  std::atomic<int> helperCopy{-1};
  ASSERT_TRUE(dispatcher_->Register("RemoteConsole", [&](KesCSFrame& frame, host::AgentDispatcher::Context& context) {
    std::shared_ptr<const void> hold;
    helperCopy = ::fcntl(context.connection->Watch(hold), F_DUPFD_CLOEXEC, 0);
    frame.RemoveAllData();
    frame.frameType = 1;
    frame.resultCode = 0;
    const std::vector<std::uint8_t> wire = frame.ToWire();
    context.connection->Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
    std::vector<std::uint8_t> record;
    if (!context.connection->DuplicateSocket(static_cast<std::uint32_t>(::getpid()), record)) return ERROR_GEN_FAILURE;
    context.connection->Release();
    context.handedOver = context.toHelper = true;
    rlimit none = room;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    return static_cast<DWORD>(0);
  }));
  auto client = Connected();
  KesCSFrame request, answer;
  request.ID = 101;
  const DWORD called = client->Call(request, answer);
  // Descriptors again once the worker is done with the connection.
  const bool finished = kes::testing::Await([&] { return server_->Active() == 0; }, kHangGuard);
  ::setrlimit(RLIMIT_NOFILE, &room);
  pollfd end{helperCopy.load(), POLLIN, 0};
  std::uint8_t byte;
  const bool ended = end.fd >= 0 &&
                     ::poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) == 1 &&
                     ::recv(end.fd, &byte, 1, MSG_DONTWAIT) == 0;
  if (end.fd >= 0) ::close(end.fd);
  ASSERT_EQ(called, 0u);
  ASSERT_TRUE(finished) << "hang guard";
  EXPECT_TRUE(ended) << "served on unwatched";
  auto next = Connected();
  EXPECT_TRUE(Echoes(*next, "next"));
}

TEST_F(ParkingTest, TheFinalStopEndsParkedConnectionsPromptlyAndJoinsTheParkingThread) {
  Serve({.parkAfterMs = 20});
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(Connected());
    ASSERT_TRUE(Echoes(*clients.back(), std::to_string(i)));
  }
  ASSERT_TRUE(OnlyParkingThreadLeft());
  const auto begin = std::chrono::steady_clock::now();
  server_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangGuard) << "hang guard";
  EXPECT_EQ(server_->Active(), 0);
  // The listeners' and the parking thread are joined.
  EXPECT_TRUE(kes::testing::Await([&] { return ThreadsOfThisProcess() <= threadsBefore_; }, kHangGuard))
      << ThreadsOfThisProcess();
  for (auto& client : clients) EXPECT_FALSE(Echoes(*client, "after the stop"));
}

// Requests that wait in their handler (as a file transfer waits on a session's helper) hold what their
// frames keep, counted against the budget; plain users cannot take the part kept for administrators, so
// an administrator's large request is served while theirs wait.
TEST_F(ParkingTest, PlainUsersWaitingRequestsLeaveTheAdministratorsPartOfTheMessageMemory) {
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool release = false;
  ASSERT_TRUE(dispatcher_->Register("TransferFile", [&](KesCSFrame& frame, host::AgentDispatcher::Context&) {
    std::unique_lock hold(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    frame.RemoveAllData();
    return DWORD(0);
  }));
  // Of 3 MiB, 1 MiB is the administrators'; an account may hold 2 MiB. A request of about 0.5 MiB
  // holds twice that while its frame is made and then its frame alone.
  Serve({.messageMemory = 3u << 20, .messageMemoryPerAccount = 2u << 20, .messageMemoryReserved = 1u << 20});
  KesCSFrame request;
  request.ID = 84;
  request.AddDataString(std::u16string(250000, u'p'));
  const std::vector<std::uint8_t> wire = request.ToWire();
  const auto waitingAre = [&](int count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, kHangGuard, [&] { return waiting == count; });
  };
  std::vector<std::unique_ptr<AgentClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connected(Account::PlainUser));
    ASSERT_EQ(held.back()->Socket()->SendMsg(wire.data(), std::uint32_t(wire.size()), 0), 0u);
    ASSERT_TRUE(waitingAre(i + 1)) << "hang guard";
  }
  // A second plain account (PC01 has only pat, so one is made) finds the plain users' part taken: its
  // connection ends.
  kes::accounts::NewUser second;
  second.name = u"clerk";
  second.password = u"Clerk#2013";
  ASSERT_EQ(kes::accounts::LocalAccounts(*pc01_).addUser(second), 0u);
  auto other = Connected(AgentLogon{u"PC01\\clerk", u"Clerk#2013"});
  ASSERT_EQ(other->Socket()->SendMsg(wire.data(), std::uint32_t(wire.size()), 0), 0u);
  KesCSFrame answer;
  EXPECT_NE(other->ReadFrame(answer), 0u);
  EXPECT_TRUE(waitingAre(3));

  auto admin = Connected();
  EXPECT_TRUE(Echoes(*admin, std::string(250000, 'a')));

  {
    std::lock_guard hold(lock);
    release = true;
  }
  changed.notify_all();
  for (auto& client : held) {
    EXPECT_EQ(client->ReadFrame(answer), 0u);
    EXPECT_EQ(answer.ID, 84);
  }
}

// A stranger stalling handshakes after their header from 32 addresses, twice the slots, while the logon of
// a client that has logged on before is held after its own header: his handshake is not ended for them
// (strangers hold at most half of the slots and take only each other's) and his logon succeeds. Each
// loopback address a peer of its own, as distinct hosts are.
TEST_F(ParkingTest, StrangersAtManyAddressesEndNoHandshakeOfAClientThatHasLoggedOnBefore) {
  constexpr int kSlots = 16, kStrangers = 32;
  Serve({.handshakes = kSlots, .handshakesPerPeer = 2}, [](const std::string& address) { return address; });
  ASSERT_TRUE(Echoes(*Connected(), "known"));
  std::vector<int> strangers;
  LinkRelay relay(server_->Port());
  relay.Hold(LinkRelay::kToAgent, 1, [&] {
    for (int a = 0; a < kStrangers; ++a) {
      const int fd = ConnectFrom(("127.0.1." + std::to_string(2 + a)).c_str(), server_->Port());
      ASSERT_GE(fd, 0);
      strangers.push_back(fd);
      pollfd connected{fd, POLLOUT, 0};
      ASSERT_EQ(::poll(&connected, 1, 10000), 1) << "hang guard";
      std::uint8_t header[8];
      IniHeader{}.Store(header);
      ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 8);
    }
    // Each of them taken in: the agent has answered its header, or ended it.
    EXPECT_TRUE(kes::testing::Await(
        [&] {
          return std::all_of(strangers.begin(), strangers.end(), [](int fd) {
            pollfd answered{fd, POLLIN, 0};
            return ::poll(&answered, 1, 0) == 1;
          });
        },
        kHangGuard))
        << "hang guard";
  });
  AgentClient client;
  client.SetTimeout(static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
  EXPECT_EQ(client.Connect(u"127.0.0.1", relay.Port(), AgentCipher::kNone, LogonFor(u"PC01", Account::Administrator)),
            0);
  EXPECT_TRUE(Echoes(client, "while strangers stall"));
  for (const int fd : strangers) ::close(fd);
}

// A newcomer no thread can be had for (the process at its limit) is dropped as a failed handshake is, and
// the listener serves on once threads can be had again. In a process of its own, whose address space
// is then held to what it uses and whose threads ask for stacks larger than any it keeps for reuse.
TEST_F(ParkingTest, ANewcomerNoThreadCanBeHadForIsDroppedAndTheListenerServesOn) {
  if (kes::testing::kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory takes no limit of the address space";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto droppedThenServed = [&] {
    Serve({});
    if (!server_ || server_->Port() == 0) return false;
    pthread_attr_t kept, large;
    rlimit room{};
    if (::pthread_getattr_default_np(&kept) != 0 || ::getrlimit(RLIMIT_AS, &room) != 0) return false;
    ::pthread_attr_init(&large);
    ::pthread_attr_setstacksize(&large, std::size_t{64} << 20);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit tight = room;
    tight.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{4} << 20);
    if (::pthread_setattr_default_np(&large) != 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) return false;
    const int fd = ConnectFrom("127.0.0.1", server_->Port());
    bool ended = false;
    if (fd >= 0) {
      pollfd end{fd, POLLIN, 0};
      std::uint8_t byte;
      ended = ::poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) == 1 &&
              ::recv(fd, &byte, 1, 0) == 0;
      ::close(fd);
    }
    ::setrlimit(RLIMIT_AS, &room);
    ::pthread_setattr_default_np(&kept);
    ::pthread_attr_destroy(&large);
    ::pthread_attr_destroy(&kept);
    if (!ended) std::fputs("the newcomer was not dropped\n", stderr);
    const bool served = ended && Echoes(*Connected(), "after");
    if (ended && !served) std::fputs("the listener serves no more\n", stderr);
    return served && kes::testing::Await([&] { return server_->Active() == 0 && server_->Handshaking() == 0; },
                                         kHangGuard);
  };
  // The child ends its server and removes its root itself: it ends without the fixture's tear-down.
  EXPECT_EXIT(
      {
        const bool done = droppedThenServed();
        TearDown();
        std::_Exit(done ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
