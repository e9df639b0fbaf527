// retcode: the result of every operation that can fail. Its kind keeps apart where the code comes from
// (Win32, HRESULT, the library, one of the services), so that each kind is tested for success and turned
// into a message in its own way. A plain value; thread-safe as any value type.
//
// HRESULT and int are one type on this platform, so an HRESULT result is made with FromHRESULT:
// retcode(int) always gives kind 3, retcode(DWORD) kind 1.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/win32/types.h"

enum RetcodeKind : std::uint8_t {
  RCK_NONE = 0,
  RCK_WIN32 = 1,
  RCK_HRESULT = 2,
  RCK_LIBRARY = 3,
  RCK_NETWORK = 4,
  RCK_DATABASE = 5,
  RCK_INVENTORY = 6,
  RCK_ACCOUNT = 7,
  RCK_CONFIG = 8,
  RCK_VPRO = 10,
};

class retcode {
 public:
  retcode() = default;
  retcode(DWORD code, const char16_t* text = nullptr) : retcode(RCK_WIN32, code, text) {}
  retcode(int code, const char16_t* text = nullptr) : retcode(RCK_LIBRARY, code, text) {}

  static retcode FromHRESULT(HRESULT hr, const char16_t* text = nullptr) { return retcode(RCK_HRESULT, hr, text); }
  // Any kind, for the services that own kinds 4 to 10.
  static retcode Make(std::uint8_t kind, std::int64_t code, const char16_t* text = nullptr) {
    return retcode(kind, code, text);
  }

  std::uint8_t GetKind() const { return kind_; }
  std::int64_t GetCode() const { return code_; }
  const std::u16string& GetText() const { return text_; }
  void SetText(const std::u16string& text) { text_ = text; }

  // Kind 2 succeeds when the low 16 bits are 0 (so 0x80070000 does, S_FALSE does not); every other
  // kind when the code is 0.
  bool IsSuccess() const;
  // Kinds 1, 3 and 4 map a non-zero code into the Win32 facility; the others give the low 32 bits.
  HRESULT ToHRESULT() const;

  bool operator==(const retcode& other) const = default;

 private:
  retcode(std::uint8_t kind, std::int64_t code, const char16_t* text)
      : kind_(kind), code_(code), text_(text ? text : u"") {}

  std::uint8_t kind_ = RCK_NONE;
  std::int64_t code_ = 0;
  std::u16string text_;
};

retcode MakeDatabaseRetcode(int code);

// --- message texts ---------------------------------------------------------------------------

// A formatter turns a result of the kind it owns into its message; empty when it has none.
using RetcodeFormatter = std::u16string (*)(retcode);

// Registers the formatter of one kind (services do this once, at start-up); null removes it.
void SetRetcodeFormatter(std::uint8_t kind, RetcodeFormatter formatter);

// The message of a result: the kind's formatter, else the library or system text of the code, else
// "unknown error"; one final line feed removed; the result's own text appended after "\n".
const char16_t* FormatRetcodeMessage(std::u16string& out, retcode rc);
// The library's own texts for codes 15001 + offset, offset 0 to 151; empty for the others.
std::u16string GetCustomErrorText(int offset);
// Library text or system message of a Win32 code; empty when neither exists.
const char16_t* FormatSystemErrorText(std::u16string& out, std::uint32_t code);
const char16_t* FormatHResultText(std::u16string& out, HRESULT hr);

// Holds a result and its formatted message; the text stays valid while the holder lives.
class RetcodeMessage {
 public:
  explicit RetcodeMessage(retcode rc) : rc_(std::move(rc)) {}
  const char16_t* GetText() { return FormatRetcodeMessage(text_, rc_); }

 private:
  std::u16string text_;
  retcode rc_;
};
