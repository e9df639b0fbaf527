// Reads arbitrary bytes as the agent transport's message stream (length, payload, compressed blocks),
// unencrypted or under a cipher chosen by the first byte, until the stream ends or is refused.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/socket_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::agent::KesSocket2 socket;
  if (!kes::fuzzing::AdoptStream(data, size, socket)) return 0;
  std::vector<std::uint8_t> message;
  while (socket.ReadMsg(message, 1000) == 0) {
    if (message.size() > (1u << 20)) std::abort();
  }
  return 0;
}
