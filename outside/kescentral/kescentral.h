// The central-server client as the programs call it: universal settings with their source, the
// application-data folders and the central database they name. Every program of a computer (the agent,
// kesconsole, Toolwright, Probewright) uses the one implementation, agent/central's KesCentral, so they
// resolve a setting alike. Every implementation is thread-safe.
#pragma once

#include <QString>

#include "core/kcosrecords.h"
#include "platform/win32/types.h"

// A universal setting's number.
using KES_SETTING_UID = DWORD;

// Where a setting's value came from.
enum SETTING_VALUE_TYPE : DWORD {
  SOURCE_SPECIFIED = 0,  // sent by the central server
  SOURCE_GPO = 1,        // a group-policy key
  SOURCE_DEFAULT = 2,    // the user's product key, or the catalogue's default
  SOURCE_LOCKED = 3,     // forced by locked mode
};

class IKesCentral {
 public:
  // Settings 14 (data), 15 (shared data) and 16 (output): the folders.
  static constexpr KES_SETTING_UID kDataFolderSetting = 14;
  static constexpr KES_SETTING_UID kSharedFolderSetting = 15;
  static constexpr KES_SETTING_UID kOutputFolderSetting = 16;

  virtual ~IKesCentral() = default;

  // Waits up to that long for the settings to be loaded; false when the wait timed out.
  virtual BOOL WaitForInitialization(DWORD milliseconds) = 0;
  // A setting as a number and as text, with its source when asked.
  virtual int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) = 0;
  virtual QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) = 0;

  // The data, shared data and output folders, followed by "\<sub>" when sub is not empty, created with
  // their parents. The Win32 result of the creation goes to *error when error is not null.
  virtual QString KesAppData_GetDataDir(const QString& sub, DWORD* error) = 0;
  virtual QString KesAppData_GetDataDirShared(const QString& sub, DWORD* error) = 0;
  virtual QString KesAppData_GetOutputDir(const QString& sub, DWORD* error) = 0;
  // Whether a shared data folder is set.
  virtual bool HasSharedLocation() = 0;

  // The central database from settings 601 to 607: type 601 (0 SQLite 2, 1 SQLite 3, 2 ODBC; others
  // count as 1), name 602, SQLite folder 603, server 604, user 605, password 606; inventoryOff gets 607.
  Services::KCoS::Datastore::ODatabaseConfig GetDatabaseConfig(bool* inventoryOff = nullptr);
  // The same with the folder a program's start gives an SQLite database that names none (the shared data
  // folder when one is set, else the data folder): the database the programs open. Makes no folder.
  Services::KCoS::Datastore::ODatabaseConfig GetCentralDatabaseConfig(bool* inventoryOff = nullptr);
  // A temporary SQLite 3 database with the central database's name, in the temporary folder (17).
  Services::KCoS::Datastore::ODatabaseConfig GetTempDBConfig();

 protected:
  // An expanded folder without its trailing backslashes, followed by "\<sub>" when sub is not empty,
  // created with its parents; an empty folder gives empty text and ERROR_PATH_NOT_FOUND.
  static QString MakeFolder(QString folder, const QString& sub, DWORD* error);
};
