#include "database/tablerow.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "database/boundinsert.h"
#include "database/query.h"
#include "database/provider.h"
#include "platform/text/utf.h"

namespace KestravaDL {

using CoreObjects::ODataObject;

namespace {

// A fixed-size read: succeeds when the stored value is no wider than the type's width.
template <typename T>
std::optional<T> ReadFixed(const ODataObject& bag, const char* name) {
  T value{};
  std::uint64_t size = sizeof(T);
  if (!bag.GetProperty(name, &value, size)) return std::nullopt;
  return value;
}

bool IsTextual(ColumnType type) {
  return type == ColumnType::Text || type == ColumnType::Date || type == ColumnType::DataObject;
}

template <typename T>
void Digits(T value, std::u16string& out) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.assign(buffer, end);
}

// A float in the default form of a wide stream: up to six significant digits.
void FloatDigits(float value, std::u16string& out) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  out.assign(buffer, buffer + std::max(n, 0));
}

// The digits of a number column as an integer literal reads them; false for anything else.
bool IntegerLiteral(std::u16string_view digits, std::int64_t& number) {
  char narrow[24];
  if (digits.empty() || digits.size() > sizeof narrow) return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] > 0x7F) return false;
    narrow[i] = static_cast<char>(digits[i]);
  }
  const auto [end, error] = std::from_chars(narrow, narrow + digits.size(), number);
  return error == std::errc() && end == narrow + digits.size();
}

}  // namespace

bool ReadColumnValue(const ODataObject& row, const ColumnDef& column, std::u16string& value) {
  const char* name = column.PropertyName().c_str();
  switch (static_cast<std::int32_t>(column.GetType())) {
    case 0:
    case 9:
      if (auto v = ReadFixed<std::int32_t>(row, name)) return Digits(*v, value), true;
      return false;
    case 2:
      if (auto v = ReadFixed<float>(row, name)) return FloatDigits(*v, value), true;
      return false;
    case 4:
    case 6:
      if (auto v = ReadFixed<std::int64_t>(row, name)) return Digits(*v, value), true;
      return false;
    case 7:
      if (auto v = ReadFixed<std::uint64_t>(row, name)) return Digits(*v, value), true;
      return false;
    case 8:
      if (auto v = ReadFixed<std::uint8_t>(row, name)) return value.assign(*v ? u"1" : u"0"), true;
      return false;
    case 1:
    case 3:
      return row.ReadStringW(value, name);
    case 10: {
      ODataObject nested;
      if (!row.ReadObject(name, nested)) return false;
      CoreObjects::OMemObject bytes = nested.Serialize();
      value = bytes.ToHexStringW();
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The literal of a set value: text quoted for the provider with its quotes doubled, numbers as they are.
void AppendLiteral(std::u16string& out, const ColumnDef& column, const std::u16string& value) {
  if (IsTextual(column.GetType())) AppendQuotedText(out, value);
  else out += value;
}

// What UPDATE writes for a column the row does not hold.
std::u16string DefaultLiteral(const ColumnDef& column) { return column.GetType() == ColumnType::Text ? u"''" : u"0"; }

bool SkippedByUpdate(ColumnType type) { return type == ColumnType::Date || type == ColumnType::Bytes; }

bool IsPrimaryKey(const DBTableSchema& schema, const std::u16string& column) {
  for (const auto& key : schema.Keys())
    if (key->kind == KeyKind::PrimaryKey && key->column == column) return true;
  return false;
}

void RowDropLast(std::u16string& text, std::size_t count) { text.resize(text.size() > count ? text.size() - count : 0); }

// Removes the final separator only when it is there: a statement with nothing to list stays visibly
// incomplete and the database refuses it, instead of losing a character of its text.
void DropSeparator(std::u16string& text, std::u16string_view separator) {
  if (text.size() >= separator.size() && std::u16string_view(text).substr(text.size() - separator.size()) == separator)
    RowDropLast(text, separator.size());
}

}  // namespace

std::u16string DBTableRow::GetSQL(SqlStatementKind kind) {
  switch (kind) {
    case SqlStatementKind::Insert: return BuildInsertSQL();
    case SqlStatementKind::Delete: return BuildDeleteSQL();
    case SqlStatementKind::Update: return BuildUpdateSQL();
  }
  return {};
}

std::u16string DBTableRow::BuildInsertSQL() const {
  std::u16string names = u"INSERT INTO " + tableName_ + u"(";
  std::u16string values = u" VALUES(";
  std::u16string value;
  for (const auto& column : schema_->Columns()) {
    if (!ReadColumnValue(*this, *column, value)) continue;
    names += column->Name();
    names += u',';
    AppendLiteral(values, *column, value);
    values += u',';
  }
  DropSeparator(names, u",");
  DropSeparator(values, u",");
  return names + u")" + values + u")";
}

std::u16string CarriedText(std::u16string text) {
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    else if (c >= 0xD800 && c <= 0xDFFF) text[i] = 0xFFFD;
  }
  return text;
}

bool TextBoundForm(std::u16string value, BoundValue& out) {
  out = CarriedText(std::move(value));
  return true;
}

bool IntegerBoundForm(std::u16string_view digits, BoundValue& out) {
  std::int64_t number = 0;
  if (IntegerLiteral(digits, number)) {
    out = number;
    return true;
  }
  // A fraction, or an integer beyond 64 bits, as the database reads its literal: a finite real.
  char narrow[64];
  if (digits.empty() || digits.size() >= sizeof narrow) return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] > 0x7F) return false;
    narrow[i] = static_cast<char>(digits[i]);
  }
  double real = 0;
  const auto [end, error] = std::from_chars(narrow, narrow + digits.size(), real);
  if (error != std::errc() || end != narrow + digits.size() || !std::isfinite(real)) return false;
  out = real;
  return true;
}

