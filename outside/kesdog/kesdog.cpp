#include "outside/kesdog/kesdog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "core/cryptor.h"
#include "core/textchars.h"
#include "core/trace.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace {

constexpr const char* kRootName = "KesDOG";
constexpr const char* kPrologName = "Name";
constexpr const char* kPrologDescription = "Description";
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// --- names and texts ------------------------------------------------------------------------------

// XML 1.0 name characters, without ':' (it would read as a namespace prefix).
constexpr bool IsNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The code point at text[i], advancing i; a lone surrogate gives 0xFFFFFFFF.
char32_t NextCodePoint(std::u16string_view text, std::size_t& i) {
  const char16_t c = text[i++];
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i]))
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i++] - 0xDC00);
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return 0xFFFFFFFF;
  return c;
}

// Writes a code point as UTF-8; the position after it.
char* WriteUtf8(char* to, char32_t c) {
  if (c < 0x80) {
    *to++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *to++ = static_cast<char>(0xC0 | (c >> 6));
    *to++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *to++ = static_cast<char>(0xE0 | (c >> 12));
    *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *to++ = static_cast<char>(0xF0 | (c >> 18));
    *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return to;
}

std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// The most bytes the UTF-8 of a text of that many UTF-16 units takes, as a value or as a name: three a
// unit, and the "_" a name may get in front.
constexpr std::size_t Utf8Room(std::size_t units) { return 3 * units + 1; }

// ASCII name characters: 1 may start a name, 2 may follow.
constexpr std::array<std::uint8_t, 128> kAsciiName = [] {
  std::array<std::uint8_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = (IsNameStart(c) ? 1 : 0) | (IsNameChar(c) ? 2 : 0);
  return table;
}();

// Writes the element-name form of a text as UTF-8 (Utf8Room bytes are enough); the bytes written, and in
// `same` whether the name is the text itself.
std::size_t WriteNodeName(std::u16string_view in, char* out, bool* same) {
  char* to = out;
  // A written name already, the common case, is copied as it goes; through locals, since the bytes
  // written could alias anything else.
  const char16_t* from = in.data();
  const char16_t* const end = from + in.size();
  if (from != end && *from < 0x80 && (kAsciiName[*from] & 1)) {
    while (from != end && *from < 0x80 && (kAsciiName[*from] & 2)) *to++ = static_cast<char>(*from++);
    if (from == end) {
      *same = true;
      return static_cast<std::size_t>(to - out);
    }
  }
  std::size_t i = static_cast<std::size_t>(from - in.data());
  *same = !in.empty();
  while (i < in.size()) {
    const bool ascii = in[i] < 0x80;
    const char32_t c = ascii ? in[i++] : NextCodePoint(in, i);
    const bool nameChar = ascii ? (kAsciiName[c] & 2) != 0 : IsNameChar(c);
    if (to == out && nameChar && !(ascii ? (kAsciiName[c] & 1) != 0 : IsNameStart(c))) {
      *to++ = '_';
      *same = false;
    }
    if (nameChar && ascii) {
      *to++ = static_cast<char>(c);
    } else if (nameChar) {
      to = WriteUtf8(to, c);
    } else {
      *to++ = '_';
      *same = false;
    }
  }
  if (to == out) *to++ = '_';
  return static_cast<std::size_t>(to - out);
}

// The element-name form of a text, in UTF-8; `unchanged` tells whether it is the text itself.
std::string NodeName(const char16_t* text, bool* unchanged = nullptr) {
  const std::u16string_view in = View(text);
  std::string out(Utf8Room(in.size()), '\0');
  bool same = false;
  out.resize(WriteNodeName(in, out.data(), &same));
  if (unchanged) *unchanged = same;
  return out;
}

// A name to look up: as the caller spelt it, which finds names of documents written elsewhere, else in
// the form this class writes.
struct Lookup {
  explicit Lookup(const char16_t* name) : written(NodeName(name, &valid)) {
    if (!valid) spelt = kes::text::toUtf8(View(name));
  }
  const std::string& Exact() const { return valid ? written : spelt; }
  pugi::xml_node Child(pugi::xml_node node) const {
    const pugi::xml_node found = node.child(Exact().c_str());
    return found || valid ? found : node.child(written.c_str());
  }
  // The spelling the children of node are known by.
  const std::string& ChildName(pugi::xml_node node) const {
    return valid || node.child(spelt.c_str()) ? Exact() : written;
  }
  pugi::xml_attribute Attribute(pugi::xml_node node) const {
    const pugi::xml_attribute found = node.attribute(Exact().c_str());
    return found || valid ? found : node.attribute(written.c_str());
  }
  bool valid = false;  // the name as given is already in written form
  std::string written;
  std::string spelt;
};

constexpr std::size_t kNotXml = static_cast<std::size_t>(-1);
constexpr std::size_t kFirstRoom = 4096;
constexpr std::size_t kFirstElements = 32;

// False for what XML 1.0 cannot carry: a control character other than tab, line feed and carriage
// return, U+FFFE, U+FFFF, or a lone surrogate (NextCodePoint's 0xFFFFFFFF).
bool Carriable(char32_t c) {
  return !((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF || c == 0xFFFFFFFF);
}

// Writes a value as UTF-8 (Utf8Room bytes are enough); the bytes written, or kNotXml when it holds a
// character XML cannot carry (see Carriable).
std::size_t WriteXmlText(std::u16string_view in, char* out) {
  const char16_t* from = in.data();
  const char16_t* const end = from + in.size();
  char* to = out;
  // Printable ASCII, the common case, four units at a time: each below 0x80, and at 0x20 or above when
  // adding 0x60 reaches 0x80 (no lane carries into the next).
  static_assert(std::endian::native == std::endian::little, "the lanes are read in memory order");
  while (end - from >= 4) {
    std::uint64_t units;
    std::memcpy(&units, from, sizeof units);
    if ((units & 0xFF80FF80FF80FF80ULL) != 0 ||
        ((units + 0x0060006000600060ULL) & 0x0080008000800080ULL) != 0x0080008000800080ULL)
      break;
    const auto bytes = static_cast<std::uint32_t>((units & 0xFF) | ((units >> 8) & 0xFF00) |
                                                  ((units >> 16) & 0xFF0000) | ((units >> 24) & 0xFF000000));
    std::memcpy(to, &bytes, sizeof bytes);
    from += 4;
    to += 4;
  }
  while (from != end && *from < 0x80 && (*from >= 0x20 || *from == '\t' || *from == '\n' || *from == '\r'))
    *to++ = static_cast<char>(*from++);
  std::size_t i = static_cast<std::size_t>(from - in.data());
  while (i < in.size()) {
    const char32_t c = NextCodePoint(in, i);
    if (!Carriable(c)) return kNotXml;
    to = WriteUtf8(to, c);
  }
  return static_cast<std::size_t>(to - out);
}

// A value as UTF-8, or false when XML cannot carry it (see WriteXmlText).
bool XmlText(const char16_t* text, std::string& out) {
  const std::u16string_view in = View(text);
  out.assign(Utf8Room(in.size()), '\0');
  const std::size_t size = WriteXmlText(in, out.data());
  if (size == kNotXml) return false;
  out.resize(size);
  return true;
}

// UTF-8 to QString without Qt's byte-order-mark handling, which would drop a leading U+FEFF of a value.
QString FromUtf8(std::string_view text) {
  const std::u16string wide = kes::text::toUtf16(text);
  return kes::text::toQString(wide);
}

QString FromUtf8(const char* text) { return FromUtf8(std::string_view(text ? text : "")); }

// A value or attribute as read from the tree. The parser lets through what XML cannot carry (a raw control
// character, "&#1;"), which the writing calls refuse; each such character reads as U+FFFD, so that any value
// read can be written back, here or in another document, instead of being dropped there.
QString ValueFromTree(const char* text) {
  std::u16string wide = kes::text::toUtf16(std::string_view(text ? text : ""));
  // Surrogates, paired or not, go the slow way: only CarriableText tells a pair from a lone one.
  const bool carriable = std::none_of(wide.begin(), wide.end(), [](char16_t c) {
    return (c >= 0xD800 && c <= 0xDFFF) || !Carriable(c);
  });
  if (!carriable) wide = KesDOG::CarriableText(wide);
  return kes::text::toQString(wide);
}

using Utf16 = CoreObjects::TextChars;

std::string Decimal(LONG value) {
  char buffer[16];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// An element's text, all of it: a comment, a processing instruction or a CDATA section in a file cuts
// a value into pieces, and the first piece alone would be taken for the whole. Joined in `joined` only
// then. An element with elements in it reads its first piece, as it always has: its text is no value.
const char* WholeText(pugi::xml_node node, std::string& joined) {
  if (node.find_child([](pugi::xml_node child) { return child.type() == pugi::node_element; }))
    return node.child_value();
  const char* first = nullptr;
  bool pieces = false;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    if (!first) {
      first = child.value();
      continue;
    }
    if (!pieces) joined = first;
    pieces = true;
    joined += child.value();
  }
  return pieces ? joined.c_str() : first ? first : "";
}

// A decimal from -2^31 to 2^32-1; unsigned values keep their bits.
bool ParseLong(const char* text, LONG& out) {
  const std::string_view s(text ? text : "");
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  if (value < std::numeric_limits<LONG>::min() || value > std::numeric_limits<ULONG>::max()) return false;
  out = static_cast<LONG>(static_cast<ULONG>(value));
  return true;
}

// --- output ----------------------------------------------------------------------------------------

// Collects output; a carriage return in text is written as a reference, since a reader turns a literal
// one into a line feed. Attribute values already arrive escaped, and names never hold one.
class TextWriter : public pugi::xml_writer {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  void write(const void* data, std::size_t size) override {
    const std::string_view chunk(static_cast<const char*>(data), size);
    std::size_t start = 0;
    for (std::size_t cr = chunk.find('\r'); cr != std::string_view::npos; cr = chunk.find('\r', start)) {
      out_.append(chunk.substr(start, cr - start));
      out_.append("&#13;");
      start = cr + 1;
    }
    out_.append(chunk.substr(start));
  }

 private:
  std::string& out_;
};

std::string Serialize(pugi::xml_node node, bool indent) {
  std::string out;
  TextWriter writer(out);
  node.print(writer, "\t", (indent ? pugi::format_indent : pugi::format_raw) | pugi::format_no_declaration,
             pugi::encoding_utf8);
  return out;
}

// The output Serialize gives, written without a tree: pugixml escapes &, < and > in text; &, < and " in
// attribute values; control characters as two-digit references, in text all but tab, line feed and
// carriage return (TextWriter's reference then); and it cuts a CDATA section at each "]]>".
constexpr std::uint8_t kEscapeText = 1, kEscapeAttribute = 2;
constexpr std::array<std::uint8_t, 256> kEscapes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 32; ++c) table[c] = kEscapeAttribute | (c == '\t' || c == '\n' ? 0 : kEscapeText);
  table['&'] = table['<'] = kEscapeText | kEscapeAttribute;
  table['>'] = kEscapeText;
  table['"'] = kEscapeAttribute;
  return table;
}();

