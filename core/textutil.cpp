#include "core/textutil.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/fs/root.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace CoreObjects {
namespace {

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool PairToByte(char32_t high, char32_t low, std::uint8_t& out) {
  out = 0;
  const int h = HexValue(high), l = HexValue(low);
  if (h < 0 || l < 0) return false;
  out = static_cast<std::uint8_t>(h * 16 + l);
  return true;
}

constexpr char kDigits[] = "0123456789ABCDEF";

template <typename Char>
bool HexToBytes(std::basic_string_view<Char> text, std::uint8_t*& out, std::uint64_t& count) {
  out = nullptr;
  count = 0;
  if (text.empty()) return true;
  if (text.size() % 2 != 0) return false;
  const std::uint64_t n = text.size() / 2;
  auto* block = static_cast<std::uint8_t*>(std::malloc(n));
  if (!block) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!PairToByte(static_cast<char32_t>(text[2 * i]), static_cast<char32_t>(text[2 * i + 1]), block[i])) {
      std::free(block);
      return false;
    }
  }
  out = block;
  count = n;
  return true;
}

// The index-th field (from 1), or none when the text has no such field.
std::optional<std::u16string> Field(std::u16string_view text, std::u16string_view separator, int index) {
  constexpr auto npos = std::u16string_view::npos;
  if (separator.size() == 1) {
    std::size_t start = 0;
    for (int i = 1; i < index; ++i) {
      const std::size_t p = text.find(separator[0], start);
      if (p == npos) return std::nullopt;
      start = p + 1;
    }
    const std::size_t end = text.find(separator[0], start);
    return std::u16string(text.substr(start, end == npos ? npos : end - start));
  }
  if (separator.size() != 2 || separator[0] == separator[1]) return std::nullopt;
  std::size_t open = npos;
  for (int i = 0; i < index; ++i) {
    open = text.find(separator[0], open == npos ? 0 : open + 1);
    if (open == npos) return std::nullopt;
  }
  const std::size_t begin = open + 1;
  std::size_t end = text.find(separator[1], begin);
  // An unclosed field ends before the text's last character.
  if (end == npos) end = text.size() - 1;
  return std::u16string(begin < end ? text.substr(begin, end - begin) : std::u16string_view());
}

constexpr std::string_view kSpaceA = " \t\n\v\f\r";
constexpr std::u16string_view kSpaceW = u" \t\n\v\f\r";

template <typename Str, typename View>
void TrimLeft(Str& text, View space) {
  const auto p = text.find_first_not_of(space);
  text.erase(0, p == Str::npos ? text.size() : p);
}

template <typename Str, typename View>
void TrimRight(Str& text, View space) {
  const auto p = text.find_last_not_of(space);
  text.erase(p == Str::npos ? 0 : p + 1);
}

std::u16string AsciiUpper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

}  // namespace

bool HexPairToByteA(char high, char low, std::uint8_t& out) {
  return PairToByte(static_cast<unsigned char>(high), static_cast<unsigned char>(low), out);
}

bool HexPairToByteW(char16_t high, char16_t low, std::uint8_t& out) { return PairToByte(high, low, out); }

int HexDigitValue(char16_t c) { return HexValue(c); }

