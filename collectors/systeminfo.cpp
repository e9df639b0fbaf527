#include "collectors/systeminfo.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/win32/security.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {
namespace {

bool ReadVersion(const machine::Machine& computer, OSVERSIONINFOEXW& version) {
  return machine::ComputerIdentity(computer).getVersionEx(version) == 0;
}

}  // namespace

std::u16string GetComputerNameString(const machine::Machine& computer, bool fullyQualified) {
  const machine::ComputerIdentity identity(computer);
  std::u16string name;
  if (fullyQualified && identity.getComputerNameEx(ComputerNameDnsFullyQualified, name) == 0 && !name.empty())
    return name;
  if (identity.getComputerNameEx(ComputerNameNetBIOS, name)) name.clear();
  return name;
}

std::u16string GetComputerDomainName(std::u16string_view computerName) {
  const accounts::ScopedImpersonation asSelf(nullptr);
  std::u16string name(computerName);
  if (!name.starts_with(u"\\\\")) name = u"\\\\" + name;
  machine::ComputerIdentity identity;
  WKSTA_INFO_101 info;
  if (machine::ComputerIdentity::open(name, identity) || identity.netWkstaGetInfo(info)) return {};
  return info.wki101_langroup;
}

std::u16string GetCurrentUserName(bool useWorkstationLogon, std::u16string* displayName) {
  if (displayName) displayName->clear();
  const accounts::TokenPtr token = accounts::currentToken();
  if (!token) return {};
  if (displayName && accounts::getUserNameEx(*token, NameDisplay, *displayName)) displayName->clear();
  WKSTA_USER_INFO_1 logon;
  if (useWorkstationLogon && accounts::netWkstaUserGetInfo(*token, logon) == 0 && !logon.wkui1_username.empty())
    return logon.wkui1_logon_domain + u"\\" + logon.wkui1_username;
  return token->name();
}

bool IsWindows64Bit(const machine::Machine& computer) {
  // Keyed by the root's folder: a network root of its own is another computer.
  static std::mutex mutex;
  static std::map<std::filesystem::path, bool> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(computer.folder()); it != known.end()) return it->second;
  }
  machine::IdentityRecord identity;
  if (machine::ComputerIdentity(computer).read(identity)) return false;
  const bool is64 = identity.architecture == PROCESSOR_ARCHITECTURE_IA64 ||
                    identity.architecture == PROCESSOR_ARCHITECTURE_AMD64;
  std::lock_guard lock(mutex);
  known.emplace(computer.folder(), is64);
  return is64;
}

bool IsOSVersionAtLeast(const machine::Machine& computer, DWORD major, DWORD minor) {
  OSVERSIONINFOEXW version;
  if (!ReadVersion(computer, version)) return false;
  return version.dwMajorVersion > major || (version.dwMajorVersion == major && version.dwMinorVersion >= minor);
}

bool IsVistaOrLater(const machine::Machine& computer) {
  OSVERSIONINFOEXW version;
  return ReadVersion(computer, version) && version.dwMajorVersion > 5;
}

}  // namespace kes::collectors
