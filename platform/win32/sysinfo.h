// Windows records and constants of the computer's identity: name formats, version information and
// its tests, network-management join states and server types. Values are the documented Windows ones.
#pragma once

#include <string>

#include "platform/win32/types.h"

// GetComputerNameEx / SetComputerNameEx.
enum COMPUTER_NAME_FORMAT : DWORD {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD VER_SUITE_TERMINAL = 0x0010;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

// VerifyVersionInfo type bits and conditions.
constexpr DWORD VER_MINORVERSION = 0x01;
constexpr DWORD VER_MAJORVERSION = 0x02;
constexpr DWORD VER_BUILDNUMBER = 0x04;
constexpr DWORD VER_PLATFORMID = 0x08;
constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
constexpr DWORD VER_SUITENAME = 0x40;
constexpr DWORD VER_PRODUCT_TYPE = 0x80;
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

// PROCESSOR_ARCHITECTURE_*.
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;

// Network management.
constexpr DWORD PLATFORM_ID_NT = 500;

enum NETSETUP_JOIN_STATUS : DWORD {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined = 1,
  NetSetupWorkgroupName = 2,
  NetSetupDomainName = 3,
};

constexpr DWORD NETSETUP_JOIN_DOMAIN = 0x01;
constexpr DWORD NETSETUP_ACCT_CREATE = 0x02;
constexpr DWORD NETSETUP_ACCT_DELETE = 0x04;

constexpr DWORD SV_TYPE_WORKSTATION = 0x00000001;
constexpr DWORD SV_TYPE_SERVER = 0x00000002;
constexpr DWORD SV_TYPE_DOMAIN_CTRL = 0x00000008;
constexpr DWORD SV_TYPE_DOMAIN_MEMBER = 0x00000100;
constexpr DWORD SV_TYPE_NT = 0x00001000;
constexpr DWORD SV_TYPE_SERVER_NT = 0x00008000;

// The whole records of NetWkstaGetInfo 100 and 101 and NetServerGetInfo 101; texts are owned.
struct WKSTA_INFO_100 {
  DWORD wki100_platform_id = PLATFORM_ID_NT;
  std::u16string wki100_computername;
  std::u16string wki100_langroup;
  DWORD wki100_ver_major = 0;
  DWORD wki100_ver_minor = 0;
};

struct WKSTA_INFO_101 {
  DWORD wki101_platform_id = PLATFORM_ID_NT;
  std::u16string wki101_computername;
  std::u16string wki101_langroup;
  DWORD wki101_ver_major = 0;
  DWORD wki101_ver_minor = 0;
  std::u16string wki101_lanroot;
};

struct SERVER_INFO_101 {
  DWORD sv101_platform_id = PLATFORM_ID_NT;
  std::u16string sv101_name;
  DWORD sv101_version_major = 0;
  DWORD sv101_version_minor = 0;
  DWORD sv101_type = 0;
  std::u16string sv101_comment;
};

namespace kes::win32 {

// VerSetConditionMask: three bits per type bit, at three times the bit's position.
constexpr ULONGLONG verSetConditionMask(ULONGLONG mask, DWORD typeBit, BYTE condition) {
  for (unsigned i = 0; i < 8; ++i)
    if (typeBit & (1u << i)) mask |= static_cast<ULONGLONG>(condition & 0x7) << (i * 3);
  return mask;
}

}  // namespace kes::win32
