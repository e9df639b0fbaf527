// UTF-16 text to QString unit for unit. Qt's own conversions from UTF-16 (QString::fromUtf16,
// fromStdU16String) take a leading U+FEFF or U+FFFE for a byte-order mark: they drop the one, and after the
// other swap the bytes of every unit that follows. Our UTF-16 texts are decoded already, so none of their
// units is a mark. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include <QString>

namespace kes::text {

// Text without data (a default view, a null pointer) is a null QString, as with Qt's conversions.
inline QString toQString(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}
inline QString toQString(const char16_t* text) { return text ? toQString(std::u16string_view(text)) : QString(); }

}  // namespace kes::text
