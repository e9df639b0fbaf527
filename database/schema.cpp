#include "database/schema.h"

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
    for (const auto& column : parts_->columns) {
      own->columns.push_back(std::make_unique<ColumnDef>(*column));
      own->byProperty.emplace(own->columns.back()->PropertyName(), own->columns.size() - 1);
    }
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
  const bool fresh = parts.byProperty.emplace(property, parts.columns.size()).second;
  parts.plainNames = parts.plainNames && plain && fresh;
  parts.columns.push_back(std::move(column));
}

bool DBTableSchema::FindProperty(std::string_view name, std::size_t& position) const {
  const auto& byProperty = Parts().byProperty;
  const auto found = byProperty.find(name);
  if (found == byProperty.end()) return false;
  position = found->second;
  return true;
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
