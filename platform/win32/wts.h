// Windows constants and records of the terminal-server session calls: connect states, information
// classes and the client address. Values are the documented Windows ones.
#pragma once

#include "platform/win32/types.h"

enum WTS_CONNECTSTATE_CLASS : DWORD {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

enum WTS_INFO_CLASS : DWORD {
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
  WTSClientName = 10,
  WTSClientAddress = 14,
};

// WTSGetActiveConsoleSessionId when no session is attached to the console.
constexpr DWORD kNoConsoleSession = 0xFFFFFFFFu;

constexpr DWORD AF_UNSPEC_WTS = 0;
constexpr DWORD AF_INET_WTS = 2;
constexpr DWORD AF_INET6_WTS = 23;

// An IPv4 address lies in Address[2..5].
struct WTS_CLIENT_ADDRESS {
  DWORD AddressFamily = 0;
  BYTE Address[20] = {};
};
