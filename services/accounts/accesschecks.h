// The predicates behind every changing operation of the account service and behind the rights checks of
// the other services: is an account stored and live, does a group exist, does an account belong to a
// group, does it hold a right there, and the management check that combines them. Each runs on the
// adapter its caller holds; a failing query counts as "no". Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/retcode.h"
#include "database/adapter.h"
#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesActManagement {

using KestravaDL::DBAdapter;

constexpr std::int32_t kRightAdministrator = 0xE000;
constexpr std::int32_t kRightManageAccounts = 0xE001;

// Whether a live "KesAccounts" row has the account's "Bindstring" and "Type"; id gets its ID (-1 when
// none). Sets "isDeleted" false on the caller's value.
bool FindActiveAccount(DBAdapter* adapter, OKesAccount account, std::int32_t* id);

// Whether a live group has the path (the database's text equality).
bool ServiceGroupExists(const std::u16string& path, DBAdapter* adapter);

// The stored row of the live group that has both the value's "ID" and its "Bindstring" (the database's
// text equality); false when there is none or the look-up failed.
bool FindLiveGroup(DBAdapter* adapter, const OKesServiceGroup& group, OKesServiceGroup& stored);

// Whether the value's path is the root's, exactly. A stored row's path is exact; a caller's value may
// name the root in another case.
bool IsRootGroup(const OKesServiceGroup& group);

// Whether the account belongs to the group: directly, through GroupTreeUsersView (a member of a group
// above it), or as a live member of a group below it by path.
bool IsServiceGroupMember(std::int32_t groupId, std::int32_t accountId, DBAdapter* adapter,
                          const std::u16string& groupPath);

// Whether the account holds the right, or the administrator right, in the group. An account without
// "Bindstring" stands for the current account.
bool AccountHasRight(DBAdapter* adapter, OKesServiceGroup group, std::int32_t right, OKesAccount account);
bool AnyRightInGroup(std::int32_t groupId, std::int32_t accountId, DBAdapter* adapter,
                     const std::vector<std::int32_t>& rights);

// AccountHasRight for an account that also belongs to the live group of the value's "ID", by the group's
// stored path: the rights query counts a role the group carries for whoever asks, member or not.
bool MemberHasRight(DBAdapter* adapter, const OKesServiceGroup& group, std::int32_t right, OKesAccount account);

// Whether the account may change accounts, groups, memberships or roles within the group: kind 7 code 43
// (an "ID" of 0), 6 (no live account), 9 (no live group of that "ID" and path), 17 (not a member), 44
// (neither 0xE001 nor 0xE000 there) or 0. On 0, stored (when given) receives the group's stored row,
// which the change then acts on.
retcode CheckManagementAccess(DBAdapter* adapter, OKesServiceGroup group, OKesAccount account,
                              OKesServiceGroup* stored = nullptr);

}  // namespace Services::KCoS::KesActManagement
