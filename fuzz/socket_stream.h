// Fuzz support: arbitrary bytes as what a KesSocket2 reads from its peer. The first byte chooses the
// connection's cipher (none, the built-in key, or an algorithm); the rest is written to a socket pair
// whose other end the socket adopts, then closed, so every read ends at the input's end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"

namespace kes::fuzzing {

// False (nothing adopted) for an empty or oversized input.
inline bool AdoptStream(const std::uint8_t* data, std::size_t size, agent::KesSocket2& socket) {
  if (size == 0 || size > 60000) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  static constexpr std::int32_t kTypes[] = {-1, 0, 101, 102};
  std::vector<std::uint8_t> record(632, 0);
  agent::StoreU32(record.data() + 628, static_cast<std::uint32_t>(kTypes[data[0] % 4]));
  if (::write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  ::close(pair[1]);
  if (!socket.AdoptHandle(pair[0], record)) {
    ::close(pair[0]);
    return false;
  }
  socket.SetMaxMessage(1u << 20);
  return true;
}

}  // namespace kes::fuzzing
