// The registry helpers the agent and KesBase share: typed writers and readers over an open key, and
// KesRegQueryValue, which turns any value into text. Each returns the Win32 code of its last registry
// call and clears its outputs first, so a failed read leaves zero or empty values. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kes::registry {

DWORD RegWriteDword(const Key& key, std::u16string_view name, DWORD value);
// REG_SZ or REG_EXPAND_SZ (ERROR_INVALID_PARAMETER for another type), stored with its terminating zero.
DWORD RegWriteString(const Key& key, std::u16string_view name, std::u16string_view text, DWORD type = REG_SZ);
// REG_MULTI_SZ; an empty list is stored as two zero characters. ERROR_INVALID_PARAMETER for an empty
// item or one holding a zero: either would cut the list short when it is read back.
DWORD RegWriteStringList(const Key& key, std::u16string_view name, const std::vector<std::u16string>& items);

// REG_DWORD and REG_DWORD_BIG_ENDIAN by their value; other types ERROR_UNSUPPORTED_TYPE.
DWORD RegReadDword(const Key& key, std::u16string_view name, DWORD& out);
DWORD RegReadDword(const KeyValues& values, std::u16string_view name, DWORD& out);
// REG_MULTI_SZ split into its texts; a value of another type gives one text: the value read as
// UTF-16 up to its first zero.
DWORD RegReadStringList(const Key& key, std::u16string_view name, std::vector<std::u16string>& out);

// Any value as text: REG_SZ, REG_EXPAND_SZ (expanded when asked, with the environment of the computer the
// key belongs to, never this host's when it is another) and REG_LINK as they are; REG_BINARY as two
// upper-case hexadecimal digits per byte; REG_DWORD and REG_DWORD_BIG_ENDIAN in decimal, each by its own
// byte order; REG_MULTI_SZ with its texts joined by "\r\n"; REG_QWORD in decimal; any other type
// "<** unsupported data format **>".
DWORD KesRegQueryValue(const Key& key, std::u16string_view name, std::u16string& text, bool expand);
// The same from values read at once.
DWORD KesRegQueryValue(const KeyValues& values, std::u16string_view name, std::u16string& text, bool expand);

// Every sub-key name, and every non-empty value name, in the key's own order.
DWORD RegEnumSubKeyNames(const Key& key, std::vector<std::u16string>& out);
DWORD RegEnumValueNames(const Key& key, std::vector<std::u16string>& out);
// Whether the value exists, and its type.
DWORD RegQueryValueType(const Key& key, std::u16string_view name, DWORD& type);
// The value's bytes read into a fixed buffer, as the agent's older readers do. Each clears its output first
// and leaves it clear on any error; ERROR_MORE_DATA when the value does not fit.
// A REG_DWORD or REG_DWORD_BIG_ENDIAN sign-extended; any other value's first (at most) eight bytes.
DWORD RegReadDwordAsInt64(const Key& key, std::u16string_view name, LONGLONG& out);
// At most eight bytes, little-endian: a REG_DWORD fills the low half.
DWORD RegReadQword(const Key& key, std::u16string_view name, ULONGLONG& out);
// size: in, the buffer's characters; out, the bytes read. A text that fills the buffer without its zero
// is ERROR_MORE_DATA, so the buffer always ends in a zero. ERROR_INVALID_PARAMETER without a buffer.
DWORD RegReadStringBuffer(const Key& key, std::u16string_view name, char16_t* buffer, DWORD& size);
// The narrow form (names and texts UTF-8, the code page here): texts come as UTF-8 with their zeros,
// other values as they are. size: in, the buffer's bytes; out, the bytes read, or those needed with
// ERROR_MORE_DATA.
DWORD RegReadValueA(const Key& key, const char* name, char* buffer, DWORD& size);

// Value bytes as text, for the default value: "<< failed to query default value >>" when there are no
// bytes, or a REG_DWORD or REG_QWORD too short for its number; otherwise as KesRegQueryValue gives it.
std::u16string FormatRegistryValueText(std::span<const BYTE> data, DWORD type);

// The default value as KesRegQueryValue gives it, not expanded; a missing default is no error (0 with
// type 0 and an empty text).
DWORD RegReadDefaultValueText(const Key& key, DWORD& type, std::u16string& text);

}  // namespace kes::registry
