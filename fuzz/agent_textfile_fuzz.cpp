// Feeds arbitrary bytes to the agent's text-file decoder (ReadTextFile): every input decodes or is refused
// without a crash; a refusal leaves no text, UTF-16 text never holds a carriage return, and decoded
// UTF-16 text is never longer than its input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "collectors/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  const DWORD rc = kes::collectors::DecodeTextFile(std::span<const BYTE>(data, size), text);
  if (rc != 0 && !text.empty()) std::abort();
  const bool utf16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
  if (rc == 0 && utf16) {
    if (text.find(u'\r') != std::u16string::npos) std::abort();
    if (text.size() > size / 2) std::abort();
  }
  return 0;
}
