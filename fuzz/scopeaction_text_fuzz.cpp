// Arbitrary text through the text parsers of scope-action definitions: the expression evaluator (as typed
// and as already normalised), the comma-separated lists of conditions (with and without a bracket pair),
// and the parts of a dynamic value's definition with the look-ups by position. The parts must always give
// back the whole text.
#include <cstdint>
#include <string_view>

#include "platform/text/utf.h"
#include "scopeaction/model/condition.h"
#include "scopeaction/model/dynavalue.h"

namespace {

struct CsvAccess : SAO_CONDITION_ITEM {
  using SAO_CONDITION_ITEM::ParseCSVValue;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));

  double result = 0;
  SAO_DYNA_VALUE::CompileStringOpValue(text.c_str(), &result, 0);
  SAO_DYNA_VALUE::CompileStringOpValue(text.c_str(), &result, 1);

  QStringList items;
  CsvAccess::ParseCSVValue(text.c_str(), &items, nullptr);
  CsvAccess::ParseCSVValue(text.c_str(), &items, u"()");
  for (const QString& item : items)
    if (item.isEmpty() || item != item.trimmed()) __builtin_trap();

  SAO_DYNA_VALUE value;
  value.UpdateDefString(text.c_str());
  QStringList parts;
  value.ParseParts(&parts);
  if (parts.join(QString()) != value.GetDisplayString()) __builtin_trap();
  const int length = static_cast<int>(value.GetDisplayString().size());
  for (int position = -1; position <= length + 1 && position < 512; ++position) {
    const int start = value.GetPartIndex(position, 1);
    const int end = value.GetPartIndex(position, 0);
    if (position >= 0 && position <= length && length > 0 && (start > position || end < position)) __builtin_trap();
    value.GetPartAtPos(position);
    value.IsPartMemberKey(position);
  }
  return 0;
}