void AppendEscaped(std::string& out, const char* text, std::uint8_t context) {
  const char* run = text;
  for (const char* at = text; *at; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (!(kEscapes[c] & context)) continue;
    out.append(run, static_cast<std::size_t>(at - run));
    run = at + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: {
        const char reference[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10), ';'};
        out.append(reference, sizeof reference);
      }
    }
  }
  out.append(run);
}

// A name as it is, but for the carriage return TextWriter turns into a reference.
void AppendName(std::string& out, const char* name) {
  if (!std::strchr(name, '\r')) {
    out.append(name);
    return;
  }
  for (; *name; ++name) {
    if (*name == '\r') out += "&#13;";
    else out += *name;
  }
}

void AppendCdata(std::string& out, const char* text) {
  std::string section;
  do {
    section += "<![CDATA[";
    const char* start = text;
    while (*text && !(text[0] == ']' && text[1] == ']' && text[2] == '>')) ++text;
    if (*text) text += 2;
    section.append(start, static_cast<std::size_t>(text - start));
    section += "]]>";
  } while (*text);
  AppendName(out, section.c_str());
}

// "line L, column C: " of a refused text's fault. The offset counts in the text pugixml parsed, which is
// the file's own only for UTF-8; a file in another encoding gets no place rather than a wrong one.
std::string ParsePlace(const std::string& bytes, const pugi::xml_parse_result& parsed) {
  if (parsed.encoding != pugi::encoding_utf8 || parsed.offset < 0) return {};
  const std::size_t end = std::min(static_cast<std::size_t>(parsed.offset), bytes.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
      ++column;  // a character, not a continuation byte of one
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// Whether a text holds a character reference to no character: a number of zero, which the parser writes
// as a NUL that cuts the value short, or one past U+10FFFF, which it writes as bytes of no character. The
// references are read as the parser reads them. With skipNul the zero bytes are passed over, so that the
// bytes of a file in UTF-16 or UTF-32 are searched too.
bool HasReferenceToNothing(std::string_view text, bool skipNul) {
  std::size_t at = 0;
  const auto next = [&]() -> int {
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at++]);
      if (c || !skipNul) return c;
    }
    return -1;
  };
  for (int c = next(); c >= 0;) {
    if (c != '&') {
      c = next();
      continue;
    }
    if ((c = next()) != '#') continue;
    c = next();
    const bool hex = c == 'x';
    if (hex) c = next();
    std::uint32_t value = 0;
    bool digits = false;
    for (;; c = next()) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
      if (digit < 0) break;
      digits = true;
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
    }
    if (digits && c == ';' && (value == 0 || value > 0x10FFFF)) return true;
  }
  return false;
}

// Calls visit on every node below top in document order, without recursion: a file may nest deeper than a
// stack would.
template <typename Visit>
void EachNode(pugi::xml_node top, Visit visit) {
  for (pugi::xml_node node = top.first_child(); node;) {
    visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    node = node == top ? pugi::xml_node() : node.next_sibling();
  }
}

// A value as the parser left it, when a written document could not carry it: each character XML cannot
// carry, and each byte of no UTF-8 reading, as U+FFFD. Nothing when it can be written as it is.
std::optional<std::string> Cleaned(const char* value) {
  const std::string_view text(value);
  if (std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r');
      }))
    return std::nullopt;
  std::string cleaned = kes::text::toUtf8(KesDOG::CarriableText(kes::text::toUtf16(text)));
  if (cleaned == text) return std::nullopt;
  return cleaned;
}

// Whether a name the parser read is UTF-8 as it stands. One that is not cannot be mended: made readable,
// it could become another element's or attribute's name.
bool NameReads(const char* name) {
  const std::string_view text(name);
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
         kes::text::toUtf8(kes::text::toUtf16(text)) == text;
}

// Makes every text and attribute value of a parsed tree one that can be written again, so that a copy
// of it or the document written back holds no reference XML forbids and no broken UTF-8. A tree with a
// name that is no UTF-8 is refused, with why. The first fault found is the answer, with its own why.
DWORD CleanTree(pugi::xml_node top, std::string& why) {
  DWORD error = ERROR_SUCCESS;
  const auto fail = [&error, &why](DWORD code, const char* reason) {
    if (error) return;
    error = code;
    if (reason) why = reason;
  };
  const auto checkName = [&fail](const char* name) {
    if (!NameReads(name)) fail(ERROR_XML_PARSE_ERROR, "a name that is no UTF-8");
  };
  EachNode(top, [&fail, &checkName](pugi::xml_node node) {
    checkName(node.name());
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (const auto cleaned = Cleaned(node.value()); cleaned && !node.set_value(cleaned->c_str()))
        fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    for (pugi::xml_attribute a : node.attributes()) {
      checkName(a.name());
      if (const auto cleaned = Cleaned(a.value()); cleaned && !a.set_value(cleaned->c_str()))
        fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
  });
  return error;
}

// Whether a text or an attribute value the parser read holds a reference to no character. The bytes are
// parsed again with the references left as they are written, which only a file that seems to hold one
// needs: a text in a CDATA section is no reference.
bool RefersToNothing(const std::string& bytes, bool utf8Only) {
  if (!HasReferenceToNothing(bytes, true)) return false;
  pugi::xml_document raw;
  if (!raw.load_buffer(bytes.data(), bytes.size(), kParseOptions & ~pugi::parse_escapes,
                       utf8Only ? pugi::encoding_utf8 : pugi::encoding_auto))
    return true;
  bool found = false;
  EachNode(raw, [&found](pugi::xml_node node) {
    if (node.type() == pugi::node_pcdata && HasReferenceToNothing(node.value(), false)) found = true;
    for (pugi::xml_attribute a : node.attributes())
      if (HasReferenceToNothing(a.value(), false)) found = true;
  });
  return found;
}

// Whether node is outer itself or lies below it; false for a null node.
bool AtOrBelow(pugi::xml_node node, pugi::xml_node outer) {
  for (; node; node = node.parent())
    if (node == outer) return true;
  return false;
}

// Far past any document a run writes, well short of what the parser's tree of it would take in memory.
constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 30;

// A regular file's bytes: opened without waiting, so that a pipe put in a document's place gives an
// error rather than a read that waits for a writer, and a device none that never ends.
DWORD ReadFileBytes(const char16_t* path, std::string& bytes) {
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  const kes::fs::PathResult file = kes::fs::fromWindowsPath(path);
  if (!file) return file.error;
  int fd = -1;
  if (const DWORD error = kes::fs::openHostPath(file.path, O_RDONLY | O_NONBLOCK, 0, fd)) return error;
  struct stat st {};
  DWORD error = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) error = ERROR_READ_FAULT;
  else if (!S_ISREG(st.st_mode)) error = ERROR_ACCESS_DENIED;
  else error = kes::fs::readDescriptor(fd, bytes, kMaxDocumentBytes);
  ::close(fd);
  return error;
}

