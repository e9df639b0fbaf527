// DBAdapter: one database connection slot of the pool, with its connection settings. It owns its Qt
// connection while it is handed out; the pool connects it for the thread that takes it and destroys
// the connection when it comes back. The holder uses it as its database context: statements, queries,
// scripts and transactions. One thread uses an adapter at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/connection.h"
#include "database/provider.h"

namespace KestravaDL {

// For the SQLite kinds the database name is the path of the database file.
struct DBConnectionSettings {
  DBConnectionSettings() = default;
  DBConnectionSettings(std::u16string databaseName, std::u16string userName, std::u16string password,
                       std::u16string hostName, std::int32_t provider)
      : databaseName(std::move(databaseName)),
        userName(std::move(userName)),
        password(std::move(password)),
        hostName(std::move(hostName)),
        provider(provider) {}

  std::u16string databaseName;
  std::u16string userName;  // empty: Windows authentication on SQL Server
  std::u16string password;
  std::u16string hostName;  // the SQL Server instance, or the host of kinds 4 and 5
  std::int32_t provider = 0;
};

class DBAdapter {
 public:
  // Both record the settings' provider kind as the process's CurrentProviderKind.
  explicit DBAdapter(const DBConnectionSettings& settings);
  DBAdapter(std::u16string connectionName, const DBConnectionSettings& settings);
  ~DBAdapter();
  DBAdapter(const DBAdapter&) = delete;
  DBAdapter& operator=(const DBAdapter&) = delete;

  // Replaces any connection left by an earlier attempt with a new one and opens it. The connection
  // stays on the adapter whether the open succeeded or not.
  retcode Connect(bool createIfMissing);
  // Closes the connection: a transaction left open is rolled back and its write hold ended.
  void DestroyConnection();
  // Deletes the database the settings name, through a connection of its own (QtSqlConnection::DropDatabase).
  static retcode DropDatabase(const DBConnectionSettings& settings);
  QtSqlConnection* GetConnection() const { return connection_.get(); }

  std::u16string GetDatabaseName() const { return databaseName_; }
  std::u16string GetUserName() const { return userName_; }
  std::u16string GetPassword() const { return password_; }
  std::u16string GetHostName() const { return hostName_; }
  // The dialect the statements and scripts are written in: SQLite 3 for ODBC over SQLite.
  std::int32_t GetProvider() const { return DialectOf(provider_); }
  // The provider kind the connection opens with.
  std::int32_t GetConnectionProvider() const { return provider_; }
  const std::u16string& GetConnectionName() const { return connectionName_; }

  // Set by the pool while the adapter is handed out.
  bool IsInUse() const { return inUse_; }
  void SetInUse(bool inUse) { inUse_ = inUse; }

  // The database context. Each runs on the connection and returns its result; an adapter that is not
  // connected answers kind 5 code 3.
  retcode ExecuteScalar(const std::u16string& statement);
  // Inside this adapter's open transaction the script joins it, so a caller can check and make in one.
  retcode ExecuteScript(const std::u16string& path);
  // A query's result bag holds "Rows", a list of one bag per row (see QtSqlConnection); a failed query
  // leaves it empty. Building errors of the query throw as BuildSQL's do.
  retcode ExecuteNonScalar(SelectQuery& query, CoreObjects::ODataObject result, bool tablePrefix);
  // The same rows without the bag around them (QtSqlConnection::SelectRows).
  retcode SelectRows(SelectQuery& query, std::vector<CoreObjects::ODataObject>& rows, bool tablePrefix);
  retcode ExecuteQuery(const std::u16string& statement, const std::vector<const ColumnDef*>& columns,
                       CoreObjects::ODataObject result);
  // Appends the names of the database's tables.
  retcode GetTableNames(CoreObjects::OStringList names);

  // Transactions do not nest: a begin while this adapter has one open fails (kind 5 code 6) and leaves
  // the open one as it is. On the SQLite kinds a transaction holds SqliteWriteMutex from its begin to
  // its commit or rollback (or until the pool takes the adapter back), so the transactions of all
  // threads of the process follow one another. A failed commit rolls the transaction back.
  retcode BeginTransaction();
  retcode CommitTransaction();
  retcode RollbackTransaction();
  bool InTransaction() const { return inTransaction_; }
  // Runs the steps inside this adapter's open transaction, else inside one of their own that is
  // committed when they succeed and rolled back when they fail. The steps' failure, or the begin's or
  // commit's, is the result.
  retcode RunInTransaction(const std::function<retcode()>& steps);

 private:
  void EndTransaction();

  std::u16string databaseName_;
  std::u16string userName_;
  std::u16string password_;
  std::u16string hostName_;
  std::int32_t provider_;
  std::unique_ptr<QtSqlConnection> connection_;
  std::u16string connectionName_;
  bool inUse_ = false;
  bool inTransaction_ = false;
};

}  // namespace KestravaDL
