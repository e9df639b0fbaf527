#include "collectors/software.h"

#include <cstdlib>
#include <ctime>

#include "collectors/launch.h"
#include "collectors/osinfo.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "collectors/wmiconnection.h"
#include "core/textutil.h"
#include "platform/accounts/access.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/registry/helpers.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/wbem.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OAppPackageInfo;
using Services::KCoS::Operator::OSoftwareProduct;

constexpr std::u16string_view kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::u16string_view kUninstall32 = u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::u16string_view kOffice = u"SOFTWARE\\Microsoft\\Office";
constexpr std::u16string_view kOffice32 = u"SOFTWARE\\Wow6432Node\\Microsoft\\Office";
constexpr std::u16string_view kProductClass = u"ROOT\\CIMV2:Win32_Product";
constexpr char16_t kRunSuffix[] = u"/norestart /quiet RebootYesNo='No' Reboot='ReallySuppress'";
constexpr DWORD kPrinterWaitMs = 10000;
// A run that ends this quickly and failed counts as aborted.
constexpr ULONGLONG kQuickRunMs = 1000;

bool Is64Bit(const machine::Machine& computer) {
  machine::IdentityRecord identity;
  return machine::ComputerIdentity(computer).read(identity) == 0 &&
         (identity.architecture == PROCESSOR_ARCHITECTURE_AMD64 || identity.architecture == 6);
}

DWORD OpenMachineKey(const machine::Machine& computer, std::u16string_view path, REGSAM access, registry::Key& key) {
  registry::Registry registry;
  if (const DWORD rc = computer.registry(registry)) return rc;
  return registry.openKey(registry::Hive::LocalMachine, path, access, key);
}

std::u16string Trimmed(std::u16string text) {
  CoreObjects::TrimLeftW(text);
  CoreObjects::TrimRightW(text);
  return text;
}

// A value as text, trimmed; false when the key (or the values read from it) has no such value.
template <typename Source>
bool ReadText(const Source& key, std::u16string_view name, std::u16string& out) {
  if (registry::KesRegQueryValue(key, name, out, true) != 0) return false;
  out = Trimmed(std::move(out));
  return true;
}

void PutText(const registry::KeyValues& key, std::u16string_view value, OSoftwareProduct& record, const char* name) {
  std::u16string text;
  if (ReadText(key, value, text)) record.SetStringW(name, text);
}

void PutFlag(const registry::KeyValues& key, std::u16string_view value, OSoftwareProduct& record, const char* name) {
  DWORD number = 0;
  if (registry::RegReadDword(key, value, number) == 0) record.SetBool(name, number != 0);
}

bool IsBraced(std::u16string_view name) { return name.size() >= 2 && name.front() == u'{' && name.back() == u'}'; }

int ToInt(std::u16string_view digits) {
  return std::atoi(text::toUtf8(digits).c_str());
}

// The 15 key bytes at `offset`; bytes past the value read as zero, as from a cleared buffer.
std::u16string DecodeKeyAt(const std::vector<BYTE>& id, std::size_t offset) {
  BYTE bytes[15] = {};
  for (std::size_t i = 0; i < 15; ++i)
    if (offset + i < id.size()) bytes[i] = id[offset + i];
  return DecodeProductKey(bytes, 25);
}

