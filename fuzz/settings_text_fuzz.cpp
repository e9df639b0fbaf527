// Parses arbitrary UTF-16LE text as a universal-settings text, and checks what a parse may give: no more
// values than the text has fields. The stand-in server's copy without password rows parses, whatever the
// text, to no password row.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/central/settings.h"
#include "outside/centralserver/centralserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  kes::agent::central::SettingsText parsed;
  const bool ok = kes::agent::central::ParseSettingsText(text, parsed);
  std::size_t fields = 1;
  for (char16_t c : text) fields += c == u'|';
  if (!ok && fields >= 4) std::abort();
  if (ok && parsed.values.size() > fields - 4) std::abort();
  kes::agent::central::SettingsText stripped;
  if (kes::agent::central::ParseSettingsText(kes::centralserver::WithoutPasswords(text), stripped))
    for (const auto& [id, value] : stripped.values)
      if (IsPasswordSetting(id)) std::abort();
  return 0;
}
