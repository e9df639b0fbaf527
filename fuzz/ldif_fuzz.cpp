// Feeds arbitrary bytes to the directory's reader as the content of directory.ldif, then runs every
// look-up over what it loaded (group closures too), and parses the text's lines as distinguished names
// and bind strings.
#include <cstdint>
#include <string_view>

#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const dir::DirectoryLoad load = dir::parseDirectory(text);
  if (load) {
    const dir::Directory& directory = *load.directory;
    for (const dir::DirectoryEntry& entry : directory.entries()) {
      directory.find(entry.dn());
      directory.find(entry.name());
      entry.hasClass(u"user");
      const dir::DirectoryDomain* domain = directory.domainOf(entry);
      if (domain) directory.findAccount(*domain, entry.text(u"sAMAccountName"));
      directory.groupsOf(entry);
    }
    for (const dir::DirectoryDomain& domain : directory.domains()) directory.domain(domain.netbiosName);
    directory.ofClass(u"group");
  }
  for (std::size_t start = 0; start < size;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = size;
    const std::u16string line = kes::text::toUtf16(text.substr(start, end - start));
    if (const auto dn = dir::Dn::parse(line)) dn->isWithin(*dn);
    dir::parseAdsPath(line);
    start = end + 1;
  }
  return 0;
}
