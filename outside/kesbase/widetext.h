// Text between the platform's UTF-16 strings and QString, unit for unit. Qt's own conversions from
// UTF-16 (QString::fromUtf16, fromStdU16String) read a leading U+FEFF or U+FFFE as a byte-order mark,
// dropping the one and byte-swapping the text after the other. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace kesbase {

inline QString ToQString(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

inline std::u16string ToWide(const QString& text) { return text.toStdU16String(); }

}  // namespace kesbase
