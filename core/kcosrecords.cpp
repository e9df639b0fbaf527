#include "core/kcosrecords.h"

#include <mutex>

#include "platform/fs/winpath.h"
#include "platform/text/utf.h"

namespace Services::KCoS {

namespace Datastore {

std::u16string ODatabaseConfig::GetDatabaseName() const {
  if (!IsSqlite()) return GetName();
  return GetPath() + u"\\" + GetName() + (GetProvider() == 2 ? u".db2" : u".db3");
}

ODatabaseConfig ODatabaseConfig::InDefaultFolder(const std::u16string& dataDir, const std::u16string& sharedDir) const {
  ODatabaseConfig config(Clone());
  if (!config.GetName().empty() && config.IsSqlite() && config.GetPath().empty())
    config.SetStringW("path", sharedDir.empty() ? dataDir : sharedDir);
  return config;
}

}  // namespace Datastore

std::u16string DatabaseFilePath(const Datastore::ODatabaseConfig& config, DWORD* error) {
  if (error) *error = ERROR_SUCCESS;
  const std::u16string name = config.GetDatabaseName();
  // A Windows path ("C:\…", "\\server\…") goes through the network root's mapping; a Linux path is used
  // as it is.
  if (!config.IsSqlite() || name.empty() || name.front() == u'/') return name;
  const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(name);
  if (mapped) return kes::text::toUtf16(mapped.path.string());
  // Taken as it is, the text would name a new, empty database in the working folder.
  if (error) *error = mapped.error;
  return {};
}

std::u16string DescribeDatabase(const Datastore::ODatabaseConfig& config) {
  if (config.IsSqlite()) {
    const std::u16string file = DatabaseFilePath(config);
    return file.empty() ? config.GetDatabaseName() : file;
  }
  return u"Server=" + config.GetServer() + u";Database=" + config.GetName();
}

std::u16string OKCoS_Settings::Text(const char* key, bool* found) const {
  const bool present = CountProperty(key) > 0;
  if (found) *found = present;
  return present ? GetStringW(key) : std::u16string();
}

namespace {

std::mutex& IniLock() {
  static std::mutex lock;
  return lock;
}
OKCoS_Ini& Ini() {
  static OKCoS_Ini ini;
  return ini;
}

}  // namespace

// A copy of its own: the caller's handle may change the values it shares afterwards.
void SetGlobalIni(const OKCoS_Ini& ini) {
  OKCoS_Ini copy(ini.Clone());
  std::lock_guard lock(IniLock());
  Ini() = copy;
}

OKCoS_Settings GetGlobalSettings() {
  std::lock_guard lock(IniLock());
  return Ini().GetSettings();
}

bool GetGlobalNoInventory() {
  std::lock_guard lock(IniLock());
  return Ini().GetNoInventory();
}

}  // namespace Services::KCoS
