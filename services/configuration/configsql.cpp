#include "services/configuration/configsql.h"

#include <cstdio>

#include "services/configuration/configobjects.h"

namespace Services::KCoS::KesConfigManagement {

namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::u16string Decimal(std::int64_t value) { return Widen(std::to_string(value)); }

std::u16string TypeText(std::int32_t type) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%Lg", static_cast<long double>(type));
  return Widen(buffer);
}

std::u16string IdListText(const CoreObjects::ODataObjectList& objects) {
  std::u16string text;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    if (!text.empty()) text += u",";
    text += Decimal(objects.GetNext(position).GetInt32("ID"));
  }
  return text;
}

std::u16string BuildEnforcedObjectsSQL(std::int32_t type, std::int32_t groupId, std::int32_t objectId) {
  std::u16string sql =
      u"Select ID, Type, Name, Description, ODefinition, CreatorID from KesConfigObjects, EnforcedKesConfigObjects "
      u"Where ID IN ( select ObjectID from GroupTreeEnforcedObjectView where  RefServiceGroupId = " +
      Decimal(groupId);
  if (objectId != 0) sql += u" AND ObjectID = " + Decimal(objectId);
  sql += u") AND Type = " + Decimal(type) + u" AND ID = ObjectID";
  // Only the links on groups that reach this one: a link elsewhere would list the object again, under
  // an owner who has no say here.
  sql += u" AND EnforcedOn IN ( select EnforcedOn from GroupTreeEnforcedObjectView where  RefServiceGroupId = " +
         Decimal(groupId) + u")";
  return sql;
}

std::u16string BuildEnforcementReachingSQL(std::int32_t groupId, std::int32_t objectId) {
  return u"select ObjectID from GroupTreeEnforcedObjectView where  RefServiceGroupId = " + Decimal(groupId) +
         u" AND ObjectID = " + Decimal(objectId);
}

std::u16string BuildPublishedObjectsSQL(std::int32_t type, std::int32_t groupId) {
  return u"Select ID, Type, Name, Description, ODefinition, CreatorID, PublishedDate from KesConfigObjects, "
         u"PublishedKesConfigObjects Where ID IN ( select ObjectID from GroupTreePublishObjectView where  "
         u"RefServiceGroupId = " +
         Decimal(groupId) + u") AND Type = " + Decimal(type) + u" AND ID = ObjectID";
}

namespace {

using KestravaDL::CompareOp;
using KestravaDL::SelectQuery;

const KestravaDL::ColumnDef* Column(const KestravaDL::DBTableSchema& schema, std::u16string_view name) {
  for (const auto& column : schema.Columns())
    if (column->Name() == name) return column.get();
  return nullptr;
}

}  // namespace

SelectQuery BuildIdenticalLinkQuery(const KestravaDL::DBTableSchema& objects, const KestravaDL::DBTableSchema& links,
                                    std::int32_t creatorId, const CoreObjects::ODataObject& object) {
  const std::int32_t type = object.GetInt32("Type");
  SelectQuery inner;
  inner.SetColumns({Column(objects, u"ID")});
  inner.tables = {objects.TableName()};
  inner.AddWhere(u"ODefinition", CompareOp::EqualText, DefinitionText(object.GetObject("ODefinition"), type));
  inner.AddWhere(u"Name", CompareOp::EqualText, object.GetStringW("Name"));
  inner.AddWhere(u"Type", CompareOp::Equal, TypeText(type));
  SelectQuery outer;
  outer.SetColumns(links.ColumnList());
  outer.tables = {links.TableName()};
  outer.AddWhere(u"CreatorID", CompareOp::Equal, Decimal(creatorId));
  outer.AddWhere(u"ObjectID", CompareOp::In, inner.BuildSQL());
  return outer;
}

SelectQuery BuildPublishedCopyQuery(const KestravaDL::DBTableSchema& objects, const KestravaDL::DBTableSchema& links,
                                    std::int32_t accountId, std::int32_t groupId,
                                    const CoreObjects::ODataObject& object) {
  const std::int32_t type = object.GetInt32("Type");
  SelectQuery inner;
  inner.SetColumns({Column(objects, u"ID")});
  inner.tables = {objects.TableName()};
  inner.AddWhere(u"Type", CompareOp::Equal, TypeText(type));
  // The name is compared as text: as a LIKE pattern "%" and "_" would match other names.
  inner.AddWhere(u"Name", CompareOp::EqualText, object.GetStringW("Name"));
  inner.AddWhere(u"ODefinition", CompareOp::EqualText, DefinitionText(object.GetObject("ODefinition"), type));
  SelectQuery outer;
  outer.distinct = true;
  outer.SetColumns({Column(links, u"ObjectID")});
  outer.tables = {links.TableName()};
  outer.AddWhere(u"ObjectID", CompareOp::In, inner.BuildSQL());
  outer.AddWhere(u"CreatorID", CompareOp::Equal, Decimal(accountId));
  outer.AddWhere(u"PublishedTo", CompareOp::Equal, Decimal(groupId));
  return outer;
}

}  // namespace Services::KCoS::KesConfigManagement