KesDOGAttributes AttributesOf(pugi::xml_node node) {
  KesDOGAttributes out;
  for (pugi::xml_attribute a : node.attributes()) out.emplace_back(FromUtf8(a.name()), ValueFromTree(a.value()));
  return out;
}

pugi::xml_node FirstElement(pugi::xml_node node) {
  return node.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
}

std::atomic<bool> gFailCopies{false};
std::atomic<bool> gFailInserts{false};

// The answer of an operation that gives a handle: 0, with the reason as the thread's last error.
LONG NoHandle(DWORD code) {
  kes::win32::setLastError(code);
  return 0;
}

}  // namespace

struct KesDOG::Document {
  pugi::xml_document xml;
  pugi::xml_node root;
  std::vector<pugi::xml_node> handles;  // handles[i] answers handle base + i; a null node is closed
  LONG base = 1;
  std::filesystem::path file;  // written by Close when set
  bool written = false;

  pugi::xml_node Node(LONG handle) const {
    if (handle == 0) return root;
    if (handle < base || static_cast<std::size_t>(handle - base) >= handles.size()) return {};
    return handles[static_cast<std::size_t>(handle - base)];
  }

  // Lets handle answer node; handles issued meanwhile to elements not yet in stay unanswered.
  void Bind(LONG handle, pugi::xml_node node) {
    const auto index = static_cast<std::size_t>(handle - base);
    if (index >= handles.size()) handles.resize(index + 1);
    handles[index] = node;
  }

  // Forgets every handle inside the subtree of ancestor (not ancestor itself), before it is removed.
  void ForgetBelow(pugi::xml_node ancestor) {
    for (pugi::xml_node& slot : handles)
      if (slot && AtOrBelow(slot.parent(), ancestor)) slot = pugi::xml_node();
  }

  // Replaces node's content by a text (none when empty).
  DWORD SetContent(pugi::xml_node node, const std::string& text) {
    ForgetBelow(node);
    node.remove_children();
    if (text.empty()) return ERROR_SUCCESS;
    pugi::xml_node content = node.append_child(pugi::node_pcdata);
    if (content && content.set_value(text.c_str())) return ERROR_SUCCESS;
    node.remove_children();
    return ERROR_NOT_ENOUGH_MEMORY;
  }

  // Whether an element carrying the handle is answered by it once it goes in.
  bool Answers(LONG handle, LONG issued) const { return handle >= base && handle < issued && !Node(handle); }

  // The elements of AppendObjectsLater not put in yet, by the handle they go under, in call order,
  // linked through Pending::next. A list is rooted when that handle answered an element of the tree as
  // the list began; else the handle is carried by a waiting element, and its list goes in right after
  // that element. Handles are dense, so the lists lie in a slot per handle.
  struct Waiting {
    Pending* first = nullptr;
    Pending* last = nullptr;
    bool rooted = false;
    bool queued = false;   // in the queue of a putting in
    bool carried = false;  // a waiting element carries the handle
  };
  Waiting top;  // handle 0
  std::vector<Waiting> waiting;  // waiting[i] for handle base + i
  std::vector<LONG> rootedParents;
  std::size_t waitingItems = 0;
  std::uint64_t nextOrder = 0;

  // The slot of a handle, made when asked; null for a handle below base.
  Waiting* Slot(LONG handle, bool make) {
    if (handle == 0) return &top;
    if (handle < base) return nullptr;
    const auto index = static_cast<std::size_t>(handle - base);
    if (index >= waiting.size()) {
      if (!make) return nullptr;
      waiting.resize(std::max(index + 1, 2 * waiting.size()));
    }
    return &waiting[index];
  }
  const Waiting* Slot(LONG handle) const { return const_cast<Document*>(this)->Slot(handle, false); }

  // Drops every waiting list.
  void ForgetWaiting() {
    const auto drop = [](Waiting& list) {
      for (Pending* item = list.first; item;) {
        Pending* next = item->next;
        Pending::Drop(item);
        item = next;
      }
      list = Waiting();
    };
    drop(top);
    for (Waiting& list : waiting) drop(list);
    rootedParents.clear();
    waitingItems = 0;
  }
  ~Document() { ForgetWaiting(); }
};

