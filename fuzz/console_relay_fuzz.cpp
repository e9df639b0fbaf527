// Reads arbitrary bytes as the remote console's relay stream. The first byte chooses the reading end (the
// agent with its input cap, or the client); every message read is written again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/protocol/consolerelay.h"

namespace {

struct Bytes {
  std::vector<std::uint8_t> data;
  std::size_t position = 0;
  kes::agent::RelayStream Stream() {
    return {[this](void* out, std::uint32_t size) {
              if (data.size() - position < size) return false;
              std::memcpy(out, data.data() + position, size);
              position += size;
              return true;
            },
            [this](const void* in, std::uint32_t size) {
              auto* p = static_cast<const std::uint8_t*>(in);
              data.insert(data.end(), p, p + size);
              return true;
            }};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  if (size == 0) return 0;
  const bool toAgent = data[0] & 1;
  const RelayReader reader(toAgent ? RelayDirection::kToAgent : RelayDirection::kToClient,
                           toAgent ? kRelayMaxInputBytes : kRelayMaxTextBytes);
  Bytes in{{data + 1, data + size}};
  auto input = in.Stream();
  Bytes echo;
  auto output = echo.Stream();
  RelayMessage message;
  for (;;) {
    const RelayRead result = reader.Read(input, message);
    if (result == RelayRead::kTooLong && message.length <= reader.Cap()) std::abort();
    if (result == RelayRead::kOddLength && message.length % 2 == 0) std::abort();
    if (result != RelayRead::kMessage && result != RelayRead::kIgnored) break;
    if (message.text.size() * 2 > reader.Cap()) std::abort();
    bool written = false;
    if (result == RelayRead::kIgnored || (toAgent && message.type != kRelayInput))
      written = WriteRelaySignal(output, message.type);
    else if (!toAgent && message.type == kRelayClose)
      written = WriteRelayEnd(output, message.value);
    else
      written = WriteRelayText(output, message.type, message.text);
    if (!written) std::abort();
    RelayMessage again;
    const RelayRead second = reader.Read(output, again);
    if (second != result || again.type != message.type || again.text != message.text ||
        again.value != message.value)
      std::abort();
  }
  return 0;
}
