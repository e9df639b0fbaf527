// The key files of the Linux host's desktop (application entries, icon theme indexes) on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/live/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto entry = kes::live::parseDesktopEntry(text)) (void)(entry->program.size() + entry->icon.size());
  if (const auto theme = kes::live::parseIconTheme(text)) (void)theme->directories.size();
  (void)kes::live::splitExec(kes::live::unescapeValue(text)).size();
  return 0;
}
