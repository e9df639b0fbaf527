#include "services/configuration/configtables.h"

#include <vector>

namespace Services::KCoS::KesConfigManagement {

namespace {

using KestravaDL::ColumnType;
using KestravaDL::KeyKind;

struct ColumnSpec {
  const char16_t* name;
  ColumnType type;
  std::uint8_t flag;
};

// A foreign key: the column, the referenced column and the referenced table.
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

const TableSpec& Spec(ConfigTableId id) {
  static const TableSpec kSpecs[] = {
      {u"KesConfigObjects",
       {{u"ID", ColumnType::Id, 0},
        {u"Type", ColumnType::Int, 1},
        {u"Name", ColumnType::Text, 1},
        {u"Description", ColumnType::Text, 1},
        {u"ODefinition", ColumnType::Text, 1}},
       true,
       {}},
      {u"PrivateKesConfigObjects", {{u"CreatorID", ColumnType::Id, 1}, {u"ObjectID", ColumnType::Id, 1}}, false, {}},
      {u"PublishedKesConfigObjects",
       {{u"CreatorID", ColumnType::Id, 1},
        {u"ObjectID", ColumnType::Id, 1},
        {u"PublishedTo", ColumnType::Id, 1},
        {u"PublishedDate", ColumnType::UInt64, 1}},
       false,
       {{u"CreatorID", u"ID", u"KesAccounts"},
        {u"ObjectID", u"ID", u"KesConfigObjects"},
        {u"PublishedTo", u"ID", u"ServiceGroups"}}},
      {u"EnforcedKesConfigObjects",
       {{u"CreatorID", ColumnType::Id, 1}, {u"ObjectID", ColumnType::Id, 1}, {u"EnforcedOn", ColumnType::Id, 1}},
       false,
       {{u"CreatorID", u"ID", u"KesAccounts"},
        {u"ObjectID", u"ID", u"KesConfigObjects"},
        {u"EnforcedOn", u"ID", u"ServiceGroups"}}},
  };
  return kSpecs[static_cast<int>(id)];
}

}  // namespace

void DeclareConfigTable(KestravaDL::DBTableSchema& schema, ConfigTableId id) {
  const TableSpec& spec = Spec(id);
  schema.SetTableName(spec.name);
  for (const ColumnSpec& column : spec.columns) schema.AddColumn(column.name, column.type, column.flag);
  if (spec.primaryKeyOnId) schema.AddKey(KeyKind::PrimaryKey, u"ID", spec.name, u"");
  for (const ForeignKeySpec& key : spec.foreignKeys)
    schema.AddKey(KeyKind::ForeignKey, key.column, key.refColumn, key.refTable);
}

}  // namespace Services::KCoS::KesConfigManagement
