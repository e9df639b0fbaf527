#include "outside/kescentral/kescentrallight.h"

#include <string>

#include "core/profile.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "platform/registry/helpers.h"
#include "platform/win32/errors.h"

namespace {

// The catalogue rows this client serves: number, section (the key below the product key), value name
// and default.
struct SettingRow {
  KES_SETTING_UID id;
  const char16_t* section;
  const char16_t* name;
  const char16_t* defaultValue;
};

constexpr SettingRow kSettings[] = {
    {14, u"KMC", u"ApplicationMiscDataPath", u"%APPDATA%\\Kestrava"},
    {15, u"KMC", u"ApplicationSharedDataPath", u""},
    {16, u"KMC", u"ApplicationOutputDataPath", u"%ALLUSERSPROFILE%\\Application Data\\Kestrava\\Output"},
    {17, u"KMC", u"ApplicationTmpDataPath", u"%TEMP%\\Kestrava"},
    {41, u"KAGT", u"communicationPort", u"21158"},
    {43, u"KAGT", u"KA_ProtectionType", u"0"},
    {44, u"KAGT", u"AutoFWConfig", u"1"},
    {104, u"KMC", u"ApplicationCentralDataRepoDir", u""},
    {601, u"KDB", u"DatabaseType", u"1"},
    {602, u"KDB", u"DatabaseName", u"KestravaV8_DB"},
    {603, u"KDB", u"DatabaseFolderPath", u""},
    {604, u"KDB", u"DatabaseServer", u""},
    {605, u"KDB", u"DatabaseUserID", u""},
    {606, u"KDB", u"DatabaseUserPWD", u""},
    {607, u"KDB", u"DatabaseInventoryOff", u"0"},
};

const SettingRow* FindSetting(KES_SETTING_UID id) {
  for (const SettingRow& row : kSettings)
    if (row.id == id) return &row;
  return nullptr;
}

void Report(SETTING_VALUE_TYPE* source) {
  if (source) *source = SOURCE_DEFAULT;
}

// The C library's decimal conversion: leading blanks, a sign, then the digits; none give 0.
int DecimalValue(const QString& text) {
  const std::string narrow = text.toStdString();
  return static_cast<int>(std::strtol(narrow.c_str(), nullptr, 10));
}

// The user's value as text (not expanded), else the default.
QString RawText(const SettingRow& row) {
  const kes::registry::Key key = OpenProfileKey(row.section, false, true);
  QString text;
  if (key && Uxwin32::KesRegQueryValue(key, kesbase::ToQString(row.name), text, 0) == ERROR_SUCCESS) return text;
  return kesbase::ToQString(row.defaultValue);
}

QString Folder(KES_SETTING_UID id, const QString& sub, DWORD* error) {
  const SettingRow* row = FindSetting(id);
  QString folder = row ? RawText(*row) : QString();
  DWORD result = ERROR_PATH_NOT_FOUND;
  if (!folder.isEmpty()) {
    folder = Uxwin32::ExpandEnvVarString(folder);
    while (folder.endsWith(u'\\')) folder.chop(1);
    if (!sub.isEmpty()) folder += u'\\' + sub;
    result = Uxfiles::MakeDirectory(folder) ? ERROR_SUCCESS : kes::win32::getLastError();
  }
  if (error) *error = result;
  return folder;
}

}  // namespace

BOOL KesCentralLight::WaitForInitialization(DWORD) { return 1; }

int KesCentralLight::GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  Report(source);
  const SettingRow* row = FindSetting(id);
  if (!row) return -1;
  const kes::registry::Key key = OpenProfileKey(row->section, false, true);
  DWORD number = 0;
  if (key && kes::registry::RegReadDword(key, row->name, number) == ERROR_SUCCESS) return static_cast<int>(number);
  return DecimalValue(RawText(*row));
}

QString KesCentralLight::GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  Report(source);
  const SettingRow* row = FindSetting(id);
  return row ? Uxwin32::ExpandEnvVarString(RawText(*row)) : QString();
}

QString KesCentralLight::KesAppData_GetDataDir(const QString& sub, DWORD* error) {
  return Folder(kDataFolderSetting, sub, error);
}

QString KesCentralLight::KesAppData_GetDataDirShared(const QString& sub, DWORD* error) {
  return Folder(kSharedFolderSetting, sub, error);
}

QString KesCentralLight::KesAppData_GetOutputDir(const QString& sub, DWORD* error) {
  return Folder(kOutputFolderSetting, sub, error);
}

bool KesCentralLight::HasSharedLocation() {
  const SettingRow* row = FindSetting(kSharedFolderSetting);
  return row && !RawText(*row).isEmpty();
}

Services::KCoS::Datastore::ODatabaseConfig IKesCentral::GetDatabaseConfig(bool* inventoryOff) {
  static constexpr std::int32_t kProviders[] = {2, 3, 6};
  const int type = GetSettingInt(601, nullptr);
  Services::KCoS::Datastore::ODatabaseConfig config;
  config.SetInt32("prov", type >= 0 && type <= 2 ? kProviders[type] : 3);
  config.SetStringW("name", GetSettingString(602, nullptr).toStdU16String());
  config.SetStringW("path", GetSettingString(603, nullptr).toStdU16String());
  config.SetStringW("server", GetSettingString(604, nullptr).toStdU16String());
  config.SetStringW("auid", GetSettingString(605, nullptr).toStdU16String());
  config.SetStringW("apwd", GetSettingString(606, nullptr).toStdU16String());
  if (inventoryOff) *inventoryOff = GetSettingInt(607, nullptr) != 0;
  return config;
}

Services::KCoS::Datastore::ODatabaseConfig IKesCentral::GetTempDBConfig() {
  Services::KCoS::Datastore::ODatabaseConfig config;
  config.SetInt32("prov", 3);
  config.SetStringW("name", GetSettingString(602, nullptr).toStdU16String());
  QString folder = GetSettingString(17, nullptr);
  while (folder.endsWith(u'\\')) folder.chop(1);
  config.SetStringW("path", folder.toStdU16String());
  config.SetStringW("server", u"");
  config.SetStringW("auid", u"");
  config.SetStringW("apwd", u"");
  return config;
}
