#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "agent/protocol/bytes.h"
#include "agent/protocol/filechunk.h"
#include "agent/protocol/server.h"
#include "loopback.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

// An unencrypted connected pair.
struct Pair {
  Listener listener;
  KesSocket2 client;
  std::unique_ptr<KesSocket2> server;
  Pair() {
    ServerThread accepted(listener, [&] { return listener.socket.Accept(); });
    client.SetCipherRequest(CRYPT_ALG_RC4, false, false);
    EXPECT_TRUE(client.Connect(Target(listener.port), 1, 5000).IsSuccess());
    server = accepted.get();
  }
};

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() / ("kes-chunk-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++));
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  int Open(int flags) const { return ::open(path_.c_str(), flags); }
  std::string Read() const {
    std::string text;
    char buffer[4096];
    const int fd = Open(O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

 private:
  std::filesystem::path path_;
  static inline int counter_ = 0;
};

std::vector<std::uint8_t> Chunk(std::uint32_t count, std::string_view data) {
  std::vector<std::uint8_t> message(4);
  StoreU32(message.data(), count);
  message.insert(message.end(), data.begin(), data.end());
  return message;
}

}  // namespace

TEST(FileChunks, EmptyFileAndNoFileSendTheCountZero) {
  Pair pair;
  TempFile empty("");
  const int fd = empty.Open(O_RDONLY);
  EXPECT_EQ(SendFileChunks(pair.client, fd, 1024, false), 0);
  ::close(fd);
  EXPECT_EQ(SendFileChunks(pair.client, -1, 1024, false), 0);
  std::vector<std::uint8_t> message;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pair.server->ReadMsg(message, 2000), 0u);
    EXPECT_EQ(message, std::vector<std::uint8_t>(4, 0));
  }
}

TEST(FileChunks, FileCrossesInChunksWithAcknowledgements) {
  Pair pair;
  std::string content;
  for (int i = 0; i < 30000; ++i) content += "line " + std::to_string(i) + "\n";
  TempFile source(content), target("");
  auto sender = std::async(std::launch::async, [&] {
    const int fd = source.Open(O_RDONLY);
    const HRESULT result = SendFileChunks(*pair.server, fd, 16 * 1024, true);
    ::close(fd);
    return result;
  });
  const int fd = target.Open(O_WRONLY | O_TRUNC);
  EXPECT_EQ(ReceiveFileChunks(pair.client, fd, true), 0);
  ::close(fd);
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(target.Read(), content);
}

// A chunk whose count's bytes spell a compressed block's marker (21 00 2A 00) would be read as a block
// and fail the transfer: with chunks large enough to hold it (a socket's grown send buffer), a file of
// that many bytes that does not pack still crosses whole.
TEST(FileChunks, AFileTheSizeOfTheBlockMarkerCrossesWhole) {
  constexpr std::uint32_t kMarkerCount = 0x002A0021;
  Pair pair;
  std::mt19937 bytes(7);
  std::string content(kMarkerCount, '\0');
  for (char& c : content) c = static_cast<char>(bytes());
  TempFile source(content), target("");
  auto sender = std::async(std::launch::async, [&] {
    const int fd = source.Open(O_RDONLY);
    const HRESULT result = SendFileChunks(*pair.server, fd, kMarkerCount + 64, false);
    ::close(fd);
    return result;
  });
  const int fd = target.Open(O_WRONLY | O_TRUNC);
  EXPECT_EQ(ReceiveFileChunks(pair.client, fd, false), 0);
  ::close(fd);
  EXPECT_EQ(sender.get(), 0);
  EXPECT_TRUE(target.Read() == content);
}

TEST(FileChunks, ReceiverRefusesAbortsMalformedCountsAndWriteErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    bool readOnly;
    HRESULT result;
  } cases[] = {
      {"sender gave up", Chunk(kChunkAbort, ""), false, kOperationAborted},
      {"count above the payload", Chunk(10, "abc"), false, HResultFromWin32(ERROR_INVALID_DATA)},
      {"count below the payload", Chunk(2, "abc"), false, HResultFromWin32(ERROR_INVALID_DATA)},
      {"end with bytes after it", Chunk(0, "abc"), false, HResultFromWin32(ERROR_INVALID_DATA)},
      {"shorter than a count", {1, 0}, false, HResultFromWin32(ERROR_INVALID_DATA)},
  };
  // Each followed by a proper end: a reader that took the case would report the file whole.
  const std::vector<std::uint8_t> end = Chunk(0, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    TempFile target("");
    for (const auto& message : {c.message, end})
      ASSERT_EQ(pair.client.SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0), 0u);
    const int fd = target.Open(c.readOnly ? O_RDONLY : O_WRONLY);
    EXPECT_EQ(ReceiveFileChunks(*pair.server, fd, false), c.result);
    ::close(fd);
    EXPECT_EQ(target.Read(), "");
  }
}

