// Text helpers shared by the whole library: hex forms of byte buffers, fields of separated texts,
// printf-style formatting, UTF-8 (the ANSI code page here) to UTF-16 and back, trimming, case and
// replacement, and a few system helpers. Stateless; thread-safe.
#pragma once

#include <QString>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/retcode.h"
#include "platform/sync/thread.h"

namespace CoreObjects {

bool HexPairToByteA(char high, char low, std::uint8_t& out);
bool HexPairToByteW(char16_t high, char16_t low, std::uint8_t& out);
// 0-9, 10-15 for a-f and A-F, else -1.
int HexDigitValue(char16_t c);

// Two upper-case hex digits a byte.
std::string BytesToHexA(const void* bytes, std::uint64_t count);
// With printable, graphic bytes and spaces are shown as themselves and a zero after a shown character as ".".
std::u16string BytesToHexW(const void* bytes, std::uint64_t count, bool printable = false);

// Decodes hex text into a new C-heap block (the caller frees it). False, with nothing allocated and
// the outputs null/0, when the length is odd or a pair is not hex; an empty text gives true and no block.
bool HexToBytesA(std::string_view text, std::uint8_t*& out, std::uint64_t& count);
bool HexToBytesW(std::u16string_view text, std::uint8_t*& out, std::uint64_t& count);

// Fields numbered from 1. A one-character separator splits the text ("a.b." has an empty third field);
// a two-character one ("[]") encloses each field. Failure gives an empty text and sets the thread's
// last error to ERROR_INVALID_PARAMETER (0 on success).
QString GetDelimitedField(const QString& text, const QString& separator, int index);
QString GetDelimitedFieldByChar(const QString& text, QChar separator, int index);
int CountDottedFields(const QString& text);
// The number of fields GetDelimitedFieldByChar finds: 0 for a text it cannot split.
int CountFields(const QString& text, QChar separator);
// Stricter entry checks (at least two characters, index within the length); rc is kind 2, code 0 or 87.
std::u16string ExtractDelimitedField(std::u16string_view text, std::u16string_view separator, int index,
                                     retcode& rc);
std::string ExtractDottedField(std::string_view text, int index, retcode& rc);
// Every field of the text, cut at each separator, empty ones kept: "a||b" has three, "" has one. The
// fields point into the text.
std::vector<std::u16string_view> SplitFields(std::u16string_view text, char16_t separator);

// Windows printf semantics (see platform/text/format.h); never cut.
std::u16string FormatWStringV(const char16_t* format, va_list args);
std::u16string FormatWString(const char16_t* format, ...);
std::string FormatString(const char* format, ...);
// The same text as FormatWStringV, under the agent's name for it.
std::u16string FormatCString(const char16_t* format, va_list args);

// UTF-16 to UTF-8 and back, without loss; null gives an empty text.
std::string WCharToString(const char16_t* text);
std::string WStringToString(std::u16string_view text);
std::u16string CharToWString(const char* text);
std::u16string StringToWString(std::string_view text);

int CountWChar(std::u16string_view text, char16_t c);
void ToLowerW(std::u16string& text);
void TrimLeftA(std::string& text);
void TrimRightA(std::string& text);
void TrimLeftW(std::u16string& text);
void TrimRightW(std::u16string& text);
// Only "a"-"z" fold, as in the C locale: "É" and "é" differ.
bool EqualsNoCaseW(std::u16string_view a, std::u16string_view b);
// Searching goes on after each inserted replacement, so a replacement holding the text does not loop.
void ReplaceAllW(std::u16string& text, std::u16string_view find, std::u16string_view replacement);

// This computer's name in the simulated network.
std::u16string GetPhysicalComputerName();
// The running program's folder with a trailing "/"; empty when it cannot be read.
std::u16string GetModuleDirectory();
// Waits up to ms for the thread to end, then forgets the handle; a thread still running is not killed,
// it runs on and ends by its own stop signal. True when it ended in time (or there was none).
bool WaitOrTerminateThread(DWORD ms, kes::sync::Thread& thread);
// Reallocates a held block or allocates one. On failure the old block is freed and the pointer is null.
bool ReallocOrAlloc(void*& block, std::size_t size);

}  // namespace CoreObjects
