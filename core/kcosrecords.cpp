#include "core/kcosrecords.h"

#include <mutex>

namespace Services::KCoS {

namespace Datastore {

std::u16string ODatabaseConfig::GetDatabaseName() const {
  if (!IsSqlite()) return GetName();
  return GetPath() + u"\\" + GetName() + (GetProvider() == 2 ? u".db2" : u".db3");
}

}  // namespace Datastore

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