// A file that refuses a write answers the transfer with that error, and the link stays in step: without
// acknowledgements the rest of the file is read and dropped up to its end (or the sender's abort), with
// them the sender is told to stop; either way the next message read is the sender's next one.
TEST(FileChunks, AWriteTheFileRefusesLeavesTheLinkInStep) {
  const HRESULT refused = HResultFromWin32(ERROR_INVALID_HANDLE);
  const std::vector<std::uint8_t> next = Chunk(4, "next");
  for (const std::uint32_t end : {0u, kChunkAbort}) {
    SCOPED_TRACE(end);
    Pair pair;
    TempFile target("");
    for (const auto& message : {Chunk(3, "abc"), Chunk(3, "def"), Chunk(end, ""), next})
      ASSERT_EQ(pair.client.SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0), 0u);
    const int fd = target.Open(O_RDONLY);
    EXPECT_EQ(ReceiveFileChunks(*pair.server, fd, false), refused);
    ::close(fd);
    std::vector<std::uint8_t> message;
    ASSERT_EQ(pair.server->ReadMsg(message, 2000), 0u);
    EXPECT_EQ(message, next);
  }

  Pair pair;
  // Only a hang guard: the sender waits for an acknowledgement at most this long.
  pair.server->SetMessageLimit(10000);
  TempFile source(std::string(200, 'x')), target("");
  auto sender = std::async(std::launch::async, [&] {
    const int fd = source.Open(O_RDONLY);
    const HRESULT result = SendFileChunks(*pair.server, fd, 16, true);
    ::close(fd);
    if (result == 0) pair.server->SendMsg(next.data(), static_cast<std::uint32_t>(next.size()), 0);
    return result;
  });
  const int fd = target.Open(O_RDONLY);
  EXPECT_EQ(ReceiveFileChunks(pair.client, fd, true), refused);
  ::close(fd);
  EXPECT_EQ(sender.get(), 0);
  std::vector<std::uint8_t> message;
  ASSERT_EQ(pair.client.ReadMsg(message, 2000), 0u);
  EXPECT_EQ(message, next);
}

TEST(ServerConnection, DisconnectFromAnyThreadWakesTheReaderAndRepeats) {
  CTalkServerConnection listener;
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(2);
  ASSERT_TRUE(listener.Listen(connector).IsSuccess());
  EXPECT_EQ(CTalkServer_SSocket().GetSendBufferSize(), 1024);
  ServerThread accepted([&] { listener.Disconnect(); }, [&] {
    std::unique_ptr<CTalkServerConnection> out;
    listener.Accept(out);
    return out;
  });
  KesSocket2 client(1);
  ASSERT_TRUE(client.Connect(Target(listener.LocalPort()), 0, 2000).IsSuccess());
  std::unique_ptr<CTalkServerConnection> connection = accepted.get();
  ASSERT_TRUE(connection && connection->IsConnected());
  EXPECT_FALSE(connection->IsAuthenticated());
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> message;
    return connection->Receive(message);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread a([&] { connection->Disconnect(); }), b([&] { connection->Disconnect(); });
  a.join();
  b.join();
  EXPECT_NE(reader.get(), 0);
  connection->Disconnect();
  std::vector<std::uint8_t> message;
  EXPECT_EQ(connection->Receive(message), kNoConnection);
  EXPECT_EQ(connection->Send("x", 1, 0), kNoConnection);
  listener.Disconnect();
}

// The sender reads each acknowledgement exactly: a count of 1 asks for the next chunk and 0 stops the file
// as sent; anything that is not 4 bytes fails the transfer, never reading as a stop. Either way the next
// message the receiver reads is the sender's next one.
TEST(FileChunks, TheSenderTakesOnlyAWholeAcknowledgement) {
  const HRESULT malformed = HResultFromWin32(ERROR_INVALID_DATA);
  const std::vector<std::uint8_t> next = Chunk(4, "next"), more = {1, 0, 0, 0}, stop = {0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ack;
    HRESULT result;
  } cases[] = {
      {"more, then stop", more, 0},
      {"stop", stop, 0},
      {"one byte", {1}, malformed},
      {"three bytes of a stop", {0, 0, 0}, malformed},
      {"three bytes of more", {1, 0, 0}, malformed},
      {"a stop with a byte after it", {0, 0, 0, 0, 0}, malformed},
      {"more with a byte after it", {1, 0, 0, 0, 9}, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Only a hang guard: the sender waits for an acknowledgement at most this long.
    pair.server->SetMessageLimit(10000);
    TempFile source(std::string(200, 'x'));
    auto sender = std::async(std::launch::async, [&] {
      const int fd = source.Open(O_RDONLY);
      const HRESULT result = SendFileChunks(*pair.server, fd, 16, true);
      ::close(fd);
      pair.server->SendMsg(next.data(), static_cast<std::uint32_t>(next.size()), 0);
      return result;
    });
    std::vector<std::uint8_t> message;
    ASSERT_EQ(pair.client.ReadMsg(message, 10000), 0u);
    EXPECT_EQ(message, Chunk(12, std::string(12, 'x')));
    ASSERT_EQ(pair.client.SendMsg(c.ack.data(), static_cast<std::uint32_t>(c.ack.size()), 0), 0u);
    if (c.ack == more) {
      ASSERT_EQ(pair.client.ReadMsg(message, 10000), 0u);
      EXPECT_EQ(message, Chunk(12, std::string(12, 'x')));
      ASSERT_EQ(pair.client.SendMsg(stop.data(), 4, 0), 0u);
    }
    EXPECT_EQ(sender.get(), c.result);
    ASSERT_EQ(pair.client.ReadMsg(message, 10000), 0u);
    EXPECT_EQ(message, next);
  }
}
