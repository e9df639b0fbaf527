// Arbitrary text (UTF-8) through the package reader of the computer's package methods: an id is read only
// from a first "[...]" group that holds decimal digits alone (blanks around them allowed), and it is that
// number, at most 2^31 - 1.
#include <QString>
#include <cstdint>

#include "scopeaction/objects/computermethods.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::int32_t id = -1;
  if (!SA_ReadPackageId(text, &id)) return 0;
  const qsizetype open = text.indexOf(u'[');
  const qsizetype close = text.indexOf(u']', open + 1);
  if (open < 0 || close < 0) __builtin_trap();
  const QString field = text.mid(open + 1, close - open - 1).trimmed();
  bool ok = false;
  const qlonglong number = field.toLongLong(&ok, 10);
  if (!ok || number != id || id < 0 || field.startsWith(u'+')) __builtin_trap();
  return 0;
}
