// The NT view of the network: "WinNT://" bind strings resolved to what they name. A domain's names are
// the accounts of the directory; a computer's are the local accounts of its machine root; a workgroup is
// the machine roots whose identity names it. Pure reads of the network root; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/directory/directory.h"
#include "platform/win32/types.h"

namespace kes::directory {

struct NtObject {
  enum class Kind {
    Domain,     // entry: the domain's root
    Workgroup,  // no entry; workgroupComputers lists it
    Computer,   // computer: its machine root when it has one; entry: its account when the directory has one
    Account,    // entry: a user or group of a domain
    LocalAccount,  // computer and account: a user or local group of a machine root
  };
  Kind kind = Kind::Domain;
  std::shared_ptr<const Directory> directory;  // keeps `entry` alive
  const DirectoryEntry* entry = nullptr;
  std::u16string domain;    // the domain's NetBIOS name or the workgroup's name, as stored
  std::u16string computer;  // the machine root's name, as its folder spells it
  accounts::AccountName account;
};

// "WinNT://DOMAIN[/NAME]", "WinNT://DOMAIN/HOST/NAME" and "WinNT://HOST,computer/NAME", each name with an
// optional ",class" ("user", "group", "computer", "domain"; another class or one the object does not
// have finds nothing). A single name is a domain, then a workgroup, then a computer; a HOST after a domain
// or workgroup is one of its members. Codes: ERROR_BAD_PATHNAME (not such a form), ERROR_BAD_NETPATH (no
// such domain, workgroup or computer, or a computer that is not the named one's member),
// ERROR_NONE_MAPPED (no such account), or the directory's load error.
DWORD resolveNtPath(std::u16string_view path, NtObject& out);

// The computers in the workgroup (no case) by the names they answer to, in name order. ERROR_BAD_NETPATH
// when there are none.
DWORD workgroupComputers(std::u16string_view workgroup, std::vector<std::u16string>& out);

}  // namespace kes::directory
