#include "scopeaction/model/numbertext.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kes::scopeaction {

namespace {

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

}  // namespace

QString FormatFixed6(double value) {
  if (std::isnan(value)) return QStringLiteral("nan");
  if (std::isinf(value)) return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
  // 309 integer digits at most, a sign, a point and six decimals.
  char buffer[330];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) return QStringLiteral("nan");
  return QString::fromLatin1(buffer, end - buffer);
}

double ReadDouble(QStringView text) {
  std::string narrow;
  narrow.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) {
    // A character strtod cannot use ends the number anyway; keep the text narrow and stop there.
    if (c.unicode() == 0 || c.unicode() > 0x7F) break;
    narrow.push_back(static_cast<char>(c.unicode()));
  }
  const locale_t c = CLocale();
  if (!c) return std::strtod(narrow.c_str(), nullptr);
  return strtod_l(narrow.c_str(), nullptr, c);
}

}  // namespace kes::scopeaction
