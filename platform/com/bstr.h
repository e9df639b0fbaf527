// BSTR: a counted UTF-16 text whose length sits before its first character, so it may hold zeros. A null
// BSTR is the empty text. Plain functions; a BSTR belongs to whoever holds it and is not shared.
#pragma once

#include <string_view>

#include "platform/win32/types.h"

using BSTR = char16_t*;

// A copy of a zero-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const char16_t* text);
// length characters copied from text (zeros when text is null), always terminated; null when memory runs
// out or the length cannot be counted in 32 bits of bytes.
BSTR SysAllocStringLen(const char16_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// The characters of a BSTR, zeros included.
inline std::u16string_view BstrView(BSTR text) { return {text ? text : u"", SysStringLen(text)}; }
