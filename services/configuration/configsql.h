// The statement texts of the configuration service that are written as text rather than built from a
// query object. Numbers are signed decimals. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "core/dataobject.h"
#include "database/query.h"

namespace Services::KCoS::KesConfigManagement {

std::u16string Decimal(std::int64_t value);

// A type as C's "%Lg" prints it: whole numbers below 1000000 plainly, larger ones in exponent form.
std::u16string TypeText(std::int32_t type);

// The "ID" of every object, in list order, joined by ","; empty for an empty list.
std::u16string IdListText(const CoreObjects::ODataObjectList& objects);

// The objects of the type in force for the group (only objectId when it is not 0), one row per
// enforcement link on a group that reaches the group, with that link's "CreatorID".
std::u16string BuildEnforcedObjectsSQL(std::int32_t type, std::int32_t groupId, std::int32_t objectId);

// The object's enforcement links on the group or a group above it, whatever the object's type.
std::u16string BuildEnforcementReachingSQL(std::int32_t groupId, std::int32_t objectId);

// The copies of the type published for the group, with their link's "CreatorID" and "PublishedDate".
std::u16string BuildPublishedObjectsSQL(std::int32_t type, std::int32_t groupId);

// The links of the table that the creator holds to an object of the same name, type and definition text
// as the object (description not compared). objects and links are the schemas of "KesConfigObjects" and
// of the link table.
KestravaDL::SelectQuery BuildIdenticalLinkQuery(const KestravaDL::DBTableSchema& objects,
                                                const KestravaDL::DBTableSchema& links, std::int32_t creatorId,
                                                const CoreObjects::ODataObject& object);

// The copies of an object of the same type, name and definition text that the account published to the
// group.
KestravaDL::SelectQuery BuildPublishedCopyQuery(const KestravaDL::DBTableSchema& objects,
                                                const KestravaDL::DBTableSchema& links, std::int32_t accountId,
                                                std::int32_t groupId, const CoreObjects::ODataObject& object);

}  // namespace Services::KCoS::KesConfigManagement
