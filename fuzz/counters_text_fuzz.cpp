// The counters text as clients read it (inside the monitor's blobs and alone for command 94), from
// arbitrary bytes taken as UTF-16LE: compact and full form. The first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/protocol/processblob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool compact = data[0] & 1;
  std::u16string text;
  for (std::size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  kes::agent::CountersText out;
  kes::agent::ParseCountersText(text, compact, out);
  return 0;
}
