// IDBManagement: the schema management of a central service's tables. It reads the stored version of
// the service's "ServiceDBVersion" row, checks it against the program's version and the upgrade script,
// and upgrades. The inventory, account and configuration services each implement it. Operations run on
// the adapter the caller holds, on the caller's thread.
#pragma once

#include <string>

#include "core/retcode.h"

namespace KestravaDL {
class DBAdapter;
}

namespace Services::KCoS::Datastore {

class IDBManagement {
 public:
  virtual ~IDBManagement() = default;
  // The stored version text of the service's row.
  virtual retcode GetSchemaVersion(KestravaDL::DBAdapter* adapter, std::string& version) = 0;
  // Compares the stored version with the program's and the upgrade script: kind 5, codes 18 to 23.
  virtual retcode ReadUpgradeScript(KestravaDL::DBAdapter* adapter, std::string storedVersion) = 0;
  // Runs the upgrade from the stored version in one transaction and records the program's version.
  virtual retcode UpgradeSchema(KestravaDL::DBAdapter* adapter, std::string storedVersion) = 0;
};

}  // namespace Services::KCoS::Datastore
