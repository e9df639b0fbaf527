// The one "%NAME%" expansion loop, whatever looks the names up (a computer's environment, a block, the
// system's own variables), so that its rules hold alike everywhere. Thread-safe as the look-up is.
#pragma once

#include <string>
#include <string_view>

namespace kes::text {

// Each "%NAME%" whose value `lookUp(name)` gives (anything that tests as true and dereferences to text:
// an optional, a pointer) becomes that value, once: a value is not scanned again. An empty or unknown
// name and a lone "%" stay as written, and the closing "%" of an unknown name may open the next.
template <typename LookUp>
std::u16string expandVariables(std::u16string_view text, LookUp&& lookUp) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(u'%', i);
    const std::size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::u16string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty()) {
      if (auto value = lookUp(name)) {
        out.append(*value);
        i = close + 1;
        continue;
      }
    }
    out.append(text.substr(open, close - open));
    i = close;
  }
  return out;
}

}  // namespace kes::text
