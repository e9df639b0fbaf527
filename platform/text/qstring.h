// Decoded text to QString as it stands. Qt's own conversions from UTF-16 (QString::fromUtf16,
// fromStdU16String) take a leading U+FEFF or U+FFFE for a byte-order mark: they drop the one, and after the
// other swap the bytes of every unit that follows; QString::fromUtf8 drops a leading U+FEFF. Our texts are
// decoded already, so none of their characters is a mark. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include <QString>

namespace kes::text {

// Text without data (a default view, a null pointer) is a null QString, as with Qt's conversions.
inline QString toQString(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}
inline QString toQString(const char16_t* text) { return text ? toQString(std::u16string_view(text)) : QString(); }

// UTF-8 read as QString::fromUtf8 reads it (a malformed sequence included), the leading U+FEFF kept.
inline QString utf8ToQString(std::string_view text) {
  const QString read = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return text.starts_with("\xEF\xBB\xBF") ? QChar(0xFEFF) + read : read;
}

}  // namespace kes::text
