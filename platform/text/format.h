// printf-style formatting with Windows meaning, the one formatter the system calls.
// Wide formats: %s takes const char16_t*, %S const char* (UTF-8). Narrow formats: the reverse.
// %hs is always narrow, %ls/%ws always wide; %C/%c likewise for characters.
// Sizes: %I64d/%I64u/%I64x and %lld are 64-bit; %ld is 32-bit as on Windows; %I and %z are pointer-sized.
// A null string argument prints "(null)". Thread-safe.
#pragma once

#include <cstdarg>
#include <string>

namespace kes::text {

std::u16string formatW(const char16_t* fmt, ...);
std::u16string vformatW(const char16_t* fmt, va_list args);

std::string formatA(const char* fmt, ...);
std::string vformatA(const char* fmt, va_list args);

}  // namespace kes::text