CComVariant IntVariant(std::int32_t value) {
  CComVariant v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// "ROOT\CIMV2:Win32_Product.IdentifyingNumber="...",Name="...",Version="..."", each value escaped.
std::u16string ProductPath(std::u16string_view name, std::u16string_view code, std::u16string_view version) {
  const auto quoted = [](std::u16string_view value) {
    std::u16string out = u"\"";
    for (const char16_t c : value) {
      if (c == u'"' || c == u'\\') out += u'\\';
      out += c;
    }
    return out + u"\"";
  };
  return std::u16string(kProductClass) + u".IdentifyingNumber=" + quoted(code) + u",Name=" + quoted(name) +
         u",Version=" + quoted(version);
}

bool IsUncPath(std::u16string_view path) { return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\'; }

// The calling thread's identity must be allowed to change the computer; installers run as the system.
DWORD MayChange() {
  std::u16string actor;
  return accounts::authorizeWrite(actor);
}

// Runs an installer or setup program as the local system and waits for it.
HRESULT RunInstaller(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments) {
  const bool terminalServer = IsTerminalServicesSuite(computer);
  if (terminalServer) SetTerminalServerInstallMode(computer, true);
  const ULONGLONG started = machine::steadyNowMs();
  DWORD result = 0;
  {
    const accounts::ScopedImpersonation system(nullptr);
    LaunchOptions options;
    options.wait = true;
    DWORD exitCode = 0;
    result = StartProcessAndWait(computer, program, arguments, options, exitCode);
    if (result == 0) result = exitCode;
  }
  const ULONGLONG elapsed = machine::steadyNowMs() - started;
  if (terminalServer) SetTerminalServerInstallMode(computer, false);
  // A quick success is a success; only a failure that came at once counts as aborted.
  if (result != 0 && elapsed < kQuickRunMs) result = ERROR_PROCESS_ABORTED;
  return result == 0 ? S_OK : HRESULT_FROM_WIN32(result);
}

std::u16string StripQuotes(std::u16string path) {
  path = Trimmed(std::move(path));
  for (const char16_t quote : {u'"', u'\''}) {
    while (!path.empty() && path.front() == quote) path.erase(0, 1);
    while (!path.empty() && path.back() == quote) path.pop_back();
  }
  return path;
}

HRESULT InstallPackageWithMsiexec(const machine::Machine& computer, std::u16string_view path,
                                  std::u16string_view options) {
  std::u16string arguments = u"/i \"" + StripQuotes(std::u16string(path)) + u"\" /qn " + kRunSuffix;
  if (!options.empty()) arguments += u" " + std::u16string(options);
  return RunInstaller(computer, u"msiexec.exe", arguments);
}

// Repair and removal: the method on the product's instance, msiexec when WMI has no class or product.
HRESULT ProductMethod(const machine::Machine& computer, std::u16string_view name, std::u16string_view code,
                      std::u16string_view version, std::u16string_view method, const WmiParameters* parameters,
                      std::u16string_view msiexecFormat) {
  if (const DWORD rc = MayChange()) return rc;
  CWmiConnection wmi(computer);
  HRESULT result = wmi.Open(ProductPath(name, code, version));
  if (SUCCEEDED(result)) {
    std::int32_t returned = 0;
    result = wmi.ExecMethod(method, parameters, returned);
    if (SUCCEEDED(result)) result = returned;
  }
  if (result == WBEM_E_INVALID_CLASS || result == WBEM_E_NOT_FOUND) {
    const std::u16string code16(code);
    const std::u16string format(msiexecFormat);
    if (SUCCEEDED(RunInstaller(computer, u"msiexec.exe", text::formatW(format.c_str(), code16.c_str()))))
      result = kInstalledByMsiexec;
  }
  return result;
}

}  // namespace

bool ParseDateText(std::u16string_view text, std::u16string_view separator, std::u16string_view orderIn,
                   std::int64_t& timestamp) {
  timestamp = 0;
  if (text.empty()) return false;
  const std::u16string order = text::toUpper(orderIn);
  if (order.size() != 3) return false;
  std::u16string year, month, day;
  std::vector<std::u16string_view> parts;
  if (!separator.empty()) {
    std::size_t start = 0;
    while (parts.size() < 3) {
      const std::size_t at = text.find(separator, start);
      parts.push_back(text.substr(start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start));
      if (at == std::u16string_view::npos) break;
      start = at + separator.size();
    }
  } else {
    std::size_t at = 0;
    for (const char16_t field : order) {
      const std::size_t width = field == u'Y' ? 4 : 2;
      parts.push_back(at < text.size() ? text.substr(at, width) : std::u16string_view());
      at += width;
    }
  }
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    switch (order[i]) {
      case u'Y': year = parts[i]; break;
      case u'M': month = parts[i]; break;
      case u'D': day = parts[i]; break;
      default: return false;
    }
  }
  if (year.size() != 4 || month.empty() || day.empty()) return false;
  // Every part is a number: "2012-11-14" cut by width is no date.
  for (const std::u16string* part : {&year, &month, &day})
    for (const char16_t c : *part)
      if (c < u'0' || c > u'9') return false;
  std::tm fields{};
  fields.tm_year = ToInt(year) - 1900;
  fields.tm_mon = ToInt(month) - 1;
  fields.tm_mday = ToInt(day);
  fields.tm_isdst = 0;
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return false;
  timestamp = static_cast<std::int64_t>(t);
  return true;
}

