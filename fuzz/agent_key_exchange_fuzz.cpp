// Reads arbitrary bytes as what one end of an agent connection receives from its peer from the initial
// header on, the key exchange offered. Bit 0 of the first byte chooses the end: the accepting end reads
// the header, answers it and runs the exchange (the client's share, then its first message under the
// keys); the connecting end (asking for encryption by bit 1) reads the reply, takes the first message as
// the agent's share when it is one, answers it and reads on. Shares of any value, points of small order
// among them, and frames of any length end in an error, never in a crash or a wait.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kes::agent::KesSocket2;
  if (size == 0 || size > 60000) return 0;
  const bool accepting = data[0] & 1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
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
    if (keyed && !socket.LogonHidden()) std::abort();
    while (keyed && socket.ReadMsg(message, 1000) == 0) {
    }
  }
  ::close(pair[1]);
  return 0;
}