namespace {

// A bag's records as its searches by name meet them, read where they lie: one pass over a bag instead of one
// search per column.
class RecordView : public ODataObject {
 public:
  struct Record {
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    bool met = false;  // the bag holds a record of that name
  };

  explicit RecordView(const ODataObject& bag) : ODataObject(bag) {}

  // Calls visit(name, record) for every record in scan order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    ForEachRecord([&](std::string_view name, std::uint8_t type, const std::uint8_t* value, std::uint32_t length) {
      visit(name, Record{value, length, type});
    });
  }
};

// The first record of each column's property in the bag, as a search by the column's name finds it, into
// slots[column].first; false, with nothing read, when the schema's property names are not plain.
template <typename Slot>
bool FirstRecords(const ODataObject& bag, const DBTableSchema& schema, std::vector<Slot>& slots) {
  if (!schema.PlainPropertyNames()) return false;
  const auto& columns = schema.Columns();
  slots.assign(columns.size(), Slot{});
  // Bags are often built in their table's column order: the column after the last one met is tried first.
  std::size_t next = 0;
  RecordView(bag).ForEach([&](std::string_view name, const RecordView::Record& record) {
    std::size_t position = next;
    if (position >= columns.size() || columns[position]->PropertyName() != name) {
      if (!schema.FindProperty(name, position)) return;
    }
    next = position + 1;
    RecordView::Record& first = slots[position].first;
    if (first.met) return;
    first = record;
    first.met = true;
  });
  return true;
}

// The UTF-8 form of CarriedText(TextOf(record)), made in one pass over the record.
std::string CarriedUtf8Of(const RecordView::Record& record) {
  const std::size_t units = record.length <= 2 ? 0 : record.length / 2;
  const auto unit = [&record](std::size_t i) -> char32_t {
    char16_t c;
    std::memcpy(&c, record.value + 2 * i, sizeof c);
    return c;
  };
  std::string out(units * 3, '\0');
  char* at = out.data();
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c == 0) break;
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const char32_t next = i + 1 < units ? unit(i + 1) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    at = kes::text::encodeUtf8(c, at);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

// A text record as ReadStringW reads it: the UTF-16 units up to the first NUL.
std::u16string TextOf(const RecordView::Record& record) {
  std::u16string text(record.length <= 2 ? 0 : record.length / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), record.value, text.size() * sizeof(char16_t));
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

// The longest value a record holds.
constexpr std::uint64_t kMaxValue = 0xFFFFFFFFu;

// How FillFrom stores a column's value, by the column's type: the record's type code and how many bytes the
// value takes; 0 bytes for a column it does not copy.
struct Stored {
  std::uint8_t type = 0;
  std::uint64_t length = 0;
};

