// The one mapping from Linux errno values to Win32 and Windows Sockets codes, and from a Win32 code's
// HRESULT form back to the code.
#pragma once

#include "platform/win32/types.h"

namespace kes::win32 {

// Win32 code for a file-system or general errno (ENOENT -> 2, EACCES -> 5 ...).
DWORD errnoToWin32(int err);

// Windows Sockets code for a socket errno (ECONNRESET -> 10054, EAGAIN on a timed receive -> 1460 ...).
DWORD errnoToWsa(int err);

// The Win32 code an HRESULT of the Win32 facility stands for (its W form, 0x8007xxxx); any other value as
// it is.
constexpr DWORD fromWForm(DWORD result) { return (result & 0xFFFF0000u) == 0x80070000u ? result & 0xFFFFu : result; }

// The calling thread's last errno, mapped with errnoToWin32.
DWORD lastError();

// The calling thread's Win32 last-error value, kept apart from errno as SetLastError/GetLastError keep it.
void setLastError(DWORD code);
DWORD getLastError();

}  // namespace kes::win32