DWORD ReadProductFromUninstallKey(const registry::Key& uninstall, OSoftwareProduct record) {
  record.Clear();
  // A product has some twenty values: one read of them all instead of a transaction each.
  registry::KeyValues key;
  if (key.read(uninstall)) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  if (!ReadText(key, u"DisplayName", name) && !ReadText(key, u"QuietDisplayName", name))
    return ERROR_INVALID_PARAMETER;
  record.SetName(name);
  PutText(key, u"ParentDisplayName", record, "ParentProductName");
  PutFlag(key, u"SystemComponent", record, "SystemComponent");
  PutText(key, u"Language", record, "LanguageCode");
  PutText(key, u"HelpLink", record, "HelpURL");
  PutText(key, u"HelpTelephone", record, "HelpTel");
  std::u16string date;
  std::int64_t installed = 0;
  if (ReadText(key, u"InstallDate", date) && ParseDateText(date, {}, u"YMD", installed))
    record.SetInstalledOn(static_cast<std::uint64_t>(installed));
  PutText(key, u"InstallLocation", record, "InstallPath");
  PutText(key, u"InstallSource", record, "InstallSource");
  PutText(key, u"Publisher", record, "Publisher");
  PutText(key, u"URLInfoAbout", record, "InfoAbout");
  PutText(key, u"DisplayVersion", record, "Version");
  PutText(key, u"ProductID", record, "ProductID");
  PutText(key, u"RegCompany", record, "RegCo");
  PutText(key, u"RegOwner", record, "RegOwn");
  DWORD size = 0;
  if (registry::RegReadDword(key, u"EstimatedSize", size) == 0)
    record.SetEstimatedSize(static_cast<float>(size) / 1024.0f);
  PutText(key, u"UninstallString", record, "UninstCmd");
  PutText(key, u"QuietUninstallString", record, "QUninstCmd");
  PutText(key, u"RequiresIESysFile", record, "iesf");
  PutFlag(key, u"TSAware", record, "tsa");
  return 0;
}

void ReadProductsFromUninstallKey(const registry::Key& key, CoreObjects::ODataObjectList& list) {
  std::vector<std::pair<std::u16string, registry::Key>> subKeys;
  key.openSubKeys(KEY_READ, subKeys);
  for (const auto& [name, sub] : subKeys) {
    OSoftwareProduct product;
    if (ReadProductFromUninstallKey(sub, product) != 0) continue;
    if (IsBraced(name)) product.SetProductCode(name);
    list.AddTail(product);
  }
}

DWORD GetInstalledProducts(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  const bool wide = Is64Bit(computer);
  DWORD nativeResult = ERROR_FILE_NOT_FOUND;
  if (wide) {
    registry::Key native;
    nativeResult = OpenMachineKey(computer, kUninstall, KEY_READ, native);
    if (nativeResult == 0) ReadProductsFromUninstallKey(native, list);
  }
  registry::Key own;
  DWORD result = OpenMachineKey(computer, wide ? kUninstall32 : kUninstall, KEY_READ, own);
  if (result == 0) ReadProductsFromUninstallKey(own, list);
  // A 64-bit computer without 32-bit programs has no key for them: that view is empty, not unreadable.
  if (wide && result == ERROR_FILE_NOT_FOUND && nativeResult == 0) result = 0;
  if (list.GetCount() == 0) return result;
  std::vector<PRODUCT_KEY> keys;
  CollectOfficeProductKeys(computer, keys);
  for (const PRODUCT_KEY& key : keys) {
    for (int i = 1; i <= list.GetCount(); ++i) {
      OSoftwareProduct product(list.GetAt(i));
      const bool byId = product.CountProperty("ProductID") > 0 &&
                        product.GetProductID().GetWString() == key.productId;
      if (byId || product.GetName().GetWString() == key.productName) product.SetProductKey(key.keyText);
    }
  }
  return result;
}