// The first record of the column's property as the typed readers and setters would copy it: numbers
// no wider than their type, widened to it; texts up to their first NUL, with one after; bytes and bags
// as they are.
bool StoredForm(ColumnType type, const RecordView::Record& record, Stored& out) {
  const auto fixed = [&](std::uint64_t width, std::uint8_t code) {
    if (record.length > width) return false;
    out = {code, width};
    return true;
  };
  switch (static_cast<std::int32_t>(type)) {
    case 0:
    case 9: return fixed(4, CoreObjects::DT_INT32);
    case 2: return fixed(4, CoreObjects::DT_FLOAT);
    case 4:
    case 6: return fixed(8, CoreObjects::DT_TIME);
    case 7: return fixed(8, CoreObjects::DT_UINT64);
    case 8: return fixed(1, CoreObjects::DT_BOOL);
    case 1: {
      std::uint64_t units = record.length <= 2 ? 0 : record.length / 2;
      for (std::uint64_t i = 0; i < units; ++i) {
        if (record.value[2 * i] == 0 && record.value[2 * i + 1] == 0) {
          units = i;
          break;
        }
      }
      out = {CoreObjects::DT_STRINGW, 2 * units + 2};
      return true;
    }
    case 5: out = {CoreObjects::DT_BYTES, record.length}; return true;
    case 10: out = {CoreObjects::DT_OBJECT, record.length}; return true;
    default: return false;
  }
}

void WriteStored(std::uint8_t* at, const Stored& stored, const RecordView::Record& record) {
  std::memset(at, 0, stored.length);
  if (stored.type == CoreObjects::DT_STRINGW) {
    std::memcpy(at, record.value, stored.length - 2);
  } else if (stored.type == CoreObjects::DT_BOOL) {
    at[0] = record.length != 0 && record.value[0] != 0 ? 1 : 0;
  } else {
    std::memcpy(at, record.value, record.length);
  }
}

enum class Bound { Unset, Bound, NoForm };

// How a number column's set value binds, `fixed(T{})` reading the value when it is set and no wider than T;
// nothing for columns of other types.
template <typename Fixed>
std::optional<Bound> BindNumber(ColumnType type, const Fixed& fixed, BoundValue& out) {
  const auto integer = [&out](auto value) {
    if (!value) return Bound::Unset;
    out = static_cast<std::int64_t>(*value);
    return Bound::Bound;
  };
  switch (static_cast<std::int32_t>(type)) {
    case 0:
    case 9: return integer(fixed(std::int32_t{}));
    case 4:
    case 6: return integer(fixed(std::int64_t{}));
    case 8: {
      const auto flag = fixed(std::uint8_t{});
      return integer(flag ? std::optional<int>(*flag ? 1 : 0) : std::nullopt);
    }
    case 7: {
      const auto value = fixed(std::uint64_t{});
      if (!value) return Bound::Unset;
      // Beyond 64 signed bits the database reads the literal's digits as a real.
      if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out = static_cast<double>(*value);
      else
        out = static_cast<std::int64_t>(*value);
      return Bound::Bound;
    }
    default: return std::nullopt;
  }
}

// What ReadColumnValue's text of a set value binds as (TextBoundForm of a textual column's, IntegerBoundForm of
// another's), the integers read as they are rather than through their digits.
Bound BindColumnValue(const ODataObject& row, const ColumnDef& column, BoundValue& out) {
  const char* name = column.PropertyName().c_str();
  const auto fixed = [&](auto zero) { return ReadFixed<decltype(zero)>(row, name); };
  if (const auto number = BindNumber(column.GetType(), fixed, out)) return *number;
  std::u16string value;
  if (!ReadColumnValue(row, column, value)) return Bound::Unset;
  const bool binds = IsTextual(column.GetType()) ? TextBoundForm(std::move(value), out) : IntegerBoundForm(value, out);
  return binds ? Bound::Bound : Bound::NoForm;
}

