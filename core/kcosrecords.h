// The start-up records of the central services: which database to use (ODatabaseConfig), the settings
// handed to the base library (OKCoS_Settings) and both together with the inventory switch (OKCoS_Ini).
// They are property bags: copies share their values, like every ODataObject.
#pragma once

#include <cstdint>
#include <string>

#include "core/dataobject.h"
#include "platform/win32/types.h"

namespace Services::KCoS {

namespace Datastore {

class ODatabaseConfig : public CoreObjects::ODataObject {
 public:
  ODatabaseConfig() = default;
  explicit ODatabaseConfig(const CoreObjects::ODataObject& values) : ODataObject(values) {}

  std::u16string GetServer() const { return GetStringW("server"); }
  std::u16string GetUser() const { return GetStringW("auid"); }
  std::u16string GetPassword() const { return GetStringW("apwd"); }
  std::u16string GetName() const { return GetStringW("name"); }
  std::u16string GetPath() const { return GetStringW("path"); }
  std::int32_t GetProvider() const { return GetInt32("prov"); }
  // "<path>\<name>.db2" or ".db3" for the SQLite kinds, else the name.
  std::u16string GetDatabaseName() const;
  bool IsSqlite() const { return GetProvider() == 2 || GetProvider() == 3; }
  // A copy whose SQLite database, when it names no folder, lies in the shared data folder when one is
  // given, else in the data folder: where every program's start puts it.
  ODatabaseConfig InDefaultFolder(const std::u16string& dataDir, const std::u16string& sharedDir) const;
};

}  // namespace Datastore

// The local file of an SQLite configuration (a Windows path mapped into the network root); the name for
// the other providers. Empty, with the Win32 code why in error, for a Windows path that maps to no file.
std::u16string DatabaseFilePath(const Datastore::ODatabaseConfig& config, DWORD* error = nullptr);
// What a program names as its central database: an SQLite configuration's local file, else the server
// and database of its ODBC source ("Server=...;Database=...").
std::u16string DescribeDatabase(const Datastore::ODatabaseConfig& config);

class OKCoS_Settings : public CoreObjects::ODataObject {
 public:
  OKCoS_Settings() = default;
  explicit OKCoS_Settings(const CoreObjects::ODataObject& values) : ODataObject(values) {}

  // The text, and whether the key holds one.
  std::u16string GetAppDName(bool* found = nullptr) const { return Text("AppDName", found); }
  std::u16string GetDataDir(bool* found = nullptr) const { return Text("DataDir", found); }
  std::u16string GetDataDirShr(bool* found = nullptr) const { return Text("DataDirShr", found); }
  std::u16string GetOutDataDir(bool* found = nullptr) const { return Text("OutDataDir", found); }
  std::u16string GetCDRDir(bool* found = nullptr) const { return Text("CDRDir", found); }

 private:
  std::u16string Text(const char* key, bool* found) const;
};

class OKCoS_Ini : public CoreObjects::ODataObject {
 public:
  OKCoS_Ini() = default;
  explicit OKCoS_Ini(const CoreObjects::ODataObject& values) : ODataObject(values) {}

  Datastore::ODatabaseConfig GetDatabaseConfig() const { return Datastore::ODatabaseConfig(GetObject("DBSets")); }
  OKCoS_Settings GetSettings() const { return OKCoS_Settings(GetObject("Setgs")); }
  bool GetNoInventory() const { return GetBool("NoInv"); }
};

// The record of the running start-up; an empty one while none is set. Thread-safe.
void SetGlobalIni(const OKCoS_Ini& ini);
OKCoS_Settings GetGlobalSettings();
bool GetGlobalNoInventory();

}  // namespace Services::KCoS
