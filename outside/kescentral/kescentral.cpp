#include "outside/kescentral/kescentral.h"

#include "outside/kesbase/uxfiles.h"
#include "platform/win32/errors.h"

namespace {

QString WithoutTrailingBackslashes(QString folder) {
  while (folder.endsWith(u'\\')) folder.chop(1);
  return folder;
}

}  // namespace

QString IKesCentral::MakeFolder(QString folder, const QString& sub, DWORD* error) {
  DWORD result = ERROR_PATH_NOT_FOUND;
  if (!folder.isEmpty()) {
    folder = WithoutTrailingBackslashes(folder);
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

Services::KCoS::Datastore::ODatabaseConfig IKesCentral::GetCentralDatabaseConfig(bool* inventoryOff) {
  const QString data = WithoutTrailingBackslashes(GetSettingString(kDataFolderSetting, nullptr));
  const QString shared =
      HasSharedLocation() ? WithoutTrailingBackslashes(GetSettingString(kSharedFolderSetting, nullptr)) : QString();
  return GetDatabaseConfig(inventoryOff).InDefaultFolder(data.toStdU16String(), shared.toStdU16String());
}

Services::KCoS::Datastore::ODatabaseConfig IKesCentral::GetTempDBConfig() {
  Services::KCoS::Datastore::ODatabaseConfig config;
  config.SetInt32("prov", 3);
  config.SetStringW("name", GetSettingString(602, nullptr).toStdU16String());
  config.SetStringW("path", WithoutTrailingBackslashes(GetSettingString(17, nullptr)).toStdU16String());
  config.SetStringW("server", u"");
  config.SetStringW("auid", u"");
  config.SetStringW("apwd", u"");
  return config;
}
