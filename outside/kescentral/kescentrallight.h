// The light form of the central-server client: no central server, so a setting is the user's local
// value under HKEY_CURRENT_USER\Software\Halbrook Systems\Kestrava v8\<section>, or the catalogue's
// default, always with source SOURCE_DEFAULT. It knows every row of the settings catalogue
// (outside/kescentral/catalogue.h). Stateless beyond construction; thread-safe.
#pragma once

#include "outside/kescentral/kescentral.h"

class KesCentralLight final : public IKesCentral {
 public:
  // Settings 14 (data), 15 (shared data) and 16 (output): the folders.
  static constexpr KES_SETTING_UID kDataFolderSetting = 14;
  static constexpr KES_SETTING_UID kSharedFolderSetting = 15;
  static constexpr KES_SETTING_UID kOutputFolderSetting = 16;

  // Nothing to wait for: true at once.
  BOOL WaitForInitialization(DWORD milliseconds) override;
  // A DWORD or decimal text; -1 for a setting this client does not know.
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override;
  // The text with %NAME% references expanded (Uxwin32::ExpandEnvVarString); empty for a setting this
  // client does not know.
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override;

  QString KesAppData_GetDataDir(const QString& sub, DWORD* error) override;
  // Empty, with ERROR_PATH_NOT_FOUND, while no shared folder is set.
  QString KesAppData_GetDataDirShared(const QString& sub, DWORD* error) override;
  QString KesAppData_GetOutputDir(const QString& sub, DWORD* error) override;
  bool HasSharedLocation() override;
};
