// The remote console server in process, on a socket pair whose other end plays the client: the relay
// both ways, the break, the ways a session ends, hostile relay messages, and two consoles at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/protocol/consolerelay.h"
#include "agent/sessions/console.h"
#include "agent/sessions/tests/children.h"
#include "collectors/launch.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::sessions;
using kes::machine::Machine;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 30s;

// Whole blocks from a socket; false when it closed or failed.
bool ReadAll(int fd, void* data, std::uint32_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::uint32_t>(n);
  }
  return true;
}

// One end of a socket pair as the server's peer.
class SocketPeer : public ConsolePeer {
 public:
  explicit SocketPeer(int fd) : fd_(fd) {}
  ~SocketPeer() override { ::close(fd_); }
  bool Read(void* data, std::uint32_t size) override { return ReadAll(fd_, data, size); }
  bool Write(const void* data, std::uint32_t size) override {
    auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, at, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::uint32_t>(n);
    }
    return true;
  }
  bool IsConnected() const override { return !closed_; }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// The client's end: relay messages written and read with a time limit on every read.
class ShellClient {
 public:
  explicit ShellClient(int fd) : fd_(fd) {
    const timeval limit{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    stream_ = {[this](void* data, std::uint32_t size) { return ReadAll(fd_, data, size); },
               [this](const void* data, std::uint32_t size) { return WriteRaw(data, size); }};
  }
  ~ShellClient() { Drop(); }
  RelayStream& Stream() { return stream_; }
  void Ready() { ASSERT_TRUE(WriteRelaySignal(stream_, kRelayClientReady)); }
  void Type(std::u16string_view line) { ASSERT_TRUE(WriteRelayInput(stream_, line)); }
  bool WriteRaw(const void* data, std::size_t size) {
    return fd_ >= 0 && ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True when a byte can be read within ms (or the connection closed).
  bool Readable(int ms) {
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, ms) > 0;
  }
  // Reads messages, standard output and error into their texts, until the condition holds or the
  // connection ends: false then.
  bool ReadUntil(const std::function<bool()>& done) {
    const RelayReader reader(RelayDirection::kToClient);
    while (!done()) {
      RelayMessage message;
      if (reader.Read(stream_, message) != RelayRead::kMessage) return false;
      messages.push_back(message.type);
      if (message.type == kRelayStdOutput) out += kes::text::toUtf8(message.text);
      if (message.type == kRelayStdError) err += kes::text::toUtf8(message.text);
      if (message.type == kRelayClose) endValue = static_cast<int>(message.value);
    }
    return true;
  }
  bool ReadOutput(const std::string& needle) {
    return ReadUntil([&] { return out.find(needle) != std::string::npos; });
  }
  // Whether the connection closes (EOF) after what is still in flight.
  bool Closes() {
    std::uint8_t byte;
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      // A close with input still unread in the server's buffer comes as a reset.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // time limit
    }
  }

  std::string out, err;
  std::vector<std::uint32_t> messages;
  int endValue = -1;

 private:
  int fd_;
  RelayStream stream_;
};

bool EventuallyWithinPatience(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Exists(DWORD pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

using kes::agent::sessions::testing::ChildrenOf;

class ConsoleTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc_), 0u);
  }
  void TearDown() override {
    // Every session of the test has ended and been freed.
    ConsoleServers::Instance().EndAll();
    EXPECT_EQ(ConsoleServers::Instance().Live(), 0u);
    NetworkRootTest::TearDown();
  }

  // A started console and its client; the shell's pid in pid.
  std::unique_ptr<ShellClient> Open(DWORD& pid, kes::accounts::TokenPtr token = nullptr) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ConsoleRedirectServer* server =
        ConsoleServers::Instance().Add(std::make_unique<ConsoleRedirectServer>(pc_));
    EXPECT_EQ(server->Start(std::make_unique<SocketPeer>(pair[0]), std::move(token)), 0u);
    pid = server->ChildId();
    return std::make_unique<ShellClient>(pair[1]);
  }

  bool Registered(DWORD pid, kes::processes::ProcessRecord& row) {
    return kes::processes::Processes(pc_).registered(pid, row) == 0;
  }

  Machine pc_;
};

