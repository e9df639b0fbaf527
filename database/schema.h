// Column and key descriptors of the tables, the schema a table object keeps, and the text-literal rules
// every statement builder shares. A schema is fixed once its table is constructed and is then only read,
// so any thread may read it; the literal routines are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace KestravaDL {

// Column type codes shared by the schemas, the statement builders and the result reader.
// Code 4 has no name: no table declares it, and the builders treat it like Time.
enum class ColumnType : std::int32_t {
  Int = 0,
  Text = 1,
  Float = 2,
  Date = 3,
  Bytes = 5,
  Time = 6,
  UInt64 = 7,
  Bool = 8,
  Id = 9,
  DataObject = 10,
};

class ColumnDef {
 public:
  ColumnDef(std::u16string name, ColumnType type, std::uint8_t flag = 1);

  std::u16string GetName() const { return name_; }
  const std::u16string& Name() const { return name_; }
  // The name of the row property that holds the column's value: the name in the ANSI code page.
  const std::string& PropertyName() const { return propertyName_; }
  ColumnType GetType() const { return type_; }
  std::uint8_t GetFlag() const { return flag_; }

 private:
  std::u16string name_;
  std::string propertyName_;
  ColumnType type_;
  std::uint8_t flag_;  // carried along for the table classes; no statement reads it
};

enum class KeyKind : std::int32_t { PrimaryKey = 0, ForeignKey = 1 };

// A key of a table. For a foreign key, second and third name the referenced column and table; the
// statement builders read only the kind and the column.
struct DBKeyDef {
  DBKeyDef(KeyKind kind, std::u16string column, std::u16string second = {}, std::u16string third = {})
      : kind(kind), column(std::move(column)), second(std::move(second)), third(std::move(third)) {}

  KeyKind kind;
  std::u16string column;
  std::u16string second;
  std::u16string third;
};

// The columns (in statement order), their table-qualified twins and the keys of one table. Schemas may
// share their parts: a schema that takes another's shares them until either is changed, which then
// changes a copy of its own.
class DBTableSchema {
 public:
  DBTableSchema() = default;
  DBTableSchema(const DBTableSchema&) = delete;
  DBTableSchema& operator=(const DBTableSchema&) = delete;

  // Replaces this schema by the other's name, columns and keys, shared with it.
  void ShareFrom(const DBTableSchema& other) { parts_ = other.parts_; }

  // Set before the first column is added: the qualified twins are named from it.
  void SetTableName(std::u16string name) { Own().tableName = std::move(name); }
  std::u16string GetTableName() const { return Parts().tableName; }
  const std::u16string& TableName() const { return Parts().tableName; }

  void AddColumn(std::unique_ptr<ColumnDef> column);
  void AddColumn(std::u16string name, ColumnType type, std::uint8_t flag = 1);
  void AddKey(std::unique_ptr<DBKeyDef> key);
  void AddKey(KeyKind kind, std::u16string column, std::u16string second = {}, std::u16string third = {});

  const std::vector<std::unique_ptr<ColumnDef>>& Columns() const { return Parts().columns; }
  const std::vector<std::unique_ptr<ColumnDef>>& QualifiedColumns() const { return Parts().qualified; }
  const std::vector<std::unique_ptr<DBKeyDef>>& Keys() const { return Parts().keys; }
  // The position of the column whose row property has that name; false when none has. Only for a
  // schema whose property names are plain.
  bool FindProperty(std::string_view name, std::size_t& position) const;
  // Whether every column's property name is one a bag can hold (1 to 255 bytes, no NUL) and no two
  // are the same, so that each property of a row belongs to at most one column.
  bool PlainPropertyNames() const { return Parts().plainNames; }
  // The columns as a select list (pointers into this schema).
  std::vector<const ColumnDef*> ColumnList() const;
  std::vector<const ColumnDef*> QualifiedColumnList() const;

 private:
  struct SchemaParts {
    std::vector<std::unique_ptr<ColumnDef>> columns;
    std::vector<std::unique_ptr<ColumnDef>> qualified;
    std::vector<std::unique_ptr<DBKeyDef>> keys;
    std::u16string tableName;
    // Column positions plus one by property name, open-addressed (0: free) in a power-of-two table at most
    // half full, hashed by the names' lengths and ends, which tell a table's names apart cheaply.
    std::vector<std::uint32_t> byProperty;
    bool plainNames = true;
  };
  const SchemaParts& Parts() const;
  // Enters the column at that position into the look-up by property name.
  static void PlaceProperty(SchemaParts& parts, std::size_t position);
  // The parts, made this schema's own first when they are shared.
  SchemaParts& Own();

  std::shared_ptr<SchemaParts> parts_;
};

// A table declared as data: its name, columns in statement order with their flags, a primary key on
// "ID" or none, and foreign keys (column, referenced column, referenced table).
struct ColumnSpec {
  const char16_t* name;
  ColumnType type;
  std::uint8_t flag;
};
struct ForeignKeySpec {
  const char16_t* column;
  const char16_t* refColumn;
  const char16_t* refTable;
};
struct TableSpec {
  const char16_t* name;
  std::vector<ColumnSpec> columns;
  bool primaryKeyOnId;
  std::vector<ForeignKeySpec> foreignKeys;
};

// Fills an empty schema from a declaration.
void DeclareTable(DBTableSchema& schema, const TableSpec& spec);

// Every "'" doubled, whatever the provider.
std::u16string DoubleSingleQuotes(std::u16string_view text);
// The escape of every text value written between quotes: DoubleSingleQuotes, and on MySQL backslashes
// doubled too.
std::u16string EscapeTextForProvider(std::u16string_view text);

// A text literal for the current provider: 'text' on the SQLite kinds, N'text' on the others, with the
// quotes of the text doubled.
std::u16string QuoteText(std::u16string_view text);
void AppendQuotedText(std::u16string& out, std::u16string_view text);

}  // namespace KestravaDL
