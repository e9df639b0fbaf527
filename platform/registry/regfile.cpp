#include "platform/registry/regfile.h"

#include "platform/text/utf.h"

namespace kes::registry {
namespace {

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kNewline = u"\r\n";
constexpr std::size_t kWrapColumn = 76;  // regedit keeps hex lines within 80 columns

struct Line {
  int number;
  std::u16string_view text;
};

std::vector<Line> splitLines(std::u16string_view text) {
  std::vector<Line> lines;
  int number = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.push_back({number++, text.substr(start, i - start)});
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back({number, text.substr(start)});
  return lines;
}

bool isSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && text::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to maxDigits hex digits, nothing else.
bool parseHex(std::u16string_view s, std::size_t maxDigits, DWORD& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char16_t c : s) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<DWORD>(d);
  }
  return true;
}

bool hasLineBreak(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

class Parser {
 public:
  explicit Parser(RegFileError* error) : error_(error) {}

  DWORD run(std::u16string_view text, std::vector<RegSection>& out) {
    if (text.starts_with(u'\uFEFF')) text.remove_prefix(1);
    const std::vector<Line> lines = splitLines(text);
    std::size_t i = 0;
    while (i < lines.size() && trim(lines[i].text).empty()) ++i;
    if (i == lines.size() || trim(lines[i].text) != kHeader)
      return fail(i < lines.size() ? lines[i].number : 1, "expected \"Windows Registry Editor Version 5.00\"");
    for (++i; i < lines.size(); ++i) {
      const std::u16string_view t = trim(lines[i].text);
      if (t.empty() || t[0] == u';') continue;
      DWORD err;
      if (t[0] == u'[')
        err = section(lines[i].number, t, out);
      else if (t[0] == u'"' || t[0] == u'@')
        err = valueLine(lines, i, out);
      else
        err = fail(lines[i].number, "expected a [key] section or a \"name\"=value line");
      if (err) return err;
    }
    return ERROR_SUCCESS;
  }

 private:
  DWORD fail(int line, const std::string& message) {
    if (error_) *error_ = {ERROR_BAD_FORMAT, line, "line " + std::to_string(line) + ": " + message};
    return ERROR_BAD_FORMAT;
  }

  DWORD section(int line, std::u16string_view t, std::vector<RegSection>& out) {
    if (t.back() != u']' || t.size() < 2) return fail(line, "a key section must end with ']'");
    std::u16string_view inner = t.substr(1, t.size() - 2);
    RegSection s;
    s.line = line;
    if (inner.starts_with(u'-')) {
      s.remove = true;
      inner.remove_prefix(1);
    }
    const std::size_t sep = inner.find(u'\\');
    const std::u16string_view root = inner.substr(0, sep);
    if (!hiveFromName(root, s.hive)) return fail(line, "unknown root key \"" + text::toUtf8(root) + "\"");
    if (sep != std::u16string_view::npos) {
      s.path = inner.substr(sep + 1);
      std::vector<std::u16string_view> names;
      if (s.path.empty() || splitKeyPath(s.path, names) != ERROR_SUCCESS)
        return fail(line, "bad key path (an empty name, a name over 255 characters, or too deep)");
    }
    if (s.remove && s.path.empty()) return fail(line, "a root key cannot be deleted");
    out.push_back(std::move(s));
    return ERROR_SUCCESS;
  }

  // A quoted string starting at s[pos]; pos ends after the closing quote.
  bool quoted(int line, std::u16string_view s, std::size_t& pos, std::u16string& out, DWORD& err) {
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
      const char16_t c = s[pos];
      if (c == u'"') {
        ++pos;
        return true;
      }
      if (c == u'\\') {
        if (pos + 1 == s.size() || (s[pos + 1] != u'\\' && s[pos + 1] != u'"')) {
          err = fail(line, "bad escape in a string: write \\\\ for a backslash and \\\" for a quote");
          return false;
        }
        ++pos;
      }
      out.push_back(s[pos]);
    }
    err = fail(line, "string without its closing quote");
    return false;
  }

  DWORD valueLine(const std::vector<Line>& lines, std::size_t& i, std::vector<RegSection>& out) {
    const int line = lines[i].number;
    if (out.empty() || out.back().remove) return fail(line, "a value line outside a [key] section");
    std::u16string logical(trim(lines[i].text));
    RegValueLine v;
    v.line = line;
    std::size_t pos = 0;
    DWORD err = ERROR_SUCCESS;
    if (logical[0] == u'@') {
      pos = 1;
    } else if (!quoted(line, logical, pos, v.name, err)) {
      return err;
    }
    if (!validValueName(v.name)) return fail(line, "bad value name (a zero in it, or over 16383 characters)");
    while (pos < logical.size() && isSpace(logical[pos])) ++pos;
    if (pos == logical.size() || logical[pos] != u'=') return fail(line, "expected '=' after the value name");
    ++pos;
    while (pos < logical.size() && isSpace(logical[pos])) ++pos;

    if (startsWithNoCase(std::u16string_view(logical).substr(pos), u"hex")) {
      while (logical.back() == u'\\') {
        if (++i == lines.size()) return fail(line, "the hex list continues past the end of the file");
        logical.pop_back();
        logical += trim(lines[i].text);
      }
    }
    std::u16string_view data = trim(std::u16string_view(logical).substr(pos));
    if (data == u"-") {
      v.remove = true;
    } else if (!data.empty() && data[0] == u'"') {
      std::size_t at = 0;
      std::u16string s;
      if (!quoted(line, data, at, s, err)) return err;
      if (at != data.size()) return fail(line, "unexpected text after the closing quote");
      v.value = Value::string(s);
    } else if (startsWithNoCase(data, u"dword:")) {
      DWORD d;
      if (!parseHex(data.substr(6), 8, d)) return fail(line, "dword: takes 1 to 8 hex digits");
      v.value = Value::dword(d);
    } else if (startsWithNoCase(data, u"hex")) {
      if (const DWORD e = hexData(line, data.substr(3), v.value)) return e;
    } else {
      return fail(line, "unknown value data: expected \"text\", dword:, hex:, hex(n): or -");
    }
    out.back().values.push_back(std::move(v));
    return ERROR_SUCCESS;
  }

  // After "hex": an optional "(type)", then ":" and a comma-separated byte list.
  DWORD hexData(int line, std::u16string_view s, Value& value) {
    value.type = REG_BINARY;
    if (s.starts_with(u'(')) {
      const std::size_t close = s.find(u')');
      if (close == std::u16string_view::npos || !parseHex(s.substr(1, close - 1), 8, value.type))
        return fail(line, "hex(n): takes a type of 1 to 8 hex digits");
      s.remove_prefix(close + 1);
    }
    if (!s.starts_with(u':')) return fail(line, "expected ':' after hex");
    s.remove_prefix(1);
    value.data.clear();
    for (std::size_t start = 0; start < s.size();) {
      const std::size_t comma = std::min(s.size(), s.find(u',', start));
      const std::u16string_view token = trim(s.substr(start, comma - start));
      DWORD b;
      if (token.empty() && comma == s.size()) break;  // a trailing comma
      if (!parseHex(token, 2, b)) return fail(line, "a hex list holds bytes of 1 or 2 hex digits, separated by commas");
      value.data.push_back(static_cast<BYTE>(b));
      start = comma + 1;
    }
    if (checkValue(value.type, value.data) != ERROR_SUCCESS)
      return fail(line, "the data does not fit its type (a REG_DWORD takes 4 bytes, a REG_QWORD 8)");
    return ERROR_SUCCESS;
  }

  RegFileError* error_;
};

