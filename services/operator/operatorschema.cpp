#include "services/operator/operatorschema.h"

#include "core/trace.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

Datastore::ServiceSchemaProfile OperatorSchemaProfile() {
  Datastore::ServiceSchemaProfile profile;
  profile.serviceName = IOperatorImpl::kServiceName;
  profile.program = {2, 0, 0};
  profile.programVersionText = u"02.00.00";
  profile.sqliteCreateScript = u"/DBScripts/SQLITE/Operator_Sqlite.sql";
  profile.sqlServerCreateScript = u"/DBScripts/SQLServer/Operator_SqlServer.sql";
  profile.otherCreateScript = u"Operator_MySql.sql";
  profile.postgreSqlCreateScript = u"Operator_PostgreSql.sql";
  profile.markerTable = u"WOLCache";
  profile.resultKind = RCK_INVENTORY;
  profile.noVersionCode = kOperatorNoSchema;
  profile.creationFailedCode = kOperatorCreationFailed;
  return profile;
}

retcode CheckOperatorSchema(KestravaDL::DBAdapter* adapter, bool allowChanges) {
  Datastore::ServiceSchema schema(OperatorSchemaProfile());
  std::string version;
  const retcode read = schema.GetSchemaVersion(adapter, version);
  if (read.GetCode() != 0) {
    // A row that could not be read is not a missing schema: making one finds the tables and answers success.
    if (allowChanges && schema.NoVersion(read)) return schema.CreateSchema(adapter);
    DebugTrace(u"Operator Service :: Initialize returns OPERATOR_SCHEMA_DOES_NOT_EXIST");
    return read;
  }
  const retcode checked = schema.CheckAndUpgradeSchema(adapter, version, allowChanges);
  if (checked.GetKind() == RCK_DATABASE && checked.GetCode() == Datastore::kSchemaMatching)
    return retcode::FromHRESULT(0);
  return checked;
}

retcode IOperatorImpl::Initialize(bool allowChanges) {
  KestravaDL::DBAdapterGuard guard(DatabasePool());
  if (!guard) return retcode::Make(RCK_INVENTORY, kOperatorNoAdapter);
  return CheckOperatorSchema(guard.GetAdapter(), allowChanges);
}

}  // namespace Services::KCoS::Operator
