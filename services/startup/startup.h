// The start-up and tear-down of the central services in a program's own process: the session account
// of the current user, the base library's options, the database pool and the operator, inventory,
// account and configuration services in that order, each allowed or not to create or upgrade its
// schema. Toolwright and kesconsole use this one code, so both work on the same central database.
// Start-up and tear-down run on one thread of the program; the services they start are thread-safe.
#pragma once

#include <string>

#include "core/centralservices.h"
#include "core/kcosrecords.h"
#include "core/retcode.h"
#include "outside/kescentral/kescentral.h"

namespace Services::KCoS {

// Starts the services: success, the first failure, or kind 5 code 21 when a service found features of
// a later product revision but runs (only when every service came up). A running start is torn down
// first. Code 23 (a schema no longer supported) with allowCreate drops the database and starts once
// more; a second 23 is returned.
retcode globalInitialize(const OKCoS_Ini& ini, bool allowCreate);
// Deletes the services, drains the pool the record connected, stops the remote channel; nothing
// without a running start.
void globalUninitialize();

// A logon for RegisterCurrentUserAccount; without one the process's own identity is used.
struct AccountCredentials {
  std::u16string user;
  std::u16string domain;
  std::u16string password;
};

// Fills the record's "displayName" (DOMAIN\user), "Type" 1, "Bindstring" ("LDAP://" and the directory
// path, else "WinNT://" and the account name) and "ID" 0 from the token of the credentials or of the
// process. Failures are kind 1 with the Win32 code; the record is then left empty.
retcode RegisterCurrentUserAccount(const AccountCredentials* credentials, IKCoS& record);

// Copies the settings the record holds into the base library's options; absent keys leave theirs.
void ApplySettingsToBaseLibrary(const OKCoS_Settings& settings);

// Configures the process's pool for the configuration; the database and its root schema are made only
// with allowCreate. Success sets poolOwner.
retcode ConnectDatabasePool(bool& poolOwner, const Datastore::ODatabaseConfig& config, bool allowCreate);
retcode DropConfiguredDatabase(const Datastore::ODatabaseConfig& config);

// The ini's database configuration with the folder the start fills in: an SQLite database without one
// goes in the shared data folder, else in the data folder.
Datastore::ODatabaseConfig ResolveDatabaseConfig(const OKCoS_Ini& ini);

// The start-up record a program builds from the central settings: the folders (14, 15, 16, 104), the
// agent port (41) and the database (601 to 607).
OKCoS_Ini BuildIniFromCentral(IKesCentral& central);

}  // namespace Services::KCoS