std::size_t CollectOfficeProductKeys(const machine::Machine& computer, std::vector<PRODUCT_KEY>& list) {
  list.clear();
  const std::u16string_view root = Is64Bit(computer) ? kOffice32 : kOffice;
  registry::Key office;
  if (OpenMachineKey(computer, root, KEY_READ, office)) return 0;
  std::vector<std::u16string> versions;
  registry::RegEnumSubKeyNames(office, versions);
  for (const std::u16string& version : versions) {
    const double number = std::atof(text::toUtf8(version).c_str());
    registry::Key registration;
    if (office.openKey(version + u"\\Registration", KEY_READ, registration)) continue;
    std::vector<std::u16string> entries;
    registry::RegEnumSubKeyNames(registration, entries);
    for (const std::u16string& entry : entries) {
      registry::Key key;
      if (registration.openKey(entry, KEY_READ, key)) continue;
      std::vector<BYTE> id(2048);
      DWORD size = static_cast<DWORD>(id.size());
      DWORD type = 0;
      if (key.queryValue(u"DigitalProductId", &type, id.data(), &size) != 0) continue;
      id.resize(size);
      PRODUCT_KEY found;
      ReadText(key, u"ProductName", found.productName);
      ReadText(key, u"ProductID", found.productId);
      if (found.productName.empty() && found.productId.empty()) continue;
      found.keyText = PartialKeyText(computer, DecodeKeyAt(id, number >= 14.0 ? 808 : 52));
      if (!found.keyText.empty()) list.push_back(std::move(found));
    }
  }
  return list.size();
}

bool IsMsiPackage(std::u16string_view path) {
  const std::u16string lower = text::toLower(path);
  return lower.size() > 4 && lower.ends_with(u".msi");
}

HRESULT InstallSoftware(const machine::Machine& computer, const OAppPackageInfo& package,
                        const accounts::TokenPtr& token) {
  const std::u16string path = package.GetPath().GetWString();
  const std::u16string options = package.GetCommandLine().GetWString();
  if (!IsMsiPackage(path)) return RunSetupProgram(computer, path, options);
  accounts::TokenPtr client = token;
  if (const DWORD rc = ImpersonateWithToken(client)) return HRESULT_FROM_WIN32(rc);
  const HRESULT result = InstallPackage(computer, path, package.GetAllUsers(), options);
  accounts::revertToSelf();
  return result;
}

HRESULT InstallPackage(const machine::Machine& computer, std::u16string_view path, bool allUsers,
                       std::u16string_view options) {
  if (const DWORD rc = MayChange()) return rc;
  const std::u16string expanded = ExpandPathVariables(computer, path);
  CWmiConnection wmi(computer);
  HRESULT result = wmi.Open(kProductClass);
  if (SUCCEEDED(result)) {
    WmiParameters parameters(3);
    parameters[0].name = u"PackageLocation";
    parameters[0].value = CComVariant(expanded.c_str());
    parameters[1].name = u"AllUsers";
    parameters[1].value = IntVariant(allUsers ? 1 : 0);
    parameters[2].name = u"Options";
    parameters[2].value = CComVariant(std::u16string(options).c_str());
    std::int32_t returned = 0;
    result = wmi.ExecMethod(u"install", &parameters, returned);
    if (SUCCEEDED(result)) result = returned;
  }
  if (result == WBEM_E_NOT_FOUND && !IsUncPath(path) && SUCCEEDED(InstallPackageWithMsiexec(computer, path, options)))
    result = kInstalledByMsiexec;
  return result;
}

