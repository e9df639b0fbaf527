// The schema version of a central service: its "ServiceDBVersion" row, the creation of its tables, the
// version check against the program's version and the upgrade from an upgrade script. Written once for
// every service that keeps a table group in the central database; a service describes itself with a
// ServiceSchemaProfile. The operations run on the adapter the caller holds; nothing is kept between
// calls, so one ServiceSchema may serve any thread that brings its own adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/retcode.h"
#include "database/adapter.h"
#include "database/serviceversion.h"
#include "database/table.h"
#include "database/tablerow.h"
#include "services/inventory/schemaupgrade.h"

namespace Services::KCoS::Datastore {

// What tells one service's schema from another's.
struct ServiceSchemaProfile {
  std::u16string serviceName;          // the row's "ServiceName" and the name in upgrade sections
  SchemaVersionNumber program;         // the version this build expects
  std::u16string programVersionText;   // the same, as it is stored ("02.00.00")
  std::u16string sqliteUpgradeScript;  // relative to the program's folder
  std::u16string sqlServerUpgradeScript;
  std::u16string sqliteCreateScript;   // for the adapter's script runner
  std::u16string sqlServerCreateScript;
  std::u16string otherCreateScript;    // MySQL and PostgreSQL; empty: none
  std::u16string postgreSqlCreateScript;  // PostgreSQL's own, when it has one
  std::u16string markerTable;          // present: the schema exists
  std::uint8_t resultKind = 0;         // the service's own result kind
  std::int32_t noVersionCode = 0;      // no row, or no "Version"; also an unreadable table list
  std::int32_t creationFailedCode = 0;
};

// The section key of a version: "<service> = MM.mm.bb".
std::u16string SectionKey(std::u16string_view service, const SchemaVersionNumber& version);

// The version check over the lines of an upgrade script, for a stored version older than the program's:
// 20 or 22 when a header for the stored version leads further within the program's major, else 18.
int CheckUpgradeLines(std::u16string_view service, const std::vector<std::u16string>& lines,
                      const SchemaVersionNumber& stored, const SchemaVersionNumber& program);

// The statements from the stored version's minor up to the program's, section by section (the stored
// build kept in every key). Kind 5 code 24 when a section found has no closing line.
retcode CollectUpgradeStatements(std::u16string_view service, const std::vector<std::u16string>& lines,
                                 const SchemaVersionNumber& stored, const SchemaVersionNumber& program,
                                 std::vector<std::u16string>& statements);

// The services' IDBManagement operations and the steps around them, for one profile.
class ServiceSchema {
 public:
  // Runs after the creation script, instead of WriteSchemaVersion, when set (the account service seeds
  // its catalogue and stores its mode there).
  using AfterCreation = std::function<retcode(KestravaDL::DBAdapter*)>;

  explicit ServiceSchema(ServiceSchemaProfile profile, AfterCreation afterCreation = {});

  const ServiceSchemaProfile& Profile() const { return profile_; }
  // The creation script of a provider kind, as the adapter's script runner takes it.
  const std::u16string& CreationScript(std::int32_t provider) const;
  // Upgrade scripts are looked up below this folder (default: the program's folder with a trailing "/").
  void SetScriptFolder(std::u16string folder) { scriptFolder_ = std::move(folder); }

  retcode GetSchemaVersion(KestravaDL::DBAdapter* adapter, std::string& version);
  // Whether a failed read of the version row found no row (or no version in it), rather than failing.
  bool NoVersion(const retcode& read) const;
  // The check alone: 18 to 23 of kind 5. It writes nothing (see CheckAndUpgradeSchema).
  retcode ReadUpgradeScript(KestravaDL::DBAdapter* adapter, std::string storedVersion);
  retcode UpgradeSchema(KestravaDL::DBAdapter* adapter, std::string storedVersion);

  // The row's "Version" and the "ServiceMode" of its MetaData. The service's no-version code when there
  // is no row or no "Version", the query's own failure, or kind 5 code 14 (mode untouched) when the row's
  // MetaData holds no int32 "ServiceMode".
  retcode ReadServiceVersionRow(KestravaDL::DBAdapter* adapter, std::string& version, std::int32_t& mode);
  retcode WriteSchemaVersion(KestravaDL::DBAdapter* adapter);
  retcode WriteSchemaVersionAndMode(KestravaDL::DBAdapter* adapter, std::int32_t mode);
  // whenMade runs in the same transaction, only when this call made the schema: a program that waited for
  // another's finds the schema and what that one wrote with it.
  retcode CreateSchema(KestravaDL::DBAdapter* adapter, const AfterCreation& whenMade = {});

  // The check followed by what the caller may do: an upgrade (20, 22) or bringing an older schema
  // forward that needs no statement (18) when changes are allowed; 19 and 21 answer success when
  // allowed. Without permission nothing is written and the check's code is returned.
  retcode CheckAndUpgradeSchema(KestravaDL::DBAdapter* adapter, const std::string& storedVersion,
                                bool allowSchemaChanges);

 private:
  // 0 when the upgrade script's lines were read.
  int ReadScriptLines(std::vector<std::u16string>& lines) const;
  // The check; forward is set when an older schema needs only its version written.
  int Check(KestravaDL::DBAdapter* adapter, const std::string& storedVersion, bool& forward) const;
  retcode OwnResult(std::int32_t code, const std::u16string& text = {}) const;
  // The service's row and its "Version": the no-version code without either, the query's own failure.
  retcode ReadVersionRow(KestravaDL::DBAdapter* adapter, std::string& version, CoreObjects::ODataObject& row);

  ServiceSchemaProfile profile_;
  AfterCreation afterCreation_;
  std::u16string scriptFolder_;
};

}  // namespace Services::KCoS::Datastore
