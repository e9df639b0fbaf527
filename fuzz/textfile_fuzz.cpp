// Feeds arbitrary bytes to the decoder of KesBase's text files (Uxfiles::fileReadFile) under each encoding
// a caller may name: byte-order marks, odd UTF-16 lengths and invalid UTF-8 must decode without a crash,
// text that decodes cleanly must encode back to the same bytes, and the lines must hold no line feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outside/kesbase/uxfiles.h"

namespace {

bool HasMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

void CheckLines(const QString& text) {
  const QStringList lines = Uxfiles::SplitTextLines(text);
  if (lines.size() > text.count(u'\n') + 1) std::abort();
  for (const QString& line : lines)
    if (line.contains(u'\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const int encoding : {Uxfiles::TEXT_ENCODING_ANSI, Uxfiles::TEXT_ENCODING_UNICODE, Uxfiles::TEXT_ENCODING_UTF8}) {
    bool valid = false;
    const QString text = Uxfiles::DecodeText(bytes, encoding, &valid);
    CheckLines(text);
    if (HasMark(bytes)) continue;
    std::string again;
    if (!Uxfiles::EncodeText(text, encoding, again)) std::abort();
    if (encoding == Uxfiles::TEXT_ENCODING_UNICODE) {
      // Every even-length input is valid UTF-16, and comes back behind its mark.
      if (valid != (size % 2 == 0)) std::abort();
      if (valid && again != std::string("\xFF\xFE") + std::string(bytes)) std::abort();
    } else if (valid && again != bytes) {
      std::abort();
    }
  }
  return 0;
}
