// Arbitrary bytes as a startup command, read as UTF-8 and as UTF-16, split into program and arguments:
// both come out trimmed, within the text (its surrounding quotes dropped), and a text with anything but
// blanks always gives a program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "collectors/startup.h"
#include "fuzz/text_input.h"
#include "platform/text/utf.h"

namespace {

constexpr std::u16string_view kBlanks = u" \t\n\v\f\r";

bool Trimmed(std::u16string_view text) {
  return text.empty() || (kBlanks.find(text.front()) == std::u16string_view::npos &&
                          kBlanks.find(text.back()) == std::u16string_view::npos);
}

void check(std::u16string_view text) {
  std::u16string program = u"stale", arguments = u"stale";
  kes::collectors::SplitCommandLine(text, program, arguments);
  std::u16string_view unquoted = text;
  if (unquoted.size() >= 2 && unquoted.front() == u'"' && unquoted.back() == u'"')
    unquoted = unquoted.substr(1, unquoted.size() - 2);
  if (!Trimmed(program) || !Trimmed(arguments)) std::abort();
  if (program.size() + arguments.size() > unquoted.size()) std::abort();
  if (unquoted.find(program) == std::u16string_view::npos) std::abort();
  if (!arguments.empty() && (program.empty() || unquoted.find(arguments) == std::u16string_view::npos)) std::abort();
  if (program.empty() != (unquoted.find_first_not_of(kBlanks) == std::u16string_view::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::u16string wide = kes::fuzz::RawUtf16(data, size);
  check(wide);
  return 0;
}
