// The "ServiceDBVersion" table: one row per central service with the schema version of its tables
// and a bag of its settings ("MetaData"). The reader and writer here are what the services' schema
// checks use; each service maps "no row" to its own result and compares versions by its own rules.
// A table object lives for one operation, on the adapter of that operation's guard.
#pragma once

#include <memory>
#include <string>

#include "core/centralservices.h"
#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/adapter.h"
#include "database/tablerow.h"

namespace Services::KCoS {

class ServiceDBVersionTableRow : public KestravaDL::DBTableRow {
 public:
  using DBTableRow::DBTableRow;
  // Replaces the settings bag.
  void SetMetaData(const CoreObjects::ODataObject& metaData) { SetObject("MetaData", metaData); }
};

class ServiceDBVersionTable : public KestravaDL::DBTable<ServiceDBVersionTableRow> {
 public:
  static constexpr char16_t kTableName[] = u"ServiceDBVersion";

  explicit ServiceDBVersionTable(KestravaDL::DBAdapter* adapter);
  std::unique_ptr<ServiceDBVersionTableRow> CreateRow() override;
  // The class-wide lock while the central services' start-up keeps one, else null.
  kes::sync::Mutex* GetTableMutex() override;
};

// The class-wide lock of the table: made by the central services' start-up, closed by their tear-down.
void CreateServiceDBVersionMutex();
void CloseServiceDBVersionMutex();

// What a service's row holds. A row without version text (written with settings only) has an empty
// version.
struct ServiceVersionRecord {
  bool found = false;
  std::string version;
  CoreObjects::ODataObject metaData;
};

// The row whose "ServiceName" is exactly the service's name. Kind 2 code 0, with found false when there
// is none; a failed query is returned as such.
retcode ReadServiceVersion(KestravaDL::DBAdapter& adapter, const std::u16string& serviceName,
                           ServiceVersionRecord& record);

// Sets the version text and/or the settings bag (null: left as stored) of the service's row. A service
// without a row gets one, with the next id of the table; a failed look-up writes nothing. Runs in the
// adapter's open transaction, else in one of its own, so that two writers never add two rows. With
// neither, nothing is written.
retcode WriteServiceVersion(KestravaDL::DBAdapter& adapter, const std::u16string& serviceName,
                            const std::string* version, const CoreObjects::ODataObject* metaData);

// The version text of a program schema version: its parts joined with ".".
std::string JoinSchemaVersion(const SchemaVersion& version);

}  // namespace Services::KCoS
