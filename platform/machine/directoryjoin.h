// The directory's side of joining, leaving and renaming a computer in a domain: its computer account
// made, reused, disabled or renamed through the directory's writer. Installed as the process's join
// writer by default; stateless and thread-safe.
#pragma once

#include "platform/machine/identity.h"

namespace kes::directory {

class DirectoryJoinWriter final : public machine::JoinDirectory {
 public:
  // "CN=NAME" in `ou`, or in the domain's "CN=Computers" container, with "NAME$", its DNS host name, a
  // new SID of the domain and primary group 515; an existing account is enabled again. ERROR_NO_SUCH_DOMAIN.
  DWORD createComputerAccount(std::u16string_view domain, std::u16string_view computer, std::u16string_view ou) override;
  // ACCOUNTDISABLE (0x2) set. NERR_UserNotFound when there is no account.
  DWORD disableComputerAccount(std::u16string_view domain, std::u16string_view computer) override;
  // "NEW$", its DNS host name, and the entry moved to "CN=NEW" in the same container.
  DWORD renameComputerAccount(std::u16string_view domain, std::u16string_view computer, std::u16string_view newName) override;
};

}  // namespace kes::directory