// BindColumnValue of the column's first record, read where it lies; other types than numbers and texts are
// read from the row as BindColumnValue reads them.
Bound BindFirstRecord(const ODataObject& row, const ColumnDef& column, const RecordView::Record& record,
                      BoundValue& out) {
  const auto fixed = [&record](auto value) -> std::optional<decltype(value)> {
    if (!record.met || record.length > sizeof value) return std::nullopt;
    if (record.length) std::memcpy(&value, record.value, record.length);
    return value;
  };
  if (const auto number = BindNumber(column.GetType(), fixed, out)) return *number;
  switch (static_cast<std::int32_t>(column.GetType())) {
    case 1:
    case 3:
      if (!record.met) return Bound::Unset;
      out = CarriedUtf8Of(record);
      return Bound::Bound;
    default: return BindColumnValue(row, column, out);
  }
}

}  // namespace

bool BuildBoundInsert(const DBTableRow& row, std::u16string& statement, std::vector<BoundValue>& values) {
  if (!IsSqliteProvider()) return false;
  const auto& columns = row.GetSchema()->Columns();
  struct Slot {
    RecordView::Record first;
  };
  // A thread builds row after row: the last one's room serves the next.
  thread_local std::vector<Slot> slots;
  thread_local std::vector<const ColumnDef*> set;
  const bool read = FirstRecords(row, *row.GetSchema(), slots);
  values.clear();
  values.reserve(columns.size());
  set.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    BoundValue& bound = values.emplace_back();
    const Bound how =
        read ? BindFirstRecord(row, *columns[i], slots[i].first, bound) : BindColumnValue(row, *columns[i], bound);
    if (how == Bound::Unset) {
      values.pop_back();
      continue;
    }
    if (how == Bound::NoForm) return false;
    set.push_back(columns[i].get());
  }
  if (values.empty()) return false;
  // Written in place, its length known first: "INSERT INTO t(a,b) VALUES(?,?)".
  constexpr std::u16string_view head = u"INSERT INTO ", middle = u") VALUES(";
  std::size_t length = head.size() + row.GetTableName().size() + middle.size() + 3 * set.size();
  for (const ColumnDef* column : set) length += column->Name().size();
  statement.resize(length);
  char16_t* at = statement.data();
  const auto put = [&at](std::u16string_view text) { at = std::copy(text.begin(), text.end(), at); };
  put(head);
  put(row.GetTableName());
  *at++ = u'(';
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i != 0) *at++ = u',';
    put(set[i]->Name());
  }
  put(middle);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i != 0) *at++ = u',';
    *at++ = u'?';
  }
  *at++ = u')';
  return true;
}

namespace {

bool IsPlainNameUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The length of the plain name at `at`, 0 for none.
std::size_t PlainNameLength(std::u16string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsPlainNameUnit(text[end])) ++end;
  return end - at;
}

// The text literal opening at `at`, its doubled quotes made single; `at` moves past its closing quote. False
// for one not closed, or holding a NUL or half of a surrogate pair, which SQLite's reading of the statement
// would not keep as they stand.
bool ReadTextLiteral(std::u16string_view text, std::size_t& at, std::u16string& out) {
  out.clear();
  for (++at; at < text.size();) {
    const char16_t c = text[at++];
    if (c == u'\'') {
      if (at == text.size() || text[at] != u'\'') return true;
      ++at;
    } else if (c == 0) {
      return false;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (c > 0xDBFF || at == text.size() || text[at] < 0xDC00 || text[at] > 0xDFFF) return false;
      out += c;
      out += text[at++];
      continue;
    }
    out += c;
  }
  return false;
}

}  // namespace

bool ReadInsertText(std::u16string_view text, std::u16string& statement, std::vector<BoundValue>& values) {
  constexpr std::u16string_view head = u"INSERT INTO ", middle = u") VALUES(";
  values.clear();
  if (!IsSqliteProvider() || !text.starts_with(head)) return false;
  std::size_t at = head.size();
  const std::size_t table = PlainNameLength(text, at);
  if (table == 0 || (at += table) == text.size() || text[at++] != u'(') return false;
  std::size_t columns = 0;
  for (;;) {
    const std::size_t name = PlainNameLength(text, at);
    if (name == 0) return false;
    at += name;
    ++columns;
    if (at == text.size() || text[at] != u',') break;
    ++at;
  }
  if (text.substr(at, middle.size()) != middle) return false;
  at += middle.size();
  statement.assign(text.substr(0, at));
  values.reserve(columns);
  while (values.size() < columns) {
    if (at == text.size()) return false;
    if (text[at] == u'\'') {
      if (!ReadTextLiteral(text, at, std::get<std::u16string>(values.emplace_back(std::u16string())))) return false;
    } else {
      // An integer as its literal reads: a minus at most, then digits. A real's digits may round otherwise.
      const std::size_t start = at;
      if (text[at] == u'-') ++at;
      while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') ++at;
      std::int64_t number = 0;
      if (!IntegerLiteral(text.substr(start, at - start), number)) return false;
      values.emplace_back(number);
    }
    statement += u'?';
    if (values.size() == columns) break;
    if (at == text.size() || text[at++] != u',') return false;
    statement += u',';
  }
  if (at + 1 != text.size() || text[at] != u')') return false;
  statement += u')';
  return true;
}

