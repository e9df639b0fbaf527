// Feeds arbitrary bytes to the directory's reader as the content of directory.ldif, then runs every
// look-up over what it loaded (group closures too), and parses the text's lines as distinguished names
// and bind strings. What it read is written again as the directory's writer writes records, and must
// read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
#include "platform/directory/ldif.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;

namespace {

void rewriteAndCompare(std::string_view text) {
  const dir::LdifResult read = dir::parseLdif(text);
  if (!read.ok()) return;
  std::string written;
  for (const dir::LdifRecord& record : read.records) {
    written += dir::ldifLine("dn", record.dn);
    for (const dir::LdifValue& value : record.values) written += dir::ldifLine(value.name, value.value);
    written += '\n';
  }
  const dir::LdifResult again = dir::parseLdif(written);
  if (!again.ok() || again.records.size() != read.records.size()) std::abort();
  for (std::size_t i = 0; i < read.records.size(); ++i) {
    const dir::LdifRecord& a = read.records[i];
    const dir::LdifRecord& b = again.records[i];
    if (a.dn != b.dn || a.values.size() != b.values.size()) std::abort();
    for (std::size_t j = 0; j < a.values.size(); ++j)
      if (a.values[j].name != b.values[j].name || a.values[j].value != b.values[j].value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rewriteAndCompare(text);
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
