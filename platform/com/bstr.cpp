#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The byte count sits in the four bytes before the text; the allocation starts there.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint8_t* Block(BSTR text) { return reinterpret_cast<std::uint8_t*>(text) - kPrefix; }

}  // namespace

BSTR SysAllocStringLen(const char16_t* text, UINT length) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(length) * sizeof(char16_t);
  if (bytes > std::numeric_limits<std::uint32_t>::max() - kPrefix - sizeof(char16_t)) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
  if (!block) return nullptr;
  const auto count = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  auto* out = reinterpret_cast<BSTR>(block + kPrefix);
  if (text)
    std::memcpy(out, text, bytes);
  else
    std::memset(out, 0, bytes);
  out[length] = u'\0';
  return out;
}

BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  const std::size_t length = std::char_traits<char16_t>::length(text);
  if (length > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(length));
}

void SysFreeString(BSTR text) {
  if (text) std::free(Block(text));
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, Block(text), kPrefix);
  return bytes / sizeof(char16_t);
}