std::string BytesToHexA(const void* bytes, std::uint64_t count) {
  std::string s;
  if (!bytes || count == 0) return s;
  s.resize(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::uint64_t i = 0; i < count; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return s;
}

std::u16string BytesToHexW(const void* bytes, std::uint64_t count, bool printable) {
  std::u16string s;
  if (!bytes || count == 0) return s;
  s.reserve(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  bool shownBefore = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t b = p[i];
    if (printable && ((b >= 0x21 && b <= 0x7E) || b == ' ' || (b == 0 && shownBefore))) {
      s.push_back(b == 0 ? u'.' : static_cast<char16_t>(b));
      shownBefore = b != 0;
    } else {
      s.push_back(static_cast<char16_t>(kDigits[b >> 4]));
      s.push_back(static_cast<char16_t>(kDigits[b & 0xF]));
      shownBefore = false;
    }
  }
  return s;
}

bool HexToBytesA(std::string_view text, std::uint8_t*& out, std::uint64_t& count) {
  return HexToBytes(text, out, count);
}

bool HexToBytesW(std::u16string_view text, std::uint8_t*& out, std::uint64_t& count) {
  return HexToBytes(text, out, count);
}

QString GetDelimitedField(const QString& text, const QString& separator, int index) {
  std::optional<std::u16string> field;
  if (!text.isEmpty() && index >= 1 && !separator.isEmpty())
    field = Field(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()),
                  std::u16string_view(reinterpret_cast<const char16_t*>(separator.utf16()), separator.size()),
                  index);
  kes::win32::setLastError(field ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
  return field ? kes::text::toQString(*field) : QString();
}

QString GetDelimitedFieldByChar(const QString& text, QChar separator, int index) {
  return GetDelimitedField(text, QString(separator), index);
}

int CountDottedFields(const QString& text) { return CountFields(text, u'.'); }

int CountFields(const QString& text, QChar separator) {
  if (text.isEmpty()) return 0;
  const qsizetype count = text.count(separator) + 1;
  return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(count);
}

std::u16string ExtractDelimitedField(std::u16string_view text, std::u16string_view separator, int index,
                                     retcode& rc) {
  std::optional<std::u16string> field;
  if (index >= 1 && text.size() >= 2 && static_cast<std::size_t>(index) <= text.size() && !separator.empty())
    field = Field(text, separator, index);
  rc = retcode::FromHRESULT(field ? 0 : static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  return field ? *field : std::u16string();
}

std::vector<std::u16string_view> SplitFields(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    fields.push_back(text.substr(start, at == std::u16string_view::npos ? at : at - start));
    if (at == std::u16string_view::npos) return fields;
    start = at + 1;
  }
}

std::string ExtractDottedField(std::string_view text, int index, retcode& rc) {
  return kes::text::toUtf8(ExtractDelimitedField(kes::text::toUtf16(text), u".", index, rc));
}

std::u16string FormatWStringV(const char16_t* format, va_list args) { return kes::text::vformatW(format, args); }

std::u16string FormatCString(const char16_t* format, va_list args) { return kes::text::vformatW(format, args); }

std::u16string FormatWString(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string s = kes::text::vformatW(format, args);
  va_end(args);
  return s;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = kes::text::vformatA(format, args);
  va_end(args);
  return s;
}

std::string WCharToString(const char16_t* text) { return text ? kes::text::toUtf8(text) : std::string(); }
std::string WStringToString(std::u16string_view text) { return kes::text::toUtf8(text); }
std::u16string CharToWString(const char* text) { return text ? kes::text::toUtf16(text) : std::u16string(); }
std::u16string StringToWString(std::string_view text) { return kes::text::toUtf16(text); }

int CountWChar(std::u16string_view text, char16_t c) {
  int n = 0;
  for (char16_t x : text) n += x == c ? 1 : 0;
  return n;
}

void ToLowerW(std::u16string& text) { text = kes::text::toLower(text); }
void TrimLeftA(std::string& text) { TrimLeft(text, kSpaceA); }
void TrimRightA(std::string& text) { TrimRight(text, kSpaceA); }
void TrimLeftW(std::u16string& text) { TrimLeft(text, kSpaceW); }
void TrimRightW(std::u16string& text) { TrimRight(text, kSpaceW); }

bool EqualsNoCaseW(std::u16string_view a, std::u16string_view b) { return AsciiUpper(a) == AsciiUpper(b); }

void ReplaceAllW(std::u16string& text, std::u16string_view find, std::u16string_view replacement) {
  if (find.empty()) return;
  for (std::size_t p = text.find(find); p != std::u16string::npos; p = text.find(find, p + replacement.size()))
    text.replace(p, find.size(), replacement);
}

std::u16string GetPhysicalComputerName() { return kes::fs::computerName(); }

std::u16string GetModuleDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  std::string dir = exe.parent_path().string();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return kes::text::toUtf16(dir);
}

bool WaitOrTerminateThread(DWORD ms, kes::sync::Thread& thread) {
  if (!thread) return true;
  const bool ended = thread.wait(ms) == WAIT_OBJECT_0;
  thread = kes::sync::Thread();
  return ended;
}

bool ReallocOrAlloc(void*& block, std::size_t size) {
  if (size == 0) {
    std::free(block);
    block = nullptr;
    return true;
  }
  void* grown = std::realloc(block, size);
  if (!grown) std::free(block);
  block = grown;
  return grown != nullptr;
}

}  // namespace CoreObjects
