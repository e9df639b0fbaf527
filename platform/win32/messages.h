// The system's message table: the text of a Win32 code or HRESULT, as the system's message lookup gives
// it (ending in a carriage return and line feed). Read-only data; thread-safe.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace kes::win32 {

// Empty when the table holds no text for the code.
std::u16string systemMessage(DWORD code);

}  // namespace kes::win32
