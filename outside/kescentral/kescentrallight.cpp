#include "outside/kescentral/kescentrallight.h"

#include <string>

#include "core/profile.h"
#include "outside/kescentral/catalogue.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "platform/registry/helpers.h"
#include "platform/win32/errors.h"

namespace {

const UNIVERSAL_SETTING* FindSetting(KES_SETTING_UID id) { return FindSettingDefinition(id); }

std::u16string SectionOf(const UNIVERSAL_SETTING& row) { return GetUniversalSettingsSectionName(row.section); }

void Report(SETTING_VALUE_TYPE* source) {
  if (source) *source = SOURCE_DEFAULT;
}

// The C library's decimal conversion: leading blanks, a sign, then the digits; none give 0.
int DecimalValue(const QString& text) {
  const std::string narrow = text.toStdString();
  return static_cast<int>(std::strtol(narrow.c_str(), nullptr, 10));
}

// The user's value as text (not expanded), else the default.
QString RawText(const UNIVERSAL_SETTING& row) {
  QString text;
  if (*row.key) {
    const kes::registry::Key key = OpenProfileKey(SectionOf(row), false, true);
    if (key && Uxwin32::KesRegQueryValue(key, kesbase::ToQString(row.key), text, 0) == ERROR_SUCCESS) return text;
  }
  return kesbase::ToQString(row.defaultValue);
}

QString RawFolder(KES_SETTING_UID id) {
  const UNIVERSAL_SETTING* row = FindSetting(id);
  const QString folder = row ? RawText(*row) : QString();
  return folder.isEmpty() ? folder : Uxwin32::ExpandEnvVarString(folder);
}

}  // namespace

BOOL KesCentralLight::WaitForInitialization(DWORD) { return 1; }

int KesCentralLight::GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  Report(source);
  const UNIVERSAL_SETTING* row = FindSetting(id);
  if (!row) return -1;
  const kes::registry::Key key = *row->key ? OpenProfileKey(SectionOf(*row), false, true) : kes::registry::Key();
  DWORD number = 0;
  if (key && kes::registry::RegReadDword(key, row->key, number) == ERROR_SUCCESS) return static_cast<int>(number);
  return DecimalValue(RawText(*row));
}

QString KesCentralLight::GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  Report(source);
  const UNIVERSAL_SETTING* row = FindSetting(id);
  return row ? Uxwin32::ExpandEnvVarString(RawText(*row)) : QString();
}

QString KesCentralLight::KesAppData_GetDataDir(const QString& sub, DWORD* error) {
  return MakeFolder(RawFolder(kDataFolderSetting), sub, error);
}

QString KesCentralLight::KesAppData_GetDataDirShared(const QString& sub, DWORD* error) {
  return MakeFolder(RawFolder(kSharedFolderSetting), sub, error);
}

QString KesCentralLight::KesAppData_GetOutputDir(const QString& sub, DWORD* error) {
  return MakeFolder(RawFolder(kOutputFolderSetting), sub, error);
}

bool KesCentralLight::HasSharedLocation() {
  const UNIVERSAL_SETTING* row = FindSetting(kSharedFolderSetting);
  return row && !RawText(*row).isEmpty();
}

QString IKesCentral::MakeFolder(QString folder, const QString& sub, DWORD* error) {
  DWORD result = ERROR_PATH_NOT_FOUND;
  if (!folder.isEmpty()) {
    while (folder.endsWith(u'\\')) folder.chop(1);
    if (!sub.isEmpty()) folder += u'\\' + sub;
    result = Uxfiles::MakeDirectory(folder) ? ERROR_SUCCESS : kes::win32::getLastError();
  }
  if (error) *error = result;
  return folder;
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
