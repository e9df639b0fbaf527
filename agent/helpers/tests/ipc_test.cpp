// The helper channel in one process: both ends of CKesIPC, and raw peers that misbehave on the sockets
// (strangers, endless lengths, silence, frames split across writes, text that does not parse).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/protocol/bytes.h"
#include "agent/protocol/ipc.h"
#include "agent/protocol/socket.h"
#include "core/trace.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/await.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using Clock = std::chrono::steady_clock;

namespace {

int ConnectRaw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

KesCSFrame_Base Request(std::int32_t id) {
  KesCSFrame_Base frame;
  frame.ID = id;
  frame.frameType = 0;
  return frame;
}

class IpcTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(PreparePipeFolder(root_ / "hosts" / "PC01", folder_), 0u);
  }
  std::filesystem::path Path(bool srv, std::uint32_t n) const { return folder_ / PipeName(srv, n); }
  // A raw helper: both sockets connected; reads what the agent writes on CLT, writes to SRV.
  struct RawPeer {
    int srv = -1, clt = -1;
    ~RawPeer() {
      if (srv >= 0) ::close(srv);
      if (clt >= 0) ::close(clt);
    }
  };
  void ConnectPeer(RawPeer& peer, std::uint32_t n, CKesIPC& channel) {
    peer.srv = ConnectRaw(Path(true, n));
    peer.clt = ConnectRaw(Path(false, n));
    ASSERT_GE(peer.srv, 0);
    ASSERT_GE(peer.clt, 0);
    WaitConnected(channel);
  }
  static void WaitConnected(CKesIPC& channel) {
    ASSERT_TRUE(kes::testing::Await([&] { return channel.IsConnected(); })) << "hang guard";
  }
  // The next message on the helper's end, read once it has come (a hang guard's 10 s at most): 0, or why
  // it was not read. What a test awaits to know the agent has sent a command and waits for its answer.
  static DWORD NextMessage(int fd, std::vector<std::uint8_t>& text) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return WAIT_TIMEOUT;
    return ReadPipeMessage(fd, text);
  }
  std::filesystem::path folder_;
};

