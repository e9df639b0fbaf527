// The remote-control server kestarms's inputs from arbitrary bytes: up to the first 0xFF byte a command
// line (arguments separated by NUL bytes) through its switch reader; after it a frame as a served client
// sends it, parsed and answered as the server answers it. A read switch number fits 32 bits; the answer
// carries the server's pid and parses again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/protocol/frame.h"
#include "outside/kestarms/rmsserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t split = 0;
  while (split < size && data[split] != 0xFF) ++split;
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < split; ++i) {
    if (data[i] == 0) arguments.emplace_back();
    else arguments.back().push_back(static_cast<char>(data[i]));
  }
  kes::kestarms::ServerArguments parsed;
  if (kes::kestarms::ReadServerArguments(arguments, parsed) && !parsed.hasChannel && parsed.channel != 0)
    __builtin_trap();

  if (split >= size) return 0;
  kes::agent::KesCSFrame frame;
  if (!frame.FromWire(data + split + 1, size - split - 1)) return 0;
  const std::size_t items = frame.Items().size();
  bool close = false;
  kes::kestarms::EchoFrame(frame, close);
  if (frame.frameType != 1 || frame.Items().size() != items + 1) __builtin_trap();
  const std::vector<std::uint8_t> wire = frame.ToWire();
  kes::agent::KesCSFrame again;
  if (!again.FromWire(wire.data(), wire.size()) || again.Items().size() != items + 1) __builtin_trap();
  return 0;
}
