// Helpers the model's classes share for value texts: BSTR VARIANTs and the cipher of sensitive values.
// Internal to the model; stateless, any thread.
#pragma once

#include <QString>

#include "platform/com/variant.h"

namespace kes::scopeaction {

// A VT_BSTR holding exactly these code units; std::bad_alloc when memory runs out.
CComVariant MakeTextVariant(QStringView text);
// The text as the cipher's hexadecimal text under AES with the built-in key; false, the text unchanged,
// when that fails.
bool EncipherText(QString& text);
// The plain text of such hexadecimal text (under the legacy RC4 pass-phrase key when asked). Text not in
// the cipher's form is taken as plain and stays as it is. Without the legacy key, text in that form that does
// not decipher to what EncipherText writes (another cipher's, or damaged), or that finds no cipher to
// decipher it, stays as it is too, and gives false.
bool DecipherText(QString& text, bool legacyCipher);

}  // namespace kes::scopeaction
