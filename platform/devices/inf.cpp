#include "platform/devices/inf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/devices/devices.h"
#include "platform/fs/winpath.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"

namespace kes::devices {
namespace {


struct Line {
  std::u16string key;  // empty for a line without "="
  std::vector<std::u16string> values;
};

using Sections = std::map<std::u16string, std::vector<Line>>;  // names lower-cased

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at the first unquoted ";" (the comment) and returns what comes before it.
std::u16string_view withoutComment(std::u16string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == u'"') quoted = !quoted;
    else if (line[i] == u';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Comma-separated fields; quotes grouped and removed ("" inside quotes is one quote).
std::vector<std::u16string> splitFields(std::u16string_view text) {
  std::vector<std::u16string> out;
  std::u16string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
        field += u'"';
        ++i;
      } else {
        quoted = !quoted;
      }
      any = true;
    } else if (c == u',' && !quoted) {
      out.emplace_back(trim(field));
      field.clear();
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !out.empty()) out.emplace_back(trim(field));
  return out;
}

Sections splitSections(std::u16string_view text) {
  Sections sections;
  std::vector<Line>* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find(u'\n');
    std::u16string_view raw = text.substr(0, end);
    text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);
    const std::u16string_view line = trim(withoutComment(raw));
    if (line.empty()) continue;
    if (line.front() == u'[') {
      const std::size_t close = line.find(u']');
      current = close == std::u16string_view::npos
                    ? nullptr
                    : &sections[text::toLower(trim(line.substr(1, close - 1)))];
      continue;
    }
    if (!current) continue;
    Line parsed;
    bool quoted = false;
    std::size_t equals = std::u16string_view::npos;
    for (std::size_t i = 0; i < line.size() && equals == std::u16string_view::npos; ++i) {
      if (line[i] == u'"') quoted = !quoted;
      else if (line[i] == u'=' && !quoted) equals = i;
    }
    if (equals != std::u16string_view::npos) {
      parsed.key = std::u16string(trim(line.substr(0, equals)));
      parsed.values = splitFields(line.substr(equals + 1));
    } else {
      parsed.values = splitFields(line);
    }
    current->push_back(std::move(parsed));
  }
  return sections;
}

// "%name%" replaced from [Strings] (an unknown name stays as written), "%%" as "%".
std::u16string substitute(std::u16string_view value, const std::map<std::u16string, std::u16string>& strings) {
  std::u16string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] != u'%') {
      out += value[i++];
      continue;
    }
    const std::size_t close = value.find(u'%', i + 1);
    if (close == std::u16string_view::npos) {
      out.append(value.substr(i));
      break;
    }
    const std::u16string_view name = value.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += u'%';
    } else if (auto it = strings.find(text::toLower(name)); it != strings.end()) {
      out += it->second;
    } else {
      out.append(value.substr(i, close - i + 1));
    }
    i = close + 1;
  }
  return out;
}

const std::vector<Line>* section(const Sections& sections, std::u16string_view name) {
  auto it = sections.find(text::toLower(name));
  return it == sections.end() ? nullptr : &it->second;
}

// The first value of a key in a section, substituted; empty when none.
std::u16string valueOf(const Sections& sections, std::u16string_view name, std::u16string_view key,
                       const std::map<std::u16string, std::u16string>& strings) {
  if (const auto* lines = section(sections, name))
    for (const Line& line : *lines)
      if (text::equalsNoCase(line.key, key) && !line.values.empty()) return substitute(line.values[0], strings);
  return {};
}

std::int64_t number(std::u16string_view s) {
  std::int64_t n = 0;
  if (s.empty() || s.size() > 9) return -1;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
  }
  return n;
}

// "mm/dd/yyyy" into a FILETIME; 0 when malformed.
ULONGLONG dateOf(std::u16string_view text) {
  const std::size_t a = text.find(u'/');
  const std::size_t b = a == std::u16string_view::npos ? a : text.find(u'/', a + 1);
  if (b == std::u16string_view::npos) return 0;
  const std::int64_t month = number(text.substr(0, a)), day = number(text.substr(a + 1, b - a - 1)),
                     year = number(text.substr(b + 1));
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1601 || year > 9999) return 0;
  const std::int64_t days = win32::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<ULONGLONG>(days * 86400LL * 10000000LL + win32::kFileTimeUnixEpoch);
}