// How a set value is compared when a row is matched: text (and code 4) and nested bags as text
// literals, times with LIKE, numbers with "="; dates and bytes are not compared.
bool MatchOperator(ColumnType type, CompareOp& op) {
  switch (static_cast<std::int32_t>(type)) {
    case 1:
    case 4:
    case 10:
      op = CompareOp::EqualText;
      return true;
    case 6:
      op = CompareOp::Like;
      return true;
    case 3:
    case 5:
      return false;
    default:
      op = CompareOp::Equal;
      return true;
  }
}

void AddToShape(std::u16string& shape, std::u16string_view name) {
  shape += static_cast<char16_t>(name.size() >> 16);
  shape += static_cast<char16_t>(name.size() & 0xFFFF);
  shape += name;
}

const std::u16string& TextOfShape(const std::u16string& shape, const std::function<std::u16string()>& make) {
  constexpr std::size_t kMaxShapes = 256;
  thread_local std::unordered_map<std::u16string, std::u16string> texts;
  if (const auto found = texts.find(shape); found != texts.end()) return found->second;
  if (texts.size() >= kMaxShapes) texts.clear();
  return texts.emplace(shape, make()).first->second;
}

bool BuildBoundMatch(const DBTableSchema& schema, const ColumnDef& selected, const ODataObject& row,
                     std::u16string& statement, std::vector<BoundValue>& values) {
  values.clear();
  if (!IsSqliteProvider()) return false;
  const auto& columns = schema.Columns();
  struct Slot {
    RecordView::Record first;
  };
  std::vector<Slot> slots;
  const bool read = FirstRecords(row, schema, slots);
  // The table, selected column and compared columns with their operators alone make the text.
  std::u16string shape(1, u'M');
  AddToShape(shape, schema.TableName());
  AddToShape(shape, selected.Name());
  std::vector<std::pair<const ColumnDef*, CompareOp>> compared;
  std::u16string text;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& column = *columns[i];
    CompareOp op;
    if (!MatchOperator(column.GetType(), op)) continue;
    BoundValue bound;
    if (op == CompareOp::Equal) {
      const Bound how = read ? BindFirstRecord(row, column, slots[i].first, bound) : BindColumnValue(row, column, bound);
      if (how == Bound::Unset) continue;
      if (how == Bound::NoForm) return false;
    } else {
      if (read && column.GetType() == ColumnType::Text) {
        if (!slots[i].first.met) continue;
        text = TextOf(slots[i].first);
      } else if (!ReadColumnValue(row, column, text)) {
        continue;
      }
      // LIKE of an empty value fits no row: the text's caller answers that without running it.
      if ((op == CompareOp::Like && text.empty()) || !TextBoundForm(std::move(text), bound)) return false;
    }
    values.push_back(std::move(bound));
    compared.emplace_back(&column, op);
    shape += static_cast<char16_t>(op);
    AddToShape(shape, column.Name());
  }
  if (values.empty()) return false;
  statement = TextOfShape(shape, [&] {
    WhereClause placed;
    for (const auto& [column, op] : compared) {
      WhereCondition placeholder(column->Name(), op, u"?");
      placeholder.placeholder = true;
      placed.AddConditionAtLevel(1, placeholder);
    }
    SelectQuery query;
    query.tables.push_back(schema.TableName());
    query.SetColumns({&selected});
    return query.BuildSQLWhere(placed);
  });
  return true;
}

