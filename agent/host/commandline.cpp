#include "agent/host/commandline.h"

#include "platform/text/utf.h"

namespace kes::agent::host {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

void ParseAgentCommandLine(const char16_t* commandLine, AgentOptions& options) {
  if (!commandLine) return;
  const std::u16string lower = text::toLower(std::u16string_view(commandLine));
  if (lower.find(u"/standalone") != std::u16string::npos) options.standAlone = 1;
  const std::size_t at = lower.find(u"/port:");
  if (at == std::u16string::npos) return;
  // The text after "/port:" up to the next ':', trimmed.
  std::u16string_view field = std::u16string_view(lower).substr(at + 6);
  field = field.substr(0, field.find(u':'));
  while (!field.empty() && IsBlank(field.front())) field.remove_prefix(1);
  while (!field.empty() && IsBlank(field.back())) field.remove_suffix(1);
  if (field.empty()) return;
  // Its leading decimal number: a switch after the number does not disturb it. A port beyond 65535
  // would wrap to another port (or to any port), so it counts as none.
  long value = 0;
  std::size_t digits = 0;
  bool negative = false;
  if (field.front() == u'+' || field.front() == u'-') {
    negative = field.front() == u'-';
    field.remove_prefix(1);
    options.badPort = true;
  }
  for (; digits < field.size() && field[digits] >= u'0' && field[digits] <= u'9'; ++digits) {
    value = value * 10 + (field[digits] - u'0');
    if (value > 65535) {
      options.badPort = true;
      return;
    }
  }
  if (digits == 0 || (digits < field.size() && !IsBlank(field[digits]))) options.badPort = true;
  options.port = negative ? -static_cast<int>(value) : static_cast<int>(value);
}

std::u16string JoinArguments(int argc, const char* const* argv) {
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += text::toUtf16(argv[i] ? argv[i] : "");
  }
  return line;
}

}  // namespace kes::agent::host
