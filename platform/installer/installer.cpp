// The simulated Windows Installer: packages read from JSON, products kept as Uninstall keys, and the
// Win32_Product class and msiexec stand-in that act on them.
#include "platform/installer/installer.h"

#include <ctime>
#include <sstream>

#include "platform/accounts/token.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/wbem.h"
#include "platform/wmi/json.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/service.h"

namespace kes::installer {
namespace {

using wmi::CimValue;
using wmi::ClassDef;
using wmi::JsonValue;
using wmi::MethodDef;
using wmi::PropertyValues;

// Packages are small descriptions; anything larger is no package.
constexpr std::size_t kMaxPackageBytes = 1 << 20;

bool isHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool hasControl(std::u16string_view s) {
  for (const char16_t c : s)
    if (c < 0x20) return true;
  return false;
}

std::optional<DWORD> number(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Number || v.number.empty() || v.number.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v.number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(n);
}

bool codes(const JsonValue* v, std::map<std::u16string, DWORD>& out) {
  if (!v) return true;
  if (v->kind != JsonValue::Kind::Object) return false;
  for (std::size_t i = 0; i < v->memberNames.size(); ++i) {
    const std::optional<DWORD> n = number(v->memberValues[i]);
    if (!n) return false;
    out[text::toLower(v->memberNames[i])] = *n;
  }
  return true;
}

bool textMember(const JsonValue& object, std::u16string_view name, std::u16string& out) {
  const JsonValue* v = object.member(name);
  if (!v) return true;
  if (v->kind != JsonValue::Kind::String || hasControl(v->text)) return false;
  out = v->text;
  return true;
}

DWORD openRegistry(const machine::Machine& computer, registry::Registry& out) { return computer.registry(out); }

bool is64Bit(const machine::Machine& computer) {
  machine::IdentityRecord identity;
  return machine::ComputerIdentity(computer).read(identity) == 0 &&
         (identity.architecture == PROCESSOR_ARCHITECTURE_AMD64 || identity.architecture == 6);
}

// Where a product lives: the view's Uninstall path, or empty when no view has it.
std::u16string productKeyPath(const machine::Machine& computer, std::u16string_view code) {
  registry::Registry reg;
  if (openRegistry(computer, reg)) return {};
  for (const std::u16string_view view : {kUninstallKey, kUninstallKey32}) {
    registry::Key key;
    const std::u16string path = std::u16string(view) + u"\\" + std::u16string(code);
    if (reg.openKey(registry::Hive::LocalMachine, path, KEY_READ, key) == 0) return path;
  }
  return {};
}

std::u16string regText(std::u16string_view s) {
  std::u16string out = u"\"";
  for (const char16_t c : s) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out + u"\"";
}

std::u16string installDate() {
  const std::int64_t seconds =
      static_cast<std::int64_t>(machine::fileTimeNow() / 10000000ULL) - 11644473600LL;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return text::formatW(u"%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::u16string folderOf(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash + 1));
}

// The .reg text of a product's key, written in one transaction with whatever the caller puts before it.
std::u16string productSection(const machine::Machine& computer, const Package& p) {
  const std::u16string_view view = p.bits32 && is64Bit(computer) ? kUninstallKey32 : kUninstallKey;
  std::u16string s = u"[HKEY_LOCAL_MACHINE\\" + std::u16string(view) + u"\\" + p.productCode + u"]\r\n";
  s += u"\"DisplayName\"=" + regText(p.name) + u"\r\n";
  if (!p.version.empty()) s += u"\"DisplayVersion\"=" + regText(p.version) + u"\r\n";
  if (!p.publisher.empty()) s += u"\"Publisher\"=" + regText(p.publisher) + u"\r\n";
  if (!p.installLocation.empty()) s += u"\"InstallLocation\"=" + regText(p.installLocation) + u"\r\n";
  s += u"\"InstallSource\"=" + regText(folderOf(p.path)) + u"\r\n";
  s += u"\"InstallDate\"=" + regText(installDate()) + u"\r\n";
  if (p.estimatedSize) s += text::formatW(u"\"EstimatedSize\"=dword:%08x\r\n", *p.estimatedSize);
  s += u"\"UninstallString\"=" + regText(u"MsiExec.exe /X" + p.productCode) + u"\r\n";
  s += u"\"LocalPackage\"=" + regText(p.path) + u"\r\n";
  s += u"\"WindowsInstaller\"=dword:00000001\r\n\r\n";
  return s;
}

DWORD applyRegText(const machine::Machine& computer, const std::u16string& body) {
  registry::Registry reg;
  if (const DWORD err = openRegistry(computer, reg)) return err;
  return reg.importRegText(u"Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

DWORD journal(const machine::Machine& computer, std::string_view op, std::u16string_view code,
              std::u16string_view package, DWORD result) {
  std::vector<machine::Arg> args{{u"productCode", std::u16string(code)}};
  if (!package.empty()) args.push_back({u"package", std::u16string(package)});
  computer.journal().record("installer", op, args, result);
  return result;
}

const CimValue* find(const PropertyValues& values, std::u16string_view name) {
  for (const auto& [n, v] : values)
    if (text::equalsNoCase(n, name)) return &v;
  return nullptr;
}

std::u16string keyText(const PropertyValues* keys, std::u16string_view name) {
  if (!keys) return {};
  const CimValue* v = find(*keys, name);
  return v ? v->text() : std::u16string();
}

CimValue textOrNull(std::u16string_view s) { return s.empty() ? CimValue::null(CIM_STRING) : CimValue::string(s); }

// Win32_Product: the Windows Installer products of both views.
class ProductView final : public wmi::Provider {
 public:
  HRESULT enumerate(const machine::Machine& m, const ClassDef&, std::vector<PropertyValues>& out) const override {
    registry::Registry reg;
    if (const DWORD err = openRegistry(m, reg)) return wmi::toHresult(err);
    for (const std::u16string_view view : {kUninstallKey, kUninstallKey32}) {
      registry::Key uninstall;
      if (reg.openKey(registry::Hive::LocalMachine, view, KEY_READ, uninstall)) continue;
      std::u16string name;
      for (DWORD i = 0; uninstall.enumKey(i, name) == 0; ++i) {
        registry::Key product;
        if (!isProductCode(name) || uninstall.openKey(name, KEY_READ, product)) continue;
        if (product.readDword(u"WindowsInstaller", 0) == 0) continue;
        const std::u16string display = product.readString(u"DisplayName");
        out.push_back({
            {u"IdentifyingNumber", CimValue::string(name)},
            {u"Name", CimValue::string(display)},
            {u"Version", CimValue::string(product.readString(u"DisplayVersion"))},
            {u"Caption", textOrNull(display)},
            {u"Vendor", textOrNull(product.readString(u"Publisher"))},
            {u"InstallDate", textOrNull(product.readString(u"InstallDate"))},
            {u"InstallLocation", textOrNull(product.readString(u"InstallLocation"))},
            {u"PackageCache", textOrNull(product.readString(u"LocalPackage"))},
            {u"InstallState", CimValue::sint(5, CIM_SINT16)},
        });
      }
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT execMethod(const machine::Machine& m, const ClassDef&, const MethodDef& method, const PropertyValues* keys,
                     const PropertyValues& in, PropertyValues& out) const override {
    DWORD code = 0;
    const std::u16string_view name = method.name;
    if (text::equalsNoCase(name, u"Install")) {
      const CimValue* location = find(in, u"PackageLocation");
      Package package;
      code = readPackage(m, location ? location->text() : std::u16string(), package);
      if (code == 0 && package.wmiNotFound) return WBEM_E_NOT_FOUND;
      if (code == 0) code = returnValue(package, u"Install");
      if (code == 0) {
        const CimValue* all = find(in, u"AllUsers");
        code = install(m, package, all && all->toBool().value_or(false));
      }
    } else {
      const std::u16string product = keyText(keys, u"IdentifyingNumber");
      Package cached;
      const std::u16string path = productKeyPath(m, product);
      if (path.empty()) return WBEM_E_NOT_FOUND;
      registry::Registry reg;
      registry::Key key;
      if (openRegistry(m, reg) == 0 && reg.openKey(registry::Hive::LocalMachine, path, KEY_READ, key) == 0)
        readPackage(m, key.readString(u"LocalPackage"), cached);
      const bool repairs = text::equalsNoCase(name, u"Reinstall");
      const bool removes = text::equalsNoCase(name, u"Uninstall");
      if (!repairs && !removes && !text::equalsNoCase(name, u"Upgrade")) return WBEM_E_INVALID_METHOD;
      code = returnValue(cached, name);
      if (code == 0 && repairs) {
        code = repair(m, product);
      } else if (code == 0 && removes) {
        code = uninstall(m, product);
      } else if (code == 0) {
        const CimValue* location = find(in, u"PackageLocation");
        Package package;
        code = readPackage(m, location ? location->text() : std::u16string(), package);
        if (code == 0) code = returnValue(package, u"Upgrade");
        if (code == 0) code = upgrade(m, product, package);
      }
    }
    out = {{u"ReturnValue", CimValue::uint(code)}};
    return WBEM_S_NO_ERROR;
  }
};

bool isOption(std::u16string_view arg) { return arg.size() >= 2 && (arg[0] == u'/' || arg[0] == u'-'); }

}  // namespace

bool isProductCode(std::u16string_view t) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  if (t.size() != 38 || t.front() != u'{' || t.back() != u'}') return false;
  std::size_t i = 1;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t n = 0; n < kGroups[g]; ++n, ++i)
      if (!isHex(t[i])) return false;
    if (g < 4 && t[i++] != u'-') return false;
  }
  return i == 37;
}

bool parsePackage(std::string_view textIn, Package& out) {
  const std::u16string path = out.path;
  out = Package();
  out.path = path;
  JsonValue root;
  wmi::JsonError error;
  if (textIn.size() > kMaxPackageBytes || !wmi::parseJson(textIn, root, error) || root.kind != JsonValue::Kind::Object)
    return false;
  if (!textMember(root, u"ProductCode", out.productCode) || !textMember(root, u"Name", out.name) ||
      !textMember(root, u"Version", out.version) || !textMember(root, u"Publisher", out.publisher) ||
      !textMember(root, u"InstallLocation", out.installLocation))
    return false;
  if (!isProductCode(out.productCode) || out.name.empty()) return false;
  if (const JsonValue* size = root.member(u"EstimatedSize")) {
    out.estimatedSize = number(*size);
    if (!out.estimatedSize) return false;
  }
  if (const JsonValue* bits = root.member(u"bits")) {
    const std::optional<DWORD> n = number(*bits);
    if (!n || (*n != 32 && *n != 64)) return false;
    out.bits32 = *n == 32;
  }
  if (const JsonValue* wmiMember = root.member(u"wmi")) {
    if (wmiMember->kind != JsonValue::Kind::String || wmiMember->text != u"notFound") return false;
    out.wmiNotFound = true;
  }
  return codes(root.member(u"returnValues"), out.returnValues) && codes(root.member(u"exitCodes"), out.exitCodes);
}

DWORD readPackage(const machine::Machine& computer, std::u16string_view path, Package& out) {
  out = Package();
  out.path = std::u16string(path);
  if (path.empty()) return kPackageOpenFailed;
  const fs::PathResult file = fs::fromWindowsPath(path, computer.name());
  // A relative path would be read from this process's own folder, off every drive of the computer.
  if (!file || !file.path.is_absolute()) return kPackageOpenFailed;
  std::string bytes;
  const DWORD read = fs::readMappedFile(file.path, bytes, kMaxPackageBytes);
  if (read == ERROR_FILE_TOO_LARGE) return kPackageInvalid;
  if (read) return kPackageOpenFailed;
  return parsePackage(bytes, out) ? 0 : kPackageInvalid;
}

DWORD returnValue(const Package& package, std::u16string_view method) {
  const auto it = package.returnValues.find(text::toLower(method));
  return it == package.returnValues.end() ? 0 : it->second;
}

DWORD exitCode(const Package& package, std::u16string_view action) {
  const auto it = package.exitCodes.find(text::toLower(action));
  return it == package.exitCodes.end() ? 0 : it->second;
}

DWORD install(const machine::Machine& computer, const Package& package, bool) {
  std::u16string body;
  const std::u16string old = productKeyPath(computer, package.productCode);
  if (!old.empty()) body += u"[-HKEY_LOCAL_MACHINE\\" + old + u"]\r\n\r\n";
  body += productSection(computer, package);
  return journal(computer, "Install", package.productCode, package.path, applyRegText(computer, body));
}

DWORD repair(const machine::Machine& computer, std::u16string_view productCode) {
  const std::u16string path = productKeyPath(computer, productCode);
  if (path.empty()) return journal(computer, "Repair", productCode, {}, kUnknownProduct);
  registry::Registry reg;
  registry::Key key;
  DWORD err = openRegistry(computer, reg);
  if (!err) err = reg.openKey(registry::Hive::LocalMachine, path, KEY_READ | KEY_SET_VALUE, key);
  // A repair puts the product's files back; its key is written again as it was.
  std::u16string name;
  if (!err) err = key.getString(u"DisplayName", name);
  if (!err) err = key.setString(u"DisplayName", name);
  return journal(computer, "Repair", productCode, {}, err);
}

DWORD uninstall(const machine::Machine& computer, std::u16string_view productCode) {
  const std::u16string path = productKeyPath(computer, productCode);
  if (path.empty()) return journal(computer, "Uninstall", productCode, {}, kUnknownProduct);
  return journal(computer, "Uninstall", productCode, {},
                 applyRegText(computer, u"[-HKEY_LOCAL_MACHINE\\" + path + u"]\r\n\r\n"));
}

DWORD upgrade(const machine::Machine& computer, std::u16string_view productCode, const Package& package) {
  const std::u16string path = productKeyPath(computer, productCode);
  if (path.empty()) return journal(computer, "Upgrade", productCode, package.path, kUnknownProduct);
  std::u16string body = u"[-HKEY_LOCAL_MACHINE\\" + path + u"]\r\n\r\n";
  const std::u16string replaced = productKeyPath(computer, package.productCode);
  if (!replaced.empty() && !text::equalsNoCase(replaced, path))
    body += u"[-HKEY_LOCAL_MACHINE\\" + replaced + u"]\r\n\r\n";
  body += productSection(computer, package);
  return journal(computer, "Upgrade", productCode, package.path, applyRegText(computer, body));
}

void registerInstallerProvider() { wmi::registerProvider(wmi::kCimv2, u"Win32_Product", std::make_shared<ProductView>()); }
[[maybe_unused]] const bool productProviderAdded = wmi::addBuiltinProviders(registerInstallerProvider);

DWORD runMsiexec(const machine::Machine& computer, const std::vector<std::u16string>& args, DWORD& code) {
  code = ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string option = text::toLower(args[i]);
    if (!isOption(option)) continue;
    const bool installs = option == u"/i" || option == u"-i";
    const bool repairs = option.size() >= 2 && option[1] == u'f' && option != u"/forcerestart";
    const bool removes = option == u"/x" || option == u"-x";
    if (!installs && !repairs && !removes) continue;
    if (i + 1 >= args.size()) return ERROR_SUCCESS;
    const std::u16string& target = args[i + 1];
    if (installs) {
      Package package;
      code = readPackage(computer, target, package);
      if (code == 0) code = exitCode(package, u"install");
      if (code == 0) code = install(computer, package, false);
      return ERROR_SUCCESS;
    }
    // Only a product code names a product here; a package path is not looked up.
    if (!isProductCode(target)) return ERROR_SUCCESS;
    Package cached;
    if (const std::u16string path = productKeyPath(computer, target); !path.empty()) {
      registry::Registry reg;
      registry::Key key;
      if (openRegistry(computer, reg) == 0 && reg.openKey(registry::Hive::LocalMachine, path, KEY_READ, key) == 0)
        readPackage(computer, key.readString(u"LocalPackage"), cached);
    }
    code = exitCode(cached, repairs ? u"repair" : u"uninstall");
    if (code == 0) code = repairs ? repair(computer, target) : uninstall(computer, target);
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

}  // namespace kes::installer