TEST_F(ConsoleTest, OutputWaitsForTheClientThenEchoRunsAndSevenEndsTheShell) {
  kes::accounts::TokenPtr admin;
  ASSERT_EQ(
      kes::accounts::logonUser(pc_, u"Administrator", u".", u"Admin#PC01", 2, admin, kes::accounts::LogonOrigin::Local),
      0u);
  DWORD pid = 0;
  auto client = Open(pid, admin);
  ASSERT_NE(pid, 0u);
  // The shell runs as the console's token, in its session, in a process group of its own.
  kes::processes::ProcessRecord row;
  ASSERT_TRUE(Registered(pid, row));
  EXPECT_EQ(row.user, admin->name());
  EXPECT_EQ(row.domain, admin->domain());
  EXPECT_EQ(row.sessionId, admin->sessionId());
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

  // Nothing comes before message 2, though the shell has printed its prompt and the echo.
  client->Type(u"echo hi\r\n");
  EXPECT_FALSE(client->Readable(500));
  client->Ready();
  ASSERT_TRUE(client->ReadOutput("\nhi\n")) << client->out;

  // Client 7: the shell ends and leaves the process table; the connection closes.
  ASSERT_TRUE(WriteRelaySignal(client->Stream(), kRelayClose));
  EXPECT_TRUE(client->Closes());
  ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
  EXPECT_FALSE(Registered(pid, row));
  EXPECT_FALSE(Exists(pid));
}

TEST_F(ConsoleTest, ABreakEndsTheWholeRunningLineAndAFreshPromptComes) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  client->Type(u"echo ready\r\n");
  ASSERT_TRUE(client->ReadOutput("\nready\n"));
  client->Type(u"sleep 30; echo not-broken; sleep 31\r\n");
  ASSERT_TRUE(EventuallyWithinPatience([&] { return ChildrenOf(pid).count("sleep") == 1; }));
  ASSERT_TRUE(WriteRelaySignal(client->Stream(), kRelayBreak));
  ASSERT_TRUE(client->ReadOutput("\r\nControl+C\r\n")) << client->out;
  EXPECT_TRUE(EventuallyWithinPatience([&] { return ChildrenOf(pid).count("sleep") == 0; }));
  // The shell lives on and prompts again, naming the computer, in its output.
  const std::size_t broken = client->out.find("Control+C");
  ASSERT_TRUE(client->ReadUntil([&] { return client->out.find("PC01> ", broken) != std::string::npos; })) << client->out;
  // It says nothing about a terminal it does not have.
  EXPECT_EQ(client->out.find("tty"), std::string::npos) << client->out;
  EXPECT_EQ(client->err.find("tty"), std::string::npos) << client->err;
  EXPECT_TRUE(Exists(pid));
  client->Type(u"echo still here\r\n");
  ASSERT_TRUE(client->ReadOutput("\nstill here\n")) << client->out;
  // The break abandoned the whole line: nothing after its first command ran.
  EXPECT_EQ(client->out.find("\nnot-broken"), std::string::npos) << client->out;
  EXPECT_EQ(ChildrenOf(pid).count("sleep"), 0u);
  // A break with nothing running still echoes.
  ASSERT_TRUE(WriteRelaySignal(client->Stream(), kRelayBreak));
  client->out.clear();
  ASSERT_TRUE(client->ReadOutput("Control+C"));
}

TEST_F(ConsoleTest, ExitSendsSevenWithZeroAsTheLastMessageAndTheConnectionCloses) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  client->Type(u"echo bye; exit\r\n");
  ASSERT_TRUE(client->ReadUntil([&] { return client->endValue >= 0; }));
  EXPECT_EQ(client->endValue, 0);
  // What the shell wrote before it ended came first.
  EXPECT_NE(client->out.find("bye\n"), std::string::npos);
  EXPECT_EQ(client->messages.back(), static_cast<std::uint32_t>(kRelayClose));
  EXPECT_TRUE(client->Closes());
  ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
  EXPECT_FALSE(Exists(pid));
}

