// Reads arbitrary bytes as what a protected agent connection receives after the logon, and checks that
// the memory one message read holds stays proportional to the bytes that arrived, whatever length the
// stream announces. The first byte chooses secrecy and whether the rest goes as it is (raw frames:
// lengths, partial messages, forged tags) or as messages a peer with the same keys seals: units of a
// 2-byte length and that many bytes (at most 64 units), each sent compressed or not by the length's top
// bit, with whatever is left over sent raw after them (a partial or forged frame behind good ones).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/linkcipher.h"
#include "agent/protocol/socket.h"

namespace {

using kes::agent::KesSocket2;
using kes::agent::LinkCipher;

// A hand-over record for one end of a link keyed from a fixed session key.
std::vector<std::uint8_t> Record(bool client, bool secret) {
  static const std::uint8_t session[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t clientNonce[LinkCipher::kNonceSize] = {7}, serverNonce[LinkCipher::kNonceSize] = {9};
  std::vector<std::uint8_t> record(632, 0);
  kes::agent::StoreU32(record.data() + 628, 0xFFFFFFFFu);
  auto link = LinkCipher::Derive(session, clientNonce, serverNonce, client, secret, {});
  if (!link) std::abort();
  link->Store(record);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;
  const bool secret = data[0] & 1, sealed = data[0] & 2;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  KesSocket2 reader;
  if (!reader.AdoptHandle(pair[0], Record(false, secret))) std::abort();
  reader.SetMaxMessage(1u << 20);
  reader.SetMessageLimit(2000);

  // Everything is written before the reader starts and the writer's end is closed, so every read ends
  // at the input's end; the socket's buffer must hold it all.
  const int room = 4 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::size_t fed = 0;
  std::size_t at = 1;
  if (sealed) {
    KesSocket2 writer;
    if (!writer.AdoptHandle(::dup(pair[1]), Record(true, secret))) std::abort();
    // A bounded number, so all of it fits the socket's buffer.
    for (int units = 0; units < 64 && at + 2 <= size; ++units) {
      const std::uint32_t unit = data[at] | (data[at + 1] & 0x7F) << 8;
      const bool compress = data[at + 1] & 0x80;
      if (at + 2 + unit > size) break;
      std::uint32_t sent = 0;
      if (writer.SendMsg(data + at + 2, unit, compress ? 1 : 0, &sent) != 0) std::abort();
      fed += 4 + sent + LinkCipher::kTagSize;
      at += 2 + unit;
    }
    std::vector<std::uint8_t> unused;
    writer.DuplicateForProcess(0, unused);
  }
  if (at < size) {
    if (::write(pair[1], data + at, size - at) != static_cast<ssize_t>(size - at)) std::abort();
    fed += size - at;
  }
  ::close(pair[1]);

  std::vector<std::uint8_t> message;
  std::size_t messages = 0;
  while (reader.ReadMsg(message, 1000) == 0) {
    if (message.size() > (1u << 20)) std::abort();
    ++messages;
  }
  // Twice what arrived and one first step of 64 KiB (and a little): an announced length alone takes
  // nothing more.
  if (reader.LargestReadBuffer() > 2 * fed + (64u << 10) + 64) std::abort();
  return 0;
}
