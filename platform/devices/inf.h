// A driver's setup information (INF) file as an install reads it: sections of "key = value" lines, ";"
// comments, quoted values and "%name%" strings from [Strings]. Kept: [Version]'s signature, class, class
// GUID, provider and DriverVer, and each model of the [Manufacturer] sections with its hardware ids,
// description, manufacturer, the service its ".Services" section adds and the interfaces its
// ".Interfaces" section adds. Plain values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::devices {

// SetupAPI's codes for INF files.
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;

// The largest INF file read; a bigger one is refused, never cut.
constexpr std::size_t kMaxInfBytes = 1u << 20;

struct InfModel {
  std::u16string description;
  std::u16string manufacturer;
  std::u16string installSection;
  std::vector<std::u16string> hardwareIds;  // the hardware id, then any compatible ids
  std::u16string service;                   // AddService's name, empty when none
  std::vector<std::u16string> interfaces;   // AddInterface's class GUIDs, "{...}"
};

struct InfFile {
  std::u16string className;
  std::u16string classGuid;  // "{...}", checked
  std::u16string provider;
  std::u16string driverVersion;
  ULONGLONG driverDate = 0;  // FILETIME of DriverVer's date, 0 when none
  std::vector<InfModel> models;

  // The first model that names the id (without regard to case); null when none.
  const InfModel* model(std::u16string_view hardwareId) const;
};

// The file's text: UTF-16LE with its byte-order mark, else UTF-8 (the ANSI code page here).
// ERROR_INVALID_DATA for UTF-16 of odd length.
DWORD decodeInfText(std::span<const std::uint8_t> bytes, std::u16string& text);

// SetupDiGetINFClass and the driver list in one: ERROR_WRONG_INF_STYLE without a [Version] section whose
// Signature is "$Windows NT$" or "$Chicago$", ERROR_INVALID_CLASS without a class name or a well-formed
// class GUID.
DWORD parseInf(std::u16string_view text, InfFile& out);

// Reads and parses the INF file at a Windows path of the computer: the path's errors, ERROR_FILE_NOT_FOUND,
// ERROR_FILE_TOO_LARGE above kMaxInfBytes, or parseInf's.
DWORD readInf(const machine::Machine& computer, std::u16string_view windowsPath, InfFile& out);

}  // namespace kes::devices
