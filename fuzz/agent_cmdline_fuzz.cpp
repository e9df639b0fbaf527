// Arbitrary bytes as agentwright's command line, read as UTF-8 and as UTF-16: the options are 0 or 1 and
// -1 or a number within -65535 to 65535, "/standalone" is found exactly when the text holds it, and a
// port comes only with "/port:".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/host/commandline.h"
#include "fuzz/text_input.h"
#include "platform/text/utf.h"

namespace {

void check(const std::u16string& text) {
  kes::agent::host::AgentOptions options;
  kes::agent::host::ParseAgentCommandLine(text.c_str(), options);
  const std::u16string lower = kes::text::toLower(std::u16string_view(text.c_str()));
  if (options.standAlone != (lower.find(u"/standalone") != std::u16string::npos ? 1 : 0)) std::abort();
  if (options.port < -65535 || options.port > 65535) std::abort();
  if (options.port != -1 && lower.find(u"/port:") == std::u16string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::u16string wide = kes::fuzz::RawUtf16(data, size);
  check(wide);
  return 0;
}
