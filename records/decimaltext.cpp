#include "records/decimaltext.h"

#include <limits>
#include <stdexcept>

namespace Services::KCoS::Operator {

std::int32_t DecimalTextToInt(std::u16string_view text) {
  std::size_t i = 0;
  auto at = [&](std::size_t p) { return p < text.size() ? text[p] : u'\0'; };
  while (at(i) == u' ' || (at(i) >= u'\t' && at(i) <= u'\r')) ++i;
  const bool negative = at(i) == u'-';
  if (at(i) == u'-' || at(i) == u'+') ++i;
  if (at(i) < u'0' || at(i) > u'9') throw std::invalid_argument("invalid stoi argument");
  // Accumulate towards the negative side, which holds the larger magnitude.
  constexpr std::int64_t kLimit = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; at(i) >= u'0' && at(i) <= u'9'; ++i) {
    magnitude = magnitude * 10 + (at(i) - u'0');
    if (magnitude > kLimit) {
      overflow = true;
      magnitude = kLimit;
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (overflow || value > std::numeric_limits<std::int32_t>::max()) throw std::out_of_range("stoi argument out of range");
  return static_cast<std::int32_t>(value);
}

}  // namespace Services::KCoS::Operator
