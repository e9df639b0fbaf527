#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/protocol/huffman.h"
#include "agent/protocol/socket.h"
#include "loopback.h"
#include "platform/win32/errors.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

struct AesFailure {
  explicit AesFailure(bool on) {
    CryptorTesting::ForceAesFailure(on);
    CryptorTesting::ResetBestAlgorithm();
  }
  ~AesFailure() {
    CryptorTesting::ForceAesFailure(false);
    CryptorTesting::ResetBestAlgorithm();
  }
};

// The server's header step against a raw header; the reply as the client reads it.
struct HeaderRun {
  DWORD serverResult = 0;
  int serverAlgorithm = -1;
  bool builtin = false;
  bool replied = false;
  IniHeader reply;
};

HeaderRun RunHeader(IniHeader header) {
  Listener listener;
  HeaderRun run;
  auto server = std::async(std::launch::async, [&] {
    auto accepted = listener.socket.AcceptSocket();
    run.serverResult = accepted->AnswerHeader(2000);
    run.serverAlgorithm = accepted->Algorithm();
    run.builtin = accepted->BuiltinKeyMode();
  });
  auto client = RawClient(listener.port);
  std::uint8_t raw[8];
  header.Store(raw);
  EXPECT_TRUE(client->SendBytes(raw, 8, 1));
  run.replied = client->ReadBytes(raw, 8, 1, 2000);
  if (run.replied) run.reply = IniHeader::Load(raw);
  server.get();
  return run;
}

// A connected pair: the client negotiated with Connect, the server with Accept.
struct SocketPair {
  Listener listener;
  KesSocket2 client;
  std::unique_ptr<KesSocket2> server;
  retcode connected;

  SocketPair(int algorithm, bool builtin, bool encrypt = true) {
    auto accepted = std::async(std::launch::async, [&] { return listener.socket.Accept(); });
    client.SetCipherRequest(algorithm, builtin, false);
    connected = client.Connect(Target(listener.port), encrypt ? 1 : 0, 5000);
    server = accepted.get();
  }
};

}  // namespace

TEST(KesSocket2Header, RepliesByTypeAndCipher) {
  struct Case {
    const char* name;
    IniHeader header;
    bool aesBroken;
    DWORD status, type;
    int algorithm;
    bool builtin;
  } cases[] = {
      {"AES asked", {1, 102}, false, 0, 102, CRYPT_ALG_AES, false},
      {"AES asked, unusable", {1, 102}, true, 0, 101, CRYPT_ALG_RC4, false},
      {"RC4 asked", {1, 101}, false, 0, 101, CRYPT_ALG_RC4, false},
      {"no encryption", {0, 100}, false, 0, 100, CRYPT_ALG_NONE, false},
      {"not requested, type echoed", {0, 102}, false, 0, 102, CRYPT_ALG_NONE, false},
      {"built-in key", {1, 0}, false, 0, 0, CRYPT_ALG_RC4, true},
      {"type 1", {1, 1}, false, ERROR_NOT_SUPPORTED, 1, CRYPT_ALG_NONE, false},
      {"type 2", {1, 2}, false, ERROR_NOT_SUPPORTED, 2, CRYPT_ALG_NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AesFailure aes(c.aesBroken);
    HeaderRun run = RunHeader(c.header);
    EXPECT_EQ(run.serverResult, 0u);
    ASSERT_TRUE(run.replied);
    EXPECT_EQ(run.reply.encrypt, c.status);
    EXPECT_EQ(run.reply.type, c.type);
    EXPECT_EQ(run.serverAlgorithm, c.algorithm);
    EXPECT_EQ(run.builtin, c.builtin);
  }
}

TEST(KesSocket2Header, InvalidTypesAreDroppedWithoutReply) {
  for (std::uint32_t type : {5u, 99u, 103u, 355u}) {
    SCOPED_TRACE(type);
    HeaderRun run = RunHeader({1, type});
    EXPECT_EQ(run.serverResult, ERROR_INVALID_DATA);
    EXPECT_FALSE(run.replied);
  }
}

TEST(KesSocket2Header, PeerClosingOrSilentBeforeItsHeaderIsDropped) {
  Listener listener;
  auto server = std::async(std::launch::async, [&] {
    auto accepted = listener.socket.AcceptSocket();
    return accepted->AnswerHeader(3000);
  });
  RawClient(listener.port).reset();
  EXPECT_EQ(server.get(), ERROR_NOT_CONNECTED);

  auto silent = std::async(std::launch::async, [&] {
    auto accepted = listener.socket.AcceptSocket();
    const auto start = Clock::now();
    const DWORD result = accepted->AnswerHeader(300);
    return std::make_pair(result, Clock::now() - start);
  });
  auto client = RawClient(listener.port);
  auto [result, elapsed] = silent.get();
  EXPECT_EQ(result, ERROR_TIMEOUT);
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000)) << "a hang guard, ten times the limit";
}

