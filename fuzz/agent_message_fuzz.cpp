// Reads arbitrary bytes as the agent transport's message stream (length, payload, compressed blocks),
// unencrypted or under a cipher chosen by the first byte, until the stream ends or is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  if (size == 0 || size > 60000) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  static constexpr std::int32_t kTypes[] = {-1, 0, 101, 102};
  std::vector<std::uint8_t> record(632, 0);
  StoreU32(record.data() + 628, static_cast<std::uint32_t>(kTypes[data[0] % 4]));
  if (::write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  ::close(pair[1]);
  KesSocket2 socket;
  if (!socket.AdoptHandle(pair[0], record)) {
    ::close(pair[0]);
    return 0;
  }
  socket.SetMaxMessage(1u << 20);
  std::vector<std::uint8_t> message;
  while (socket.ReadMsg(message, 1000) == 0) {
    if (message.size() > (1u << 20)) std::abort();
  }
  return 0;
}
