// Windows Update search criteria on arbitrary UTF-16 text: the parser must never crash or overflow its
// stack, must answer S_OK or the invalid-criteria code only, and what it accepts must match consistently.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/updates/criteria.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::updates;
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  // The same bytes as narrow text too, so ASCII seeds reach the parser as written.
  const std::u16string narrow(data, data + size);
  for (const std::u16string* t : {static_cast<const std::u16string*>(&text), &narrow}) {
    Criteria criteria;
    const HRESULT hr = Criteria::parse(*t, criteria);
    if (hr != S_OK && hr != kInvalidCriteria) __builtin_trap();
    if (hr != S_OK) continue;
    const UpdateFacts a{u"ABC", 1, 1, false, false}, b{u"abc", 2, 2, true, true};
    if (criteria.matches(a) != criteria.matches(a) || criteria.matches(b) != criteria.matches(b)) __builtin_trap();
  }
  return 0;
}
