// The statement texts of account management that are written as text rather than generated from rows.
// Numbers are signed decimals. Names and paths are text literals of the current database provider
// (KestravaDL::QuoteText), so the texts depend on the provider in use; where a name or path becomes a
// LIKE prefix, its "%", "_", "[" and "\" are escaped with "\" and the pattern names the escape character,
// so that it matches the text itself only. A text without such characters gives the plain statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Services::KCoS::KesActManagement {

// Every live account.
std::u16string BuildAccountsSQL();

// The account A when it belongs to the group G: a direct live member, listed for G by GroupTreeUsersView,
// or a live member of a group whose path begins with pathPrefix (G's path followed by "/").
std::u16string BuildMembershipSQL(std::int32_t accountId, std::int32_t groupId, std::u16string_view pathPrefix);

// The rights of the list that the account holds in the group, through the group's roles or its own roles
// given in that group or a group above it.
// The list is never empty.
std::u16string BuildRightsInGroupSQL(std::int32_t groupId, std::int32_t accountId, const std::vector<std::int32_t>& rights);

// The live group whose ID is G and whose path is the path.
std::u16string BuildLiveGroupSQL(std::int32_t groupId, std::u16string_view path);
// The live group whose ID is G.
std::u16string BuildLiveGroupByIdSQL(std::int32_t groupId);
// The live child groups of G.
std::u16string BuildChildGroupsSQL(std::int32_t groupId);
// The accounts with a live direct membership in G.
std::u16string BuildGroupMembersSQL(std::int32_t groupId);
// The live groups in which the account holds a live membership.
std::u16string BuildAccountGroupsSQL(std::int32_t accountId);
// The groups GroupTreeView relates to G, G itself left out.
std::u16string BuildTreeGroupsSQL(std::int32_t groupId);

// Exchanges the prefix oldPrefix for newPrefix in the path of every live group below, leaving the path
// newPath itself alone.
std::u16string BuildRebaseBindstringSQL(std::u16string_view oldPrefix, std::u16string_view newPrefix,
                                        std::u16string_view newPath);
// The live groups of that name whose path begins with the prefix.
std::u16string BuildFindNamedGroupSQL(std::u16string_view prefix, std::u16string_view name);

}  // namespace Services::KCoS::KesActManagement
