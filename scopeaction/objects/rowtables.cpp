#include "scopeaction/objects/rowtables.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view scopeObjectRows;
}

namespace {

constexpr std::array<std::u16string_view, 14> kRequests = {
    u"acct", u"os", u"wus", u"mem", u"agt", u"netcfg", u"users", u"power", u"autologin",
    u"cpus", u"videos", u"mobo", u"ping", u"none"};

constexpr std::array<std::u16string_view, 26> kConversions = {
    u"text",      u"bool",     u"u32",        u"u64",      u"time",     u"zero",     u"count",
    u"version",   u"domainrole", u"suite",    u"waketype", u"language", u"chassis",  u"wusmode",
    u"wusday",    u"memtotal", u"memarrays",  u"memslots", u"memfree",  u"crypt",    u"loggedin",
    u"poweraction", u"vproavail", u"vproaddr", u"ping",   u"missing"};

}  // namespace

bool SA_TokenizeRowLine(std::string_view line, std::vector<std::string>* tokens, std::vector<bool>* quoted) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string token;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) token += line[i++];
        else token += c;
      }
      if (!closed) return false;
      quoted->push_back(true);
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') token += line[i++];
      quoted->push_back(false);
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

bool SA_RowLineReader::Next(std::vector<std::string>* tokens, std::vector<bool>* quoted, bool* unterminated) {
  *unterminated = false;
  while (at_ <= text_.size()) {
    const std::size_t end = std::min(text_.find('\n', at_), text_.size());
    const std::string_view line = text_.substr(at_, end - at_);
    at_ = end + 1;
    ++lineNumber_;
    tokens->clear();
    quoted->clear();
    if (!SA_TokenizeRowLine(line, tokens, quoted)) {
      *unterminated = true;
      return false;
    }
    if (!tokens->empty() && (quoted->front() || !tokens->front().starts_with('#'))) return true;
  }
  lineNumber_ = 0;
  return false;
}

namespace {

bool Number(const std::string& text, int* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && *out >= 0;
}

const OBJECT_DEF* Find(const std::vector<SAO_ObjectDefTable::Entry>& descriptors, std::u16string_view name) {
  for (const SAO_ObjectDefTable::Entry& entry : descriptors)
    if (entry.className == name) return &entry.def;
  return nullptr;
}

std::u16string RowName(const OBJECT_DEF& def, bool method, int row) {
  const char16_t* name = method ? (row < def.methodCount ? def.methods[row].name : nullptr)
                                : (row < def.attributeCount ? def.attributes[row].name : nullptr);
  return name ? std::u16string(name) : std::u16string();
}

bool Known(std::u16string_view conversion) {
  if (conversion.starts_with(u"flag:0x") && conversion.size() > 7) return true;
  return std::find(kConversions.begin(), kConversions.end(), conversion) != kConversions.end();
}

std::unique_ptr<SA_RowTables> gTables;

}  // namespace

bool SA_RowTables::Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors,
                         std::string* error) {
  translations_.clear();
  computer_.clear();
  SA_RowLineReader reader(text);
  const auto fail = [&](const std::string& why) {
    if (error) *error = "row table line " + std::to_string(reader.LineNumber()) + ": " + why;
    translations_.clear();
    computer_.clear();
    return false;
  };
  const OBJECT_DEF* computer = Find(descriptors, u"SA_ComputerObject");
  std::vector<std::string> t;
  std::vector<bool> quoted;
  bool unterminated = false;
  while (reader.Next(&t, &quoted, &unterminated)) {
    if (t[0] == "translate") {
      SA_ROW_TRANSLATION row;
      if (t.size() != 7 || !quoted[5] || (t[3] != "attr" && t[3] != "method") || !Number(t[4], &row.row) ||
          !Number(t[6], &row.targetRow))
        return fail("expected: translate <class> <target class> attr|method <row> \"<name>\" <target row>");
      row.className = kes::text::toUtf16(t[1]);
      row.targetClass = kes::text::toUtf16(t[2]);
      row.method = t[3] == "method";
      row.name = kes::text::toUtf16(t[5]);
      const OBJECT_DEF* own = Find(descriptors, row.className);
      const OBJECT_DEF* target = Find(descriptors, row.targetClass);
      if (!own || !target) return fail("no descriptor of the class");
      if (RowName(*own, row.method, row.row) != row.name) return fail("the row has another name: " + t[5]);
      if (RowName(*target, row.method, row.targetRow).empty()) return fail("no such target row");
      if (Translate(row.className, row.method, row.row) >= 0) return fail("row given twice");
      translations_.push_back(std::move(row));
    } else if (t[0] == "computer") {
      SA_COMPUTER_ROW row;
      if (t.size() != 6 || !quoted[2] || !quoted[4] || !Number(t[1], &row.row))
        return fail("expected: computer <row> \"<name>\" <request> \"<key>\" <conversion>");
      row.name = kes::text::toUtf16(t[2]);
      row.request = kes::text::toUtf16(t[3]);
      row.key = t[4];
      row.conversion = kes::text::toUtf16(t[5]);
      if (!computer) return fail("no descriptor of SA_ComputerObject");
      if (row.row != static_cast<int>(computer_.size())) return fail("computer rows must follow in order");
      if (row.row >= computer->attributeCount || RowName(*computer, false, row.row) != row.name)
        return fail("the row has another name: " + t[2]);
      if (std::find(kRequests.begin(), kRequests.end(), row.request) == kRequests.end())
        return fail("unknown request " + t[3]);
      if (!Known(row.conversion)) return fail("unknown conversion " + t[5]);
      computer_.push_back(std::move(row));
    } else {
      return fail("unknown record " + t[0]);
    }
  }
  if (unterminated) return fail("unterminated text");
  if (computer && !computer_.empty() && static_cast<int>(computer_.size()) != computer->attributeCount)
    return fail("the computer rows do not cover every attribute");
  return true;
}

int SA_RowTables::Translate(std::u16string_view className, bool method, int row) const {
  for (const SA_ROW_TRANSLATION& t : translations_)
    if (t.method == method && t.row == row && t.className == className) return t.targetRow;
  return -1;
}

const SA_RowTables& SA_GetRowTables() {
  static const SA_RowTables empty;
  return gTables ? *gTables : empty;
}

std::string_view SA_BuiltInRowTableText() { return kes::embedded::scopeObjectRows; }

void SA_LoadRowTables() {
  auto tables = std::make_unique<SA_RowTables>();
  std::string error;
  if (!tables->Parse(SA_BuiltInRowTableText(), SAO_ObjectDefs(), &error)) throw std::runtime_error(error);
  gTables = std::move(tables);
}

void SA_UnloadRowTables() { gTables.reset(); }
