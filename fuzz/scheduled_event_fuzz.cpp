// The agent's stored deferred actions from arbitrary text: an event that reads is written again, and
// that text must read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/scheduledevents.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string line =
      kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  kes::collectors::SRV_SCHEDULED_EVENT event;
  if (!kes::collectors::SRV_SCHEDULED_EVENT::FromText(line, event)) return 0;
  const std::u16string written = event.ToText();
  kes::collectors::SRV_SCHEDULED_EVENT again;
  if (!kes::collectors::SRV_SCHEDULED_EVENT::FromText(written, again) || again.ToText() != written) std::abort();
  return 0;
}
