// The remote console's text conversions: the child's raw output bytes to the text the client receives,
// and the client's keyboard input to the bytes the child reads. Pure functions; thread-safe.
//
// Output is cut into chunks at line breaks (CR LF as two bytes, as CR 0 LF 0, or as CR 0 0 0 LF 0 0 0),
// and each chunk is classified on its own: UTF-16LE text when IsUtf16Text says so, else narrow text of
// the ANSI code page (UTF-8 here) up to its first zero byte, unless it looks like 32-bit characters. Runs
// of CR collapse to one CR in every chunk.
//
// IsUtf16Text stands for the system's statistical Unicode-text test, with these rules in order:
//   1. an empty or odd-sized chunk is not UTF-16;
//   2. the byte-order mark FF FE says yes, the reversed mark FE FF says no;
//   3. a zero code unit, an unpaired surrogate, or a control character other than BS, TAB, LF, FF, CR
//      and ESC says no (so 32-bit characters and binary data fail);
//   4. when at least half of the code units have a zero high byte (Latin text in UTF-16), yes;
//   5. when the bytes are valid UTF-8 without other control characters, no: narrow text is what
//      programs here write;
//   6. otherwise yes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kes::agent::sessions {

// The end of the chunk that starts at `start` (just after its first line break), or `count`.
std::size_t FindLineBreak(const std::uint8_t* bytes, std::size_t count, std::size_t start);
bool IsUtf16Text(const std::uint8_t* bytes, std::size_t count);
// At least 4 bytes, a multiple of 4, and the first 4-byte unit's low or high 16-bit half is zero.
bool IsWide32Text(const std::uint8_t* bytes, std::size_t count);
// One character per 4-byte unit: its low 16 bits, or its high 16 bits when the low ones are zero.
std::u16string Wide32ToText(const std::uint8_t* bytes, std::size_t count);
std::u16string CollapseCarriageReturns(std::u16string_view text);
std::u16string ConsoleOutputToText(const std::uint8_t* bytes, std::size_t count);
// How many bytes at the end of a read begin a UTF-8 character the read cut short, which wait for the
// rest of it: 1 to 3, or 0 when the bytes end whole or what comes before them is not narrow text.
std::size_t CutCharacterBytes(const std::uint8_t* bytes, std::size_t count);

// The client's input as the child reads it: UTF-8, each CR LF (and a lone CR) as LF, since the command
// interpreter here is a POSIX shell. The text ends at its first zero character.
std::string ConsoleInputToNarrow(std::u16string_view text);

}  // namespace kes::agent::sessions
