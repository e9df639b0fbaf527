#include "database/schema.h"

#include <algorithm>
#include <bit>

#include "database/provider.h"
#include "platform/text/utf.h"

namespace KestravaDL {

ColumnDef::ColumnDef(std::u16string name, ColumnType type, std::uint8_t flag)
    : name_(std::move(name)), propertyName_(kes::text::toUtf8(name_)), type_(type), flag_(flag) {}

const DBTableSchema::SchemaParts& DBTableSchema::Parts() const {
  static const SchemaParts none;
  return parts_ ? *parts_ : none;
}

DBTableSchema::SchemaParts& DBTableSchema::Own() {
  if (!parts_) {
    parts_ = std::make_shared<SchemaParts>();
  } else if (parts_.use_count() > 1) {
    auto own = std::make_shared<SchemaParts>();
    own->tableName = parts_->tableName;
    for (const auto& column : parts_->columns) own->columns.push_back(std::make_unique<ColumnDef>(*column));
    own->byProperty = parts_->byProperty;
    own->plainNames = parts_->plainNames;
    for (const auto& column : parts_->qualified) own->qualified.push_back(std::make_unique<ColumnDef>(*column));
    for (const auto& key : parts_->keys) own->keys.push_back(std::make_unique<DBKeyDef>(*key));
    parts_ = std::move(own);
  }
  return *parts_;
}

void DBTableSchema::AddColumn(std::unique_ptr<ColumnDef> column) {
  SchemaParts& parts = Own();
  parts.qualified.push_back(
      std::make_unique<ColumnDef>(parts.tableName + u"." + column->Name(), column->GetType(), column->GetFlag()));
  const std::string& property = column->PropertyName();
  const bool plain = !property.empty() && property.size() <= 255 && property.find('\0') == std::string::npos;
  std::size_t same = 0;
  parts.plainNames = parts.plainNames && plain && !FindProperty(property, same);
  parts.columns.push_back(std::move(column));
  if (!parts.plainNames) return;
  if (2 * parts.columns.size() > parts.byProperty.size()) {
    parts.byProperty.assign(std::bit_ceil(std::max<std::size_t>(8, 4 * parts.columns.size())), 0);
    for (std::size_t i = 0; i < parts.columns.size(); ++i) PlaceProperty(parts, i);
  } else {
    PlaceProperty(parts, parts.columns.size() - 1);
  }
}

namespace {

std::size_t NameHash(std::string_view name) {
  if (name.empty()) return 0;
  return name.size() * 131 + static_cast<unsigned char>(name.front()) * 31 + static_cast<unsigned char>(name.back());
}

}  // namespace

void DBTableSchema::PlaceProperty(SchemaParts& parts, std::size_t position) {
  const std::size_t mask = parts.byProperty.size() - 1;
  std::size_t at = NameHash(parts.columns[position]->PropertyName()) & mask;
  while (parts.byProperty[at] != 0) at = (at + 1) & mask;
  parts.byProperty[at] = static_cast<std::uint32_t>(position + 1);
}

bool DBTableSchema::FindProperty(std::string_view name, std::size_t& position) const {
  const SchemaParts& parts = Parts();
  if (parts.byProperty.empty()) return false;
  const std::size_t mask = parts.byProperty.size() - 1;
  for (std::size_t at = NameHash(name) & mask; parts.byProperty[at] != 0; at = (at + 1) & mask) {
    const std::size_t candidate = parts.byProperty[at] - 1;
    if (parts.columns[candidate]->PropertyName() == name) {
      position = candidate;
      return true;
    }
  }
  return false;
}

void DBTableSchema::AddColumn(std::u16string name, ColumnType type, std::uint8_t flag) {
  AddColumn(std::make_unique<ColumnDef>(std::move(name), type, flag));
}

void DBTableSchema::AddKey(std::unique_ptr<DBKeyDef> key) { Own().keys.push_back(std::move(key)); }

void DBTableSchema::AddKey(KeyKind kind, std::u16string column, std::u16string second, std::u16string third) {
  AddKey(std::make_unique<DBKeyDef>(kind, std::move(column), std::move(second), std::move(third)));
}

void DeclareTable(DBTableSchema& schema, const TableSpec& spec) {
  schema.SetTableName(spec.name);
  for (const ColumnSpec& column : spec.columns) schema.AddColumn(column.name, column.type, column.flag);
  if (spec.primaryKeyOnId) schema.AddKey(KeyKind::PrimaryKey, u"ID", spec.name, u"");
  for (const ForeignKeySpec& key : spec.foreignKeys)
    schema.AddKey(KeyKind::ForeignKey, key.column, key.refColumn, key.refTable);
}

namespace {

std::vector<const ColumnDef*> Pointers(const std::vector<std::unique_ptr<ColumnDef>>& columns) {
  std::vector<const ColumnDef*> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.get());
  return out;
}

}  // namespace

std::vector<const ColumnDef*> DBTableSchema::ColumnList() const { return Pointers(Columns()); }
std::vector<const ColumnDef*> DBTableSchema::QualifiedColumnList() const { return Pointers(QualifiedColumns()); }

std::u16string DoubleSingleQuotes(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'\'') out.push_back(u'\'');
  }
  return out;
}

// Every provider reads '' inside a literal as one quote. MySQL in its default mode also reads a
// backslash as an escape, which would let a trailing \ swallow the closing quote: it is doubled there.
std::u16string EscapeTextForProvider(std::u16string_view text) {
  if (CurrentProviderKind.load() != static_cast<std::int32_t>(DBProvider::MySql)) return DoubleSingleQuotes(text);
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'\'' || c == u'\\') out.push_back(c);
  }
  return out;
}

std::u16string QuoteText(std::u16string_view text) {
  std::u16string out;
  AppendQuotedText(out, text);
  return out;
}

void AppendQuotedText(std::u16string& out, std::u16string_view text) {
  out += IsSqliteProvider() ? u"'" : u"N'";
  if (text.find(u'\'') == std::u16string_view::npos && text.find(u'\\') == std::u16string_view::npos) out += text;
  else out += EscapeTextForProvider(text);
  out += u'\'';
}

}  // namespace KestravaDL
