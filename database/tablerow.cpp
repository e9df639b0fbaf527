#include "database/tablerow.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "database/provider.h"
#include "platform/text/utf.h"

namespace KestravaDL {

using CoreObjects::ODataObject;

namespace {

std::u16string Ascii(const std::string& text) { return kes::text::toUtf16(text); }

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

// A float in the default form of a wide stream: up to six significant digits.
std::u16string FloatText(float value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return Ascii(buffer);
}

std::u16string HexText(const ODataObject& bag) {
  CoreObjects::OMemObject bytes = bag.Serialize();
  return bytes.ToHexStringW();
}

// A set column's value as text, unquoted: decimals, the text itself, or a nested bag's hex text.
// Nothing for a column that is not set, and for Bytes and unknown codes, which no statement writes.
std::optional<std::u16string> ValueText(const ODataObject& row, const ColumnDef& column) {
  const std::string name = kes::text::toUtf8(column.Name());
  switch (static_cast<std::int32_t>(column.GetType())) {
    case 0:
    case 9:
      if (auto v = ReadFixed<std::int32_t>(row, name.c_str())) return Ascii(std::to_string(*v));
      return std::nullopt;
    case 2:
      if (auto v = ReadFixed<float>(row, name.c_str())) return FloatText(*v);
      return std::nullopt;
    case 4:
    case 6:
      if (auto v = ReadFixed<std::int64_t>(row, name.c_str())) return Ascii(std::to_string(*v));
      return std::nullopt;
    case 7:
      if (auto v = ReadFixed<std::uint64_t>(row, name.c_str())) return Ascii(std::to_string(*v));
      return std::nullopt;
    case 8:
      if (auto v = ReadFixed<std::uint8_t>(row, name.c_str())) return std::u16string(*v ? u"1" : u"0");
      return std::nullopt;
    case 1:
    case 3: {
      std::u16string text;
      if (row.ReadStringW(text, name.c_str())) return text;
      return std::nullopt;
    }
    case 10: {
      ODataObject nested;
      if (row.ReadObject(name.c_str(), nested)) return HexText(nested);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The literal of a set value: text quoted for the provider with its quotes doubled, numbers as they are.
std::u16string Literal(const ColumnDef& column, const std::u16string& value) {
  return IsTextual(column.GetType()) ? QuoteText(value) : value;
}

// What UPDATE writes for a column the row does not hold.
std::u16string DefaultLiteral(const ColumnDef& column) { return column.GetType() == ColumnType::Text ? u"''" : u"0"; }

bool SkippedByUpdate(ColumnType type) { return type == ColumnType::Date || type == ColumnType::Bytes; }

bool IsPrimaryKey(const DBTableSchema& schema, const std::u16string& column) {
  for (const auto& key : schema.Keys())
    if (key->kind == KeyKind::PrimaryKey && key->column == column) return true;
  return false;
}

void DropLast(std::u16string& text, std::size_t count) { text.resize(text.size() > count ? text.size() - count : 0); }

// Removes the final separator only when it is there: a statement with nothing to list stays visibly
// incomplete and the database refuses it, instead of losing a character of its text.
void DropSeparator(std::u16string& text, std::u16string_view separator) {
  if (text.size() >= separator.size() && std::u16string_view(text).substr(text.size() - separator.size()) == separator)
    DropLast(text, separator.size());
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
  std::u16string names;
  std::u16string values;
  for (const auto& column : schema_->Columns()) {
    const auto value = ValueText(*this, *column);
    if (!value) continue;
    names += column->Name() + u",";
    values += Literal(*column, *value) + u",";
  }
  DropSeparator(names, u",");
  DropSeparator(values, u",");
  return u"INSERT INTO " + tableName_ + u"(" + names + u")" + u" VALUES" + u"(" + values + u")";
}

// Text keys are matched with "=": LIKE would also delete rows whose keys merely fit the value as a pattern.
std::u16string DBTableRow::BuildDeleteSQL() const {
  std::u16string sql = u"DELETE FROM " + tableName_ + u" WHERE ";
  bool first = true;
  for (const auto& column : schema_->Columns()) {
    if (column->GetType() == ColumnType::Date) continue;
    const auto value = ValueText(*this, *column);
    if (!value) continue;
    if (!first) sql += u" AND ";
    first = false;
    sql += column->Name() + u" = " + Literal(*column, *value);
  }
  return sql;
}

std::u16string DBTableRow::BuildUpdateSQL() const {
  bool hasKey = false;
  for (const auto& key : schema_->Keys()) hasKey = hasKey || key->kind == KeyKind::PrimaryKey;
  if (!hasKey) throw std::runtime_error("No primary key found on table" + kes::text::toUtf8(schema_->TableName()));

  std::u16string set;
  WhereClause where;
  for (const auto& column : schema_->Columns()) {
    const auto value = ValueText(*this, *column);
    if (IsPrimaryKey(*schema_, column->Name())) {
      std::u16string key;
      if (column->GetType() == ColumnType::Text)
        key = u"'" + EscapeTextForProvider(value.value_or(u"")) + u"'";
      else
        key = value.value_or(u"0");
      where.AddConditionAtLevel(1, WhereCondition(column->Name(), CompareOp::Equal, key));
      continue;
    }
    if (SkippedByUpdate(column->GetType())) continue;
    set += column->Name() + u" = " + (value ? Literal(*column, *value) : DefaultLiteral(*column)) + u",";
  }
  DropSeparator(set, u",");
  return u"UPDATE " + schema_->TableName() + u" SET " + set + u" WHERE " + where.BuildSQL();
}

std::u16string DBTableRow::BuildUpdateWhereSQL(const ODataObject& condition) const {
  std::u16string set = u"UPDATE " + schema_->TableName() + u" SET ";
  std::u16string where = u" WHERE (";
  for (const auto& column : schema_->Columns()) {
    if (SkippedByUpdate(column->GetType())) continue;
    if (const auto value = ValueText(*this, *column)) set += column->Name() + u" = " + Literal(*column, *value) + u",";
    if (const auto value = ValueText(condition, *column))
      where += column->Name() + u" = " + Literal(*column, *value) + u" AND ";
  }
  DropSeparator(set, u",");
  DropSeparator(where, u" AND ");
  return set + where + u")";
}

void DBTableRow::FillFrom(const ODataObject& source) {
  for (const auto& column : schema_->Columns()) {
    const std::string n = kes::text::toUtf8(column->Name());
    const char* name = n.c_str();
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
