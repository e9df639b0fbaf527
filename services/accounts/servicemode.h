// The service mode of the account service (all accounts administrators, or accounts managed through
// roles) and the root-group steps it shares with the service's initialization. Each runs on the adapter
// its caller holds. Stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/retcode.h"
#include "database/adapter.h"
#include "services/accounts/accountobjects.h"
#include "services/accounts/schemaversion.h"

namespace Services::KCoS::KesActManagement {

using KestravaDL::DBAdapter;

std::u16string BuildAccountInGroupSQL(std::int32_t groupId, std::int32_t accountId);
bool IsAccountInRootGroup(DBAdapter* adapter, const OKesAccount& account);
retcode AddAccountToRootGroup(DBAdapter* adapter, std::int32_t accountId);
retcode GrantRootAdministratorRole(DBAdapter* adapter, std::int32_t accountId);
bool HoldsRole(DBAdapter* adapter, const ODataObject& group, const ODataObject& account, const ODataObject& role);
retcode RemoveMembershipsOutsideRoot(DBAdapter* adapter);

// Switches the stored mode to mode for every live account but the caller's (callerId): 0 makes each a
// root-group administrator and drops the memberships of other groups; 1 gives each role 0xF003 in the
// root group instead of its own administrator assignment there, all in one transaction. Kind 7 code 0
// when the mode is stored already, 43 for a mode other than 0 and 1; a failed version read is returned.
// A switch asks callerMayManage first and changes nothing unless it answers kind 7 code 0, its refusal
// being the result.
retcode ApplyServiceMode(DBAdapter* adapter, Datastore::ServiceSchema& schema, std::int32_t mode, std::int32_t callerId,
                         const std::function<retcode()>& callerMayManage);

}  // namespace Services::KCoS::KesActManagement
