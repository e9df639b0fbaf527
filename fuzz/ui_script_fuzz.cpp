// The UI script parser, from any UTF-8 text: a refused script names a line and leaves no step; an
// accepted one has every step with its line and a limit within bounds.
#include <cstdint>
#include <cstdlib>

#include "outside/kesuiext/uiscript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  UiScript script;
  QString error;
  if (!UiScript::Parse(text, script, error)) {
    if (!script.steps.empty() || !error.startsWith(QStringLiteral("line "))) std::abort();
    return 0;
  }
  for (const UiStep& s : script.steps)
    if (s.line < 1 || s.limitMs < 0 || s.limitMs > UiScript::kMaxLimitMs) std::abort();
  return 0;
}
