#include "services/accounts/accountschema.h"

#include "services/accounts/accountobjects.h"
#include "services/accounts/builtin.h"

namespace Services::KCoS::KesActManagement {

Datastore::ServiceSchemaProfile AccountSchemaProfile() {
  Datastore::ServiceSchemaProfile profile;
  profile.serviceName = u"Account Management Service";
  profile.program = {2, 0, 0};
  profile.programVersionText = u"02.00.00";
  profile.sqliteUpgradeScript = u"DBScripts\\SQLITE\\AccountsMgmtUpgrade_Sqlite.sql";
  profile.sqlServerUpgradeScript = u"DBScripts\\SQLServer\\AccountsMgmtUpgrade_SqlServer.sql";
  profile.sqliteCreateScript = u"/DBScripts/SQLITE/AccountMgmt_Sqlite.sql";
  profile.sqlServerCreateScript = u"/DBScripts/SQLServer/AccountsMgmt_SqlServer.sql";
  profile.markerTable = u"KesAccounts";
  profile.resultKind = RCK_ACCOUNT;
  profile.noVersionCode = kAccountNoSchema;
  profile.creationFailedCode = kAccountTableCreationFailed;
  return profile;
}

Datastore::ServiceSchema AccountSchema() {
  // The creation step needs the schema object itself for the version write; a second object with the
  // same profile does the same.
  return Datastore::ServiceSchema(AccountSchemaProfile(), [](KestravaDL::DBAdapter* adapter) {
    SeedBuiltInRightsAndRoles(adapter);
    Datastore::ServiceSchema writer(AccountSchemaProfile());
    return writer.WriteSchemaVersionAndMode(adapter, kServiceModeAllAdministrators);
  });
}

}  // namespace Services::KCoS::KesActManagement
