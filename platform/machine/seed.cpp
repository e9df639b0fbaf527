#include "platform/machine/seed.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "platform/text/utf.h"
#include "platform/win32/time.h"

namespace kes::machine {
namespace {

// Where the parts of a seed stand: QJsonDocument gives values but no lines, so the text it accepted is
// walked once more for the lines of tables, rows and fields.
struct RowPlace {
  std::size_t line = 0;
  std::vector<std::pair<std::string, std::size_t>> fields;
};

struct TablePlace {
  std::string name;
  std::size_t line = 0;
  std::vector<RowPlace> rows;
};

class Locator {
 public:
  explicit Locator(std::string_view text) : s_(text) {}

  std::vector<TablePlace> tables() {
    std::vector<TablePlace> out;
    ws();
    if (!at('{')) return out;
    ++i_;
    for (ws(); i_ < s_.size() && s_[i_] != '}'; ws()) {
      TablePlace& table = out.emplace_back();
      table.line = line_;
      table.name = key();
      if (at('[')) {
        ++i_;
        for (ws(); i_ < s_.size() && s_[i_] != ']'; ws()) {
          RowPlace& row = table.rows.emplace_back();
          row.line = line_;
          if (at('{')) {
            ++i_;
            for (ws(); i_ < s_.size() && s_[i_] != '}'; ws()) {
              const std::size_t line = line_;
              row.fields.emplace_back(key(), line);
              skip();
              comma();
            }
            ++i_;
          } else {
            skip();
          }
          comma();
        }
        ++i_;
      } else {
        skip();
      }
      comma();
    }
    return out;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      if (s_[i_] == '\n') ++line_;
      ++i_;
    }
  }

  void comma() {
    ws();
    if (at(',')) ++i_;
  }

  // A member's name and its colon; the value follows.
  std::string key() {
    std::string name = string();
    ws();
    if (at(':')) ++i_;
    ws();
    return name;
  }

  // A string at i_, decoded (JSON strings hold no raw line breaks).
  std::string string() {
    std::u16string out;
    if (!at('"')) return {};
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] != '\\') {
        std::size_t end = i_;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\') ++end;
        out += text::toUtf16(s_.substr(i_, end - i_));
        i_ = end - 1;
        continue;
      }
      if (++i_ >= s_.size()) break;
      switch (s_[i_]) {
        case 'b': out += u'\b'; break;
        case 'f': out += u'\f'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'u': {
          unsigned unit = 0;
          if (i_ + 4 < s_.size()) std::from_chars(s_.data() + i_ + 1, s_.data() + i_ + 5, unit, 16);
          out += static_cast<char16_t>(unit);
          i_ += 4;
          break;
        }
        default: out += static_cast<char16_t>(static_cast<unsigned char>(s_[i_]));
      }
    }
    ++i_;
    return text::toUtf8(out);
  }

  void skip() {
    ws();
    if (at('"')) {
      string();
    } else if (at('{') || at('[')) {
      int depth = 0;
      do {
        if (at('"')) {
          string();
          continue;
        }
        if (at('{') || at('[')) ++depth;
        if (at('}') || at(']')) --depth;
        if (at('\n')) ++line_;
        ++i_;
      } while (i_ < s_.size() && depth > 0);
    } else {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != '\n' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\r')
        ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

class Reader {
 public:
  Reader(std::u16string_view file, SeedError* error) : file_(file), error_(error) {}

  DWORD fail(std::size_t line, std::string_view field, std::string_view what) {
    if (error_) {
      error_->code = ERROR_FILE_CORRUPT;
      error_->file = file_;
      error_->line = line;
      error_->field = text::toUtf16(field);
      std::string message = text::toUtf8(file_);
      if (line) message += " line " + std::to_string(line);
      if (!field.empty()) message += std::string(line ? "," : "") + " field \"" + std::string(field) + "\"";
      message += ": " + std::string(what);
      error_->message = text::toUtf16(message);
    }
    return ERROR_FILE_CORRUPT;
  }

 private:
  std::u16string file_;
  SeedError* error_;
};

bool parseInteger(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    out = static_cast<std::int64_t>(0 - v);
    return true;
  }
  out = static_cast<std::int64_t>(v);  // 64-bit Windows numbers above the signed range keep their bits
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex(std::string_view s, std::vector<BYTE>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

const char* typeName(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "a number";
    case ColumnType::Boolean: return "true or false";
    case ColumnType::Text: return "a string";
    case ColumnType::Time: return "an ISO-8601 UTC time such as \"2011-02-22T18:00:00Z\"";
    case ColumnType::Bytes: return "a string of hex digit pairs";
    case ColumnType::Sid: return "SID text such as \"S-1-5-32-544\"";
    case ColumnType::Order: return "nothing: the store numbers the rows";
  }
  return "a value";
}

// False when the JSON value does not fit the column.
bool convert(const Column& column, const QJsonValue& v, SeedValue& out) {
  out = SeedValue{};
  if (v.isNull()) return !column.key;
  const std::string s = v.isString() ? v.toString().toStdString() : std::string();
  switch (column.type) {
    case ColumnType::Integer:
      out.kind = SeedValue::Kind::Integer;
      if (v.isDouble()) {
        const qint64 a = v.toInteger(0), b = v.toInteger(1);
        if (a != b) return false;  // not a whole number in range
        out.integer = a;
        return true;
      }
      return v.isString() && parseInteger(s, out.integer);
    case ColumnType::Boolean:
      out.kind = SeedValue::Kind::Integer;
      out.integer = v.toBool() ? 1 : 0;
      return v.isBool();
    case ColumnType::Text:
      out.kind = SeedValue::Kind::Text;
      out.text = v.toString().toStdU16String();
      return v.isString();
    case ColumnType::Time: {
      out.kind = SeedValue::Kind::Integer;
      ULONGLONG ft = 0;
      if (!v.isString() || !parseIsoTime(s, ft)) return false;
      out.integer = static_cast<std::int64_t>(ft);
      return true;
    }
    case ColumnType::Bytes: out.kind = SeedValue::Kind::Blob; return v.isString() && parseHex(s, out.blob);
    case ColumnType::Sid: out.kind = SeedValue::Kind::Text; return v.isString() && canonicalSid(s, out.text);
    case ColumnType::Order: return false;
  }
  return false;
}

// A row's key as one text: two rows give the same exactly when their key columns hold the same values, texts
// of names compared as Windows compares them. Empty for a table without key columns.
std::u16string keyOf(const Table& table, const std::vector<SeedValue>& values) {
  std::u16string key;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const Column& column = table.columns[c];
    if (!column.key) continue;
    const SeedValue& v = values[c];
    std::u16string part;
    switch (v.kind) {
      case SeedValue::Kind::Null: break;
      case SeedValue::Kind::Integer: part = text::toUtf16(std::to_string(v.integer)); break;
      case SeedValue::Kind::Blob: part.assign(v.blob.begin(), v.blob.end()); break;
      case SeedValue::Kind::Text:
        part = column.nocase || column.type == ColumnType::Sid ? text::toLower(v.text) : v.text;
        break;
    }
    key += static_cast<char16_t>(u'0' + static_cast<int>(v.kind));
    key += static_cast<char16_t>(part.size() >> 16);
    key += static_cast<char16_t>(part.size() & 0xFFFF);
    key += part;
  }
  return key;
}

std::size_t lineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n'));
}

}  // namespace

