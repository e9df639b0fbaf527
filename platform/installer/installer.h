// Windows Installer of a simulated computer, kept where Windows lists installed software: the Uninstall
// keys of the registry (the native view, and "Wow6432Node" for 32-bit products on a 64-bit computer). A
// ".msi" package on a drive of the network is a JSON product description; installing writes the
// product's key, repairing touches it, uninstalling removes it and upgrading replaces it, each with a
// journal entry. Its two faces are the Win32_Product WMI class and the "msiexec" program stand-in.
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kes::installer {

inline constexpr std::u16string_view kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::u16string_view kUninstallKey32 =
    u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Windows Installer's own codes.
constexpr DWORD kUnknownProduct = 1605;          // ERROR_UNKNOWN_PRODUCT
constexpr DWORD kPackageOpenFailed = 1619;       // ERROR_INSTALL_PACKAGE_OPEN_FAILED
constexpr DWORD kPackageInvalid = 1620;          // ERROR_INSTALL_PACKAGE_INVALID

// A package file:
//   {"ProductCode": "{GUID}", "Name": "...", "Version": "...", "Publisher": "...", "InstallLocation": "...",
//    "EstimatedSize": 2048, "bits": 32,
//    "wmi": "notFound", "returnValues": {"Install": 1603, ...}, "exitCodes": {"install": 1603, ...}}
// "bits" 32 puts the product in the 32-bit view of a 64-bit computer. The last three script the faces:
// WMI's Install cannot reach the package (0x80041002), a Win32_Product method's ReturnValue, msiexec's
// exit code ("install", "repair", "uninstall"); a scripted failure changes nothing.
struct Package {
  std::u16string path;  // as given
  std::u16string productCode, name, version, publisher, installLocation;
  std::optional<DWORD> estimatedSize;  // kilobytes
  bool bits32 = false;
  bool wmiNotFound = false;
  std::map<std::u16string, DWORD> returnValues;  // by lower-case name
  std::map<std::u16string, DWORD> exitCodes;
};

// Reads a package by its Windows path on the computer (or a UNC path of another one).
// kPackageOpenFailed when it cannot be read, kPackageInvalid when it is no package.
DWORD readPackage(const machine::Machine& computer, std::u16string_view path, Package& out);
// Parses a package's text; false for anything but a JSON object with a braced ProductCode and a Name.
bool parsePackage(std::string_view text, Package& out);
// The scripted ReturnValue of a Win32_Product method ("Install" ...) or exit code of msiexec ("install"
// ...); 0 when none is scripted.
DWORD returnValue(const Package& package, std::u16string_view method);
DWORD exitCode(const Package& package, std::u16string_view action);

// Whether the text is a product code: a GUID in braces.
bool isProductCode(std::u16string_view text);

// The changes; each is journalled under "installer" with the product and its result. Products are found
// by code in either view. kUnknownProduct for a code no Uninstall key has.
DWORD install(const machine::Machine& computer, const Package& package, bool allUsers);
DWORD repair(const machine::Machine& computer, std::u16string_view productCode);
DWORD uninstall(const machine::Machine& computer, std::u16string_view productCode);
// Removes the old product and installs the package in its place.
DWORD upgrade(const machine::Machine& computer, std::u16string_view productCode, const Package& package);

// Registers the Win32_Product provider; added to the WMI service's built-in providers, run on its first use.
void registerInstallerProvider();
// The "msiexec" stand-in: /i <package>, /f<mode> <code>, /x <code>; 87 for a product code that is no
// braced GUID, kUnknownProduct, kPackageOpenFailed; ERROR_NOT_SUPPORTED for no action it knows.
DWORD runMsiexec(const machine::Machine& computer, const std::vector<std::u16string>& args, DWORD& exitCode);

}  // namespace kes::installer
