// The program's settings in its registry profile key "Software\Halbrook Systems\Kestrava v8[\<sub>]",
// of the current user or of the machine, and the debug-trace switch. Missing keys and values give the
// caller's default. Thread-safe.
#pragma once

#include <string>

#include "platform/registry/registry.h"

// Opens the profile key (for writing: creates it) with the Win32 result as the last error; a null handle
// on failure. Failures other than a missing key are reported on the console as errors.
kes::registry::Key OpenProfileKey(const std::u16string& sub, bool machine, bool read);

// The value's text (of at most 1024 bytes with its terminator), or the default.
std::u16string ReadProfileString(const std::u16string& sub, const std::u16string& name,
                                 const std::u16string& defaultText, bool machine);

// A 4-byte value (REG_DWORD and the like), or the default when it is missing or of another size.
int ReadProfileInt(const std::u16string& sub, const std::u16string& name, int defaultValue, bool machine);

// Stores the text as REG_SZ; false with the registry's result as the last error.
bool WriteProfileString(const std::u16string& sub, const std::u16string& name, const std::u16string& text,
                        bool machine);

// "EnableDebugTrace" under "SOFTWARE\Halbrook Systems": the user's value, else (when that is missing or
// zero) the machine's; non-zero turns the debug trace on. Read afresh on every call.
bool ReadDebugTraceSwitch();
