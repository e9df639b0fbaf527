// Windows constants of the print spooler and of network drive connections, with the documented values
// the system meets.
#pragma once

#include "platform/win32/types.h"

// What the spooler's callers get while the "Spooler" service is not running.
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// PRINTER_INFO_2's Status bits.
constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
constexpr DWORD PRINTER_STATUS_ERROR = 0x00000002;
constexpr DWORD PRINTER_STATUS_PAPER_OUT = 0x00000010;
constexpr DWORD PRINTER_STATUS_OFFLINE = 0x00000080;
constexpr DWORD PRINTER_STATUS_SERVER_UNKNOWN = 0x00800000;

// WNetAddConnection2 and WNetCancelConnection2.
constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_OPEN_FILES = 2401;
constexpr DWORD RESOURCETYPE_DISK = 0x00000001;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x00000001;
// The provider type of the Microsoft Windows Network, as a mapped drive's "ProviderType" value.
constexpr DWORD WNNC_NET_LANMAN = 0x00020000;
