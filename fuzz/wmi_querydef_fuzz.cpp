// Feeds arbitrary text to the reader of WMI query definitions ("[QUERY_name?namespace?query]"): whatever
// it reads is trimmed of blanks, named as the editor shows it, and valid only with every field there.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "scopeaction/objects/wmiquerydef.h"

namespace {

bool IsTrimmed(const QString& text, const QString& blanks) {
  return text.isEmpty() || (!blanks.contains(text.front()) && !blanks.contains(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const SA_WMI_QUERY_DEFINITION read = SA_ReadWMIQueryDefinition(text);
  if (!IsTrimmed(read.server, QStringLiteral(" ")) || !IsTrimmed(read.nameSpace, QStringLiteral(" ")) ||
      !IsTrimmed(read.query, QStringLiteral(" ")))
    std::abort();
  if (!read.name.isEmpty() && (!read.name.startsWith(QStringLiteral("[QUERY] ")) || read.name.mid(8).contains(u'.')))
    std::abort();
  if (read.valid != (!read.name.isEmpty() && !read.nameSpace.isEmpty() && !read.query.isEmpty())) std::abort();
  if (read.query.contains(u'?') || read.nameSpace.contains(u'?')) std::abort();
  return 0;
}
