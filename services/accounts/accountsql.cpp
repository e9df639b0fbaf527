#include "services/accounts/accountsql.h"

#include "database/schema.h"
#include "platform/text/utf.h"

namespace Services::KCoS::KesActManagement {

namespace {

std::u16string Number(std::int32_t value) { return kes::text::toUtf16(std::to_string(value)); }

// A text made a LIKE prefix that matches itself only; escaped tells whether the pattern needs its escape
// character named.
struct LikePrefix {
  std::u16string text;
  bool escaped = false;
};

LikePrefix MakeLikePrefix(std::u16string_view text) {
  LikePrefix prefix;
  for (const char16_t c : text) {
    if (c == u'%' || c == u'_' || c == u'[' || c == u'\\') {
      prefix.text += u'\\';
      prefix.escaped = true;
    }
    prefix.text += c;
  }
  return prefix;
}

// The literal of a prefix pattern, its "%" wildcard included, and the escape clause when needed.
std::u16string PrefixPattern(const LikePrefix& prefix) {
  std::u16string out = KestravaDL::QuoteText(prefix.text + u'%');
  if (prefix.escaped) out += u" ESCAPE '" + KestravaDL::EscapeTextForProvider(u"\\") + u"'";
  return out;
}

}  // namespace

std::u16string BuildAccountsSQL() { return u"select * from KesAccounts where isDeleted = 0 "; }

std::u16string BuildMembershipSQL(std::int32_t accountId, std::int32_t groupId, std::u16string_view pathPrefix) {
  const std::u16string g = Number(groupId);
  const std::u16string a = Number(accountId);
  const LikePrefix prefix = MakeLikePrefix(pathPrefix);
  return u"select * from "
         u"(select DISTINCT ServiceGroupAccounts.KesAccountID from GroupTreeView, ServiceGroupAccounts "
         u"where (ServiceGroupAccounts.ServiceGroupID = " +
         g +
         u" ) AND "
         u"GroupTreeView.RefServiceGroupId = ServiceGroupAccounts.ServiceGroupID "
         u" AND ServiceGroupAccounts.isDeleted = 0 "
         u"UNION "
         u"select DISTINCT ServiceGroupAccounts.KesAccountID from GroupTreeUsersView, ServiceGroupAccounts "
         u"where (RefServiceGroupId = " +
         g +
         u" ) AND "
         u"GroupTreeUsersView.KesAccountID = ServiceGroupAccounts.KesAccountID"
         u" AND ServiceGroupAccounts.isDeleted = 0 "
         u" UNION "
         u" select KesAccountID from ServiceGroupAccounts where "
         u"KesAccountID = " +
         a +
         u" AND isDeleted = 0 AND "
         u" ServiceGroupID IN (Select ID from ServiceGroups where "
         u" BindString like " +
         PrefixPattern(prefix) +
         u")"
         u") as U "
         u"where U.KesAccountID = " +
         a;
}

std::u16string BuildRightsInGroupSQL(std::int32_t groupId, std::int32_t accountId, const std::vector<std::int32_t>& rights) {
  const std::u16string g = Number(groupId);
  std::u16string sql = u"Select RightID from "
                       u" ( "
                       u"    Select RoleID, RefServiceGroupId from GroupTreeRolesView "
                       u"    where RefServiceGroupId = " +
                       g +
                       u"    UNION "
                       u"    Select KesAccountRoles.RoleID, GroupTreeUsersView.RefServiceGroupId  from GroupTreeUsersView, "
                       u"    KesAccountRoles where "
                       u"    GroupTreeUsersView.KesAccountID = " +
                       Number(accountId) + u" AND GroupTreeUsersView.RefServiceGroupId = " + g +
                       u"   AND GroupTreeUsersView.KesAccountID = KesAccountRoles.AccountID  "
                       // An account's own role counts where it was given and in the groups below.
                       u" AND KesAccountRoles.ServiceGroupID IN (Select ServiceGroupID from GroupTreeView where RefServiceGroupId = " +
                       g +
                       u")"
                       u" ) as T, RoleRights "
                       u" Where T.RoleId  = RoleRights.RoleId AND "
                       u"(";
  for (const std::int32_t right : rights) sql += u" RoleRights.RightID = " + Number(right) + u" OR";
  sql.resize(sql.size() - 3);
  return sql + u")";
}

std::u16string BuildLiveGroupSQL(std::int32_t groupId, std::u16string_view path) {
  return u"select * from ServiceGroups where ID = " + Number(groupId) + u" AND Bindstring = " +
         KestravaDL::QuoteText(path) + u" AND isDeleted = 0";
}

std::u16string BuildLiveGroupByIdSQL(std::int32_t groupId) {
  return u"select * from ServiceGroups where ID = " + Number(groupId) + u" AND isDeleted = 0";
}

std::u16string BuildChildGroupsSQL(std::int32_t groupId) {
  return u"select * from ServiceGroups  where ParentGroupID = " + Number(groupId) + u" AND isDeleted =0 ";
}

std::u16string BuildGroupMembersSQL(std::int32_t groupId) {
  return u"select * from KesAccounts where ID IN"
         u"(Select KesAccountID from ServiceGroupAccounts"
         u" where ServiceGroupID = " +
         Number(groupId) + u" AND isDeleted = 0)";
}

// Removed memberships and deleted groups are left out: the account no longer belongs there.
std::u16string BuildAccountGroupsSQL(std::int32_t accountId) {
  return u"Select * from ServiceGroups "
         u" WHERE ID IN "
         u" ( "
         u"     Select ServiceGroupID from ServiceGroupAccounts "
         u"     WHERE KesAccountID = " +
         Number(accountId) +
         u" AND isDeleted = 0"
         u" ) "
         u"AND isDeleted = 0 ";
}

std::u16string BuildTreeGroupsSQL(std::int32_t groupId) {
  const std::u16string g = Number(groupId);
  return u"Select * from ServiceGroups "
         u"WHERE ID IN "
         u" ( "
         u"   Select DISTINCT ServiceGroupID from GroupTreeView "
         u"   Where RefServiceGroupId = " +
         g + u" AND ServiceGroupID != " + g + u" ) ";
}

std::u16string BuildRebaseBindstringSQL(std::u16string_view oldPrefix, std::u16string_view newPrefix,
                                        std::u16string_view newPath) {
  const LikePrefix pattern = MakeLikePrefix(oldPrefix);
  return u"Update ServiceGroups set Bindstring = replace(Bindstring," + KestravaDL::QuoteText(oldPrefix) + u"," +
         KestravaDL::QuoteText(newPrefix) + u") WHERE  Bindstring LIKE " + PrefixPattern(pattern) +
         u" AND Bindstring  != " + KestravaDL::QuoteText(newPath) + u"AND isDeleted = 0";
}

std::u16string BuildFindNamedGroupSQL(std::u16string_view prefix, std::u16string_view name) {
  const LikePrefix pattern = MakeLikePrefix(prefix);
  return u"Select * from ServiceGroups WHERE  Bindstring LIKE " + PrefixPattern(pattern) +
         u" AND Name = " + KestravaDL::QuoteText(name) + u" AND isDeleted = 0";
}

}  // namespace Services::KCoS::KesActManagement
