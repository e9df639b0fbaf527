// Reads arbitrary bytes as the agent transport's message stream (length, payload, compressed blocks),
// unencrypted or under a cipher chosen by the first byte, until the stream ends or is refused. Decoding
// takes from a small budget, all of which is given back once the socket is gone.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/socket_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kShare = 512u << 10;
  const auto budget = std::make_shared<kes::agent::MessageBudget>(2 * kShare, kShare, kShare / 2);
  {
    kes::agent::KesSocket2 socket;
    if (!kes::fuzzing::AdoptStream(data, size, socket)) return 0;
    socket.SetMessageBudget(budget, u"S-1-5-21-1-2-3-1000");
    std::vector<std::uint8_t> message;
    while (socket.ReadMsg(message, 1000) == 0) {
      if (message.size() > (1u << 20) || budget->Taken() > kShare) std::abort();
    }
  }
  if (budget->Taken() != 0) std::abort();
  return 0;
}