bool parseIsoTime(std::string_view s, ULONGLONG& fileTime) {
  // YYYY-MM-DDTHH:MM:SS[.f...]Z
  auto num = [&](std::size_t pos, std::size_t len, unsigned& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return false;
  if (!num(0, 4, year) || !num(5, 2, month) || !num(8, 2, day) || !num(11, 2, hour) || !num(14, 2, minute) ||
      !num(17, 2, second))
    return false;
  std::size_t i = 19;
  std::uint64_t fraction = 0;  // in 100 ns
  if (s[i] == '.') {
    std::uint64_t scale = 1000000;
    std::size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (digits < 7) fraction += static_cast<std::uint64_t>(s[i] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0) return false;
  }
  if (i + 1 != s.size() || (s[i] != 'Z' && s[i] != 'z')) return false;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return false;
  const std::int64_t days = win32::daysFromCivil(year, month, day) - win32::daysFromCivil(1601, 1, 1);
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  fileTime = static_cast<ULONGLONG>(seconds) * 10000000ULL + fraction;
  return true;
}

bool canonicalSid(std::string_view s, std::u16string& out) {
  if (s.size() < 4 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 2;;) {
    const std::size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // revision, authority, up to 15 sub-authorities
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != "1") return false;
  std::int64_t authority = 0;
  const std::string_view auth = parts[1];
  if (auth.empty() || auth[0] == '-' || !parseInteger(auth, authority) || authority < 0 || authority > 0xFFFFFFFFFFFFLL)
    return false;
  std::string canonical = "S-1-";
  if (authority <= 0xFFFFFFFFLL) {
    canonical += std::to_string(authority);
  } else {
    char buf[20];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
    canonical += buf;
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t sub = 0;
    const std::string_view p = parts[i];
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), sub, 10);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || sub > 0xFFFFFFFFULL) return false;
    canonical += "-" + std::to_string(sub);
  }
  out = text::toUtf16(canonical);
  return true;
}

