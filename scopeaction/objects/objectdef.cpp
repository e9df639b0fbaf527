#include "scopeaction/objects/objectdef.h"

#include <QString>
#include <deque>
#include <memory>
#include <stdexcept>

namespace kes::embedded {
extern const std::string_view scopeObjectDescriptors;
}

namespace {

struct Token {
  std::u16string text;
  bool quoted = false;
};

// Splits a row into bare words and quoted texts; false with a reason on a broken quote or escape.
bool Tokenize(const std::u16string& line, std::vector<Token>* tokens, std::string* reason) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == u' ' || line[i] == u'\t' || line[i] == u'\r') {
      ++i;
      continue;
    }
    Token token;
    if (line[i] == u'"') {
      token.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char16_t c = line[i++];
        if (c == u'"') {
          closed = true;
          break;
        }
        if (c != u'\\') {
          token.text += c;
          continue;
        }
        if (i == line.size()) break;
        switch (line[i++]) {
          case u'n': token.text += u'\n'; break;
          case u't': token.text += u'\t'; break;
          case u'"': token.text += u'"'; break;
          case u'\\': token.text += u'\\'; break;
          default: *reason = "unknown escape"; return false;
        }
      }
      if (!closed) {
        *reason = "unterminated text";
        return false;
      }
      if (i < line.size() && line[i] != u' ' && line[i] != u'\t' && line[i] != u'\r') {
        *reason = "text not followed by a space";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != u' ' && line[i] != u'\t' && line[i] != u'\r') {
        if (line[i] == u'"') {
          *reason = "quote inside a word";
          return false;
        }
        token.text += line[i++];
      }
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

bool ParseFlags(const Token& token, std::size_t count, std::int32_t* out) {
  if (token.quoted || token.text.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (token.text[i] != u'0' && token.text[i] != u'1') return false;
    out[i] = token.text[i] - u'0';
  }
  return true;
}

struct TypeName {
  const char16_t* letters;
  SAO_DATATYPE type;
};
constexpr TypeName kTypes[] = {
    {u"U8", SDT_BYTE},    {u"I32", SDT_INT32},  {u"I64", SDT_INT64},   {u"U32", SDT_UINT32},
    {u"U64", SDT_UINT64}, {u"R32", SDT_FLOAT},  {u"R64", SDT_DOUBLE},  {u"T", SDT_TEXT},
    {u"B", SDT_BOOLEAN},  {u"D", SDT_DATETIME}, {u"S", SDT_TIMESPAN},
};

// "<letters>[[]][/<subtype>]".
bool ParseType(const Token& token, bool listAllowed, SAO_DATATYPE* type, SAO_DATASUBTYPE* subType,
               std::int32_t* isArray) {
  if (token.quoted) return false;
  std::u16string text = token.text;
  *subType = SDST_NONE;
  *isArray = 0;
  const std::size_t slash = text.find(u'/');
  if (slash != std::u16string::npos) {
    const std::u16string sub = text.substr(slash + 1);
    if (sub.size() != 1 || sub[0] < u'1' || sub[0] > u'8') return false;
    *subType = static_cast<SAO_DATASUBTYPE>(sub[0] - u'0');
    text.resize(slash);
  }
  if (text.size() > 2 && text.ends_with(u"[]")) {
    if (!listAllowed) return false;
    *isArray = 1;
    text.resize(text.size() - 2);
  }
  for (const TypeName& name : kTypes)
    if (text == name.letters) {
      *type = name.type;
      return true;
    }
  return false;
}

bool IsClassName(const Token& token) {
  if (token.quoted || token.text.empty()) return false;
  for (const char16_t c : token.text)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'))
      return false;
  return true;
}

}  // namespace

struct SAO_ObjectDefTable::Storage {
  std::deque<std::u16string> texts;
  std::deque<std::vector<OBJECT_ATTRIBUTE_SET_DEF>> sets;
  std::deque<std::vector<OBJECT_ATTRIBUTE_DEF>> attributes;
  std::deque<std::vector<OBJECT_METHOD_DEF>> methods;
  std::deque<std::vector<std::size_t>> methodArguments;  // per methods table: each row's argument table
  std::deque<std::vector<OBJECT_METHOD_ARG_DEF>> arguments;
  std::deque<std::vector<OBJECT_CHILD_DEF>> children;

  const char16_t* Keep(std::u16string text) { return texts.emplace_back(std::move(text)).c_str(); }
};

SAO_ObjectDefTable::SAO_ObjectDefTable() : storage_(new Storage) {}

SAO_ObjectDefTable::~SAO_ObjectDefTable() { delete storage_; }

const OBJECT_DEF* SAO_ObjectDefTable::Find(std::u16string_view className) const {
  for (const Entry& entry : entries_)
    if (entry.className == className) return &entry.def;
  return nullptr;
}

