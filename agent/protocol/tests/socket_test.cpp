#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/huffman.h"
#include "agent/protocol/linkcipher.h"
#include "agent/protocol/socket.h"
#include "loopback.h"
#include "platform/sync/threadstate.h"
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
  bool offered = false;
  bool replied = false;
  IniHeader reply;
};

HeaderRun RunHeader(IniHeader header) {
  Listener listener;
  HeaderRun run;
  ServerThread server(listener, [&] {
    auto accepted = listener.socket.AcceptSocket();
    if (!accepted) return;
    run.serverResult = accepted->AnswerHeader(2000);
    run.serverAlgorithm = accepted->Algorithm();
    run.builtin = accepted->BuiltinKeyMode();
    run.offered = accepted->KeyExchangeOffered();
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
    ServerThread accepted(listener, [&] { return listener.socket.Accept(); });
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
    bool offered = false;
  } cases[] = {
      {"AES asked", {1, 102}, false, 0, 102, CRYPT_ALG_AES, false},
      {"AES asked, key exchange offered", {kOfferKeyExchange | 1, 102}, false, 0, 102, CRYPT_ALG_AES, false, true},
      {"none asked, key exchange offered", {kOfferKeyExchange, 100}, false, 0, 100, CRYPT_ALG_NONE, false, true},
      {"none asked, offered, type echoed", {kOfferKeyExchange, 102}, false, 0, 102, CRYPT_ALG_NONE, false, true},
      {"built-in key, offered", {kOfferKeyExchange | 1, 0}, false, 0, 0, CRYPT_ALG_RC4, true, true},
      // Another tag is a plain request for encryption, as an older agent reads every offer.
      {"offer's tag changed", {(kOfferKeyExchange ^ 0x100) | 0, 102}, false, 0, 102, CRYPT_ALG_AES, false},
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
    EXPECT_EQ(run.offered, c.offered);
  }
}

// After the header, the key exchange: both ends hold the same keys over what follows and the same
// handshake, header, reply and both public values; a client share that is no share, or a point of small
// order that would make the secret known to anyone, ends it on the agent's side before any key is made.
TEST(KesSocket2KeyExchange, HidesWhatFollowsAndRefusesSharesThatAreNone) {
  auto exchange = [](const std::function<void(KesSocket2&, const std::vector<std::uint8_t>&)>& answer) {
    Listener listener;
    ServerThread server(listener, [&] {
      std::unique_ptr<KesSocket2> accepted = listener.socket.Accept();
      const DWORD result = accepted && accepted->KeyExchangeOffered() ? accepted->RunKeyExchange(2000) : 1u;
      return std::make_pair(result, std::move(accepted));
    });
    KesSocket2 client;
    client.OfferKeyExchange(true);
    client.SetCipherRequest(CRYPT_ALG_AES, false, false);
    EXPECT_TRUE(client.Connect(Target(listener.port), 1, 5000).IsSuccess());
    std::vector<std::uint8_t> share;
    EXPECT_EQ(client.ReadMsg(share, 2000), 0u);
    EXPECT_TRUE(KesSocket2::IsKeyShare(share));
    answer(client, share);
    auto [result, accepted] = server.get();
    if (result == 0) {
      // The exchange alone proves nothing of whom it was with: no end calls itself hidden or protected.
      EXPECT_FALSE(accepted->LogonHidden() || accepted->Protected() || accepted->Secret());
      EXPECT_FALSE(client.LogonHidden() || client.Protected() || client.Secret());
      EXPECT_EQ(client.Handshake().size(), 80u);
      EXPECT_TRUE(std::equal(client.Handshake().begin(), client.Handshake().end(), accepted->Handshake().begin(),
                             accepted->Handshake().end()));
      const char text[] = "NTLMSSP";
      EXPECT_EQ(client.SendMsg(text, sizeof text, 0), 0u);
      std::vector<std::uint8_t> got;
      EXPECT_EQ(accepted->ReadMsg(got, 2000), 0u);
      EXPECT_EQ(std::string(got.begin(), got.end() - 1), text);
    }
    return result;
  };
  EXPECT_EQ(exchange([](KesSocket2& client, const std::vector<std::uint8_t>& share) {
              EXPECT_EQ(client.AnswerKeyExchange(share, 2000), 0u);
            }),
            0u);
  auto sending = [](std::vector<std::uint8_t> bytes) {
    return [bytes](KesSocket2& client, const std::vector<std::uint8_t>&) {
      client.SendMsg(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
    };
  };
  std::vector<std::uint8_t> small(kKeyShareTag, kKeyShareTag + kKeyShareTagSize);
  small.resize(kKeyShareSize, 0);
  std::vector<std::uint8_t> other = small;
  other[0] = 'X';
  other[kKeyShareTagSize] = 9;
  std::vector<std::uint8_t> longer = small;
  longer.push_back(0);
  for (const auto& bytes : {small, other, longer, std::vector<std::uint8_t>(4, 0)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(exchange(sending(bytes)), ERROR_INVALID_DATA);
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
  ServerThread server(listener, [&] {
    auto accepted = listener.socket.AcceptSocket();
    return accepted ? accepted->AnswerHeader(3000) : kes::win32::getLastError();
  });
  RawClient(listener.port).reset();
  EXPECT_EQ(server.get(), ERROR_NOT_CONNECTED);

  ServerThread silent(listener, [&] {
    auto accepted = listener.socket.AcceptSocket();
    const auto start = Clock::now();
    const DWORD result = accepted ? accepted->AnswerHeader(300) : kes::win32::getLastError();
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

// A client that may fall back takes the cipher the answer names; one that asked for a cipher alone, or
// for the built-in key, takes only that.
TEST(KesSocket2Negotiation, ClientTakesTheAnsweredCipherOnlyWhenItMayFallBack) {
  struct Case {
    bool builtin, fallback;
    IniHeader reply;
    int result, algorithm;
  } cases[] = {
      {false, true, {0, 101}, 0, CRYPT_ALG_RC4},
      {false, true, {0, 100}, 0, CRYPT_ALG_NONE},
      {false, false, {0, 101}, static_cast<int>(kCipherRefused), CRYPT_ALG_NONE},
      {false, false, {0, 100}, static_cast<int>(kCipherRefused), CRYPT_ALG_NONE},
      {false, false, {0, 102}, 0, CRYPT_ALG_AES},
      {true, false, {0, 101}, ERROR_NOT_SUPPORTED, CRYPT_ALG_NONE},
      {true, false, {0, 0}, 0, CRYPT_ALG_RC4},
      {false, false, {1627, 102}, 1627, CRYPT_ALG_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "builtin " << c.builtin << ", fallback " << c.fallback << ", answer " << c.reply.type);
    Listener listener;
    ServerThread server(listener, [&] {
      auto accepted = listener.socket.AcceptSocket();
      std::uint8_t raw[8];
      if (!accepted) return IniHeader{};
      accepted->ReadBytes(raw, 8, 1, 2000);
      c.reply.Store(raw);
      accepted->SendBytes(raw, 8, 1);
      return IniHeader::Load(raw);
    });
    KesSocket2 client(1);
    ASSERT_TRUE(client.Connect(Target(listener.port), 0, -1).IsSuccess());
    client.SetCipherRequest(CRYPT_ALG_AES, c.builtin, c.fallback);
    EXPECT_EQ(client.Encryption_Negotiate(1, c.builtin ? 1 : 0, 2000), c.result);
    EXPECT_EQ(client.Algorithm(), c.algorithm);
    server.get();
  }
}

// An agent that cannot set up a cipher refuses the best and then the built-in key; a client asking for
// the best then connects without encryption, and both ends, having seen the same last exchange, read
// each other's protected frames. A client that asked for AES alone gets the refusal instead.
TEST(KesSocket2Negotiation, BestFallsBackThroughTheBuiltinKeyToNoneWhenTheAgentHasNoCipher) {
  for (const bool best : {true, false}) {
    SCOPED_TRACE(best ? "best" : "AES alone");
    Listener listener;
    ServerThread server(listener, [&]() -> std::unique_ptr<KesSocket2> {
      for (int refused = 0; refused < (best ? 2 : 1); ++refused) {
        auto accepted = listener.socket.AcceptSocket();
        std::uint8_t raw[8];
        if (!accepted || !accepted->ReadBytes(raw, 8, 1, 2000)) return nullptr;
        IniHeader reply{ERROR_FUNCTION_FAILED, IniHeader::Load(raw).type};
        reply.Store(raw);
        accepted->SendBytes(raw, 8, 1);
      }
      return best ? listener.socket.Accept() : nullptr;
    });
    KesSocket2 client;
    client.SetCipherRequest(best ? CRYPT_ALG_BEST : CRYPT_ALG_AES, false, best);
    const retcode connected = client.Connect(Target(listener.port), 1, 5000);
    std::unique_ptr<KesSocket2> accepted = server.get();
    if (!best) {
      EXPECT_EQ(connected.GetCode(), ERROR_FUNCTION_FAILED);
      continue;
    }
    ASSERT_TRUE(connected.IsSuccess());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(client.Algorithm(), CRYPT_ALG_NONE);
    const std::uint8_t session[16] = {4, 2};
    std::uint8_t clientNonce[LinkCipher::kNonceSize] = {1}, serverNonce[LinkCipher::kNonceSize] = {2};
    ASSERT_TRUE(client.ProtectWithLogon(session, clientNonce, serverNonce));
    ASSERT_TRUE(accepted->ProtectWithLogon(session, clientNonce, serverNonce));
    EXPECT_FALSE(client.Secret());
    ASSERT_EQ(client.SendMsg("plain", 5, 0), 0u);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(accepted->ReadMsg(out, 2000), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "plain");
  }
}

// A request run in its caller's thread keeps the caller's limit: a peer that answers nothing, or only part
// of a message, holds it no longer than that, however long the read's own time-out.
TEST(KesSocket2Messages, ARequestsLimitEndsItsReadsOnASilentOrStalledPeer) {
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    SocketPair pair(CRYPT_ALG_BEST, false, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    if (partial) {
      const std::uint8_t start[2] = {0x40, 0};
      ASSERT_TRUE(pair.server->SendBytes(start, sizeof start, 1));
    }
    const auto started = Clock::now();
    DWORD result = 0;
    {
      const kes::sync::RequestDueScope due(started + std::chrono::milliseconds(200));
      std::vector<std::uint8_t> out;
      result = pair.client.ReadMsg(out, 60000);
    }
    EXPECT_EQ(result, ERROR_TIMEOUT);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << "hang guard: 50 times the 200 ms limit";
    EXPECT_FALSE(kes::sync::requestDue());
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
  ServerThread server(listener, [&] {
    auto accepted = listener.socket.Accept();
    std::vector<std::uint8_t> out;
    std::uint32_t wire = 0;
    if (!accepted) return std::make_tuple(kes::win32::getLastError(), wire, kes::win32::getLastError());
    accepted->SetMaxMessage(1 << 20);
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

// A block is decoded only within what its own size allows and the message budget has room for; beyond
// either the connection ends without the memory being taken. What SendMsg packs, the reader takes.
TEST(KesSocket2Messages, BlocksDecodeWithinTheirExpansionAndTheBudget) {
  // A message of one byte value but its last: each pass packs it about eight times.
  const auto message = [](std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 'A');
    bytes.back() = 'B';
    return bytes;
  };
  const auto packed = [&](std::size_t size, int multiPass, std::uint32_t maxExpansion) {
    std::vector<std::uint8_t> block = message(size);
    std::uint32_t length = 0;
    EXPECT_TRUE(CHuffmanCoder::Compress(block.data(), std::uint32_t(size), length, multiPass, maxExpansion));
    block.resize(length);
    return block;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::size_t perAccount;
    DWORD result;
  } cases[] = {
      {"packed beyond its expansion", packed(1 << 20, 1, 0), 64u << 20, ERROR_INVALID_PARAMETER},
      {"over the account's share", packed(512 << 10, 0, 0), 256u << 10, ERROR_NOT_ENOUGH_QUOTA},
      {"within both", packed(512 << 10, 0, 0), 1u << 20, 0},
      {"as SendMsg packs it", packed(1 << 20, 1, kMaxExpansion), 4u << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(CRYPT_ALG_BEST, false, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    auto budget = std::make_shared<MessageBudget>(64u << 20, c.perAccount);
    pair.server->SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000");
    ASSERT_EQ(pair.client.SendMsg(c.block.data(), std::uint32_t(c.block.size()), 0), 0u);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(pair.server->ReadMsg(out, 2000), c.result);
    if (c.result == 0) {
      const std::uint32_t declared = LoadU32(c.block.data() + 4);
      EXPECT_EQ(out, message(declared));
      EXPECT_LE(declared, c.block.size() * kMaxExpansion);
      // The message holds its share, with its reader's room, until its reader is done with it.
      EXPECT_EQ(budget->Taken(), MessageShare(declared));
      pair.server->ReleaseMessage();
      EXPECT_EQ(budget->Taken(), 0u);
      ASSERT_EQ(pair.client.SendMsg("next", 4, 0), 0u);
      EXPECT_EQ(pair.server->ReadMsg(out, 2000), 0u);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(budget->Taken(), 0u);
      EXPECT_EQ(pair.client.SendMsg("next", 4, 0), 0u);
      EXPECT_EQ(pair.server->ReadMsg(out, 2000), ERROR_NOT_CONNECTED);
    }
  }
}

// A message is counted against the budget before its bytes are read, unless it is small, and a plain
// user's stops short of the part kept for administrators. One the budget has no room for ends the
// connection before its bytes come, with nothing taken.
TEST(KesSocket2Messages, MessagesAreCountedBeforeTheyAreRead) {
  constexpr std::size_t kTotal = 1u << 20, kLarge = 512u << 10;
  struct Case {
    const char* name;
    std::size_t length, perAccount, reserved;
    bool admin;
    DWORD result;
    std::size_t taken;  // while the message is held
  } cases[] = {
      {"a small message is the connection's own", kUncountedMessage, 1, 0, false, 0, 0},
      {"within the account's share", kLarge, kTotal, 0, false, 0, MessageShare(kLarge)},
      {"its reader's room over the account's share", kLarge, MessageShare(kLarge) - 1, 0, false,
       ERROR_NOT_ENOUGH_QUOTA, 0},
      {"a plain user stops short of the administrators' part", kLarge, kTotal, kTotal - kLarge + 1, false,
       ERROR_NOT_ENOUGH_QUOTA, 0},
      {"an administrator may take it", kLarge, kTotal, kTotal - kLarge + 1, true, 0, MessageShare(kLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(CRYPT_ALG_BEST, false, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    auto budget = std::make_shared<MessageBudget>(kTotal, c.perAccount, c.reserved);
    pair.server->SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000", c.admin);
    auto read = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> out;
      const DWORD result = pair.server->ReadMsg(out, 2000);
      return std::make_pair(result, out.size());
    });
    std::uint8_t prefix[4];
    StoreU32(prefix, std::uint32_t(c.length));
    ASSERT_TRUE(pair.client.SendBytes(prefix, 4, 1));
    // The bytes follow only once the length is known to be taken: a refusal comes without them.
    if (c.result == 0) {
      const std::vector<std::uint8_t> body(c.length, 0x5A);
      ASSERT_TRUE(pair.client.SendBytes(body.data(), std::uint32_t(body.size()), 1));
    }
    const auto [result, size] = read.get();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(budget->Taken(), c.taken);
    if (c.result == 0) {
      EXPECT_EQ(size, c.length);
      pair.server->ReleaseMessage();
      EXPECT_EQ(budget->Taken(), 0u);
    } else {
      EXPECT_EQ(pair.server->LargestReadBuffer(), 0u);
      std::vector<std::uint8_t> out;
      EXPECT_EQ(pair.server->ReadMsg(out, 2000), ERROR_NOT_CONNECTED);
    }
  }
}

// What a message's reader holds of it, its share follows, up and down, and the share goes with the socket.
TEST(KesSocket2Messages, TheShareFollowsWhatTheReaderHolds) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  constexpr std::size_t kShare = 1u << 20;
  auto budget = std::make_shared<MessageBudget>(4 * kShare, kShare, 0);
  pair.server->SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000");
  const std::vector<std::uint8_t> body(kShare / 2, 0x5A);
  ASSERT_EQ(pair.client.SendMsg(body.data(), std::uint32_t(body.size()), 0), 0u);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(pair.server->ReadMsg(out, 2000), 0u);
  EXPECT_EQ(budget->Taken(), MessageShare(body.size()));
  EXPECT_TRUE(pair.server->HoldMessage(kShare));
  EXPECT_EQ(budget->Taken(), kShare);
  EXPECT_FALSE(pair.server->HoldMessage(kShare + 1));
  EXPECT_EQ(budget->Taken(), kShare);
  EXPECT_TRUE(pair.server->HoldMessage(1000));
  EXPECT_EQ(budget->Taken(), 1000u);
  pair.server->Close();
  EXPECT_EQ(budget->Taken(), 0u);
}

// A counted message that stops keeping its pace ends early and gives its share back, wherever it stops.
TEST(KesSocket2Messages, AStalledCountedMessageEndsAtItsPaceAndGivesItsShareBack) {
  constexpr std::uint32_t kLength = 1u << 20;
  for (const std::size_t sent : {std::size_t(0), std::size_t(100u << 10), std::size_t(kLength - 1)}) {
    SCOPED_TRACE(sent);
    SocketPair pair(CRYPT_ALG_BEST, false, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    auto budget = std::make_shared<MessageBudget>(16u << 20, 16u << 20, 0);
    pair.server->SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000");
    pair.server->SetMessagePiece(200);
    std::uint8_t prefix[4];
    StoreU32(prefix, kLength);
    ASSERT_TRUE(pair.client.SendBytes(prefix, 4, 1));
    const std::vector<std::uint8_t> body(sent, 0x5A);
    if (sent != 0) {
      ASSERT_TRUE(pair.client.SendBytes(body.data(), std::uint32_t(body.size()), 1));
    }
    // Well within the 60 s a message may take: the hang guard is the message limit itself.
    std::vector<std::uint8_t> out;
    EXPECT_EQ(pair.server->ReadMsg(out, 2000), ERROR_TIMEOUT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(budget->Taken(), 0u);
  }
}

// A counted message that trickles in at a pace that can never bring it within the message limit (4 MiB at
// 64 KiB every 2 s, above the floor of 64 KiB every 4 s, against 60 s) ends once it falls behind, long
// before the limit, and meanwhile holds the share of what it brought, not of what it announced.
TEST(KesSocket2Messages, ATricklingMessageHoldsWhatItBroughtAndEndsOnceItCannotArriveInTime) {
  constexpr std::uint32_t kLength = 4u << 20;
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  auto budget = std::make_shared<MessageBudget>(16u << 20, 16u << 20, 0);
  pair.server->SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000");
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> mostTaken{0};
  std::thread watch([&] {
    while (reading) {
      mostTaken = std::max<std::size_t>(mostTaken, budget->Taken());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> out;
    const DWORD result = pair.server->ReadMsg(out, 2000);
    reading = false;
    return result;
  });
  std::uint8_t prefix[4];
  StoreU32(prefix, kLength);
  ASSERT_TRUE(pair.client.SendBytes(prefix, 4, 1));
  const std::vector<std::uint8_t> piece(64u << 10, 0x5A);
  // Thirty pieces at this pace take the whole message limit: the read must end before they are sent.
  int sent = 0;
  while (sent < 30 && read.wait_for(std::chrono::seconds(2)) != std::future_status::ready &&
         pair.client.SendBytes(piece.data(), std::uint32_t(piece.size()), 1))
    ++sent;
  // A hang guard, half the message limit again.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get(), DWORD(ERROR_TIMEOUT));
  watch.join();
  EXPECT_LT(sent, 30) << "it ran to the message limit";
  EXPECT_LE(mostTaken.load(), MessageShare(256u << 10));
  EXPECT_EQ(budget->Taken(), 0u);
}

// A served peer that takes some of a large answer now and then, too seldom for the pace, holds the send no
// longer: each 64 KiB must go within the piece limit, not only some bytes within the send limit.
TEST(KesSocket2Messages, ASendToAPeerThatReadsAFewBytesNowAndThenEndsAtItsPace) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  pair.server->SetMessageBudget(std::make_shared<MessageBudget>(), u"S-1-5-21-1-2-3-1000");
  pair.server->SetSendLimit(2000);
  pair.server->SetMessagePiece(300);
  // Small buffers both ways, so that what the peer takes frees room for the sender at once.
  const int small = 16u << 10;
  ::setsockopt(pair.server->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int fd = pair.client.NativeHandle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::uint8_t> large(8u << 20, 0x5A);
  auto send = std::async(std::launch::async, [&] {
    return pair.server->SendMsg(large.data(), std::uint32_t(large.size()), 0);
  });
  std::vector<std::uint8_t> some(16u << 10);
  for (int rounds = 0; send.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++rounds) {
    for (std::size_t got = 0; got < some.size();) {
      const ssize_t n = ::recv(fd, some.data() + got, some.size() - got, MSG_DONTWAIT);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A hang guard: forty rounds are ten times the send limit.
    if (rounds == 40) pair.client.Shutdown();
  }
  EXPECT_EQ(send.get(), DWORD(ERROR_TIMEOUT));
}

// A peer that takes nothing of a large message ends the send once the send limit passes with no progress.
TEST(KesSocket2Messages, ASendToAPeerThatNeverReadsEndsAtTheSendLimit) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  pair.server->SetSendLimit(200);
  std::vector<std::uint8_t> large(64u << 20, 0x5A);
  EXPECT_EQ(pair.server->SendMsg(large.data(), std::uint32_t(large.size()), 0), DWORD(ERROR_TIMEOUT));
}

TEST(KesSocket2Messages, SilentPeerTimesOutWithErrorTimeout) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  std::vector<std::uint8_t> out;
  const auto start = Clock::now();
  EXPECT_EQ(pair.server->ReadMsg(out, 300), ERROR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
}

// A connect to an address that never answers ends at its limit, not the kernel's two minutes: the one the
// caller set, or else the receive time-out but no less than a few seconds, which a first SYN lost on a slow
// network needs. The loopback listener's queue is kept full, so further connection attempts go unanswered.
TEST(KesSocket2Connect, AnAddressThatNeverAnswersEndsAtTheTimeLimit) {
  struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
      for (const int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } open;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  open.fds.push_back(listener);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  for (int i = 0; i < 4; ++i) {
    open.fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(open.fds.back(), reinterpret_cast<sockaddr*>(&address), length);
  }
  struct Case {
    const char* name;
    int connectLimitMs, recvTimeoutMs;
    std::chrono::milliseconds least, guard;
  } cases[] = {
      {"OwnLimit", 300, 60000, std::chrono::milliseconds(290), std::chrono::seconds(3)},
      {"FloorUnderAShortTimeOut", 0, 300, std::chrono::milliseconds(4900), std::chrono::seconds(50)},
  };
  for (const Case& c : cases) {
    KesSocket2 client;
    client.SetConnectLimit(c.connectLimitMs);
    const auto start = Clock::now();
    const retcode connected = client.Connect(Target(ntohs(address.sin_port)), 0, c.recvTimeoutMs);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(connected.IsSuccess()) << c.name;
    EXPECT_EQ(connected.GetCode(), static_cast<std::int32_t>(WSAETIMEDOUT)) << c.name;
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LT(took, c.guard) << c.name << ": a hang guard, the kernel's limit is about two minutes";
  }
}

// Each read's wait is its own: none (only what is there), a limit, or no limit after a limit.
TEST(KesSocket2Messages, EachReadWaitsAsItsTimeOutSays) {
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  std::vector<std::uint8_t> out;
  auto start = Clock::now();
  EXPECT_EQ(pair.server->ReadMsg(out, 0), ERROR_TIMEOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "hang guard";
  EXPECT_EQ(pair.server->ReadMsg(out, 200), ERROR_TIMEOUT);
  const std::uint8_t hello[] = {'h', 'i'};
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pair.client.SendMsg(hello, sizeof hello, 0);
  });
  start = Clock::now();
  EXPECT_EQ(pair.server->ReadMsg(out, -1), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(out, std::vector<std::uint8_t>(hello, hello + 2));
  late.join();
}

// On a clock that moves only when told, a read's time-out runs on that clock: the read waits while it
// stands short of the time-out and ends as it reaches it, and a time-out of 0 (or one passed) still takes
// what is there.
TEST(KesSocket2Messages, AReadOnAClockThatMovesOnlyWhenToldEndsAsItPassesTheTimeOut) {
  // It counts its readings: a read that has read it twice has its time-out and waits.
  class CountedClock final : public kes::machine::Clock {
   public:
    ULONGLONG fileTime() const override { return 0; }
    ULONGLONG steadyMs() const override {
      ++reads;
      return ms.load();
    }
    void sleepMs(DWORD) override {}
    bool movesOnItsOwn() const override { return false; }
    std::atomic<ULONGLONG> ms{1000};
    mutable std::atomic<int> reads{0};
  };
  SocketPair pair(CRYPT_ALG_BEST, false, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  const auto clock = std::make_shared<CountedClock>();
  pair.server->SetClock(clock);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(pair.server->ReadMsg(out, 0), ERROR_TIMEOUT);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(pair.client.SendMsg(hello, sizeof hello, 0), 0u);
  EXPECT_EQ(pair.server->ReadMsg(out, 0), 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(hello, hello + 2));

  const int before = clock->reads.load();
  std::future<DWORD> read = std::async(std::launch::async, [&] { return pair.server->ReadMsg(out, 5000); });
  // The read is awaited until it has its time-out; the limits guard against a hang only.
  const auto guard = Clock::now() + std::chrono::seconds(30);
  while (clock->reads.load() < before + 2 && Clock::now() < guard) std::this_thread::yield();
  const bool waiting = clock->reads.load() >= before + 2;
  if (!waiting) clock->ms += 60000;
  ASSERT_TRUE(waiting) << "hang guard: the read never took its time-out";
  clock->ms += 4999;
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->ms += 1;
  const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) clock->ms += 60000;
  EXPECT_TRUE(ended);
  EXPECT_EQ(read.get(), DWORD(ERROR_TIMEOUT));
}

TEST(KesSocket2Connect, EachAttemptLeavesFromTheChosenEphemeralPort) {
  Listener listener;
  const std::uint16_t base = static_cast<std::uint16_t>(40000 + (::getpid() % 200) * 50);
  KesSocket2::SetEphemeralPortRange(base, 20);
  ServerThread server(listener, [&] { return listener.socket.Accept(); });
  KesSocket2 client;
  ASSERT_TRUE(client.Connect(Target(listener.port), 1, 2000).IsSuccess());
  const std::uint16_t local = client.LocalPort();
  KesSocket2::SetEphemeralPortRange(0, 0);
  EXPECT_GE(local, base);
  EXPECT_LT(local, base + 20);
  server.get();
}

namespace {

// Whether a connection could leave from the port now, bound as Connect binds its range's ports.
bool FreeToLeaveFrom(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

}  // namespace

TEST(KesSocket2Connect, APortOfTheRangeInUseMovesOnToTheNext) {
  Listener listener;
  // Below the ports the tests' agents listen on and the system's ephemeral range, whose ports any
  // connection on the machine may hold: a base this test holds, and the port after it free.
  std::uint16_t base = 0;
  KesSocket2 occupant;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    const auto candidate = static_cast<std::uint16_t>(5000 + ((::getpid() + attempt * 37) % 100) * 50);
    if (!FreeToLeaveFrom(static_cast<std::uint16_t>(candidate + 1))) continue;
    NetworkCom::ONetConnector taken;
    taken.SetBindChoice(2);
    taken.SetListenPort(candidate);
    if (occupant.Listen(taken) == 0) base = candidate;
  }
  ASSERT_NE(base, 0) << "no port of the test's range could be held";
  // With two ports the first choice is the base.
  KesSocket2::SetEphemeralPortRange(base, 2);
  ServerThread server(listener, [&] { return listener.socket.Accept(); });
  KesSocket2 client;
  const retcode connected = client.Connect(Target(listener.port), 1, 2000);
  const std::uint16_t local = client.LocalPort();
  KesSocket2::SetEphemeralPortRange(0, 0);
  ASSERT_TRUE(connected.IsSuccess()) << connected.GetCode();
  EXPECT_EQ(local, base + 1);
  EXPECT_TRUE(server.get());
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

namespace {

// Both ends of a pair protected with keys from one session key, as the logon leaves them: keyed, and
// each end's first frame read by the other, which is what makes either call its link protected.
void Protect(SocketPair& pair, bool secret) {
  const std::uint8_t session[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::uint8_t clientNonce[LinkCipher::kNonceSize], serverNonce[LinkCipher::kNonceSize];
  ASSERT_TRUE(LinkCipher::MakeNonce(clientNonce));
  ASSERT_TRUE(LinkCipher::MakeNonce(serverNonce));
  ASSERT_TRUE(pair.client.ProtectWithLogon(session, clientNonce, serverNonce));
  ASSERT_TRUE(pair.server->ProtectWithLogon(session, clientNonce, serverNonce));
  EXPECT_FALSE(pair.client.Protected() || pair.client.Secret()) << "nothing of the peer's has passed yet";
  std::vector<std::uint8_t> check;
  ASSERT_EQ(pair.client.SendMsg("check", 5, 0), 0u);
  ASSERT_EQ(pair.server->ReadMsg(check, 2000), 0u);
  ASSERT_EQ(pair.server->SendMsg("check", 5, 0), 0u);
  ASSERT_EQ(pair.client.ReadMsg(check, 2000), 0u);
  ASSERT_TRUE(pair.client.Protected() && pair.server->Protected());
  ASSERT_EQ(pair.client.Secret(), secret);
  ASSERT_EQ(pair.server->Secret(), secret);
}

// Everything the server's side of a pair receives next, as it came over the wire.
std::vector<std::uint8_t> Wire(KesSocket2& socket, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  EXPECT_TRUE(socket.ReadBytes(bytes.data(), static_cast<std::uint32_t>(size), 1, 2000));
  return bytes;
}

}  // namespace

// A protected message is its length, its bytes enciphered (or, without secrecy, as they are) and a tag;
// blocks are their bytes and a tag. Both directions and both kinds round-trip.
TEST(KesSocket2Protected, MessagesAndBlocksRoundTripInTheirFrames) {
  for (bool secret : {true, false}) {
    SCOPED_TRACE(secret ? "secret" : "tagged only");
    SocketPair pair(CRYPT_ALG_AES, false, secret);
    ASSERT_TRUE(pair.connected.IsSuccess());
    Protect(pair, secret);
    EXPECT_EQ(pair.client.Secret(), secret);
    const std::string text = "run-as password: Secr3t!";
    ASSERT_EQ(pair.client.SendMsg(text.data(), static_cast<std::uint32_t>(text.size()), 0), 0u);
    const std::vector<std::uint8_t> wire = Wire(*pair.server, 4 + text.size() + 16);
    EXPECT_EQ(LoadU32(wire.data()), text.size());
    const std::string body(wire.begin() + 4, wire.begin() + 4 + static_cast<std::ptrdiff_t>(text.size()));
    EXPECT_EQ(body == text, !secret);
    // The server's side took that frame raw: its counter did not move, so it must not read on.
    SocketPair fresh(CRYPT_ALG_AES, false, secret);
    ASSERT_TRUE(fresh.connected.IsSuccess());
    Protect(fresh, secret);

    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(fresh.client.SendMsg(text.data(), static_cast<std::uint32_t>(text.size()), round % 2), 0u);
      std::vector<std::uint8_t> out;
      ASSERT_EQ(fresh.server->ReadMsg(out, 2000), 0u);
      EXPECT_EQ(std::string(out.begin(), out.end()), text);
      const std::uint32_t field = 0x01020304u + static_cast<std::uint32_t>(round);
      ASSERT_TRUE(fresh.server->SendBytes(&field, 4, 0));
      std::uint32_t back = 0;
      ASSERT_TRUE(fresh.client.ReadBytes(&back, 4, 0, 2000));
      EXPECT_EQ(back, field);
    }
  }
}

// The keys bind the header exchange as each end saw it: ends that saw the same bytes read each other's
// frames; a byte of either header changed on the way, or a header one end never saw, fails the first frame.
TEST(LinkCipherKeys, BindTheHeaderExchangeAsEachEndSawIt) {
  const std::uint8_t session[16] = {3, 1, 4, 1, 5, 9, 2, 6};
  std::uint8_t clientNonce[LinkCipher::kNonceSize] = {1}, serverNonce[LinkCipher::kNonceSize] = {2};
  const std::vector<std::uint8_t> sent = {1, 0, 0, 0, 102, 0, 0, 0, 0, 0, 0, 0, 102, 0, 0, 0};
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> bytes = sent;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> agentSaw;
    bool secretAtAgent;
    bool opens;
  } cases[] = {
      {"same bytes", sent, true, true},
      {"encryption request cleared", changed(0, 0), true, false},
      {"asked type changed", changed(4, 100), true, false},
      {"answered type changed", changed(12, 100), true, false},
      {"answer's status changed", changed(8, 1), true, false},
      {"no header seen", {}, true, false},
      {"same bytes, secrecy differs", sent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LinkCipher::Derive(session, clientNonce, serverNonce, true, true, sent);
    auto agent = LinkCipher::Derive(session, clientNonce, serverNonce, false, c.secretAtAgent, c.agentSaw);
    ASSERT_TRUE(client && agent);
    std::uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'}, tag[LinkCipher::kTagSize];
    ASSERT_TRUE(client->Seal({}, data, sizeof data, tag));
    EXPECT_EQ(agent->Open({}, data, sizeof data, tag), c.opens);
  }
}

// The key exchange's shared secret is part of the link's keys beside the session key: ends that agree
// on the session key but not on the secret (a relay that stood in the exchange, an end that ran none)
// fail the first frame, and so do ends that agree on the secret alone.
TEST(LinkCipherKeys, TakeTheExchangesSecretBesideTheSessionKey) {
  const std::vector<std::uint8_t> session = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  const std::vector<std::uint8_t> secret(KeyShare::kSize, 0x42);
  std::vector<std::uint8_t> otherSecret = secret, otherSession = session;
  otherSecret[31] ^= 1;
  otherSession[0] ^= 1;
  std::uint8_t clientNonce[LinkCipher::kNonceSize] = {1}, serverNonce[LinkCipher::kNonceSize] = {2};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> agentSession, clientSecret, agentSecret;
    bool opens;
  } cases[] = {
      {"both secrets agree", session, secret, secret, true},
      {"no exchange on either end", session, {}, {}, true},
      {"the exchange's secret differs", session, secret, otherSecret, false},
      {"one end ran no exchange", session, secret, {}, false},
      {"the session key differs", otherSession, secret, secret, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LinkCipher::Derive(session, clientNonce, serverNonce, true, true, {}, c.clientSecret);
    auto agent = LinkCipher::Derive(c.agentSession, clientNonce, serverNonce, false, true, {}, c.agentSecret);
    ASSERT_TRUE(client && agent);
    std::uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'}, tag[LinkCipher::kTagSize];
    ASSERT_TRUE(client->Seal({}, data, sizeof data, tag));
    EXPECT_EQ(agent->Open({}, data, sizeof data, tag), c.opens);
  }
}

// A frame changed, dropped, reordered or replayed fails its check: the reader gets SEC_E_MESSAGE_ALTERED
// and its connection ends, so the peer sees it closed.
TEST(KesSocket2Protected, TamperedFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& first,
                                            const std::vector<std::uint8_t>& second)>
        relay;
  };
  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  const Case cases[] = {
      {"changed byte", [&](auto& a, auto&) { return flip(a, 6); }},
      {"changed tag", [&](auto& a, auto&) { return flip(a, a.size() - 1); }},
      {"dropped", [](auto&, auto& b) { return b; }},
      {"reordered", [](auto& a, auto& b) {
         auto out = b;
         out.insert(out.end(), a.begin(), a.end());
         return out;
       }},
      {"replayed", [](auto& a, auto&) {
         auto out = a;
         out.insert(out.end(), a.begin(), a.end());
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames a real sender makes, caught on a pair of their own, then fed to the reader as a relay would.
    SocketPair source(CRYPT_ALG_AES, false);
    ASSERT_TRUE(source.connected.IsSuccess());
    Protect(source, true);
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(source.server->DuplicateForProcess(0, record));
    ASSERT_EQ(source.client.SendMsg("first", 5, 0), 0u);
    ASSERT_EQ(source.client.SendMsg("other", 5, 0), 0u);
    const std::vector<std::uint8_t> first = Wire(*source.server, 25), second = Wire(*source.server, 25);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    KesSocket2 reader;
    ASSERT_TRUE(reader.AdoptHandle(fds[0], record));
    const std::vector<std::uint8_t> relayed = c.relay(first, second);
    ASSERT_EQ(::write(fds[1], relayed.data(), relayed.size()), static_cast<ssize_t>(relayed.size()));
    std::vector<std::uint8_t> out;
    DWORD error = 0;
    for (int i = 0; i < 2 && error == 0; ++i) error = reader.ReadMsg(out, 2000);
    EXPECT_EQ(error, kLinkFrameAltered);
    char byte;
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0) << "the reader ended the connection";
    ::close(fds[1]);
  }
}

// A helper given the connection carries on the link's counters and gives them back; the agent then goes
// on where the helper stopped. Counters never go back.
TEST(KesSocket2Protected, HandOverCarriesKeysAndCounters) {
  SocketPair pair(CRYPT_ALG_AES, false);
  ASSERT_TRUE(pair.connected.IsSuccess());
  Protect(pair, true);
  std::vector<std::uint8_t> record;
  ASSERT_TRUE(pair.server->DuplicateForProcess(77, record));
  ASSERT_EQ(record.size(), 632u + LinkCipher::kStateSize);
  {
    KesSocket2 helper;
    ASSERT_TRUE(helper.AdoptHandle(::dup(pair.server->NativeHandle()), record));
    ASSERT_EQ(pair.client.SendMsg("to helper", 9, 0), 0u);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(helper.ReadMsg(out, 2000), 0u);
    ASSERT_EQ(helper.SendMsg("from helper", 11, 0), 0u);
    ASSERT_EQ(pair.client.ReadMsg(out, 2000), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "from helper");
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(helper.DuplicateForProcess(0, back));
    helper.Close();
    ASSERT_TRUE(pair.server->CatchUp(back));
    EXPECT_FALSE(pair.server->CatchUp(record)) << "counters never go back";
  }
  ASSERT_EQ(pair.server->SendMsg("agent again", 11, 0), 0u);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(pair.client.ReadMsg(out, 2000), 0u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "agent again");
}

// A length alone takes no memory: the reader grows with what arrives, and a message that stops coming
// ends at the message limit however long the caller would wait for the next one.
TEST(KesSocket2Messages, AnnouncedLengthTakesMemoryOnlyAsBytesArrive) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "before the logon");
    SocketPair pair(CRYPT_ALG_AES, false);
    ASSERT_TRUE(pair.connected.IsSuccess());
    if (protect) Protect(pair, true);
    pair.server->SetMessageLimit(300);
    std::uint8_t prefix[4];
    StoreU32(prefix, 60u << 20);
    if (protect) {
      ASSERT_TRUE(pair.client.SendBytes(prefix, 4, 1));
    } else {
      ASSERT_TRUE(pair.client.SendBytes(prefix, 4, 0));
    }
    const std::uint8_t some[16] = {};
    ASSERT_TRUE(pair.client.SendBytes(some, 16, 1));
    std::vector<std::uint8_t> out;
    const auto start = Clock::now();
    EXPECT_EQ(pair.server->ReadMsg(out, -1), ERROR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "hang guard";
    EXPECT_LE(pair.server->LargestReadBuffer(), (64u << 10) + 64);
  }
}