DWORD fallbackValue(const Column& column, SeedValue& out) {
  out = SeedValue{};
  if (column.fallback.empty()) return ERROR_SUCCESS;
  const QByteArray wrapped =
      "[" + QByteArray(column.fallback.data(), static_cast<qsizetype>(column.fallback.size())) + "]";
  const QJsonDocument doc = QJsonDocument::fromJson(wrapped);
  if (!doc.isArray() || doc.array().size() != 1) return ERROR_INVALID_DATA;
  return convert(column, doc.array().at(0), out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD parseSeed(const Facility& facility, std::string_view json, std::u16string_view file, std::vector<SeedRows>& out,
                SeedError* error) {
  out.clear();
  Reader reader(file, error);
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  QJsonParseError parseError;
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &parseError);
  if (parseError.error != QJsonParseError::NoError)
    return reader.fail(lineAt(json, static_cast<std::size_t>(parseError.offset)), {},
                       "not well-formed JSON (" + parseError.errorString().toStdString() + ")");
  if (!doc.isObject()) return reader.fail(1, {}, "a seed is a JSON object of tables");

  const std::vector<TablePlace> places = Locator(json).tables();
  const QJsonObject top = doc.object();
  std::vector<SeedRows> result;
  for (std::size_t t = 0; t < places.size(); ++t) {
    const TablePlace& place = places[t];
    for (std::size_t u = 0; u < t; ++u)
      if (places[u].name == place.name) return reader.fail(place.line, place.name, "table named twice");
    const auto found = std::find_if(facility.tables.begin(), facility.tables.end(),
                                    [&](const Table& table) { return table.name == place.name; });
    if (found == facility.tables.end())
      return reader.fail(place.line, place.name, "no such table in facility \"" + std::string(facility.name) + "\"");
    const Table& table = *found;
    const QJsonValue rowsValue = top.value(QString::fromStdString(place.name));
    if (!rowsValue.isArray()) return reader.fail(place.line, place.name, "a table is an array of rows");
    const QJsonArray rows = rowsValue.toArray();

    SeedRows seeded;
    seeded.table = &table;
    // Looked up rather than compared with every earlier row: a seed of many rows is read in time of its size.
    const bool keyed = std::any_of(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.key; });
    std::unordered_set<std::u16string> keys;
    for (qsizetype r = 0; r < rows.size(); ++r) {
      const RowPlace* rowPlace = static_cast<std::size_t>(r) < place.rows.size() ? &place.rows[r] : nullptr;
      const std::size_t rowLine = rowPlace ? rowPlace->line : place.line;
      if (!rows.at(r).isObject()) return reader.fail(rowLine, place.name, "a row is an object of fields");
      const QJsonObject row = rows.at(r).toObject();
      auto fieldLine = [&](std::string_view name) {
        if (rowPlace)
          for (const auto& [field, line] : rowPlace->fields)
            if (field == name) return line;
        return rowLine;
      };
      if (rowPlace) {
        std::unordered_set<std::string_view> named;
        for (const auto& [field, line] : rowPlace->fields)
          if (!named.insert(field).second) return reader.fail(line, field, "field named twice");
      }
      for (auto it = row.begin(); it != row.end(); ++it) {
        const std::string name = it.key().toStdString();
        const auto column =
            std::find_if(table.columns.begin(), table.columns.end(), [&](const Column& c) { return c.name == name; });
        if (column == table.columns.end())
          return reader.fail(fieldLine(name), name, "no such field in table \"" + place.name + "\"");
        if (column->type == ColumnType::Order)
          return reader.fail(fieldLine(name), name, "the store numbers the rows of this field itself");
      }
      std::vector<SeedValue> values(table.columns.size());
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const Column& column = table.columns[c];
        const QString name = QString::fromUtf8(column.name.data(), static_cast<qsizetype>(column.name.size()));
        if (!row.contains(name)) {
          if (column.key) return reader.fail(rowLine, column.name, "the key field is missing");
          if (fallbackValue(column, values[c])) return reader.fail(rowLine, column.name, "its default is malformed");
          continue;
        }
        if (!convert(column, row.value(name), values[c]))
          return reader.fail(fieldLine(column.name), column.name,
                             std::string("expected ") + typeName(column.type) + (column.key ? "" : " or null"));
      }
      if (keyed && !keys.insert(keyOf(table, values)).second) {
        const auto key = std::find_if(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.key; });
        return reader.fail(fieldLine(key->name), key->name, "a row with this key is already given");
      }
      seeded.rows.push_back(std::move(values));
    }
    result.push_back(std::move(seeded));
  }
  std::sort(result.begin(), result.end(), [&](const SeedRows& a, const SeedRows& b) { return a.table < b.table; });
  out = std::move(result);
  return ERROR_SUCCESS;
}

}  // namespace kes::machine