TEST_F(ConsoleTest, AClientThatDropsEndsTheShellAndItsCommands) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  client->Type(u"sleep 60\r\n");
  ASSERT_TRUE(EventuallyWithinPatience([&] { return ChildrenOf(pid).count("sleep") == 1; }));
  client->Drop();
  ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
  EXPECT_FALSE(Exists(pid));
  EXPECT_TRUE(ChildrenOf(pid).empty());
}

TEST_F(ConsoleTest, HostileRelayMessagesEndTheSessionOrAreIgnored) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;  // sent after the client is ready
    bool ends;
  };
  const std::vector<Case> cases = {
      {"input length all ones", {kRelayInput, 0xFFFFFFFFu}, true},
      {"input just above 64 KiB", {kRelayInput, kRelayMaxInputBytes + 2}, true},
      {"odd input length", {kRelayInput, 3}, true},
      {"unknown and agent-side types", {99, kRelayStdOutput, kRelayStdError, 0, 0xFFFFFFFFu}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD pid = 0;
    auto client = Open(pid);
    client->Ready();
    for (std::uint32_t word : c.words) ASSERT_TRUE(client->WriteRaw(&word, 4));
    if (c.ends) {
      EXPECT_TRUE(client->Closes());
      ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
      EXPECT_FALSE(Exists(pid));
    } else {
      client->Type(u"echo alive\r\n");
      EXPECT_TRUE(client->ReadOutput("\nalive\n")) << client->out;
      ASSERT_TRUE(WriteRelaySignal(client->Stream(), kRelayClose));
      ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
    }
  }
}

TEST_F(ConsoleTest, InputAtTheLimitIsTakenAndNothingAfterSevenRuns) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  // A line of exactly 64 KiB (a long comment) is taken whole.
  std::u16string line = u"echo big #";
  line.resize(kRelayMaxInputBytes / 2 - 2, u'x');
  line += u"\r\n";
  ASSERT_TRUE(WriteRelayText(client->Stream(), kRelayInput, line));
  ASSERT_TRUE(client->ReadOutput("big\n")) << client->out;

  // Input that follows 7 in the same write never reaches the shell.
  const auto marker = root_ / "after-seven";
  const std::u16string command = u"touch " + kes::text::toUtf16(marker.string()) + u"\r\n";
  std::vector<std::uint8_t> bytes;
  RelayStream collect{nullptr, [&](const void* data, std::uint32_t size) {
                        auto* p = static_cast<const std::uint8_t*>(data);
                        bytes.insert(bytes.end(), p, p + size);
                        return true;
                      }};
  ASSERT_TRUE(WriteRelaySignal(collect, kRelayClose));
  ASSERT_TRUE(WriteRelayInput(collect, command));
  ASSERT_TRUE(client->WriteRaw(bytes.data(), bytes.size()));
  EXPECT_TRUE(client->Closes());
  ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ConsoleTest, LongOutputArrivesWholeAndInOrderAcrossManyReads) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  client->Type(u"seq 1 20000; echo done\r\n");
  ASSERT_TRUE(client->ReadOutput("\ndone\n"));
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  // The command as the shell read it, after its prompt, then the output whole and in order.
  const std::string echoed = "PC01> seq 1 20000; echo done\n";
  ASSERT_EQ(client->out.rfind(echoed, 0), 0u) << client->out.substr(0, 80);
  EXPECT_EQ(client->out.substr(echoed.size(), expected.size() + 5), expected + "done\n");
}

