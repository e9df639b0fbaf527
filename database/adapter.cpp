#include "database/adapter.h"

#include "database/pool.h"

namespace KestravaDL {

namespace {

retcode NotConnected() { return MakeDatabaseRetcode(3); }

}  // namespace

DBAdapter::DBAdapter(const DBConnectionSettings& settings) : DBAdapter(std::u16string(), settings) {}

DBAdapter::DBAdapter(std::u16string connectionName, const DBConnectionSettings& settings)
    : databaseName_(settings.databaseName),
      userName_(settings.userName),
      password_(settings.password),
      hostName_(settings.hostName),
      provider_(settings.provider),
      connectionName_(std::move(connectionName)) {
  CurrentProviderKind = provider_;
}

DBAdapter::~DBAdapter() { DestroyConnection(); }

retcode DBAdapter::Connect(bool createIfMissing) {
  DestroyConnection();
  connection_ = std::make_unique<QtSqlConnection>(connectionName_);
  return connection_->Open(*this, createIfMissing);
}

// Closing the connection ends whatever transaction it had open, and with it the transaction's write hold.
void DBAdapter::DestroyConnection() {
  connection_.reset();
  EndTransaction();
}

retcode DBAdapter::DropDatabase(const DBConnectionSettings& settings) {
  DBAdapter adapter(u"KesDropDatabase", settings);
  adapter.connection_ = std::make_unique<QtSqlConnection>(adapter.connectionName_);
  return adapter.connection_->DropDatabase(adapter);
}

retcode DBAdapter::ExecuteScalar(const std::u16string& statement) {
  return connection_ ? connection_->ExecuteScalar(statement) : NotConnected();
}

retcode DBAdapter::ExecuteScript(const std::u16string& path) {
  return connection_ ? connection_->ExecuteScript(path, !inTransaction_) : NotConnected();
}

retcode DBAdapter::ExecuteNonScalar(SelectQuery& query, CoreObjects::ODataObject result, bool tablePrefix) {
  if (!connection_) {
    result.RemoveAll();
    return NotConnected();
  }
  return connection_->ExecuteNonScalar(query, result, tablePrefix);
}

retcode DBAdapter::SelectRows(SelectQuery& query, std::vector<CoreObjects::ODataObject>& rows, bool tablePrefix) {
  if (!connection_) {
    rows.clear();
    return NotConnected();
  }
  return connection_->SelectRows(query, rows, tablePrefix);
}

retcode DBAdapter::ExecuteQuery(const std::u16string& statement, const std::vector<const ColumnDef*>& columns,
                                CoreObjects::ODataObject result) {
  if (!connection_) {
    result.RemoveAll();
    return NotConnected();
  }
  return connection_->ExecuteQuery(statement, columns, result);
}

retcode DBAdapter::GetTableNames(CoreObjects::OStringList names) {
  return connection_ ? connection_->GetTableNames(names) : NotConnected();
}

retcode DBAdapter::BeginTransaction() {
  if (!connection_) return NotConnected();
  if (inTransaction_)
    return retcode::Make(RCK_DATABASE, 6, u"A transaction is already open on this connection.");
  const bool sqlite = IsSqliteProvider();
  if (sqlite) SqliteWriteMutex.wait(INFINITE);
  const retcode rc = connection_->BeginTransaction();
  if (rc.IsSuccess()) inTransaction_ = true;
  else if (sqlite) SqliteWriteMutex.release();
  return rc;
}

// A commit the database refuses (a deferred constraint, a lock) can leave its transaction open, holding
// the database's write lock after the write mutex is given up: it is rolled back, and the commit's
// failure returned.
retcode DBAdapter::CommitTransaction() {
  if (!connection_) return NotConnected();
  const retcode rc = connection_->CommitTransaction();
  if (!rc.IsSuccess() && inTransaction_) connection_->RollbackTransaction();
  EndTransaction();
  return rc;
}

retcode DBAdapter::RollbackTransaction() {
  if (!connection_) return NotConnected();
  const retcode rc = connection_->RollbackTransaction();
  EndTransaction();
  return rc;
}

retcode DBAdapter::RunInTransaction(const std::function<retcode()>& steps) {
  if (inTransaction_) return steps();
  const retcode begun = BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  const retcode rc = steps();
  if (!rc.IsSuccess()) {
    RollbackTransaction();
    return rc;
  }
  const retcode committed = CommitTransaction();
  return committed.IsSuccess() ? rc : committed;
}

// The write hold ends with the transaction whether its end succeeded or not. Only a transaction of this
// adapter gives it up: a thread holding another adapter's transaction keeps its hold.
void DBAdapter::EndTransaction() {
  if (inTransaction_ && IsSqliteProvider()) SqliteWriteMutex.release();
  inTransaction_ = false;
}

}  // namespace KestravaDL