bool BuildBoundWhere(const WhereClause& where, WhereClause& placed, std::vector<BoundValue>& values) {
  values.clear();
  placed = WhereClause();
  if (where.LevelCount() == 0 || !IsSqliteProvider()) return false;
  std::uint32_t level = 0;
  for (const std::vector<WhereCondition>& conditions : where.Levels()) {
    if (conditions.empty()) return false;
    ++level;
    for (const WhereCondition& condition : conditions) {
      BoundValue bound;
      // An empty value is NULL to "=" and refused by LIKE: those keep the text and its answer.
      bool binds = false;
      switch (condition.op) {
        case CompareOp::Equal: binds = !condition.value.empty() && IntegerBoundForm(condition.value, bound); break;
        case CompareOp::EqualText: binds = TextBoundForm(condition.value, bound); break;
        case CompareOp::Like: binds = !condition.value.empty() && TextBoundForm(condition.value, bound); break;
        default: break;
      }
      if (!binds || !condition.subConditions.empty()) return false;
      values.push_back(std::move(bound));
      WhereCondition placeholder(condition.column, condition.op, u"?");
      placeholder.placeholder = true;
      placed.AddConditionAtLevel(level, placeholder);
    }
  }
  return true;
}

bool BuildBoundSelect(const SelectQuery& query, std::u16string& statement, std::vector<BoundValue>& values) {
  values.clear();
  if (query.IsRaw()) return false;
  WhereClause placed;
  if (!BuildBoundWhere(query.where, placed, values)) return false;
  statement = query.BuildSQLWhere(placed);
  return true;
}

// Text keys are matched with "=": LIKE would also delete rows whose keys merely fit the value as a pattern.
std::u16string DBTableRow::BuildDeleteSQL() const {
  std::u16string sql = u"DELETE FROM " + tableName_ + u" WHERE ";
  bool first = true;
  std::u16string value;
  for (const auto& column : schema_->Columns()) {
    if (column->GetType() == ColumnType::Date || !ReadColumnValue(*this, *column, value)) continue;
    if (!first) sql += u" AND ";
    first = false;
    sql += column->Name() + u" = ";
    AppendLiteral(sql, *column, value);
  }
  return sql;
}

std::u16string DBTableRow::BuildUpdateSQL() const {
  bool hasKey = false;
  for (const auto& key : schema_->Keys()) hasKey = hasKey || key->kind == KeyKind::PrimaryKey;
  if (!hasKey) throw std::runtime_error("No primary key found on table" + kes::text::toUtf8(schema_->TableName()));

  std::u16string set;
  WhereClause where;
  std::u16string value;
  for (const auto& column : schema_->Columns()) {
    const bool isSet = ReadColumnValue(*this, *column, value);
    if (IsPrimaryKey(*schema_, column->Name())) {
      std::u16string key;
      if (column->GetType() == ColumnType::Text)
        key = QuoteText(isSet ? value : u"");
      else
        key = isSet ? value : u"0";
      where.AddConditionAtLevel(1, WhereCondition(column->Name(), CompareOp::Equal, key));
      continue;
    }
    if (SkippedByUpdate(column->GetType())) continue;
    set += column->Name() + u" = ";
    if (isSet) AppendLiteral(set, *column, value);
    else set += DefaultLiteral(*column);
    set += u',';
  }
  DropSeparator(set, u",");
  return u"UPDATE " + schema_->TableName() + u" SET " + set + u" WHERE " + where.BuildSQL();
}

std::u16string DBTableRow::BuildUpdateWhereSQL(const ODataObject& condition) const {
  std::u16string set = u"UPDATE " + schema_->TableName() + u" SET ";
  std::u16string where = u" WHERE (";
  std::u16string value;
  for (const auto& column : schema_->Columns()) {
    if (SkippedByUpdate(column->GetType())) continue;
    if (ReadColumnValue(*this, *column, value)) {
      set += column->Name() + u" = ";
      AppendLiteral(set, *column, value);
      set += u',';
    }
    if (ReadColumnValue(condition, *column, value)) {
      where += column->Name() + u" = ";
      AppendLiteral(where, *column, value);
      where += u" AND ";
    }
  }
  DropSeparator(set, u",");
  DropSeparator(where, u" AND ");
  return set + where + u")";
}