TEST(KesSocket2Negotiation, ClientsAgreeOrFallBack) {
  {
    SocketPair aes(CRYPT_ALG_AES, false);
    ASSERT_TRUE(aes.connected.IsSuccess());
    EXPECT_EQ(aes.client.Algorithm(), CRYPT_ALG_AES);
    EXPECT_EQ(aes.server->Algorithm(), CRYPT_ALG_AES);
  }
  {
    SocketPair builtin(CRYPT_ALG_RC4, true);
    ASSERT_TRUE(builtin.connected.IsSuccess());
    EXPECT_TRUE(builtin.client.BuiltinKeyMode());
    EXPECT_TRUE(builtin.server->BuiltinKeyMode());
  }
  {
    SocketPair plain(CRYPT_ALG_BEST, false, false);
    ASSERT_TRUE(plain.connected.IsSuccess());
    EXPECT_EQ(plain.client.Algorithm(), CRYPT_ALG_NONE);
  }
}

TEST(KesSocket2Negotiation, ClientTakesTheAnsweredCipherUnlessInBuiltinMode) {
  struct Case {
    bool builtin;
    IniHeader reply;
    int result, algorithm;
  } cases[] = {
      {false, {0, 101}, 0, CRYPT_ALG_RC4},
      {true, {0, 101}, ERROR_NOT_SUPPORTED, CRYPT_ALG_NONE},
      {true, {0, 0}, 0, CRYPT_ALG_RC4},
      {false, {1627, 102}, 1627, CRYPT_ALG_NONE},
  };
  for (const Case& c : cases) {
    Listener listener;
    auto server = std::async(std::launch::async, [&] {
      auto accepted = listener.socket.AcceptSocket();
      std::uint8_t raw[8];
      accepted->ReadBytes(raw, 8, 1, 2000);
      c.reply.Store(raw);
      accepted->SendBytes(raw, 8, 1);
      return IniHeader::Load(raw);
    });
    KesSocket2 client(1);
    ASSERT_TRUE(client.Connect(Target(listener.port), 0, -1).IsSuccess());
    client.SetCipherRequest(CRYPT_ALG_AES, c.builtin, false);
    EXPECT_EQ(client.Encryption_Negotiate(1, c.builtin ? 1 : 0, 2000), c.result);
    EXPECT_EQ(client.Algorithm(), c.algorithm);
    server.get();
  }
}

