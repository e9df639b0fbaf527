// The inventory, account and configuration services share one schema-management interface: a caller
// holding any of them reads, checks and upgrades that service's schema through it.
#include <gtest/gtest.h>

#include "database/dbmanagement.h"
#include "services/accounts/accountschema.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/tests/config_fixture.h"
#include "services/inventory/inventoryservice.h"

namespace Services::KCoS::KesConfigManagement::testing {
namespace {

using DBManagementTest = ConfigServiceTest;

TEST_F(DBManagementTest, EachServiceAnswersForItsOwnSchema) {
  KesActManagement::IKesActManagerImpl accounts;
  Datastore::IInventoryDataImpl inventory;
  KestravaDL::DBAdapterGuard guard;
  ASSERT_TRUE(guard);
  ASSERT_TRUE(KesActManagement::AccountSchema().WriteSchemaVersion(guard.GetAdapter()).IsSuccess());
  ASSERT_TRUE(inventory.WriteSchemaVersion(guard.GetAdapter()).IsSuccess());

  struct Case {
    const char* what;
    Datastore::IDBManagement& management;
    const char* version;
  } const cases[] = {
      {"inventory", inventory, "02.01.00"},
      {"accounts", accounts, "02.00.00"},
      {"configuration", service_, "02.00.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string version;
    ASSERT_TRUE(c.management.GetSchemaVersion(guard.GetAdapter(), version).IsSuccess());
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(c.management.ReadUpgradeScript(guard.GetAdapter(), version), retcode::Make(RCK_DATABASE, 18));
    EXPECT_EQ(c.management.UpgradeSchema(guard.GetAdapter(), version), retcode::Make(RCK_DATABASE, 18));
    EXPECT_EQ(c.management.ReadUpgradeScript(guard.GetAdapter(), "09.00.00"), retcode::Make(RCK_DATABASE, 19));
  }
}

}  // namespace
}  // namespace Services::KCoS::KesConfigManagement::testing
