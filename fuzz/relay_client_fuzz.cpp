// Reads arbitrary bytes as the agent's side of the remote console's relay, the way the remote command
// tool reads it: events until the console ends, the stream runs out, or a text is refused. No text may
// be longer than the bytes that came, and nothing follows the event that ends the session.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "outside/kescmn/relayclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t position = 0;
  kes::agent::RelayStream stream{[&](void* out, std::uint32_t want) {
                                   if (size - position < want) return false;
                                   std::memcpy(out, data + position, want);
                                   position += want;
                                   return true;
                                 },
                                 [](const void*, std::uint32_t) { return true; }};
  bool ended = false;
  std::size_t textUnits = 0;
  const Kescmn::RelayEvent last = Kescmn::ReadRelayUntilEnd(stream, [&](const Kescmn::RelayEvent& event) {
    if (ended) std::abort();
    const bool ends = event.kind == Kescmn::RelayEvent::kEnded || event.kind == Kescmn::RelayEvent::kLost ||
                      event.kind == Kescmn::RelayEvent::kRefused;
    ended = ends;
    if (!ends) textUnits += static_cast<std::size_t>(event.text.size());
  });
  if (!ended || textUnits * 2 > size) std::abort();
  if (last.kind == Kescmn::RelayEvent::kRefused && last.text.isEmpty()) std::abort();
  return 0;
}