std::u16string quote(std::u16string_view s) {
  std::u16string out = u"\"";
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// A REG_SZ that a quoted string gives back exactly: one terminating zero, no line break, no lone surrogate.
bool plainString(const Value& v, std::u16string& out) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  if (v.toString(out) != ERROR_SUCCESS || (out.size() + 1) * 2 != v.data.size()) return false;
  if (hasLineBreak(out)) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      return false;
  }
  return true;
}

void appendHex(std::u16string& out, DWORD v, int digits) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

// Appends "=data" to a value line that starts at `lineStart` in out.
void appendData(std::u16string& out, std::size_t lineStart, const Value& v) {
  std::u16string s;
  if (plainString(v, s)) {
    out += quote(s);
    return;
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d;
    v.toDword(d);
    out += u"dword:";
    appendHex(out, d, 8);
    return;
  }
  if (v.type == REG_BINARY) {
    out += u"hex:";
  } else {
    out += u"hex(";
    int digits = 1;
    while (digits < 8 && (v.type >> (4 * digits)) != 0) ++digits;
    appendHex(out, v.type, digits);
    out += u"):";
  }
  std::size_t column = out.size() - lineStart;
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    appendHex(out, v.data[i], 2);
    column += 2;
    if (i + 1 == v.data.size()) break;
    out.push_back(u',');
    ++column;
    if (column > kWrapColumn) {
      out += u"\\\r\n  ";
      column = 2;
    }
  }
}

}  // namespace

DWORD decodeRegFile(std::string_view bytes, std::u16string& text, RegFileError* error) {
  auto fail = [&](const char* message) {
    if (error) *error = {ERROR_INVALID_DATA, 0, message};
    return ERROR_INVALID_DATA;
  };
  bool utf16 = false, bigEndian = false;
  if (bytes.starts_with("\xFF\xFE")) {
    utf16 = true;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    utf16 = bigEndian = true;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
    utf16 = true;
  }
  if (!utf16) {
    text = text::toUtf16(bytes);
    if (text::toUtf8(text) != bytes) return fail("the file is neither UTF-16 nor valid UTF-8");
    return ERROR_SUCCESS;
  }
  if (bytes.size() % 2 != 0) return fail("the UTF-16 file has an odd number of bytes");
  text.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return ERROR_SUCCESS;
}

std::string encodeRegFile(std::u16string_view text, RegFileEncoding encoding) {
  if (encoding == RegFileEncoding::Utf8) return text::toUtf8(text);
  const std::vector<BYTE> units = utf16leBytes(text);
  return "\xFF\xFE" + std::string(units.begin(), units.end());
}

DWORD parseRegText(std::u16string_view text, std::vector<RegSection>& sections, RegFileError* error) {
  sections.clear();
  const DWORD err = Parser(error).run(text, sections);
  if (err) sections.clear();
  return err;
}

DWORD formatRegText(std::span<const RegSection> sections, std::u16string& text) {
  std::u16string out(kHeader);
  out += kNewline;
  out += kNewline;
  for (const auto& s : sections) {
    if (hasLineBreak(s.path)) return ERROR_INVALID_DATA;
    if (s.remove && !s.values.empty()) return ERROR_INVALID_PARAMETER;
    out += s.remove ? u"[-" : u"[";
    out += hiveName(s.hive);
    if (!s.path.empty()) out += u"\\" + s.path;
    out += u"]";
    out += kNewline;
    for (const auto& v : s.values) {
      if (hasLineBreak(v.name)) return ERROR_INVALID_DATA;
      const std::size_t lineStart = out.size();
      out += v.name.empty() ? std::u16string(u"@") : quote(v.name);
      out += u'=';
      if (v.remove)
        out += u'-';
      else
        appendData(out, lineStart, v.value);
      out += kNewline;
    }
    out += kNewline;
  }
  text = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace kes::registry