namespace {

DWORD SetAttributeOn(pugi::xml_node node, const std::string& name, const std::string& value) {
  pugi::xml_attribute a = node.attribute(name.c_str());
  if (!a) a = node.append_attribute(name.c_str());
  return a && a.set_value(value.c_str()) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

KesDOGElements::Index KesDOGElements::Link(std::uint32_t name, Index parent) {
  if (elements_.capacity() == 0) {
    elements_.reserve(kFirstElements);
    attributes_.reserve(2 * kFirstElements);
  }
  const auto index = static_cast<Index>(elements_.size());
  Element& element = elements_.emplace_back();
  element.name = name;
  element.parent = parent;
  Index& last = parent == kTop ? lastTop_ : elements_[parent].lastChild;
  if (last != kNone) elements_[last].next = index;
  else (parent == kTop ? firstTop_ : elements_[parent].firstChild) = index;
  last = index;
  return index;
}

char* KesDOGElements::Room(std::size_t bytes) {
  // Offsets are 32-bit: more than that is no more memory to be had.
  if (bytes > std::numeric_limits<std::uint32_t>::max() - used_) throw std::bad_alloc();
  // A node's values take a few kilobytes: start there rather than grow through every small size.
  if (used_ + bytes > strings_.size()) strings_.resize(std::max({2 * strings_.size(), used_ + bytes, kFirstRoom}));
  return strings_.data() + used_;
}

std::uint32_t KesDOGElements::AddName(std::u16string_view name) {
  const auto at = static_cast<std::uint32_t>(used_);
  char* to = Room(Utf8Room(name.size()) + 1);
  bool same = false;
  const std::size_t size = WriteNodeName(name, to, &same);
  to[size] = '\0';
  used_ += size + 1;
  return at;
}

std::uint32_t KesDOGElements::AddText(std::u16string_view text) {
  if (text.empty()) return kEmpty;
  const auto at = static_cast<std::uint32_t>(used_);
  char* to = Room(Utf8Room(text.size()) + 1);
  const std::size_t size = WriteXmlText(text, to);
  if (size == kNotXml) return kNone;
  to[size] = '\0';
  used_ += size + 1;
  return at;
}

KesDOGElements::Index KesDOGElements::Append(std::u16string_view name, Index parent) {
  return Link(AddName(name), parent);
}

void KesDOGElements::SetAttribute(Index element, std::uint32_t name, std::uint32_t value) {
  Element& owner = elements_[element];
  const char* wanted = String(name);
  for (std::uint32_t a = owner.firstAttribute; a != kNone; a = attributes_[a].next) {
    const char* existing = String(attributes_[a].name);
    if (*existing == *wanted && std::strcmp(existing, wanted) == 0) {
      attributes_[a].value = value;
      return;
    }
  }
  const auto index = static_cast<std::uint32_t>(attributes_.size());
  attributes_.push_back({name, value, kNone});
  if (owner.lastAttribute != kNone) attributes_[owner.lastAttribute].next = index;
  else owner.firstAttribute = index;
  owner.lastAttribute = index;
}

DWORD KesDOGElements::AddAttribute(Index element, std::u16string_view name, std::u16string_view value) {
  const std::uint32_t valueAt = AddText(value);
  if (valueAt == kNone) return ERROR_INVALID_DATA;
  SetAttribute(element, AddName(name), valueAt);
  return ERROR_SUCCESS;
}

DWORD KesDOGElements::AddAttribute(Index element, std::u16string_view name, const QString& value) {
  return AddAttribute(element, name, std::u16string_view(reinterpret_cast<const char16_t*>(value.constData()),
                                                         static_cast<std::size_t>(value.size())));
}

DWORD KesDOGElements::SetText(Index element, std::u16string_view text) {
  const std::uint32_t at = AddText(text);
  if (at == kNone) return ERROR_INVALID_DATA;
  elements_[element].text = at;
  return ERROR_SUCCESS;
}

KesDOGElements::Written KesDOGElements::Written::Name(std::u16string_view name) {
  Written written;
  written.bytes_.resize(Utf8Room(name.size()));
  bool same = false;
  written.bytes_.resize(WriteNodeName(name, written.bytes_.data(), &same));
  return written;
}

KesDOGElements::Written KesDOGElements::Written::Value(std::u16string_view value) {
  Written written;
  written.bytes_.resize(Utf8Room(value.size()));
  const std::size_t size = WriteXmlText(value, written.bytes_.data());
  written.usable_ = size != kNotXml;
  written.bytes_.resize(written.usable_ ? size : 0);
  return written;
}

std::uint32_t KesDOGElements::AddWritten(const Written& written) {
  if (!written.usable_) return kNone;
  const std::size_t size = written.bytes_.size();
  if (size == 0) return kEmpty;
  const auto at = static_cast<std::uint32_t>(used_);
  char* to = Room(size + 1);
  std::memcpy(to, written.bytes_.data(), size);
  to[size] = '\0';
  used_ += size + 1;
  return at;
}

KesDOGElements::Mark KesDOGElements::MarkAt(Index parent) const {
  return {used_, attributes_.size(), parent == kTop ? lastTop_ : elements_[parent].lastChild};
}

DWORD KesDOGElements::Finish(Index parent, const Mark& mark, Index index, DWORD error, Index* added) {
  if (error) {
    // Back to how it was: the element was the last one linked and nothing links to its attributes.
    used_ = mark.used;
    attributes_.resize(mark.attributes);
    elements_.pop_back();
    if (mark.previous != kNone) elements_[mark.previous].next = kNone;
    else (parent == kTop ? firstTop_ : elements_[parent].firstChild) = kNone;
    (parent == kTop ? lastTop_ : elements_[parent].lastChild) = mark.previous;
    return error;
  }
  if (added) *added = index;
  return ERROR_SUCCESS;
}

DWORD KesDOGElements::AppendWhole(Index parent, std::u16string_view name, std::u16string_view text,
                                  std::span<const Text> attributes, Index* added) {
  const Mark mark = MarkAt(parent);
  const Index index = Append(name, parent);
  DWORD error = SetText(index, text);
  for (auto at = attributes.begin(); at != attributes.end() && !error; ++at)
    error = AddAttribute(index, at->first, at->second);
  return Finish(parent, mark, index, error, added);
}

DWORD KesDOGElements::AppendWhole(Index parent, const Written& name, std::u16string_view text,
                                  std::span<const WrittenText> attributes, Index* added) {
  const Mark mark = MarkAt(parent);
  const Index index = Link(AddWritten(name), parent);
  DWORD error = SetText(index, text);
  for (auto at = attributes.begin(); at != attributes.end() && !error; ++at) {
    const std::uint32_t value = AddWritten(*at->second);
    if (value == kNone) error = ERROR_INVALID_DATA;
    else SetAttribute(index, AddWritten(*at->first), value);
  }
  return Finish(parent, mark, index, error, added);
}

std::size_t KesDOGElements::ChildCount(Index element) const {
  std::size_t count = 0;
  for (Index child = elements_[element].firstChild; child != kNone; child = elements_[child].next) ++count;
  return count;
}

KesDOGElements::KesDOGElements(KesDOGElements&& other) noexcept
    : strings_(std::move(other.strings_)),
      used_(other.used_),
      elements_(std::move(other.elements_)),
      attributes_(std::move(other.attributes_)),
      firstTop_(other.firstTop_),
      lastTop_(other.lastTop_) {
  other.Clear();
}

KesDOGElements& KesDOGElements::operator=(KesDOGElements&& other) noexcept {
  if (this != &other) {
    strings_ = std::move(other.strings_);
    used_ = other.used_;
    elements_ = std::move(other.elements_);
    attributes_ = std::move(other.attributes_);
    firstTop_ = other.firstTop_;
    lastTop_ = other.lastTop_;
    other.Clear();
  }
  return *this;
}

KesDOGElements KesDOGElements::Tight(std::pmr::memory_resource* memory) const {
  // Made in the memory given: assigning containers of other memory would copy them back to the heap.
  KesDOGElements copy(memory);
  copy.strings_.assign(strings_.data(), used_);
  copy.used_ = used_;
  copy.elements_.assign(elements_.begin(), elements_.end());
  copy.attributes_.assign(attributes_.begin(), attributes_.end());
  copy.firstTop_ = firstTop_;
  copy.lastTop_ = lastTop_;
  return copy;
}

void KesDOGElements::Clear() {
  used_ = 1;
  elements_.clear();
  attributes_.clear();
  firstTop_ = lastTop_ = kNone;
}

// Memory for the elements waiting to go in, in blocks mapped for the document alone. Elements wait from
// when a node thread hands them over until the document is written: in the heap, each node's would sit
// among its thread's short-lived allocations for the rest of the run and keep the arenas growing, node
// after node, in pieces the allocator keeps sorting through. Nothing is given back one piece at a time:
// once nothing waits, every block but the first goes, and the first is filled again.
class KesDOG::KeptMemory final : public std::pmr::memory_resource {
 public:
  KeptMemory() = default;
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;
  ~KeptMemory() override {
    for (const auto& [block, size] : blocks_) ::munmap(block, size);
  }

  // Counted in before any memory of the item is taken, so a rewind never comes between.
  void Hold() { held_.fetch_add(1, std::memory_order_seq_cst); }
  void Let() {
    if (held_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    std::lock_guard lock(mutex_);
    if (held_.load(std::memory_order_seq_cst) != 0 || blocks_.empty()) return;
    for (std::size_t i = 1; i < blocks_.size(); ++i) ::munmap(blocks_[i].first, blocks_[i].second);
    blocks_.resize(1);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20, kPage = 4096;

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (blocks_.empty() || at + bytes > blocks_.back().second) {
      if (bytes > std::numeric_limits<std::size_t>::max() - kBlock) throw std::bad_alloc();
      const std::size_t size = std::max(kBlock, (bytes + kPage - 1) & ~(kPage - 1));
      blocks_.reserve(blocks_.size() + 1);
      void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      blocks_.emplace_back(block, size);
      at = 0;
    }
    used_ = at + bytes;
    return static_cast<char*>(blocks_.back().first) + at;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::mutex mutex_;
  std::vector<std::pair<void*, std::size_t>> blocks_;  // the last one is being filled
  std::size_t used_ = 0;                                // of the last block
  std::atomic<std::size_t> held_{0};                    // items made and not yet dropped
};

void KesDOG::Pending::Drop(Pending* item) {
  KeptMemory* memory = item->memory;
  item->~Pending();
  memory->Let();
}

KesDOG::KesDOG() : kept_(std::make_unique<KeptMemory>()) {
  static std::atomic<std::uint64_t> objects{0};
  id_ = objects.fetch_add(1, std::memory_order_relaxed) + 1;
}
KesDOG::~KesDOG() {
  // Elements still pending go with the document.
  for (Pending* item = pending_.exchange(nullptr); item;) {
    Pending* next = item->next;
    Pending::Drop(item);
    item = next;
  }
}

DWORD KesDOG::Noted(DWORD error) {
  DWORD none = ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) writeError_.compare_exchange_strong(none, error, std::memory_order_relaxed);
  return error;
}

LONG KesDOG::IssueHandle() {
  LONG next = nextHandle_.load(std::memory_order_relaxed);
  do {
    if (next == std::numeric_limits<LONG>::max()) return 0;
  } while (!nextHandle_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
  return next;
}

LONG KesDOG::ReserveHandle() {
  // Node threads reserve handles all the time: each takes a run of them at once, so they do not all
  // fight over the one counter. A run taken before the document opened is below its base and dropped.
  struct Run {
    std::uint64_t owner = 0;
    LONG next = 0, end = 0;
  };
  thread_local std::array<Run, 2> runs;
  thread_local std::size_t replaced = 0;
  const LONG floor = handleFloor_.load(std::memory_order_relaxed);
  for (Run& run : runs)
    if (run.owner == id_ && run.next < run.end && run.next >= floor) return run.next++;
  LONG next = nextHandle_.load(std::memory_order_relaxed);
  LONG taken = 0;
  do {
    if (next == std::numeric_limits<LONG>::max()) return NoHandle(ERROR_NO_MORE_ITEMS);
    // Runs end on a multiple of their length, so that a run is one block of handles for whoever keys
    // its own tables by handle / kReservedRun.
    taken = std::min(kReservedRun - next % kReservedRun, std::numeric_limits<LONG>::max() - next);
  } while (!nextHandle_.compare_exchange_weak(next, next + taken, std::memory_order_relaxed));
  runs[replaced++ % runs.size()] = {id_, next + 1, next + taken};
  return next;
}

DWORD KesDOG::InitializeWrite(const KESDOG_INIT& init) {
  if (init.mode != 1) return ERROR_INVALID_PARAMETER;
  std::string name, description;
  if (!XmlText(Utf16(init.prologName), name) || !XmlText(Utf16(init.prologDescription), description))
    return ERROR_INVALID_DATA;
  std::filesystem::path file;
  if (!init.filePath.isEmpty()) {
    const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(Utf16(init.filePath).c_str());
    if (!mapped) return mapped.error;
    struct stat st {};
    if (kes::fs::statHostPath(mapped.path, st) == ERROR_SUCCESS && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (kes::fs::statHostPath(mapped.path.parent_path(), st) != ERROR_SUCCESS || !S_ISDIR(st.st_mode))
      return ERROR_PATH_NOT_FOUND;
    file = mapped.path;
  }
  auto doc = std::make_unique<Document>();
  doc->root = doc->xml.append_child(kRootName);
  if (!doc->root || SetAttributeOn(doc->root, kPrologName, name) ||
      SetAttributeOn(doc->root, kPrologDescription, description))
    return ERROR_NOT_ENOUGH_MEMORY;
  doc->file = std::move(file);
  doc->written = true;
  const Guard lock(*this);
  doc->base = nextHandle_.load();
  handleFloor_.store(doc->base, std::memory_order_relaxed);
  writeError_.store(ERROR_SUCCESS, std::memory_order_relaxed);  // a new document starts with none
  doc_ = std::move(doc);
  return ERROR_SUCCESS;
}

DWORD KesDOG::Load(std::string bytes, bool utf8Only) {
  auto doc = std::make_unique<Document>();
  std::string why;
  const DWORD error = [&]() -> DWORD {
    const pugi::xml_parse_result parsed = doc->xml.load_buffer(
        bytes.data(), bytes.size(), kParseOptions, utf8Only ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!parsed) {
      why = ParsePlace(bytes, parsed) + parsed.description();
      return ERROR_XML_PARSE_ERROR;
    }
    doc->root = doc->xml.document_element();
    if (!doc->root) {
      why = "no element";
      return ERROR_XML_PARSE_ERROR;
    }
    // What the parser would read as a NUL would lose the rest of its value without a word.
    if (RefersToNothing(bytes, utf8Only)) {
      why = "a character reference to no character";
      return ERROR_XML_PARSE_ERROR;
    }
    return CleanTree(doc->xml, why);
  }();
  const Guard lock(*this);
  parseError_ = std::move(why);
  if (error) return error;
  doc->base = nextHandle_.load();
  handleFloor_.store(doc->base, std::memory_order_relaxed);
  writeError_.store(ERROR_SUCCESS, std::memory_order_relaxed);  // a new document starts with none
  doc_ = std::move(doc);
  return ERROR_SUCCESS;
}

std::string KesDOG::ParseError() const {
  const std::lock_guard hold(mutex_);
  return parseError_;
}

DWORD KesDOG::InitializeReadXML(const char16_t* path, int) {
  std::string bytes;
  const DWORD error = ReadFileBytes(path, bytes);
  return error ? error : Load(std::move(bytes), false);
}

DWORD KesDOG::InitializeReadXMLstring(const char16_t* text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  return Load(kes::text::toUtf8(text), true);
}

DWORD KesDOG::InitializeReadXMLCrypt(const char16_t* path, const char16_t* passPhrase, int keyMode, int) {
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  CCryptorHandle cipher;
  retcode rc = cipher.Initialize(keyMode, CRYPT_ALG_AES, MakeCryptorKey(passPhrase));
  if (rc.IsSuccess() && !cipher.GetCryptor()) rc = retcode(static_cast<DWORD>(NTE_BAD_KEY));
  std::string bytes;
  FileIntegrity integrity = FileIntegrity::kUnchecked;
  if (rc.IsSuccess()) rc = cipher.DecryptFileTo(path, bytes, &integrity);
  if (!rc.IsSuccess()) return rc.GetCode() ? static_cast<DWORD>(rc.GetCode()) : static_cast<DWORD>(NTE_BAD_KEY);
  if (integrity == FileIntegrity::kUnchecked)
    DebugTrace(u"KesDOG::InitializeReadXMLCrypt: %s is in the older format, read without an integrity check", path);
  return Load(std::move(bytes), false);
}

DWORD KesDOG::Close() {
  const Guard lock(*this);
  if (!doc_) return ERROR_SUCCESS;
  if (doc_->written && !doc_->file.empty()) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (!WriteWithWaiting(doc_->root, text)) {
      PutInWaiting(Needs::kAll, 0);
      text.resize(text.find('\n') + 1);
      text += Serialize(doc_->root, true);
    }
    const DWORD error = kes::fs::replaceHostFile(doc_->file, text);
    if (error) return error;
  }
  doc_.reset();
  return ERROR_SUCCESS;
}

bool KesDOG::GetPrologName(QString* name) const { return GetAttribute(0, u"Name", name); }

bool KesDOG::GetPrologDescription(QString* description) const { return GetAttribute(0, u"Description", description); }

LONG KesDOG::InsertObject(const char16_t* name, LONG parent) {
  const std::string element = NodeName(name);
  const Guard lock(*this, Needs::kSubtree, parent);
  pugi::xml_node under = doc_ ? doc_->Node(parent) : pugi::xml_node();
  if (!under) return NoHandle(Noted(ERROR_INVALID_HANDLE));
  if (gFailInserts.load(std::memory_order_relaxed)) return NoHandle(Noted(ERROR_NOT_ENOUGH_MEMORY));
  const LONG handle = IssueHandle();
  if (!handle) return NoHandle(Noted(ERROR_NO_MORE_ITEMS));
  const pugi::xml_node node = under.append_child(element.c_str());
  if (!node) return NoHandle(Noted(ERROR_NOT_ENOUGH_MEMORY));
  doc_->Bind(handle, node);
  return handle;
}

LONG KesDOG::InsertObjectCopy(KesDOG* source, LONG sourceHandle, LONG parent) {
  if (!source) return NoHandle(Noted(ERROR_INVALID_PARAMETER));
  std::optional<Guard> first, second;
  if (source == this) {
    first.emplace(*this, Needs::kAll);
  } else {
    const bool mineFirst = std::less<const KesDOG*>()(this, source);
    first.emplace(mineFirst ? *this : *source, Needs::kSubtree, mineFirst ? parent : sourceHandle);
    second.emplace(mineFirst ? *source : *this, Needs::kSubtree, mineFirst ? sourceHandle : parent);
  }
  const pugi::xml_node from = source->doc_ ? source->doc_->Node(sourceHandle) : pugi::xml_node();
  pugi::xml_node under = doc_ ? doc_->Node(parent) : pugi::xml_node();
  if (!from || !under) return NoHandle(Noted(ERROR_INVALID_HANDLE));
  if (gFailCopies.load(std::memory_order_relaxed)) return NoHandle(Noted(ERROR_NOT_ENOUGH_MEMORY));
  const LONG handle = IssueHandle();
  if (!handle) return NoHandle(Noted(ERROR_NO_MORE_ITEMS));
  const pugi::xml_node copy = under.append_copy(from);
  if (!copy) return NoHandle(Noted(ERROR_NOT_ENOUGH_MEMORY));
  doc_->Bind(handle, copy);
  return handle;
}

DWORD KesDOG::AppendObjects(LONG parent, const KesDOGElements& elements, LONG* lastHandle, bool releaseParent) {
  if (lastHandle) *lastHandle = 0;
  const Guard lock(*this, Needs::kSubtree, parent);
  return Noted(AppendLocked(parent, elements, lastHandle, releaseParent));
}

void KesDOG::AppendObjectsLater(LONG parent, const KesDOGElements& elements, bool releaseParent, LONG within) {
  // Named before the element is pushed: whoever takes it from the stack sees where it goes.
  LONG lane = laterWithin_.load(std::memory_order_relaxed);
  while (lane != within && lane != 0 &&
         !laterWithin_.compare_exchange_weak(lane, lane == kNoneLater ? within : 0, std::memory_order_relaxed)) {
  }
  KeptMemory& memory = *kept_;
  memory.Hold();
  Pending* item = nullptr;
  try {
    item = new (memory.allocate(sizeof(Pending), alignof(Pending)))
        Pending{nullptr, parent, releaseParent, 0, elements.Tight(&memory), &memory};
  } catch (...) {
    memory.Let();
    throw;
  }
  item->next = pending_.load(std::memory_order_relaxed);
  while (!pending_.compare_exchange_weak(item->next, item, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void KesDOG::TakePending() const {
  if (!pending_.load(std::memory_order_relaxed)) return;
  Pending* newestFirst = pending_.exchange(nullptr, std::memory_order_acquire);
  Pending* inOrder = nullptr;
  while (newestFirst) {
    Pending* next = newestFirst->next;
    newestFirst->next = inOrder;
    inOrder = newestFirst;
    newestFirst = next;
  }
  const LONG issued = nextHandle_.load(std::memory_order_relaxed);
  while (inOrder) {
    PendingPtr item(inOrder);
    inOrder = item->next;
    item->next = nullptr;
    if (!doc_) continue;
    Document& doc = *doc_;
    // A parent neither in the tree nor carried by a waiting element is not open: it takes nothing.
    const bool rooted = static_cast<bool>(doc.Node(item->parent));
    const Document::Waiting* known = doc.Slot(item->parent);
    if (!rooted && !(known && known->carried)) continue;
    item->order = doc.nextOrder++;
    for (const KesDOGElements::Element& element : item->elements.elements_)
      if (element.handle && doc.Answers(element.handle, issued)) doc.Slot(element.handle, true)->carried = true;
    Document::Waiting& list = *doc.Slot(item->parent, true);
    if (!list.first) {
      list.first = item.get();
      list.rooted = rooted;
      if (rooted) doc.rootedParents.push_back(item->parent);
    } else {
      list.last->next = item.get();
    }
    list.last = item.release();
    ++doc.waitingItems;
  }
}

bool KesDOG::ApartFromLater(LONG handle) const {
  const LONG lane = laterWithin_.load(std::memory_order_relaxed);
  if (lane <= 0 || !doc_) return false;
  const pugi::xml_node top = doc_->Node(handle), within = doc_->Node(lane);
  return top && within && !AtOrBelow(top, within) && !AtOrBelow(within, top);
}

void KesDOG::PutInWaiting(Needs needs, LONG handle) const {
  // The stack is looked at first: whatever is on it was named within before it was pushed.
  if (pending_.load(std::memory_order_acquire) && (needs == Needs::kAll || !ApartFromLater(handle))) TakePending();
  if (!doc_ || doc_->waitingItems == 0) return;
  Document& doc = *doc_;
  pugi::xml_node top = doc.Node(handle);
  const Document::Waiting* slot = doc.Slot(handle);
  if (!top) {
    // An element still waiting is answered once everything before it is in.
    if (!slot || !slot->carried) return;
    needs = Needs::kAll;
  } else if (handle != 0 && slot && slot->first) {
    // What waits under the handle itself may release it.
    needs = std::max(needs, Needs::kSubtree);
  }
  if (needs == Needs::kNone) return;
  if (needs == Needs::kAll) top = doc.xml;
  std::vector<LONG> parents;
  for (LONG parent : doc.rootedParents) {
    const pugi::xml_node under = doc.Node(parent);
    // A parent closed meanwhile: its elements go nowhere, and are done with.
    if (!under || AtOrBelow(under, top)) parents.push_back(parent);
  }
  if (!parents.empty()) PutInLists(std::move(parents));
  // What is left then waits under handles no element will answer.
  if (needs == Needs::kAll) doc.ForgetWaiting();
}

void KesDOG::PutInLists(std::vector<LONG> parents) const {
  Document& doc = *doc_;
  // Something is appended, so the object is not a const one.
  auto& self = const_cast<KesDOG&>(*this);
  // The lists' elements go in by call order: a list under a waiting element joins once that is in.
  using Next = std::pair<std::uint64_t, LONG>;
  std::priority_queue<Next, std::vector<Next>, std::greater<>> queue;
  const auto enqueue = [&](LONG parent, Document::Waiting& list) {
    list.queued = true;
    queue.emplace(list.first->order, parent);
  };
  for (LONG parent : parents) enqueue(parent, *doc.Slot(parent, false));
  while (!queue.empty()) {
    const LONG parent = queue.top().second;
    queue.pop();
    Document::Waiting* list = doc.Slot(parent, false);
    PendingPtr item(list->first);
    list->first = item->next;
    --doc.waitingItems;
    if (list->first) {
      queue.emplace(list->first->order, parent);
    } else {
      if (list->rooted) std::erase(doc.rootedParents, parent);
      list->last = nullptr;
      list->rooted = list->queued = false;
    }
    // Nobody waits for this append's result: a failure marks the document, as a refused insert does.
    self.Noted(self.AppendLocked(item->parent, item->elements, nullptr, item->releaseParent));
    for (const KesDOGElements::Element& element : item->elements.elements_) {
      Document::Waiting* inner = element.handle ? doc.Slot(element.handle, false) : nullptr;
      if (!inner || !inner->carried) continue;
      inner->carried = false;
      if (inner->first && !inner->queued) enqueue(element.handle, *inner);
    }
  }
}

KesDOG::Guard::Guard(const KesDOG& document, Needs needs, LONG handle) : document_(document) {
  document_.mutex_.lock();
  document_.PutInWaiting(needs, handle);
}

KesDOG::Guard::~Guard() { document_.mutex_.unlock(); }

DWORD KesDOG::AppendLocked(LONG parent, const KesDOGElements& elements, LONG* lastHandle, bool releaseParent) {
  using Index = KesDOGElements::Index;
  constexpr Index kNone = KesDOGElements::kNone;
  pugi::xml_node under = doc_ ? doc_->Node(parent) : pugi::xml_node();
  if (!under) return ERROR_INVALID_HANDLE;
  const LONG handle = lastHandle && !elements.Empty() ? IssueHandle() : 0;
  if (lastHandle && !elements.Empty() && !handle) return ERROR_NO_MORE_ITEMS;
  const LONG issued = nextHandle_.load(std::memory_order_relaxed);
  pugi::xml_node last;
  // Depth first along the links, without recursion: into is the node the element goes under.
  pugi::xml_node into = under;
  for (Index i = elements.firstTop_; i != kNone;) {
    const KesDOGElements::Element& element = elements.elements_[i];
    pugi::xml_node node = into.append_child(elements.String(element.name));
    if (!node) return ERROR_NOT_ENOUGH_MEMORY;
    // The element's attribute names are distinct already, so none needs looking up.
    for (std::uint32_t a = element.firstAttribute; a != kNone; a = elements.attributes_[a].next) {
      const KesDOGElements::Attribute& attribute = elements.attributes_[a];
      if (!node.append_attribute(elements.String(attribute.name)).set_value(elements.String(attribute.value)))
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (element.text != KesDOGElements::kEmpty && !node.append_child(pugi::node_pcdata).set_value(elements.String(element.text)))
      return ERROR_NOT_ENOUGH_MEMORY;
    if (element.handle >= doc_->base && element.handle < issued && !doc_->Node(element.handle))
      doc_->Bind(element.handle, node);
    if (element.parent == KesDOGElements::kTop) last = node;
    if (element.firstChild != kNone) {
      into = node;
      i = element.firstChild;
      continue;
    }
    // On to the next sibling, of this element or of the nearest ancestor that has one.
    while (i != kNone && elements.elements_[i].next == kNone) {
      i = elements.elements_[i].parent;
      if (i != kNone) into = into.parent();
    }
    if (i != kNone) i = elements.elements_[i].next;
  }
  if (handle) {
    doc_->Bind(handle, last);
    *lastHandle = handle;
  }
  if (releaseParent && parent != 0) doc_->handles[static_cast<std::size_t>(parent - doc_->base)] = pugi::xml_node();
  return ERROR_SUCCESS;
}

DWORD KesDOG::AddAttribute(LONG handle, const char16_t* name, const char16_t* value) {
  return SetAttribute(handle, name, value);
}

DWORD KesDOG::SetAttribute(LONG handle, const char16_t* name, const char16_t* value) {
  const Lookup attribute(name);
  std::string text;
  if (!XmlText(value, text)) return Noted(ERROR_INVALID_DATA);
  const Guard lock(*this, Needs::kNone, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) return Noted(ERROR_INVALID_HANDLE);
  pugi::xml_attribute existing = attribute.Attribute(node);
  if (existing) return Noted(existing.set_value(text.c_str()) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
  return Noted(SetAttributeOn(node, attribute.written, text));
}

bool KesDOG::GetAttribute(LONG handle, const char16_t* name, QString* value) const {
  const Lookup attribute(name);
  const Guard lock(*this, Needs::kNone, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  const pugi::xml_attribute a = attribute.Attribute(node);
  if (!a) return false;
  if (value) *value = ValueFromTree(a.value());
  return true;
}

DWORD KesDOG::AddProperty(LONG handle, const char16_t* name, const char16_t* value,
                          const KesDOGAttributes* attributes) {
  std::string text;
  if (!XmlText(value, text)) return Noted(ERROR_INVALID_DATA);
  return Noted(AddPropertyText(handle, name, text, attributes));
}

DWORD KesDOG::AddPropertyText(LONG handle, const char16_t* name, const std::string& text,
                              const KesDOGAttributes* attributes) {
  const std::string element = NodeName(name);
  std::vector<std::pair<std::string, std::string>> extra;
  if (attributes) {
    for (const auto& [attributeName, attributeValue] : *attributes) {
      std::string v;
      if (!XmlText(Utf16(attributeValue), v)) return ERROR_INVALID_DATA;
      extra.emplace_back(NodeName(Utf16(attributeName)), std::move(v));
    }
  }
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) return ERROR_INVALID_HANDLE;
  pugi::xml_node property = node.append_child(element.c_str());
  if (!property) return ERROR_NOT_ENOUGH_MEMORY;
  for (const auto& [attributeName, attributeValue] : extra)
    if (const DWORD error = SetAttributeOn(property, attributeName, attributeValue)) return error;
  if (!text.empty() && !property.append_child(pugi::node_pcdata).set_value(text.c_str()))
    return ERROR_NOT_ENOUGH_MEMORY;
  return ERROR_SUCCESS;
}

DWORD KesDOG::AddProperty(LONG handle, const char16_t* name, LONG value, const KesDOGAttributes* attributes) {
  return Noted(AddPropertyText(handle, name, Decimal(value), attributes));
}

DWORD KesDOG::SetProperty(LONG handle, const char16_t* name, const char16_t* value) {
  const Lookup element(name);
  std::string text;
  if (!XmlText(value, text)) return Noted(ERROR_INVALID_DATA);
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) return Noted(ERROR_INVALID_HANDLE);
  pugi::xml_node property = element.Child(node);
  if (!property) property = node.append_child(element.written.c_str());
  if (!property) return Noted(ERROR_NOT_ENOUGH_MEMORY);
  return Noted(doc_->SetContent(property, text));
}

DWORD KesDOG::SetProperty(LONG handle, const char16_t* name, LONG value) {
  const std::u16string text = kes::text::toUtf16(Decimal(value));
  return SetProperty(handle, name, text.c_str());
}

DWORD KesDOG::SetProperty(LONG handle, const char16_t* name, const KESTIMESTAMP& value) {
  return SetProperty(handle, name, value.GetString().c_str());
}

bool KesDOG::GetProperty(LONG handle, const char16_t* name, QString* value) const {
  const Lookup element(name);
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  const pugi::xml_node property = element.Child(node);
  if (!property) return false;
  std::string joined;
  if (value) *value = ValueFromTree(WholeText(property, joined));
  return true;
}

bool KesDOG::GetProperty(LONG handle, const char16_t* name, LONG* value) const {
  const Lookup element(name);
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  const pugi::xml_node property = element.Child(node);
  LONG number = 0;
  std::string joined;
  if (!property || !ParseLong(WholeText(property, joined), number)) return false;
  if (value) *value = number;
  return true;
}

bool KesDOG::GetObjectW(LONG* handle, const char16_t* name, LONG parent, int) {
  if (!handle) return false;
  const Lookup element(name);
  const Guard lock(*this, Needs::kSubtree, parent);
  pugi::xml_node under = doc_ ? doc_->Node(parent) : pugi::xml_node();
  const pugi::xml_node found = name ? element.Child(under) : FirstElement(under);
  if (!found) return false;
  const LONG issued = IssueHandle();
  if (!issued) return false;
  doc_->Bind(issued, found);
  *handle = issued;
  return true;
}

bool KesDOG::GetObjects(std::vector<LONG>* handles, const char16_t* name, LONG parent, int) {
  if (!handles) return false;
  handles->clear();
  const Lookup element(name);
  const Guard lock(*this, Needs::kSubtree, parent);
  pugi::xml_node under = doc_ ? doc_->Node(parent) : pugi::xml_node();
  const std::string& wanted = element.ChildName(under);
  for (pugi::xml_node child = under.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || (name && wanted != child.name())) continue;
    const LONG issued = IssueHandle();
    if (!issued) break;
    doc_->Bind(issued, child);
    handles->push_back(issued);
  }
  return !handles->empty();
}

DWORD KesDOG::GetObjectValues(LONG handle, QString* name, QString* text, KesDOGAttributes* attributes,
                              bool* hasChildren) const {
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) return ERROR_INVALID_HANDLE;
  if (name) *name = FromUtf8(node.name());
  std::string joined;
  if (text) *text = ValueFromTree(WholeText(node, joined));
  if (attributes) *attributes = AttributesOf(node);
  if (hasChildren) *hasChildren = static_cast<bool>(FirstElement(node));
  return ERROR_SUCCESS;
}

bool KesDOG::GetObjectHasChild(LONG handle) const {
  bool children = false;
  return GetObjectValues(handle, nullptr, nullptr, nullptr, &children) == ERROR_SUCCESS && children;
}

bool KesDOG::IsWithin(LONG handle, LONG within) const {
  const Guard lock(*this, Needs::kNone, handle);
  const pugi::xml_node outer = doc_ ? doc_->Node(within) : pugi::xml_node();
  return outer && AtOrBelow(doc_->Node(handle), outer);
}

DWORD KesDOG::RemoveAllChilds(LONG handle) {
  const Guard lock(*this, Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) return ERROR_INVALID_HANDLE;
  doc_->SetContent(node, std::string());
  return ERROR_SUCCESS;
}

DWORD KesDOG::CloseHandle(LONG handle) {
  if (handle == 0) return ERROR_SUCCESS;
  const Guard lock(*this, Needs::kSubtree, handle);
  if (!doc_ || !doc_->Node(handle)) return ERROR_INVALID_HANDLE;
  doc_->handles[static_cast<std::size_t>(handle - doc_->base)] = pugi::xml_node();
  return ERROR_SUCCESS;
}

DWORD KesDOG::CloseHandles(const std::vector<LONG>& handles) {
  DWORD first = ERROR_SUCCESS;
  for (LONG handle : handles) {
    const DWORD error = CloseHandle(handle);
    if (error && !first) first = error;
  }
  return first;
}

bool KesDOG::WriteWithWaiting(const pugi::xml_node& element, std::string& out) const {
  using Index = KesDOGElements::Index;
  constexpr Index kNone = KesDOGElements::kNone;
  const Document& doc = *doc_;
  if (doc.waitingItems == 0) {
    out += Serialize(element, true);
    return true;
  }
  // The elements a list adds, by their top elements: up to the one that releases the parent, since
  // later ones find it closed (the top level is never released).
  using Top = std::pair<const KesDOGElements*, Index>;
  const auto addTops = [](const Pending& item, std::vector<Top>& tops) {
    for (Index i = item.elements.firstTop_; i != kNone; i = item.elements.elements_[i].next)
      tops.emplace_back(&item.elements, i);
  };
  const auto listed = [](const Document::Waiting& list, LONG parent, auto&& take) {
    for (const Pending* item = list.first; item; item = item->next) {
      take(*item);
      if (item->releaseParent && parent != 0) break;
    }
  };
  // Rooted lists by the node they go under, merged in call order when several handles answer it.
  // Looked up for every element written: kept by the node's identity, not searched.
  std::unordered_map<pugi::xml_node_struct*, std::vector<const Pending*>> byNode;
  for (LONG parent : doc.rootedParents) {
    const pugi::xml_node under = doc.Node(parent);
    if (!under) continue;
    std::vector<const Pending*>& items = byNode[under.internal_object()];
    listed(*doc.Slot(parent), parent, [&](const Pending& item) { items.push_back(&item); });
  }
  for (auto& [node, items] : byNode)
    std::sort(items.begin(), items.end(), [](const Pending* a, const Pending* b) { return a->order < b->order; });
  const LONG issued = nextHandle_.load(std::memory_order_relaxed);

  // pugixml's indentation: before an element a line feed unless text came just before, and the depth's
  // tabs; a closing tag likewise.
  constexpr int kNewline = 1, kIndent = 2;
  int flags = kIndent;
  struct Open {
    const char* name;
    pugi::xml_node child;  // the tree's children left
    const KesDOGElements* elements = nullptr;
    Index next = kNone;  // the buffer's children left
    std::vector<Top> tops;  // then the waiting elements
    std::size_t top = 0;
  };
  std::vector<Open> open;
  const auto startLine = [&] {
    if (flags & kNewline) out += '\n';
    if (flags & kIndent) out.append(open.size(), '\t');
    flags = kNewline | kIndent;
  };
  // Writes an element's start; true when it has content to follow.
  const auto startTree = [&](pugi::xml_node node) {
    startLine();
    out += '<';
    AppendName(out, node.name());
    for (pugi::xml_attribute a : node.attributes()) {
      out += ' ';
      AppendName(out, a.name());
      out += "=\"";
      AppendEscaped(out, a.value(), kEscapeAttribute);
      out += '"';
    }
    std::vector<Top> tops;
    const auto at = byNode.find(node.internal_object());
    if (at != byNode.end())
      for (const Pending* item : at->second) addTops(*item, tops);
    if (!node.first_child() && tops.empty()) {
      out += " />";
      return;
    }
    out += '>';
    open.push_back({node.name(), node.first_child(), nullptr, kNone, std::move(tops), 0});
  };
  const auto startWaiting = [&](const KesDOGElements& elements, Index index) {
    const KesDOGElements::Element& element = elements.elements_[index];
    startLine();
    out += '<';
    AppendName(out, elements.String(element.name));
    for (std::uint32_t a = element.firstAttribute; a != kNone; a = elements.attributes_[a].next) {
      out += ' ';
      AppendName(out, elements.String(elements.attributes_[a].name));
      out += "=\"";
      AppendEscaped(out, elements.String(elements.attributes_[a].value), kEscapeAttribute);
      out += '"';
    }
    std::vector<Top> tops;
    if (element.handle && doc.Answers(element.handle, issued)) {
      const Document::Waiting* list = doc.Slot(element.handle);
      if (list && !list->rooted)
        listed(*list, element.handle, [&](const Pending& item) { addTops(item, tops); });
    }
    const bool text = element.text != KesDOGElements::kEmpty;
    if (!text && element.firstChild == kNone && tops.empty()) {
      out += " />";
      return;
    }
    out += '>';
    if (text) {
      AppendEscaped(out, elements.String(element.text), kEscapeText);
      flags = 0;
    }
    open.push_back({elements.String(element.name), pugi::xml_node(), &elements, element.firstChild, std::move(tops), 0});
  };

  startTree(element);
  while (!open.empty()) {
    Open& current = open.back();
    if (current.child) {
      const pugi::xml_node child = current.child;
      current.child = child.next_sibling();
      switch (child.type()) {
        case pugi::node_element: startTree(child); break;
        case pugi::node_pcdata:
          AppendEscaped(out, child.value(), kEscapeText);
          flags = 0;
          break;
        case pugi::node_cdata:
          AppendCdata(out, child.value());
          flags = 0;
          break;
        default: return false;
      }
      continue;
    }
    if (current.next != kNone) {
      const Index child = current.next;
      current.next = current.elements->elements_[child].next;
      startWaiting(*current.elements, child);
      continue;
    }
    if (current.top < current.tops.size()) {
      const Top child = current.tops[current.top++];
      startWaiting(*child.first, child.second);
      continue;
    }
    const char* name = current.name;
    open.pop_back();
    if (flags & kNewline) out += '\n';
    if (flags & kIndent) out.append(open.size(), '\t');
    out += "</";
    AppendName(out, name);
    out += '>';
    flags = kNewline | kIndent;
  }
  if (flags & kNewline) out += '\n';
  return true;
}

QString KesDOG::GetXMLstring(LONG handle, int indent) const {
  // Indented text is written with the waiting elements where they go, without putting them in.
  const Guard lock(*this, indent ? Needs::kNone : Needs::kSubtree, handle);
  pugi::xml_node node = doc_ ? doc_->Node(handle) : pugi::xml_node();
  if (!node) {
    kes::win32::setLastError(ERROR_INVALID_HANDLE);
    return QString();
  }
  std::string text;
  if (!indent || !WriteWithWaiting(node, text)) {
    PutInWaiting(Needs::kSubtree, handle);
    text = Serialize(node, indent != 0);
  }
  return FromUtf8(text);
}

namespace {

// A value or label as part of one line: each character that would end a line is written as its picture
// (CR as U+240D, LF as U+240A), so that no value starts a line of the text.
QString OnOneLine(QString text) {
  for (QChar& c : text) {
    switch (c.unicode()) {
      case u'\n': c = QChar(0x240A); break;
      case u'\v': c = QChar(0x240B); break;
      case u'\f': c = QChar(0x240C); break;
      case u'\r': c = QChar(0x240D); break;
      case 0x85:
      case 0x2028:
      case 0x2029: c = QChar(0x2424); break;
      default: break;
    }
  }
  return text;
}

}  // namespace

QString KesDOG::XMLtoText(KesDOG* document, LONG handle, const char16_t* indentation, int nested, int skipEmpty,
                          const char16_t* separator, KesDOGLabelFunction label, void* user) {
  if (!document) return QString();
  // The lines are gathered under the lock and labelled after it, so that a label may read the document.
  struct Line {
    int depth;
    QString name, text;
    KesDOGAttributes attributes;
  };
  std::vector<Line> lines;
  {
    const Guard lock(*document, Needs::kSubtree, handle);
    const pugi::xml_node top = document->doc_ ? document->doc_->Node(handle) : pugi::xml_node();
    if (!top) return QString();
    // Depth-first without recursion: a file may nest deeper than a stack would.
    std::vector<std::pair<pugi::xml_node, int>> pending{{top, 0}};
    while (!pending.empty()) {
      const auto [node, depth] = pending.back();
      pending.pop_back();
      std::string joined;
      const char* text = WholeText(node, joined);
      bool children = false;
      for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
        if (child.type() != pugi::node_element) continue;
        children = true;
        pending.emplace_back(child, depth + 1);
      }
      if (skipEmpty && !*text && !children) continue;
      lines.push_back({depth, FromUtf8(node.name()), FromUtf8(text), label ? AttributesOf(node) : KesDOGAttributes()});
    }
  }
  const QString start = FromUtf8(kes::text::toUtf8(View(indentation)));
  const QString between = FromUtf8(kes::text::toUtf8(View(separator)));
  QString out;
  for (const Line& entry : lines) {
    QString line = start;
    if (nested) line += QString(entry.depth, u'\t');
    line += OnOneLine(label ? label(entry.name, entry.attributes, user) : entry.name);
    line += between;
    if (!entry.text.isEmpty()) {
      line += u' ';
      line += OnOneLine(entry.text);
    }
    line += u"\r\n";
    out += line;
  }
  return out;
}

QString KesDOG::normalize_StringToNodeName(const char16_t* text) { return FromUtf8(NodeName(text)); }

std::u16string KesDOG::CarriableText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (Carriable(NextCodePoint(text, i))) out.append(text.substr(at, i - at));
    else out += u'\uFFFD';
  }
  return out;
}

QString KesDOG::validXMLElementName(const char16_t* text) { return normalize_StringToNodeName(text); }

void KesDOGTesting::FailCopies(bool fail) { gFailCopies.store(fail, std::memory_order_relaxed); }

void KesDOGTesting::FailInserts(bool fail) { gFailInserts.store(fail, std::memory_order_relaxed); }
