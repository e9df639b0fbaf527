// Numbers to text and back in the "C" locale whatever LC_NUMERIC says: stored values and expressions
// always use "." as the decimal separator. Internal to the model; stateless, any thread.
#pragma once

#include <QString>
#include <string_view>

#include "platform/text/qstring.h"

namespace kes::scopeaction {

// printf's "%f": six decimals. Infinity and NaN give "inf", "-inf" and "nan".
QString FormatFixed6(double value);
// wcstod: the longest leading number of the text, 0 when there is none; out of range gives +-HUGE_VAL or
// a value near 0, as strtod does.
double ReadDouble(QStringView text);

// Text the model passes to KesBase and KesDOG, which take UTF-16 pointers.
inline const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }
inline QString Q(std::u16string_view text) { return kes::text::toQString(text); }

}  // namespace kes::scopeaction
