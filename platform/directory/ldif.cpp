#include "platform/directory/ldif.h"

#include <algorithm>
#include <optional>

#include "platform/text/utf.h"

namespace kes::directory {
namespace {

// A line as the reader sees it: folded lines joined, numbered by its first physical line.
struct Line {
  std::size_t number;
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;  // past its line end, continuations included
};

struct Fault {
  std::size_t line;
  std::string message;
};

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool equalsNoCase(std::string_view a, std::string_view b) { return text::compareNoCaseA(a, b) == 0; }

// Attribute names: a descriptor or an OID, options after ";".
bool validName(std::string_view name) {
  if (name.empty() || !isAsciiAlnum(name[0])) return false;
  for (char c : name)
    if (!isAsciiAlnum(c) && c != '-' && c != ';' && c != '.') return false;
  return true;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole groups of four, "=" only as the padding of the last one.
std::optional<std::string> decodeBase64(std::string_view in) {
  while (!in.empty() && in.back() == ' ') in.remove_suffix(1);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    unsigned group = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : base64Digit(in[i + k]);
      if (d < 0) return std::nullopt;
      group = group << 6 | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::optional<Fault> splitLine(const Line& line, LdifValue& out) {
  const std::string_view text = line.text;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fault{line.number, "expected \"name: value\""};
  const std::string_view name = text.substr(0, colon);
  if (!validName(name)) return Fault{line.number, "invalid attribute name \"" + std::string(name) + "\""};
  std::string_view rest = text.substr(colon + 1);
  out = {line.number, std::string(name), {}};
  const bool base64 = rest.starts_with(':');
  if (base64) rest.remove_prefix(1);
  if (rest.starts_with('<')) return Fault{line.number, "values read from URLs are not supported"};
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (!base64) {
    out.value = std::string(rest);
    return std::nullopt;
  }
  std::optional<std::string> decoded = decodeBase64(rest);
  if (!decoded) return Fault{line.number, "invalid base64 value of \"" + std::string(name) + "\""};
  out.value = std::move(*decoded);
  return std::nullopt;
}

class Parser {
 public:
  std::optional<Fault> run(std::string_view text) {
    std::size_t number = 0;
    bool inComment = false;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      const std::size_t begin = pos;
      pos = std::min(end + 1, text.size());
      ++number;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) {
        inComment = false;
        if (auto fault = endGroup()) return fault;
      } else if (line[0] == ' ') {
        if (inComment) continue;
        if (group_.empty()) return Fault{number, "continued line without a line to continue"};
        group_.back().text.append(line.substr(1));
        group_.back().end = pos;
      } else if (line[0] == '#') {
        inComment = true;
      } else {
        inComment = false;
        group_.push_back({number, std::string(line), begin, pos});
      }
    }
    return endGroup();
  }

  std::vector<LdifRecord> records;

 private:
  // One group of lines between blank lines: an entry, perhaps after the file's version line.
  std::optional<Fault> endGroup() {
    std::vector<Line> group = std::move(group_);
    group_.clear();
    if (group.empty()) return std::nullopt;
    std::size_t first = 0;
    if (atStart_) {
      atStart_ = false;
      LdifValue version;
      if (!splitLine(group[0], version) && equalsNoCase(version.name, "version")) {
        if (version.value != "1") return Fault{group[0].number, "unsupported LDIF version \"" + version.value + "\""};
        first = 1;
      }
    }
    if (first == group.size()) return std::nullopt;

    LdifRecord record;
    LdifValue dn;
    if (auto fault = splitLine(group[first], dn)) return fault;
    if (!equalsNoCase(dn.name, "dn")) return Fault{dn.line, "an entry must begin with \"dn:\""};
    if (dn.value.empty()) return Fault{dn.line, "entry without a distinguished name"};
    record.line = dn.line;
    record.begin = group[first].begin;
    record.end = group.back().end;
    record.dn = std::move(dn.value);
    for (std::size_t i = first + 1; i < group.size(); ++i) {
      LdifValue value;
      if (auto fault = splitLine(group[i], value)) return fault;
      if (equalsNoCase(value.name, "changetype") || equalsNoCase(value.name, "control"))
        return Fault{value.line, "change records are not supported"};
      record.values.push_back(std::move(value));
    }
    if (record.values.empty()) return Fault{record.line, "entry without attributes"};
    records.push_back(std::move(record));
    return std::nullopt;
  }

  std::vector<Line> group_;
  bool atStart_ = true;
};

bool needsBase64(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == ' ' || value.front() == ':' || value.front() == '<' || value.back() == ' ') return true;
  for (const char c : value)
    if (c == '\0' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kDigits[group >> 18 & 63]);
    out.push_back(kDigits[group >> 12 & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[group >> 6 & 63] : '=');
    out.push_back(i + 2 < in.size() ? kDigits[group & 63] : '=');
  }
  return out;
}

}  // namespace

std::string ldifLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (needsBase64(value)) {
    line += ":: ";
    line += encodeBase64(value);
  } else {
    line += ": ";
    line += value;
  }
  line += '\n';
  return line;
}

bool isAttributeName(std::string_view name) { return validName(name); }

LdifResult parseLdif(std::string_view text) {
  LdifResult result;
  Parser parser;
  if (std::optional<Fault> fault = parser.run(text)) {
    result.error = {fault->line, text::toUtf16(fault->message)};
    return result;
  }
  result.records = std::move(parser.records);
  return result;
}

}  // namespace kes::directory
