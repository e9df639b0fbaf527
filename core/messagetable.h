// The library's built-in user-visible texts, in English and French, looked up by message id
// (90000 to 90054). Read-only data; thread-safe.
#pragma once

#include <QString>
#include <string>

#include "platform/win32/types.h"

// French when the language's primary id is French, else English; a French row that is missing or empty
// falls back to English. Ids outside 90000-90054 give false and an empty text.
bool LookupBuiltinMessage(std::u16string& out, DWORD id, WORD language);

// The message of the user's default language with printf-style arguments; empty for an unknown id.
QString FormatResourceString(UINT id, ...);

// The message text alone in the user's default language.
std::u16string LoadBuiltinMessage(DWORD id);
