#include "services/configuration/configtables.h"

#include <vector>

namespace Services::KCoS::KesConfigManagement {

namespace {

using KestravaDL::ColumnType;
using KestravaDL::TableSpec;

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
  KestravaDL::DeclareTable(schema, Spec(id));
}

}  // namespace Services::KCoS::KesConfigManagement
