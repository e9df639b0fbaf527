// The texts the agent gives for a result code: the system's message of a Win32 code, "Error #" texts,
// and the text of an HRESULT or Win32 code alike. Pure functions of the code; safe from any thread.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace kes::collectors {

// The system's message without its closing period and line break; empty when it has none.
std::u16string SystemMessageText(DWORD code);
// "Error #5: Access is denied" on one line, or "Error #n - Unidentified error." for a code without one.
std::u16string FormatErrorText(DWORD code);
// Removes control characters (C0, DEL and C1), which a one-line text must not hold.
void RemoveNonPrintable(std::u16string& text);
// A negative code is an HRESULT ("Error 80004005" when the system says no more than "Unspecified
// error"), any other a Win32 code (FormatErrorText). Only printable characters.
std::u16string FormatResultCodeText(LONG code);

}  // namespace kes::collectors
