// Parses arbitrary bytes as a request frame's wire text; a parsed frame written again reads back the same,
// read from a received message (let go of once copied) it parses alike, and once reset it holds little.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kes::agent::KesCSFrame;
  KesCSFrame frame;
  if (!frame.FromWire(data, size)) return 0;
  for (std::size_t i = 0; i < frame.Items().size(); ++i) {
    std::uint8_t buffer[16];
    frame.GetDataBinary(i, buffer, sizeof buffer);
    frame.GetDataInt(i);
  }
  if (frame.version != 1 && frame.version != 2) std::abort();
  const std::vector<std::uint8_t> wire = frame.ToWire();
  KesCSFrame again;
  std::vector<std::uint8_t> message = wire;
  if (!again.FromWire(message, 0) || message.capacity() != 0) std::abort();
  if (again.ID != frame.ID || again.session != frame.session || again.Items().size() != frame.Items().size())
    std::abort();
  // Written text is sanitised, so compare what a second pass writes.
  if (again.ToWire() != wire) std::abort();
  again.Reset();
  if (again.Held() > (512u << 10)) std::abort();
  return 0;
}