TEST_F(IpcTest, BothEndsExchangeCommandsHeartbeatsAndRequestsOfTheHelper) {
  std::atomic<int> closes{0};
  CKesIPC agent([&](KesCSFrame_Base& frame, std::uint32_t channel) {
    if (frame.ID == kCloseChannelId) return ++closes, 0;
    EXPECT_EQ(channel, 7u);
    frame.RemoveAllData();
    frame.frameType = 1;
    frame.resultCode = 1;
    return 1;
  });
  ASSERT_EQ(agent.Start(7, folder_), 0u);
  agent.AcceptPeer(::getpid());
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (bool srv : {true, false}) {
    ASSERT_EQ(::stat(Path(srv, 7).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  CKesIPC helper([](KesCSFrame_Base& frame, std::uint32_t) {
    if (frame.ID == kCloseChannelId) return 0;
    const std::u16string text = frame.GetDataString(0);
    frame.RemoveAllData();
    frame.AddDataString(u"echo:" + text);
    frame.frameType = 1;
    frame.resultCode = 0;
    return 1;
  });
  ASSERT_EQ(helper.Connect(7, folder_), 0u);
  WaitConnected(agent);

  KesCSFrame_Base beat = Request(kHeartbeatId);
  EXPECT_EQ(agent.SendCommand(beat, true, 1000), 0u);
  EXPECT_EQ(beat.frameType, 1);
  KesCSFrame_Base command = Request(45);
  command.AddDataString(std::u16string(300, u'x'));
  ASSERT_EQ(agent.SendCommand(command, true, 2000), 0u);
  EXPECT_EQ(command.GetDataString(0), u"echo:" + std::u16string(300, u'x'));
  // Without waiting nothing is awaited.
  KesCSFrame_Base notice = Request(16);
  EXPECT_EQ(agent.SendCommand(notice, false, 100), ERROR_FUNCTION_FAILED);

  // The helper's own request is answered by the agent's callback.
  KesCSFrame_Base asked = Request(33);
  asked.AddDataString(u"x");
  ASSERT_EQ(helper.SendCommand(asked, true, 2000), 0u);
  EXPECT_EQ(asked.resultCode, 1u);
  EXPECT_TRUE(asked.Items().empty());

  // The helper closes: the agent's callback hears of it once, and commands fail at once.
  helper.Stop(true);
  EXPECT_TRUE(kes::testing::Await([&] { return closes != 0; }, std::chrono::seconds(30))) << "awaited 30 s";
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(agent.IsConnected());
  KesCSFrame_Base after = Request(45);
  EXPECT_EQ(agent.SendCommand(after, true, 1000), ERROR_NOT_CONNECTED);
}

TEST_F(IpcTest, AStrangerIsClosedAndTracedWhileTheHelperStillConnects) {
  std::vector<std::u16string> lines;
  std::mutex linesLock;
  TraceHooks hooks;
  hooks.append = [&](const std::u16string&, std::string_view bytes) {
    std::lock_guard hold(linesLock);
    lines.push_back(kes::text::toUtf16(std::string(bytes)));
    return DWORD{0};
  };
  hooks.readDebugSwitch = [] { return true; };
  const TraceHooks previous = SetTraceHooks(hooks);

  CKesIPC agent([](KesCSFrame_Base&, std::uint32_t) { return 1; });
  ASSERT_EQ(agent.Start(3, folder_), 0u);
  // Another process connects before the helper is known; it must not be kept.
  const std::string path = Path(true, 3).string();
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::close(connected[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::close(connected[1]);
    char byte;
    // The agent closes it: read ends with 0.
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 3);
  }
  ASSERT_GT(stranger, 0);
  ::close(connected[1]);
  char none;
  EXPECT_EQ(::read(connected[0], &none, 1), 0) << "the stranger's connect is done once its end of the pipe is";
  ::close(connected[0]);
  agent.AcceptPeer(::getpid());
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RawPeer peer;
  ConnectPeer(peer, 3, agent);
  SetTraceHooks(previous);
  bool traced = false;
  for (const auto& line : lines) traced = traced || line.find(u"closed a connection of process") != std::u16string::npos;
  EXPECT_TRUE(traced);
}

TEST_F(IpcTest, HostilePeers) {
  std::atomic<int> closes{0};
  CKesIPC agent([&](KesCSFrame_Base& frame, std::uint32_t) {
    if (frame.ID == kCloseChannelId) return ++closes, 0;
    frame.RemoveAllData();
    frame.frameType = 1;
    frame.resultCode = 77;
    return 1;
  });
  ASSERT_EQ(agent.Start(9, folder_), 0u);
  agent.AcceptPeer(::getpid());
  RawPeer peer;
  ConnectPeer(peer, 9, agent);

  // A frame split over many writes is read whole and answered.
  {
    KesCSFrame_Base frame = Request(33);
    frame.AddDataString(u"split");
    const std::vector<std::uint8_t> text = frame.ToWire();
    std::uint8_t header[4];
    StoreU32(header, static_cast<std::uint32_t>(text.size()));
    std::vector<std::uint8_t> all(header, header + 4);
    all.insert(all.end(), text.begin(), text.end());
    for (std::uint8_t byte : all) {
      ASSERT_EQ(::write(peer.srv, &byte, 1), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<std::uint8_t> answer;
    ASSERT_EQ(ReadPipeMessage(peer.clt, answer), 0u);
    KesCSFrame_Base parsed;
    ASSERT_TRUE(ParsePipeFrame(answer, parsed));
    EXPECT_EQ(parsed.resultCode, 77u);
  }
  // A silent helper: the command ends at its limit with 1460; a heartbeat meanwhile gets 1627.
  {
    std::atomic<DWORD> sent{~0u}, heartbeat{0};
    std::thread other([&] {
      std::vector<std::uint8_t> text;
      sent = NextMessage(peer.clt, text);
      KesCSFrame_Base beat = Request(kHeartbeatId);
      heartbeat = agent.SendCommand(beat, true, 100);
    });
    KesCSFrame_Base command = Request(45);
    const auto start = Clock::now();
    EXPECT_EQ(agent.SendCommand(command, true, 400), ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(390));
    other.join();
    EXPECT_EQ(sent, 0u);  // the command went out; the heartbeat never did
    EXPECT_EQ(heartbeat, ERROR_FUNCTION_FAILED);
    pollfd more{peer.clt, POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 50), 0);
  }
  // A length without end closes the channel and ends the waiting command at once.
  {
    std::thread hostile([&] {
      std::vector<std::uint8_t> command;
      EXPECT_EQ(NextMessage(peer.clt, command), 0u);
      const std::uint8_t endless[] = {0xFF, 0xFF, 0xFF, 0xFF};
      (void)!::write(peer.srv, endless, sizeof endless);
    });
    KesCSFrame_Base command = Request(45);
    const auto start = Clock::now();
    // The close ends the wait within milliseconds, long before the command's own limit.
    EXPECT_EQ(agent.SendCommand(command, true, 120000), ERROR_FUNCTION_FAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "a hang guard, a thousand times the typical wait and below the command's own 120 s";
    hostile.join();
    EXPECT_TRUE(kes::testing::Await([&] { return closes != 0; }, std::chrono::seconds(30))) << "awaited 30 s";
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(agent.IsConnected());
  }
}

// A message that is no frame cannot be matched to the command it answers, nor answered as a request
// without the peer taking that answer for one of its own: the channel ends, a waiting command fails at
// once, nothing is written back, and no later command is given an answer.
TEST_F(IpcTest, AMessageThatDoesNotParseEndsTheChannel) {
  const std::u16string open = u"<V>2</V><ID>45</ID><FT>1</FT><FD>first";
  const std::vector<std::uint8_t> unclosed(reinterpret_cast<const std::uint8_t*>(open.data()),
                                           reinterpret_cast<const std::uint8_t*>(open.data() + open.size()));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    bool commandWaits;
  } cases[] = {
      {"an odd length, nothing asked", {'x', 'y', 'z'}, false},
      {"an odd length as the answer", {'x', 'y', 'z'}, true},
      {"an item that never closes, nothing asked", unclosed, false},
      {"an item that never closes as the answer", unclosed, true},
  };
  std::uint32_t channel = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closes{0};
    CKesIPC agent([&](KesCSFrame_Base& frame, std::uint32_t) {
      if (frame.ID == kCloseChannelId) return ++closes, 0;
      frame.frameType = 1;
      return 1;
    });
    ASSERT_EQ(agent.Start(++channel, folder_), 0u);
    agent.AcceptPeer(::getpid());
    RawPeer peer;
    ConnectPeer(peer, channel, agent);
    const auto send = [&] { return WritePipeMessage(peer.srv, c.message); };
    if (c.commandWaits) {
      std::thread helper([&] {
        std::vector<std::uint8_t> asked;
        EXPECT_EQ(NextMessage(peer.clt, asked), 0u);
        EXPECT_EQ(send(), 0u);
      });
      KesCSFrame_Base command = Request(45);
      // A command that waited its time out would answer ERROR_TIMEOUT: the code tells the two apart.
      EXPECT_EQ(agent.SendCommand(command, true, 60000), ERROR_FUNCTION_FAILED);
      helper.join();
    } else {
      ASSERT_EQ(send(), 0u);
    }
    EXPECT_TRUE(kes::testing::Await([&] { return closes != 0; }, std::chrono::seconds(30))) << "awaited 30 s";
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(agent.IsConnected());
    // Nothing was written back: the helper's end reads the close, no answer of ID 0.
    std::vector<std::uint8_t> text;
    EXPECT_EQ(NextMessage(peer.clt, text), ERROR_BROKEN_PIPE);
    // An answer the helper still sends reaches no later command.
    KesCSFrame_Base late = Request(45);
    late.frameType = 1;
    late.AddDataString(u"late");
    (void)WritePipeMessage(peer.srv, late.ToWire());
    KesCSFrame_Base next = Request(45);
    EXPECT_EQ(agent.SendCommand(next, true, 1000), ERROR_NOT_CONNECTED);
    EXPECT_TRUE(next.Items().empty());
  }
}

TEST_F(IpcTest, StopEndsAWaitingCommandAndStartReportsASocketThatCannotBeMade) {
  CKesIPC agent([](KesCSFrame_Base&, std::uint32_t) { return 1; });
  ASSERT_EQ(agent.Start(11, folder_), 0u);
  agent.AcceptPeer(::getpid());
  RawPeer peer;
  ConnectPeer(peer, 11, agent);
  // Stopped once the command has gone out.
  std::thread stopper([&] {
    std::vector<std::uint8_t> command;
    EXPECT_EQ(NextMessage(peer.clt, command), 0u);
    agent.Stop(true);
  });
  KesCSFrame_Base command = Request(45);
  const auto start = Clock::now();
  EXPECT_EQ(agent.SendCommand(command, true, kWaitForever), ERROR_FUNCTION_FAILED);
  // The stop ends the wait within milliseconds; the command itself would wait for ever.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "a hang guard, a thousand times the typical wait";
  stopper.join();
  // After the command, the close frame.
  std::vector<std::uint8_t> text;
  ASSERT_EQ(NextMessage(peer.clt, text), 0u);
  KesCSFrame_Base close;
  ASSERT_TRUE(ParsePipeFrame(text, close));
  EXPECT_EQ(close.ID, kCloseChannelId);
  EXPECT_FALSE(std::filesystem::exists(Path(true, 11)));

  CKesIPC nowhere([](KesCSFrame_Base&, std::uint32_t) { return 1; });
  EXPECT_NE(nowhere.Start(12, root_ / "missing"), 0u);
  EXPECT_NE(nowhere.LastError(), 0u);
}

// The helper answers in the order it was asked: a command that gave up waiting still has its result on
// the way, and that result is nobody else's, not even the next command of the same ID (another client's
// request to the same session) nor one answered with ID 0. Only heartbeats take each other's answers.
TEST_F(IpcTest, ALateResultGoesToNoLaterCommand) {
  struct Case {
    const char* name;
    std::int32_t gaveUp, late, next;  // the first command's ID, its late result's, the next command's
    const char16_t* expected;         // what the next command gets
  } cases[] = {
      {"the same ID", 45, 45, 45, u"second"},
      {"a result of ID 0", 31, 0, 45, u"second"},
      {"heartbeats", kHeartbeatId, kHeartbeatId, kHeartbeatId, u"first"},
  };
  std::uint32_t channel = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKesIPC agent([](KesCSFrame_Base&, std::uint32_t) { return 1; });
    ASSERT_EQ(agent.Start(++channel, folder_), 0u);
    agent.AcceptPeer(::getpid());
    RawPeer peer;
    ConnectPeer(peer, channel, agent);
    const auto answer = [&](std::int32_t id, const char16_t* text) {
      KesCSFrame_Base result = Request(id);
      result.frameType = 1;
      result.AddDataString(text);
      return WritePipeMessage(peer.srv, result.ToWire());
    };
    std::vector<std::uint8_t> asked;
    KesCSFrame_Base first = Request(c.gaveUp);
    EXPECT_EQ(agent.SendCommand(first, true, 50), ERROR_TIMEOUT);
    ASSERT_EQ(NextMessage(peer.clt, asked), 0u);
    std::thread helper([&] {
      std::vector<std::uint8_t> text;
      EXPECT_EQ(NextMessage(peer.clt, text), 0u);
      EXPECT_EQ(answer(c.late, u"first"), 0u);
      EXPECT_EQ(answer(c.next, u"second"), 0u);
    });
    KesCSFrame_Base next = Request(c.next);
    EXPECT_EQ(agent.SendCommand(next, true, 10000), 0u) << "hang guard";
    helper.join();
    EXPECT_EQ(next.GetDataString(0), c.expected);
    agent.Stop();
  }
}

TEST_F(IpcTest, AFramePassesADescriptorToTheHelper) {
  CKesIPC agent([](KesCSFrame_Base&, std::uint32_t) { return 1; });
  ASSERT_EQ(agent.Start(5, folder_), 0u);
  agent.AcceptPeer(::getpid());
  int passedPipe[2];
  ASSERT_EQ(::pipe(passedPipe), 0);
  std::atomic<int> got{-1};
  CKesIPC helper([&](KesCSFrame_Base& frame, std::uint32_t) {
    if (frame.ID == kCloseChannelId) return 0;
    const int fd = helper.TakePassedDescriptor();
    if (fd >= 0) {
      (void)!::write(fd, "ok", 2);
      ::close(fd);
      got = 1;
    }
    frame.RemoveAllData();
    frame.frameType = 1;
    return 1;
  });
  ASSERT_EQ(helper.Connect(5, folder_), 0u);
  WaitConnected(agent);
  KesCSFrame_Base command = Request(84);
  ASSERT_EQ(agent.SendCommand(command, true, 2000, passedPipe[1]), 0u);
  ::close(passedPipe[1]);
  EXPECT_EQ(got, 1);
  char bytes[2] = {};
  EXPECT_EQ(::read(passedPipe[0], bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "ok");
  ::close(passedPipe[0]);
}

// The same time-out comes from a command that went and was not answered in time and from one that never
// got the channel: only the first gave the helper the descriptor, and the caller must know which.
TEST_F(IpcTest, ACommandSaysWhetherItAndItsDescriptorWent) {
  CKesIPC agent([](KesCSFrame_Base&, std::uint32_t) { return 1; });
  ASSERT_EQ(agent.Start(6, folder_), 0u);
  agent.AcceptPeer(::getpid());
  RawPeer peer;
  ConnectPeer(peer, 6, agent);
  int passedPipe[2];
  ASSERT_EQ(::pipe(passedPipe), 0);
  const auto received = [&] {
    std::vector<std::uint8_t> text;
    int descriptor = -1;
    pollfd ready{peer.clt, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1 || ReadPipeMessage(peer.clt, text, &descriptor) != 0) return false;
    if (descriptor >= 0) ::close(descriptor);
    return descriptor >= 0;
  };

  bool went = false;
  KesCSFrame_Base unanswered = Request(96);
  EXPECT_EQ(agent.SendCommand(unanswered, true, 50, passedPipe[1], &went), ERROR_TIMEOUT);
  EXPECT_TRUE(went);
  EXPECT_TRUE(received());

  std::atomic<DWORD> holding{0};
  std::thread holder([&] {
    KesCSFrame_Base first = Request(45);
    holding = agent.SendCommand(first, true, kWaitForever);
  });
  std::vector<std::uint8_t> asked;
  // Not an assertion: the holder must still be stopped and joined.
  EXPECT_EQ(NextMessage(peer.clt, asked), 0u);
  went = true;
  KesCSFrame_Base queued = Request(96);
  EXPECT_EQ(agent.SendCommand(queued, true, 50, passedPipe[1], &went), ERROR_TIMEOUT);
  EXPECT_FALSE(went);
  agent.Stop();
  holder.join();
  EXPECT_EQ(holding, ERROR_FUNCTION_FAILED);

  went = true;
  KesCSFrame_Base stopped = Request(96);
  EXPECT_EQ(agent.SendCommand(stopped, true, 50, passedPipe[1], &went), ERROR_NOT_CONNECTED);
  EXPECT_FALSE(went);
  ::close(passedPipe[0]);
  ::close(passedPipe[1]);
}

TEST_F(IpcTest, TheFolderMustBeOursAndClosed) {
  std::filesystem::path folder;
  const std::filesystem::path machine = root_ / "hosts" / "SRV01";
  std::filesystem::create_directories(machine / "run" / "pipes");
  ::chmod((machine / "run" / "pipes").c_str(), 0755);
  EXPECT_EQ(PreparePipeFolder(machine, folder), ERROR_ACCESS_DENIED);
}

}  // namespace
