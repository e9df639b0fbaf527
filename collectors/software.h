// Installed software of one computer: the products of the Uninstall keys (both views on a 64-bit
// computer) with the product keys of Office attached, installing a package through Windows Installer
// (WMI's Win32_Product, falling back to msiexec) or a setup program, repairing, upgrading and removing a
// product, and the printer policies and per-machine printer connections made for a user's session.
// Every call acts as the calling thread's token. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/types.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// What a successful msiexec fallback answers.
constexpr HRESULT kInstalledByMsiexec = 4203;

// One Office product key: the product's name and id, and the key text.
struct PRODUCT_KEY {
  std::u16string productName;
  std::u16string productId;
  std::u16string keyText;
};

// A date of three numbers in `order` (three of Y, M, D, any case), split at `separator` or, without one,
// cut by width (4 for Y, 2 for M and D). True with the local midnight (standard time) in seconds since
// 1970 when the year has exactly four digits and month and day are present; `timestamp` is 0 otherwise.
bool ParseDateText(std::u16string_view text, std::u16string_view separator, std::u16string_view order,
                   std::int64_t& timestamp);

// One Uninstall sub-key as a product, its values read at once; ERROR_INVALID_PARAMETER when it has no
// display name or cannot be read.
DWORD ReadProductFromUninstallKey(const registry::Key& key, Services::KCoS::Operator::OSoftwareProduct record);
// Appends the products of an Uninstall key; sub-keys that do not open or name no product are skipped.
void ReadProductsFromUninstallKey(const registry::Key& key, CoreObjects::ODataObjectList& list);
// Every product, the 64-bit view first on a 64-bit computer; the result is the opening of the agent's
// (32-bit) view.
DWORD GetInstalledProducts(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// The decodable keys of the Office versions' registrations; the count of the list.
std::size_t CollectOfficeProductKeys(const machine::Machine& computer, std::vector<PRODUCT_KEY>& list);

// Whether a package path names an MSI package: longer than ".msi" and ending in it, without case.
bool IsMsiPackage(std::u16string_view path);

// Command 79's work: an MSI package is installed as the client (`token`), anything else is run as a
// setup program.
HRESULT InstallSoftware(const machine::Machine& computer, const Services::KCoS::Operator::OAppPackageInfo& package,
                        const accounts::TokenPtr& token);
// Win32_Product's Install; a local package WMI cannot find is installed by msiexec (4203).
HRESULT InstallPackage(const machine::Machine& computer, std::u16string_view path, bool allUsers,
                       std::u16string_view options);
// Reinstall and Uninstall of the product named by code, name and version; when WMI has no such class or
// product, msiexec (4203).
HRESULT RepairProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                      std::u16string_view version);
HRESULT UninstallProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                         std::u16string_view version);
// Upgrade from a package; no fallback.
HRESULT UpgradeProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                       std::u16string_view version, std::u16string_view packagePath, std::u16string_view options);
// Runs a setup program as the local system, waiting for it; a terminal server is switched to install
// mode around the run. A failed run that ended within a second answers 1067 (in HRESULT form).
HRESULT RunSetupProgram(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments);

// The Point-and-Print policies written before a user's printer connection; failures are passed over.
void SetPointAndPrintPolicies(const machine::Machine& computer);
// On 6.0 and later, ".DEFAULT"'s legacy warning switched off unless already set; nothing when the key is
// missing.
void DisableLegacyPointAndPrintWarning(const machine::Machine& computer);
// A printer connection for every user of the computer ("\\SERVER\Share"), by printui; waits 10 s.
DWORD InstallPrinterConnection(const machine::Machine& computer, std::u16string_view printer);

}  // namespace kes::collectors
