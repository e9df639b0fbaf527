// SetupAPI and configuration-manager constants: device-set flags, registry properties, installer
// functions, state changes, devnode status bits, problem numbers and CONFIGRET codes. Values are the
// documented Windows ones; only what the system uses is listed.
#pragma once

#include "platform/win32/types.h"

using CONFIGRET = DWORD;

constexpr DWORD ERROR_BAD_DEVICE = 1200;
// SetupAPI's own errors.
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

// SetupDiGetClassDevs flags.
constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// SetupDiGetDeviceRegistryProperty codes.
constexpr DWORD SPDRP_DEVICEDESC = 0;
constexpr DWORD SPDRP_HARDWAREID = 1;
constexpr DWORD SPDRP_COMPATIBLEIDS = 2;
constexpr DWORD SPDRP_SERVICE = 4;
constexpr DWORD SPDRP_CLASS = 7;
constexpr DWORD SPDRP_CLASSGUID = 8;
constexpr DWORD SPDRP_DRIVER = 9;
constexpr DWORD SPDRP_MFG = 11;
constexpr DWORD SPDRP_FRIENDLYNAME = 12;

// Class-installer functions and their state changes.
constexpr DWORD DIF_REMOVE = 0x05;
constexpr DWORD DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DICS_ENABLE = 1;
constexpr DWORD DICS_DISABLE = 2;
constexpr DWORD DICS_PROPCHANGE = 3;
constexpr DWORD DICS_FLAG_GLOBAL = 1;
constexpr DWORD DI_NEEDRESTART = 0x80;
constexpr DWORD DI_NEEDREBOOT = 0x100;

// Devnode status bits (CM_Get_DevNode_Status).
constexpr ULONG DN_ROOT_ENUMERATED = 0x00000001;
constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
constexpr ULONG DN_ENUM_LOADED = 0x00000004;
constexpr ULONG DN_STARTED = 0x00000008;
constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
constexpr ULONG DN_DISABLEABLE = 0x00002000;
constexpr ULONG DN_REMOVABLE = 0x00004000;
constexpr ULONG DN_NT_ENUMERATOR = 0x00800000;
constexpr ULONG DN_NT_DRIVER = 0x01000000;

// Problem numbers.
constexpr ULONG CM_PROB_FAILED_START = 10;
constexpr ULONG CM_PROB_DISABLED = 22;
constexpr ULONG CM_PROB_FAILED_INSTALL = 28;

// CM_Locate_DevNode and CM_Reenumerate_DevNode flags.
constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
constexpr ULONG CM_LOCATE_DEVNODE_PHANTOM = 0x1;
constexpr ULONG CM_REENUMERATE_NORMAL = 0x0;
constexpr ULONG CM_REENUMERATE_SYNCHRONOUS = 0x1;
constexpr ULONG CM_REENUMERATE_RETRY_INSTALLATION = 0x2;
constexpr ULONG CM_REENUMERATE_ASYNCHRONOUS = 0x4;

// CONFIGRET results.
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_INVALID_FLAG = 0x0B;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
