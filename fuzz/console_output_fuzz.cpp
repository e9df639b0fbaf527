// Reads arbitrary bytes as a read of the console child's output (the chunk classifier), and as the
// client's keyboard input on its way to the shell.
#include <cstdint>
#include <cstdlib>

#include "agent/sessions/consoletext.h"
#include "fuzz/text_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent::sessions;
  const std::u16string text = ConsoleOutputToText(data, size);
  // What a read holds back is the first bytes of one character at most.
  if (const std::size_t cut = CutCharacterBytes(data, size); cut > 3 || cut > size) std::abort();
  // No byte becomes more than one code unit (runs of CR collapse within a chunk, not across chunks).
  if (text.size() > size) std::abort();
  for (std::size_t start = 0; start < size;) {
    const std::size_t end = FindLineBreak(data, size, start);
    if (end <= start || end > size) std::abort();
    start = end;
  }
  const std::string narrow = ConsoleInputToNarrow(kes::fuzz::RawUtf16(data, size));
  if (narrow.find('\r') != std::string::npos || narrow.find('\0') != std::string::npos) std::abort();
  return 0;
}
