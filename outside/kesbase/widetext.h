// Text between the platform's UTF-16 strings and QString, unit for unit. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "platform/text/qstring.h"

namespace kesbase {

inline QString ToQString(std::u16string_view text) { return kes::text::toQString(text); }

inline std::u16string ToWide(const QString& text) { return text.toStdU16String(); }

}  // namespace kesbase
