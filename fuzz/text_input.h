// The fuzzer's bytes taken as UTF-16 code units, for targets that read wide text as well as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kes::fuzz {

// An odd last byte is dropped.
inline std::u16string RawUtf16(const std::uint8_t* data, std::size_t size) {
  std::u16string wide(size / 2, u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
  return wide;
}

}  // namespace kes::fuzz
