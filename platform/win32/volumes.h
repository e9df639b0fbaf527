// Drive and volume constants: drive types, device types of drives and file-system flags. Values are the
// documented Windows ones; only what the system uses is listed.
#pragma once

#include "platform/win32/types.h"

// GetDriveType.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// Device types of drives (FILE_DEVICE_*).
constexpr DWORD FILE_DEVICE_CD_ROM = 2;
constexpr DWORD FILE_DEVICE_DFS = 6;
constexpr DWORD FILE_DEVICE_DISK = 7;
constexpr DWORD FILE_DEVICE_TAPE = 31;
constexpr DWORD FILE_DEVICE_VIRTUAL_DISK = 36;
constexpr DWORD FILE_DEVICE_MASS_STORAGE = 45;
constexpr DWORD FILE_DEVICE_DVD = 51;

// GetVolumeInformation's file-system flags.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FILE_FILE_COMPRESSION = 0x00000010;
constexpr DWORD FILE_VOLUME_QUOTAS = 0x00000020;
constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x00000040;
constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x00000080;
constexpr DWORD FILE_SUPPORTS_OBJECT_IDS = 0x00010000;
constexpr DWORD FILE_SUPPORTS_ENCRYPTION = 0x00020000;
constexpr DWORD FILE_NAMED_STREAMS = 0x00040000;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
