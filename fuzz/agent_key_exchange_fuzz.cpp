// Reads arbitrary bytes as what one end of an agent connection receives from its peer from the initial
// header on, the key exchange offered. Bit 2 of the first byte chooses how.
// Clear: the bytes are the peer's as they come. Bit 0 chooses the end: the accepting end reads the
// header, answers it and runs the exchange (the client's share, then its first message under the keys);
// the connecting end (asking for encryption by bit 1) reads the reply, takes the first message as the
// agent's share when it is one, answers it and reads on. Shares of any value, points of small order
// among them, and frames of any length end in an error, never in a crash or a wait.
// Set: the bytes are what an agent says after the key exchange. AgentClient::Connect logs on over
// loopback to a scripted agent that answers its header, runs the real exchange with it and then sends
// the rest of the input as messages (each a 16-bit length and its bytes) sealed under the exchange's
// keys, so the package's name, the NTLM challenge, the markers and their statuses, the nonce and the
// check frame reach the client's logon past the tag. Bits 0 and 1 choose the cipher the client asks for.
// No such agent can prove the session key: Connect fails, and the client says nothing is protected.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/socket.h"

// gss-ntlmssp keeps a few bytes of every credential it makes; they are its, not ours. Its allocations go
// through libcrypto, whose frames the fast unwinder cannot pass, so allocations are unwound in full.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using kes::agent::AgentCipher;
using kes::agent::AgentClient;
using kes::agent::KesSocket2;

void ReadAsOneEnd(const std::uint8_t* data, std::size_t size) {
  const bool accepting = data[0] & 1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int room = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (::write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  // The peer sends nothing more but takes what this end sends.
  ::shutdown(pair[1], SHUT_WR);
  std::vector<std::uint8_t> record(632, 0);
  kes::agent::StoreU32(record.data() + 8, accepting ? KesSocket2::kAccepted : KesSocket2::kConnected);
  kes::agent::StoreU32(record.data() + 628, 0xFFFFFFFFu);
  {
    KesSocket2 socket;
    if (!socket.AdoptHandle(pair[0], record)) std::abort();
    socket.SetMaxMessage(1u << 20);
    std::vector<std::uint8_t> message;
    bool keyed = false;
    if (accepting) {
      keyed = socket.AnswerHeader(1000) == 0 && socket.KeyExchangeOffered() && socket.RunKeyExchange(1000) == 0;
    } else {
      socket.OfferKeyExchange(true);
      keyed = socket.Encryption_Negotiate(data[0] & 2 ? 1 : 0, 0, 1000) == 0 && socket.ReadMsg(message, 1000) == 0 &&
              KesSocket2::IsKeyShare(message) && socket.AnswerKeyExchange(message, 1000) == 0;
    }
    // The exchange hides the logon from onlookers; it proves nothing of whom it was with.
    if (keyed && (socket.LogonHidden() || socket.Protected() || socket.Secret())) std::abort();
    while (keyed && socket.ReadMsg(message, 1000) == 0) {
    }
  }
  ::close(pair[1]);
}

KesSocket2& Listener() {
  static KesSocket2* listener = [] {
    auto* socket = new KesSocket2(0);
    NetworkCom::ONetConnector connector;
    connector.SetBindChoice(2);
    connector.SetListenPort(0);
    if (socket->Listen(connector) != 0) std::abort();
    return socket;
  }();
  return *listener;
}

// The agent's part: the header and the exchange done right, then the input's messages under its keys.
void ScriptedAgent(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<KesSocket2> accepted = Listener().AcceptSocket();
  if (!accepted) return;
  if (accepted->AnswerHeader(1000) == 0 && accepted->KeyExchangeOffered() && accepted->RunKeyExchange(1000) == 0) {
    for (std::size_t at = 0; at + 2 <= size;) {
      const std::size_t length = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
      if (accepted->SendMsg(data + at + 2, static_cast<std::uint32_t>(length), 0) != 0) break;
      at += 2 + length;
    }
  }
  // Whatever the client still sends is taken until it ends its side, so none of the input is lost.
  ::shutdown(accepted->NativeHandle(), SHUT_WR);
  std::vector<std::uint8_t> message;
  while (accepted->ReadMsg(message, 1000) == 0) {
  }
}

void LogOnToAScriptedAgent(const std::uint8_t* data, std::size_t size) {
  static constexpr AgentCipher kCiphers[] = {AgentCipher::kAes, AgentCipher::kBest, AgentCipher::kBuiltin,
                                             AgentCipher::kNone};
  std::thread agent(ScriptedAgent, data + 1, size - 1);
  AgentClient client;
  client.SetTimeout(1000);
  const HRESULT connected = client.Connect(u"127.0.0.1", Listener().LocalPort(), kCiphers[data[0] & 3],
                                           {u"PC01\\Administrator", u"Admin#PC01"});
  agent.join();
  if (connected == 0 || client.IsConnected() || client.Secret() || client.LogonHidden() ||
      client.MaySendSecrets() == 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;
  if (data[0] & 4)
    LogOnToAScriptedAgent(data, size);
  else
    ReadAsOneEnd(data, size);
  return 0;
}
