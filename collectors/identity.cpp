#include "collectors/identity.h"

#include <string>

#include "core/textutil.h"
#include "platform/machine/identity.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {

DWORD UnjoinDomain(const machine::Machine& computer, std::u16string_view account, std::u16string_view password) {
  const bool credentials = !account.empty();
  return machine::ComputerIdentity(computer).netUnjoinDomain(credentials ? account : std::u16string_view{},
                                                            credentials ? password : std::u16string_view{},
                                                            NETSETUP_ACCT_DELETE);
}

DWORD JoinDomain(const machine::Machine& computer, std::u16string_view domain, DWORD options,
                 std::u16string_view account, std::u16string_view password, std::u16string_view unit) {
  const DWORD unjoined = UnjoinDomain(computer, account, password);
  if (unjoined != 0 && unjoined != NERR_SetupNotJoined) return unjoined;
  std::u16string ou(unit);
  CoreObjects::TrimLeftW(ou);
  CoreObjects::TrimRightW(ou);
  const bool credentials = !account.empty();
  return machine::ComputerIdentity(computer).netJoinDomain(domain, ou, credentials ? account : std::u16string_view{},
                                                          credentials ? password : std::u16string_view{}, options);
}

DWORD RenameComputer(const machine::Machine& computer, std::u16string_view newName, bool domainMember,
                     std::u16string_view account, std::u16string_view password) {
  const machine::ComputerIdentity identity(computer);
  if (domainMember) {
    const bool credentials = !account.empty();
    return identity.netRenameMachineInDomain(newName, credentials ? account : std::u16string_view{},
                                             credentials ? password : std::u16string_view{}, NETSETUP_ACCT_CREATE);
  }
  std::u16string previous;
  identity.getComputerNameEx(ComputerNamePhysicalNetBIOS, previous);
  if (const DWORD rc = identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, newName)) return rc;
  if (const DWORD rc = identity.setComputerNameEx(ComputerNamePhysicalDnsHostname, newName)) {
    identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, previous);
    return rc;
  }
  return 0;
}

DWORD SetPrimaryDnsSuffix(const machine::Machine& computer, std::u16string_view suffix) {
  return machine::ComputerIdentity(computer).setComputerNameEx(ComputerNamePhysicalDnsDomain, suffix);
}

}  // namespace kes::collectors
