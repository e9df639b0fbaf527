// The user's default locale as Windows reports it, taken from LC_ALL, else LANG (read on every call, so a
// test may switch it). Languages other than those listed format as English (United States). Thread-safe.
#pragma once

#include <string>

#include "platform/win32/time.h"
#include "platform/win32/types.h"

namespace kes::win32 {

constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD LANG_FRENCH = 0x0C;
constexpr WORD LANG_GERMAN = 0x07;
constexpr WORD primaryLangId(WORD langId) { return langId & 0x3FF; }

// GetUserDefaultLangID: 0x040C French, 0x0407 German, 0x0809 English (United Kingdom), else 0x0409.
WORD userDefaultLangId();

// GetDateFormatW with the locale's short or long date format.
std::u16string formatDate(const SYSTEMTIME& st, bool shortFormat);

// GetTimeFormatW with TIME_NOSECONDS.
std::u16string formatTimeNoSeconds(const SYSTEMTIME& st);

}  // namespace kes::win32