// The models of one [Manufacturer] line: its section and each decorated form of it.
void readModels(const Sections& sections, const Line& maker, const std::map<std::u16string, std::u16string>& strings,
                InfFile& out) {
  if (maker.values.empty()) return;
  const std::u16string manufacturer = substitute(maker.key, strings);
  const std::u16string base = substitute(maker.values[0], strings);
  std::vector<std::u16string> names{base};
  for (std::size_t i = 1; i < maker.values.size(); ++i)
    if (!maker.values[i].empty()) names.push_back(base + u"." + substitute(maker.values[i], strings));
  for (const std::u16string& name : names) {
    const auto* lines = section(sections, name);
    if (!lines) continue;
    for (const Line& line : *lines) {
      if (line.values.size() < 2 || line.values[0].empty() || line.values[1].empty()) continue;
      InfModel model;
      model.description = substitute(line.key, strings);
      model.manufacturer = manufacturer;
      model.installSection = substitute(line.values[0], strings);
      for (std::size_t i = 1; i < line.values.size(); ++i)
        if (!line.values[i].empty()) model.hardwareIds.push_back(substitute(line.values[i], strings));
      if (const auto* services = section(sections, model.installSection + u".Services"))
        for (const Line& s : *services)
          if (text::equalsNoCase(s.key, u"AddService") && !s.values.empty() && model.service.empty())
            model.service = substitute(s.values[0], strings);
      if (const auto* interfaces = section(sections, model.installSection + u".Interfaces"))
        for (const Line& i : *interfaces) {
          std::u16string guid;
          if (text::equalsNoCase(i.key, u"AddInterface") && !i.values.empty() &&
              normalizeClassGuid(substitute(i.values[0], strings), guid))
            model.interfaces.push_back(text::toLower(guid));
        }
      out.models.push_back(std::move(model));
    }
  }
}

}  // namespace

const InfModel* InfFile::model(std::u16string_view hardwareId) const {
  for (const InfModel& m : models)
    for (const std::u16string& id : m.hardwareIds)
      if (text::equalsNoCase(id, hardwareId)) return &m;
  return nullptr;
}

DWORD decodeInfText(std::span<const std::uint8_t> bytes, std::u16string& text) {
  text.clear();
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (bytes.size() % 2) return ERROR_INVALID_DATA;
    text.reserve((bytes.size() - 2) / 2);
    for (std::size_t i = 2; i < bytes.size(); i += 2)
      text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return ERROR_SUCCESS;
  }
  std::string_view narrow(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (narrow.starts_with("\xEF\xBB\xBF")) narrow.remove_prefix(3);
  text = text::toUtf16(narrow);
  return ERROR_SUCCESS;
}

DWORD parseInf(std::u16string_view text, InfFile& out) {
  out = InfFile{};
  const Sections sections = splitSections(text);
  std::map<std::u16string, std::u16string> strings;
  if (const auto* lines = section(sections, u"Strings"))
    for (const Line& line : *lines)
      if (!line.key.empty() && !line.values.empty()) strings[text::toLower(line.key)] = line.values[0];

  const std::u16string signature = valueOf(sections, u"Version", u"Signature", strings);
  if (!text::equalsNoCase(signature, u"$Windows NT$") && !text::equalsNoCase(signature, u"$Chicago$"))
    return ERROR_WRONG_INF_STYLE;
  out.className = valueOf(sections, u"Version", u"Class", strings);
  std::u16string guid;
  if (out.className.empty() || !normalizeClassGuid(valueOf(sections, u"Version", u"ClassGuid", strings), guid))
    return ERROR_INVALID_CLASS;
  out.classGuid = text::toLower(guid);
  out.provider = valueOf(sections, u"Version", u"Provider", strings);
  if (const auto* lines = section(sections, u"Version"))
    for (const Line& line : *lines)
      if (text::equalsNoCase(line.key, u"DriverVer") && !line.values.empty()) {
        out.driverDate = dateOf(substitute(line.values[0], strings));
        if (line.values.size() > 1) out.driverVersion = substitute(line.values[1], strings);
      }
  if (const auto* makers = section(sections, u"Manufacturer"))
    for (const Line& maker : *makers) readModels(sections, maker, strings, out);
  return ERROR_SUCCESS;
}

DWORD readInf(const machine::Machine& computer, std::u16string_view windowsPath, InfFile& out) {
  out = InfFile{};
  int fd = -1;
  if (const DWORD rc = fs::openWindowsPath(windowsPath, computer.name(), O_RDONLY, 0, fd)) return rc;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInfBytes) {
    ::close(fd);
    return ERROR_FILE_TOO_LARGE;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  std::u16string text;
  if (const DWORD err = decodeInfText(bytes, text)) return err;
  return parseInf(text, out);
}

}  // namespace kes::devices