// Characters of several bytes that the pipe's reads cut in two arrive whole.
TEST_F(ConsoleTest, CharactersCutByTheReadsArriveWhole) {
  DWORD pid = 0;
  auto client = Open(pid);
  client->Ready();
  client->Type(u"printf '%.0s\u20ac' $(seq 1 5000); echo; echo done\r\n");
  ASSERT_TRUE(client->ReadOutput("\ndone\n"));
  std::string euros;
  for (int i = 0; i < 5000; ++i) euros += "\xE2\x82\xAC";
  EXPECT_NE(client->out.find(euros + "\ndone\n"), std::string::npos) << client->out.substr(0, 200);
  EXPECT_EQ(client->out.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(ConsoleTest, EveryWayOfEndingAtOnceEndsTheSessionOnce) {
  // The shell's exit, message 7 and the client's close race; whichever comes first ends the session,
  // the others find it ended.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    DWORD pid = 0;
    auto client = Open(pid);
    client->Ready();
    client->Type(u"echo go\r\n");
    ASSERT_TRUE(client->ReadOutput("\ngo\n"));
    std::vector<std::uint8_t> bytes;
    RelayStream collect{nullptr, [&](const void* data, std::uint32_t size) {
                          auto* p = static_cast<const std::uint8_t*>(data);
                          bytes.insert(bytes.end(), p, p + size);
                          return true;
                        }};
    ASSERT_TRUE(WriteRelayInput(collect, u"exit\r\n"));
    ASSERT_TRUE(WriteRelaySignal(collect, kRelayClose));
    ASSERT_TRUE(client->WriteRaw(bytes.data(), bytes.size()));
    client->Drop();
    ASSERT_TRUE(ConsoleServers::Instance().WaitIdle(30000));
    EXPECT_EQ(ConsoleServers::Instance().Live(), 0u);
    EXPECT_FALSE(Exists(pid));
  }
}

TEST_F(ConsoleTest, TwoConsolesRunSideBySide) {
  DWORD first = 0, second = 0;
  auto a = Open(first);
  auto b = Open(second);
  ASSERT_NE(first, second);
  a->Ready();
  b->Ready();
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) b->Type(u"echo b" + kes::text::toUtf16(std::to_string(i)) + u"\r\n");
  });
  for (int i = 0; i < 20; ++i) a->Type(u"echo a" + kes::text::toUtf16(std::to_string(i)) + u"\r\n");
  other.join();
  ASSERT_TRUE(a->ReadOutput("\na19\n")) << a->out;
  ASSERT_TRUE(b->ReadOutput("\nb19\n")) << b->out;
  EXPECT_EQ(a->out.find("b1"), std::string::npos);
  EXPECT_EQ(b->out.find("a1"), std::string::npos);
  // Ending one leaves the other running.
  ASSERT_TRUE(WriteRelaySignal(a->Stream(), kRelayClose));
  EXPECT_TRUE(a->Closes());
  ASSERT_TRUE(EventuallyWithinPatience([&] { return !Exists(first); }));
  b->Type(u"echo b-alone\r\n");
  ASSERT_TRUE(b->ReadOutput("\nb-alone\n"));
  EXPECT_TRUE(Exists(second));
}

TEST_F(ConsoleTest, TheShellInheritsOnlyItsThreePipes) {
  // A descriptor this process leaves inheritable must not reach the child.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  kes::collectors::RedirectedChild child;
  kes::collectors::LaunchOptions options;
  ASSERT_EQ(kes::collectors::StartRedirectedProcess(pc_, {"/bin/cat"}, {}, options, child), 0u);
  std::set<std::string> fds;
  const std::string folder = "/proc/" + std::to_string(child.pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    fds.insert(entry.path().filename().string());
    EXPECT_TRUE(std::filesystem::read_symlink(entry.path()).string().starts_with("pipe:")) << entry.path();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // The agent's ends are close-on-exec.
  for (int fd : {child.input, child.output, child.error, child.pidfd}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  kes::processes::ProcessRecord row;
  EXPECT_TRUE(Registered(static_cast<DWORD>(child.pid), row));
  EXPECT_EQ(row.user, u"SYSTEM");
  ::close(child.input);  // cat ends at the end of its input
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  for (int fd : {child.output, child.error, child.pidfd, leaked[0], leaked[1]}) ::close(fd);
}

}  // namespace
