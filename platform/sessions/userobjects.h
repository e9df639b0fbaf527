// The interactive window station "winsta0" and its desktop "default" of a simulated computer, as far as
// their security goes: each holds its discretionary ACL as the platform lays it out (ACL header and
// entries, bytes). GetUserObjectSecurity and SetUserObjectSecurity for DACL_SECURITY_INFORMATION read and
// replace those bytes; switching the process's window station has no effect here. Kept in the
// `userobjects` facility of machine.db, seeded with SYSTEM and Administrators; a change is journalled.
// UserObjects is a small copyable handle; thread-safe.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::sessions {

const machine::Facility& userObjectsFacility();

class UserObjects {
 public:
  explicit UserObjects(machine::Machine machine) : machine_(std::move(machine)) {}

  // The object's DACL; `present` false (and no bytes) when it has none. ERROR_FILE_NOT_FOUND for a name
  // other than "winsta0" and "default" (without regard to case).
  DWORD dacl(std::u16string_view object, std::vector<BYTE>& out, bool& present) const;
  // Replaces the DACL. ERROR_INVALID_ACL unless the bytes are one well-formed ACL of revision 2 or 4;
  // ERROR_FILE_NOT_FOUND.
  DWORD setDacl(std::u16string_view object, std::span<const BYTE> acl) const;

 private:
  machine::Machine machine_;
};

// Whether the bytes are one ACL whose header's size and count match the entries that follow.
bool IsWellFormedAcl(std::span<const BYTE> acl);

}  // namespace kes::sessions