bool BuildBoundUpdateWhere(const DBTableRow& row, const ODataObject& condition, std::u16string& statement,
                           std::vector<BoundValue>& values) {
  if (!IsSqliteProvider()) return false;
  std::u16string set = u"UPDATE " + row.GetSchema()->TableName() + u" SET ";
  std::u16string where = u" WHERE (";
  std::vector<BoundValue> conditions;
  values.clear();
  std::u16string value;
  const auto bind = [&value](const ColumnDef& column, std::vector<BoundValue>& into) {
    BoundValue bound;
    if (!(IsTextual(column.GetType()) ? TextBoundForm(std::move(value), bound) : IntegerBoundForm(value, bound)))
      return false;
    into.push_back(std::move(bound));
    return true;
  };
  for (const auto& column : row.GetSchema()->Columns()) {
    if (SkippedByUpdate(column->GetType())) continue;
    if (ReadColumnValue(row, *column, value)) {
      if (!bind(*column, values)) return false;
      set += column->Name() + u" = ?,";
    }
    if (ReadColumnValue(condition, *column, value)) {
      if (!bind(*column, conditions)) return false;
      where += column->Name() + u" = ? AND ";
    }
  }
  // A statement without a value to set or a condition keeps its text, which the database refuses.
  if (values.empty() || conditions.empty()) return false;
  DropSeparator(set, u",");
  DropSeparator(where, u" AND ");
  statement = set + where + u")";
  for (BoundValue& bound : conditions) values.push_back(std::move(bound));
  return true;
}


// A row that holds nothing yet is written in one piece: its records laid out as the setters below would
// append them, one after another in column order, into the bag's only chunk.
bool DBTableRow::FillEmptyFrom(const ODataObject& source) {
  if (!ODataObject::IsEmpty()) return false;
  struct Slot {
    RecordView::Record first;
    Stored stored;
  };
  std::vector<Slot> slots;
  if (!FirstRecords(source, *schema_, slots)) return false;
  const auto& columns = schema_->Columns();
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Slot& slot = slots[i];
    // A value a bag cannot hold is not stored, as the setters leave it.
    if (!slot.first.met || !StoredForm(columns[i]->GetType(), slot.first, slot.stored) ||
        slot.stored.length > kMaxValue) {
      slot.stored = {};
      continue;
    }
    size += 6 + columns[i]->PropertyName().size() + slot.stored.length;
  }
  if (size == 0) return true;
  CoreObjects::OMemObject image;
  if (!image.Alloc(size, false)) return false;
  auto* at = static_cast<std::uint8_t*>(image.GetData());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Slot& slot = slots[i];
    if (slot.stored.type == 0) continue;
    const std::string& name = columns[i]->PropertyName();
    at[0] = slot.stored.type;
    at[1] = static_cast<std::uint8_t>(name.size());
    std::memcpy(at + 2, name.data(), name.size());
    const auto length = static_cast<std::uint32_t>(slot.stored.length);
    const std::uint8_t size[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    std::memcpy(at + 2 + name.size(), size, sizeof size);
    at += 6 + name.size();
    WriteStored(at, slot.stored, slot.first);
    at += slot.stored.length;
  }
  ODataObject::Deserialize(image);
  return true;
}

void DBTableRow::FillFrom(const ODataObject& source) {
  if (FillEmptyFrom(source)) return;
  for (const auto& column : schema_->Columns()) {
    const char* name = column->PropertyName().c_str();
    switch (static_cast<std::int32_t>(column->GetType())) {
      case 0:
      case 9:
        if (auto v = ReadFixed<std::int32_t>(source, name)) SetInt32(name, *v);
        break;
      case 1: {
        std::u16string text;
        if (source.ReadStringW(text, name)) SetStringW(name, text);
        break;
      }
      case 2:
        if (auto v = ReadFixed<float>(source, name)) SetFloat(name, *v);
        break;
      case 4:
      case 6:
        if (auto v = ReadFixed<std::uint64_t>(source, name)) SetTime(name, *v);
        break;
      case 5: {
        CoreObjects::OMemObject bytes;
        if (source.ReadBinary(name, bytes)) SetBinary(name, bytes);
        break;
      }
      case 7:
        if (auto v = ReadFixed<std::uint64_t>(source, name)) SetUInt64(name, *v);
        break;
      case 8:
        if (auto v = ReadFixed<std::uint8_t>(source, name)) SetBool(name, *v != 0);
        break;
      case 10: {
        ODataObject nested;
        if (source.ReadObject(name, nested)) SetObject(name, nested);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace KestravaDL
