// The network-adapter actions' arguments from arbitrary bytes: the first byte picks the action (123 to
// 132), the rest is split at line ends into the request's text items; each pair is also read alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/operations/adapterargs.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  if (size == 0) return 0;
  KesCSFrame frame;
  frame.ID = 123 + data[0] % 10;
  const std::u16string text =
      kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\n') continue;
    const std::u16string_view item = std::u16string_view(text).substr(start, i - start);
    frame.AddDataString(item);
    kes::collectors::Ipv4Entry pair;
    (void)operations::ParseAddressPair(item, pair);
    start = i + 1;
  }
  kes::collectors::NetworkAdapterAction action;
  (void)operations::ReadAdapterAction(frame, action);
  return 0;
}
