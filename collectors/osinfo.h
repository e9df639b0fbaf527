// The computer as a whole: the operating-system record (basic or extended, falling back to the version
// record when WMI cannot answer), the product key, the management engine, virtual-machine detection,
// restarts that first undo a pending safe-mode boot, and the shutdown privilege they need. Every call acts
// as the calling thread's token. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// The record of the operating system; always filled as far as its sources answer.
// ERROR_REGISTRY_CORRUPT, with the record left empty, when the computer's registry store cannot be read:
// most of the record comes from there, and an empty one would pass for a computer without a system.
DWORD BuildOsInfoRecord(const machine::Machine& computer, Services::KCoS::Operator::OOSInfoSnapshot record,
                        bool extended);
// "Windows 7", "Windows Server 2008 R2 x64 Edition" ... from the version numbers.
std::u16string GetOsNameText(DWORD major, DWORD minor, DWORD productType, DWORD bits);
// 1 without a management engine, 2 with one (no usable address, or not enabled), 3 enabled. The
// address last seen is remembered under the agent's key and stands in for a missing one.
int GetIntelMeInfo(const machine::Machine& computer, std::u16string& firmwareVersion,
                   std::u16string& managementAddress);
// The host of a virtual machine as its guest parameters name it; empty when absent.
std::u16string GetVirtualHostName(const machine::Machine& computer, bool fullyQualified);

// The product key in `bytes` as `symbols` symbols of the product-key alphabet, a "-" after every fifth.
std::u16string DecodeProductKey(std::span<const BYTE> bytes, std::size_t symbols);
// A decoded key as shown: a key field without a key ("BBBBB-...") becomes "Partial Product Key: ..." from
// WMI's licensing products when they name one, else stays as it is.
std::u16string PartialKeyText(const machine::Machine& computer, std::u16string decoded);
// The Windows product key from DigitalProductId (empty when unreadable), shown as PartialKeyText shows it.
std::u16string GetWindowsProductKey(const machine::Machine& computer);

// Enables SeShutdownPrivilege in the process token after dropping the thread's impersonation.
DWORD EnableShutdownPrivilege();
// Undoes a safe-mode boot this agent set for the next boots; nothing when none is marked.
void ClearSafeModeBoot(const machine::Machine& computer);
// Restarts the computer (forced when asked) after clearing a pending safe-mode boot.
DWORD RebootComputer(const machine::Machine& computer, bool force);

}  // namespace kes::collectors
