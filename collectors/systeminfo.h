// Names and versions as the agent's collectors ask for them: the computer's names and the workgroup or
// domain of a computer, the acting user's name, the 64-bit test and the Windows version tests. Answers
// come from the computers' identities and the thread's token; the 64-bit answer is read once per machine
// root and kept. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// The NetBIOS name; fullyQualified: the DNS name with its domain, else the NetBIOS name. Empty when the
// identity cannot be read.
std::u16string GetComputerNameString(const machine::Machine& computer, bool fullyQualified);
// The workgroup or domain of the computer so named ("\\" optional), looked up as the context's own
// identity; the caller's identity is kept. Empty when the computer cannot be asked.
std::u16string GetComputerDomainName(std::u16string_view computerName);
// The thread's account: "DOMAIN\user" of its workstation logon when asked and known, else the user's
// name alone; its display name when asked. Empty without an account.
std::u16string GetCurrentUserName(bool useWorkstationLogon, std::u16string* displayName = nullptr);

// An IA64 or AMD64 processor; false when the identity cannot be read.
bool IsWindows64Bit(const machine::Machine& computer);
// The major version above `major`, or equal with the minor version at least `minor`; false when the
// version cannot be read.
bool IsOSVersionAtLeast(const machine::Machine& computer, DWORD major, DWORD minor);
bool IsVistaOrLater(const machine::Machine& computer);

}  // namespace kes::collectors
