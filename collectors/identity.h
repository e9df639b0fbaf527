// Who a computer is on the network, changed as the calling thread's token: renames (in a workgroup both
// names or neither), joins that first leave the old domain, unjoins, and the primary DNS suffix. Changes
// stay pending until the restart. Results are Win32 or network-management codes. Thread-safe.
#pragma once

#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// An empty account passes neither account nor password.
DWORD RenameComputer(const machine::Machine& computer, std::u16string_view newName, bool domainMember,
                     std::u16string_view account, std::u16string_view password);
// NERR_SetupNotJoined from the unjoin is no obstacle; any other failure of it is answered without joining.
// An organisational unit of blanks is none.
DWORD JoinDomain(const machine::Machine& computer, std::u16string_view domain, DWORD options,
                 std::u16string_view account, std::u16string_view password, std::u16string_view unit);
DWORD UnjoinDomain(const machine::Machine& computer, std::u16string_view account, std::u16string_view password);
DWORD SetPrimaryDnsSuffix(const machine::Machine& computer, std::u16string_view suffix);

}  // namespace kes::collectors
