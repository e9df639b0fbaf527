#include "collectors/systeminfo.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/machine/identity.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {
namespace {

bool ReadVersion(const machine::Machine& computer, OSVERSIONINFOEXW& version) {
  return machine::ComputerIdentity(computer).getVersionEx(version) == 0;
}

}  // namespace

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