HRESULT RepairProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                      std::u16string_view version) {
  WmiParameters parameters(1);
  parameters[0].name = u"ReinstallMode";
  parameters[0].value = IntVariant(1);
  return ProductMethod(computer, name, productCode, version, u"reinstall", &parameters,
                       u"/qn /fpecms %s /norestart /quiet RebootYesNo='No' Reboot='ReallySuppress'");
}

HRESULT UninstallProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                         std::u16string_view version) {
  return ProductMethod(computer, name, productCode, version, u"Uninstall", nullptr,
                       u"/qn /x %s /norestart /quiet RebootYesNo='No' Reboot='ReallySuppress'");
}

HRESULT UpgradeProduct(const machine::Machine& computer, std::u16string_view name, std::u16string_view productCode,
                       std::u16string_view version, std::u16string_view packagePath, std::u16string_view options) {
  if (const DWORD rc = MayChange()) return rc;
  CWmiConnection wmi(computer);
  HRESULT result = wmi.Open(ProductPath(name, productCode, version));
  if (FAILED(result)) return result;
  WmiParameters parameters(2);
  parameters[0].name = u"PackageLocation";
  parameters[0].value = CComVariant(ExpandPathVariables(computer, packagePath).c_str());
  parameters[1].name = u"Options";
  parameters[1].value = CComVariant(std::u16string(options).c_str());
  std::int32_t returned = 0;
  result = wmi.ExecMethod(u"Upgrade", &parameters, returned);
  return SUCCEEDED(result) ? returned : result;
}

HRESULT RunSetupProgram(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments) {
  if (const DWORD rc = MayChange()) return HRESULT_FROM_WIN32(rc);
  return RunInstaller(computer, program, arguments);
}

void SetPointAndPrintPolicies(const machine::Machine& computer) {
  registry::Registry registry;
  registry::Key key;
  if (computer.registry(registry) ||
      registry.createKey(registry::Hive::LocalMachine, u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers\\PointAndPrint",
                         KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, key))
    return;
  registry::RegWriteDword(key, u"NoWarningNoElevationOnInstall", 1);
  registry::RegWriteDword(key, u"UpdatePromptSettings", 2);
  registry::RegWriteDword(key, u"InForest", 0);
  registry::RegWriteDword(key, u"Restricted", 1);
  registry::RegWriteDword(key, u"TrustedServers", 0);
  registry::RegWriteString(key, u"ServerList", u"");
}

void DisableLegacyPointAndPrintWarning(const machine::Machine& computer) {
  OSVERSIONINFOEXW version{};
  if (machine::ComputerIdentity(computer).getVersionEx(version) || version.dwMajorVersion < 6) return;
  registry::Registry registry;
  registry::Key key;
  if (computer.registry(registry) || registry.openKey(registry::Hive::Users, u".DEFAULT\\Printers\\LegacyPointAndPrint",
                                                      KEY_READ | KEY_SET_VALUE, key))
    return;
  DWORD current = 0;
  registry::RegReadDword(key, u"DisableLegacyPointAndPrintAdminSecurityWarning", current);
  if (current == 0) registry::RegWriteDword(key, u"DisableLegacyPointAndPrintAdminSecurityWarning", 1);
}

DWORD InstallPrinterConnection(const machine::Machine& computer, std::u16string_view printer) {
  LaunchOptions options;
  options.wait = true;
  options.timeoutMs = kPrinterWaitMs;
  DWORD exitCode = 0;
  const std::u16string name(printer);
  return StartProcessAndWait(computer, u"rundll32.exe",
                             text::formatW(u"printui.dll,PrintUIEntry /ga /n\"%s\" /q", name.c_str()), options,
                             exitCode);
}

}  // namespace kes::collectors