bool SAO_ObjectDefTable::Parse(std::string_view text, std::string* error) {
  enum Kind { kSets, kAttributes, kMethods, kChildren, kKinds };
  static const char16_t* const kKindNames[kKinds] = {u"sets", u"attributes", u"methods", u"children"};
  struct Pending {
    std::u16string className;
    const char16_t* name = nullptr;
    const char16_t* description = nullptr;
    long table[kKinds] = {-1, -1, -1, -1};
    bool shared[kKinds] = {false, false, false, false};
  };
  Storage& s = *storage_;
  std::vector<Pending> objects;
  entries_.clear();

  const QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const QStringList lines = all.split(u'\n');
  auto fail = [&](qsizetype index, const std::string& reason) {
    if (error)
      *error = "descriptor table line " + std::to_string(index + 1) + ": " + reason + ": " +
               lines[index].trimmed().left(200).toStdString();
    *storage_ = Storage();
    entries_.clear();
    return false;
  };

  for (qsizetype index = 0; index < lines.size(); ++index) {
    const QString trimmed = lines[index].trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
    const std::u16string line = trimmed.toStdU16String();
    std::vector<Token> t;
    std::string reason;
    if (!Tokenize(line, &t, &reason)) return fail(index, reason);
    if (t[0].quoted) return fail(index, "a row begins with its keyword");
    const std::u16string& keyword = t[0].text;
    auto quoted = [&](std::size_t i) { return i < t.size() && t[i].quoted; };

    if (keyword == u"object") {
      if (t.size() != 4 || !IsClassName(t[1]) || !quoted(2) || !quoted(3))
        return fail(index, "expected: object <class> \"<name>\" \"<description>\"");
      for (const Pending& other : objects)
        if (other.className == t[1].text) return fail(index, "class described twice");
      Pending& object = objects.emplace_back();
      object.className = t[1].text;
      object.name = s.Keep(t[2].text);
      object.description = s.Keep(t[3].text);
      continue;
    }
    if (objects.empty()) return fail(index, "row before the first object");
    Pending& object = objects.back();
    // The object's own table of a kind, made on its first row; a shared table takes no rows.
    auto own = [&](Kind kind, auto& tables) -> long {
      if (object.shared[kind]) return -1;
      if (object.table[kind] < 0) {
        object.table[kind] = static_cast<long>(tables.size());
        tables.emplace_back();
        if (kind == kMethods) s.methodArguments.emplace_back();
      }
      return object.table[kind];
    };

    if (keyword == u"same") {
      if (t.size() != 3 || t[1].quoted || !IsClassName(t[2])) return fail(index, "expected: same <kind> <class>");
      int kind = -1;
      for (int k = 0; k < kKinds; ++k)
        if (t[1].text == kKindNames[k]) kind = k;
      if (kind < 0) return fail(index, "unknown table kind");
      if (object.table[kind] >= 0) return fail(index, "the object already has that table");
      const Pending* source = nullptr;
      for (std::size_t i = 0; i + 1 < objects.size(); ++i)
        if (objects[i].className == t[2].text) source = &objects[i];
      if (!source || source->table[kind] < 0) return fail(index, "no earlier object with that table");
      object.table[kind] = source->table[kind];
      object.shared[kind] = true;
    } else if (keyword == u"set") {
      if (t.size() != 3 || !quoted(1) || !quoted(2)) return fail(index, "expected: set \"<name>\" \"<description>\"");
      const long table = own(kSets, s.sets);
      if (table < 0) return fail(index, "rows after a shared table");
      s.sets[table].push_back({s.Keep(t[1].text), s.Keep(t[2].text)});
    } else if (keyword == u"attr") {
      OBJECT_ATTRIBUTE_DEF row{};
      std::int32_t flags[5];
      std::int32_t isArray = 0;
      if (t.size() != 6 || !quoted(1) || !quoted(2) || !ParseType(t[3], false, &row.type, &row.subType, &isArray) ||
          !ParseFlags(t[4], 5, flags) || !quoted(5))
        return fail(index, "expected: attr \"<name>\" \"<set>\" <type> <five flags> \"<description>\"");
      const long table = own(kAttributes, s.attributes);
      if (table < 0) return fail(index, "rows after a shared table");
      row.name = s.Keep(t[1].text);
      row.parentSet = s.Keep(t[2].text);
      row.readable = flags[0];
      row.settable = flags[1];
      row.filterA = flags[2];
      row.filterB = flags[3];
      row.filterC = flags[4];
      row.description = s.Keep(t[5].text);
      s.attributes[table].push_back(row);
    } else if (keyword == u"method") {
      std::int32_t flags[3];
      if (t.size() != 5 || !quoted(1) || !quoted(2) || !ParseFlags(t[3], 3, flags) || !quoted(4))
        return fail(index, "expected: method \"<name>\" \"<set>\" <three flags> \"<description>\"");
      const long table = own(kMethods, s.methods);
      if (table < 0) return fail(index, "rows after a shared table");
      s.methods[table].push_back({s.Keep(t[1].text), s.Keep(t[2].text), nullptr, 0, flags[0], flags[1],
                                  static_cast<std::uint32_t>(flags[2]), s.Keep(t[4].text)});
      s.methodArguments[table].push_back(s.arguments.size());
      s.arguments.emplace_back();
    } else if (keyword == u"param") {
      OBJECT_METHOD_ARG_DEF row{};
      std::int32_t flags[2];
      const bool defaultOk = t.size() > 4 && (t[4].quoted || t[4].text == u"-");
      if (t.size() != 6 || !quoted(1) || !ParseType(t[2], true, &row.type, &row.subType, &row.isArray) ||
          !ParseFlags(t[3], 2, flags) || !defaultOk || !quoted(5))
        return fail(index, "expected: param \"<name>\" <type> <two flags> <\"default\" or -> \"<description>\"");
      if (object.shared[kMethods] || object.table[kMethods] < 0 || s.methods[object.table[kMethods]].empty())
        return fail(index, "parameter without its method");
      row.name = s.Keep(t[1].text);
      row.uiDisplay = flags[0];
      row.Required = flags[1];
      row.defaultValue = t[4].quoted ? s.Keep(t[4].text) : nullptr;
      row.description = s.Keep(t[5].text);
      s.arguments[s.methodArguments[object.table[kMethods]].back()].push_back(row);
    } else if (keyword == u"child") {
      std::int32_t flags[2];
      if (t.size() != 6 || !quoted(1) || !quoted(2) || !IsClassName(t[3]) || !ParseFlags(t[4], 2, flags) ||
          !quoted(5))
        return fail(index, "expected: child \"<name>\" \"<set>\" <class> <two flags> \"<description>\"");
      const long table = own(kChildren, s.children);
      if (table < 0) return fail(index, "rows after a shared table");
      s.children[table].push_back(
          {s.Keep(t[1].text), s.Keep(t[2].text), s.Keep(t[3].text), flags[0], flags[1], s.Keep(t[5].text)});
    } else {
      return fail(index, "unknown keyword");
    }
  }

  // Every table is complete: point the records at them.
  for (std::size_t table = 0; table < s.methods.size(); ++table)
    for (std::size_t row = 0; row < s.methods[table].size(); ++row) {
      const auto& arguments = s.arguments[s.methodArguments[table][row]];
      s.methods[table][row].arguments = arguments.empty() ? nullptr : arguments.data();
      s.methods[table][row].argumentCount = static_cast<std::int32_t>(arguments.size());
    }
  entries_.reserve(objects.size());
  for (const Pending& object : objects) {
    OBJECT_DEF def{object.name, object.description, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
    auto point = [](auto& tables, long table, auto*& rows, std::int32_t& count) {
      if (table < 0 || tables[table].empty()) return;
      rows = tables[table].data();
      count = static_cast<std::int32_t>(tables[table].size());
    };
    point(s.sets, object.table[kSets], def.attributeSets, def.attributeSetCount);
    point(s.attributes, object.table[kAttributes], def.attributes, def.attributeCount);
    point(s.methods, object.table[kMethods], def.methods, def.methodCount);
    point(s.children, object.table[kChildren], def.childObjects, def.childObjectCount);
    entries_.push_back({object.className, def});
  }
  return true;
}

namespace {

std::unique_ptr<SAO_ObjectDefTable> gDefinitions;

}  // namespace

const std::vector<SAO_ObjectDefTable::Entry>& SAO_ObjectDefs() {
  static const std::vector<SAO_ObjectDefTable::Entry> kNone;
  return gDefinitions ? gDefinitions->Entries() : kNone;
}

const OBJECT_DEF* SAO_GetObjectDef(const char16_t* className) {
  if (!gDefinitions || !className) return nullptr;
  return gDefinitions->Find(className);
}

std::string_view SAO_BuiltInDescriptorText() { return kes::embedded::scopeObjectDescriptors; }

LibraryStartup::Step SAO_DescriptorsStep() {
  return {"descriptors",
          [] {
            auto table = std::make_unique<SAO_ObjectDefTable>();
            std::string error;
            if (!table->Parse(SAO_BuiltInDescriptorText(), &error)) throw std::runtime_error(error);
            gDefinitions = std::move(table);
          },
          [] { gDefinitions.reset(); }};
}