TEST(KesSocket2Messages, CipherSizesOnTheWire) {
  struct Case {
    int algorithm;
    std::uint32_t payload, wire;
  } cases[] = {{CRYPT_ALG_RC4, 10, 4 + 10}, {CRYPT_ALG_AES, 10, 16 + 16}, {CRYPT_ALG_AES, 16, 16 + 32}};
  for (const Case& c : cases) {
    SocketPair pair(c.algorithm, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    std::vector<std::uint8_t> payload(c.payload, 0x41);
    ASSERT_EQ(pair.client.SendMsg(payload.data(), c.payload, 0), 0u);
    std::vector<std::uint8_t> wire(c.wire);
    EXPECT_TRUE(pair.server->ReadBytes(wire.data(), c.wire, 1, 2000));
    std::uint8_t extra;
    EXPECT_FALSE(pair.server->ReadBytes(&extra, 1, 1, 100));
    EXPECT_EQ(kes::win32::getLastError(), ERROR_TIMEOUT);
  }
}

TEST(KesSocket2Messages, RoundTripEmptyPlainAndCompressed) {
  SocketPair pair(CRYPT_ALG_AES, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  std::vector<std::uint8_t> out;
  ASSERT_EQ(pair.client.SendMsg(nullptr, 0, 1), 0u);
  EXPECT_EQ(pair.server->ReadMsg(out, 2000), 0u);
  EXPECT_TRUE(out.empty());

  std::u16string text;
  for (int i = 0; i < 500; ++i) text += u"<FD><N>localPath</N>C:\\Windows\\System32</FD>";
  std::uint32_t sent = 0, wire = 0;
  ASSERT_EQ(pair.server->SendMsg(text.data(), text.size() * 2, 1, &sent), 0u);
  EXPECT_LT(sent, text.size() * 2);
  ASSERT_EQ(pair.client.ReadMsg(out, 2000, &wire), 0u);
  EXPECT_EQ(wire, sent);
  ASSERT_EQ(out.size(), text.size() * 2);
  EXPECT_EQ(std::memcmp(out.data(), text.data(), out.size()), 0);
}

TEST(KesSocket2Messages, LengthAboveTheCapClosesBeforeAllocating) {
  Listener listener;
  auto server = std::async(std::launch::async, [&] {
    auto accepted = listener.socket.Accept();
    accepted->SetMaxMessage(1 << 20);
    std::vector<std::uint8_t> out;
    std::uint32_t wire = 0;
    const DWORD first = accepted->ReadMsg(out, 2000, &wire);
    const DWORD second = accepted->ReadMsg(out, 2000);
    return std::make_tuple(first, wire, second);
  });
  KesSocket2 client;
  client.SetCipherRequest(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(client.Connect(Target(listener.port), 0, 2000).IsSuccess());
  const std::uint8_t huge[4] = {0xF0, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(client.SendBytes(huge, 4, 0));
  auto [first, wire, second] = server.get();
  EXPECT_EQ(first, ERROR_INVALID_DATA);
  EXPECT_EQ(wire, 0xFFFFFFF0u);
  EXPECT_EQ(second, ERROR_NOT_CONNECTED);
}

TEST(KesSocket2Messages, SilentPeerTimesOutWithErrorTimeout) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  std::vector<std::uint8_t> out;
  const auto start = Clock::now();
  EXPECT_EQ(pair.server->ReadMsg(out, 300), ERROR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
}

TEST(KesSocket2Connect, EachAttemptLeavesFromTheChosenEphemeralPort) {
  Listener listener;
  const std::uint16_t base = static_cast<std::uint16_t>(40000 + (::getpid() % 200) * 50);
  KesSocket2::SetEphemeralPortRange(base, 20);
  auto server = std::async(std::launch::async, [&] { return listener.socket.Accept(); });
  KesSocket2 client;
  ASSERT_TRUE(client.Connect(Target(listener.port), 1, 2000).IsSuccess());
  const std::uint16_t local = client.LocalPort();
  KesSocket2::SetEphemeralPortRange(0, 0);
  EXPECT_GE(local, base);
  EXPECT_LT(local, base + 20);
  server.get();
}

TEST(KesSocket2Connect, APortOfTheRangeInUseMovesOnToTheNext) {
  Listener listener;
  const std::uint16_t base = static_cast<std::uint16_t>(30000 + (::getpid() % 200) * 50);
  KesSocket2 occupant;
  NetworkCom::ONetConnector taken;
  taken.SetBindChoice(2);
  taken.SetListenPort(base);
  ASSERT_EQ(occupant.Listen(taken), 0);
  // With two ports the first choice is the base.
  KesSocket2::SetEphemeralPortRange(base, 2);
  auto server = std::async(std::launch::async, [&] { return listener.socket.Accept(); });
  KesSocket2 client;
  const retcode connected = client.Connect(Target(listener.port), 1, 2000);
  const std::uint16_t local = client.LocalPort();
  KesSocket2::SetEphemeralPortRange(0, 0);
  ASSERT_TRUE(connected.IsSuccess());
  EXPECT_EQ(local, base + 1);
  server.get();
}

TEST(KesSocket2Connect, NoAddressesAndRefusedPorts) {
  KesSocket2 client;
  const retcode none = client.Connect(NetworkCom::ONetConnector(), 1, 1000);
  EXPECT_EQ(none.GetCode(), DNS_ERROR_NO_ADDRESSES);
  Listener listener;
  const std::uint16_t port = listener.port;
  listener.socket.Close();
  const retcode refused = client.Connect(Target(port), 1, 1000);
  EXPECT_EQ(refused.GetCode(), WSAECONNREFUSED);
  EXPECT_EQ(client.Role(), KesSocket2::kCreated);
}

TEST(KesSocket2Duplicate, RecordCarriesTheEncryptionType) {
  SocketPair pair(CRYPT_ALG_AES, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  std::vector<std::uint8_t> record;
  ASSERT_TRUE(pair.server->DuplicateForProcess(1234, record));
  ASSERT_EQ(record.size(), 632u);
  EXPECT_EQ(record[628], 102);
  KesSocket2 adopted;
  ASSERT_TRUE(adopted.AdoptHandle(::dup(pair.server->NativeHandle()), record));
  EXPECT_EQ(adopted.Algorithm(), CRYPT_ALG_AES);
  const char hello[] = "hello";
  ASSERT_EQ(pair.client.SendMsg(hello, 5, 0), 0u);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(adopted.ReadMsg(out, 2000), 0u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
}
