// QtSqlConnection: the Qt database connection an adapter owns while it is connected. It opens the
// configured provider (creating a missing SQLite file or SQL Server database with the schema scripts of
// the "DBScripts" folder), runs statements, scripts and queries, and brackets connection-level
// transactions. Qt allows a connection only in the thread that opened it: one thread uses an object.
// Every operation reports a retcode: success is kind 2 code 0 (kind 0 where noted), failure kind 5.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/query.h"
#include "database/schema.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fileid.h"

struct sqlite3;

namespace KestravaDL {

class DBAdapter;

class QtSqlConnection {
 public:
  explicit QtSqlConnection(std::u16string connectionName);
  ~QtSqlConnection();
  QtSqlConnection(const QtSqlConnection&) = delete;
  QtSqlConnection& operator=(const QtSqlConnection&) = delete;

  // Opens by the adapter's provider kind; kinds 3 and 6 may create a missing database.
  retcode Open(const DBAdapter& adapter, bool createIfMissing);
  // Kind 0 code 0 when opened; code 2 when the file is missing and creation not asked for.
  retcode OpenSqlite(const std::u16string& path, bool createIfMissing);
  retcode OpenSqlServer(const DBAdapter& adapter, bool createIfMissing);
  bool DatabaseExists(const std::u16string& name);

  // Deletes the adapter's database: the SQLite 3 file with its "-wal", "-shm" and "-journal" files, or
  // the SQL Server database; other kinds succeed without action (kind 2 code 0). Kind 5 code 2 when
  // the database does not exist, 3 when the server cannot be reached, 25 when it cannot be deleted.
  retcode DropDatabase(const DBAdapter& adapter);
  retcode DropSqliteDatabase(const std::u16string& path);
  retcode DropSqlServerDatabase(const DBAdapter& adapter);

  retcode ExecuteScalar(const std::u16string& statement);
  // A script of the "DBScripts" folder, by its path from that folder's parent ("/DBScripts/...").
  // It runs in one transaction: the first failing statement rolls everything back. Within a
  // transaction the caller holds, the statements join it and its end is left to the caller.
  retcode ExecuteScript(const std::u16string& path, bool ownTransaction = true);
  // A script split at ";" with every "?" replaced by the parameter, in one transaction.
  retcode ExecuteCreateScript(const std::u16string& path, const std::u16string& parameter);

  // A SELECT as a query object: the result bag is emptied, then holds "Rows", a list of one bag per row
  // named and typed by the query's select list (same-named values replaced; with stripPrefix a
  // "Table.Column" property is named after the column alone). A failed query leaves the bag empty.
  retcode ExecuteNonScalar(SelectQuery& query, CoreObjects::ODataObject result, bool stripPrefix);
  // The same rows, in order, without the bag around them; none when the query fails.
  retcode SelectRows(SelectQuery& query, std::vector<CoreObjects::ODataObject>& rows, bool stripPrefix);
  // The same for a statement text and its result columns; the row values are appended.
  retcode ExecuteQuery(const std::u16string& statement, const std::vector<const ColumnDef*>& columns,
                       CoreObjects::ODataObject result);
  // Appends the names of the database's tables to the list (kind 0 code 0).
  retcode GetTableNames(CoreObjects::OStringList list);

  retcode BeginTransaction();
  retcode CommitTransaction();
  retcode RollbackTransaction();
  // Success unless the transaction this connection began is gone without its end: SQLite rolls the whole
  // transaction back when a statement fails for want of room, memory or a working disk, and a driver may
  // go on as if it held, committing each later statement alone. Every statement asks first, and a failed
  // one asks before it is run again, so that nothing of a transaction its caller opened is written outside
  // it; the caller's commit fails, and its rollback ends the failure.
  retcode TransactionHolds();
  // The same, asked of the SQLite handle the caller already holds (none over ODBC).
  retcode TransactionHolds(sqlite3* handle) const;

  // Runs a statement on this connection: the text, or the query as prepared. A statement that fails inside
  // this connection's transaction leaves the transaction gone unless the database shows that it holds.
  // Every statement of the layer runs through these.
  bool Exec(QSqlQuery& query, const QString& statement);
  bool Exec(QSqlQuery& query);
  // After the rows of an executed query were stepped through: true when they ended at the last row, false when
  // reading one failed, which counts as a failed statement (Exec).
  bool ReadToTheEnd(const QSqlQuery& query);

  // Whether the connection is inside the transaction it began, as far as it knows.
  bool InOwnTransaction() const { return inTransaction_ && !transactionLost_; }

  // How ReadRows names and stores the values of a row: appended, or replacing a same-named value; with
  // ReplaceStripped a "Table.Column" property is named after the column alone.
  enum class RowForm { Append, Replace, ReplaceStripped };
  // The result rows of a statement as property bags, one property per requested column, typed by the
  // column's type and read from the result column at the same position. Kind 5 code 17 with the
  // driver's text when the statement fails.
  retcode ReadRows(const std::u16string& statement, const std::vector<const ColumnDef*>& columns, RowForm form,
                   std::vector<CoreObjects::ODataObject>& rows);

  // True when the path still names the SQLite file this connection opened (not one removed or made anew
  // since) and the connection belongs to the calling thread, so that it may serve that thread again
  // without being opened anew.
  bool CanServeThisThreadAgain() const;

  QSqlDatabase& Database() { return db_; }
  const std::u16string& GetConnectionName() const { return name_; }

 private:
  // Whether the open ODBC connection's driver names SQLite as its database system.
  bool DriverSpeaksSqlite();
  retcode OpenedOdbcDatabase(bool createIfMissing);
  // The number of tables the SQLite schema lists; a file that is not a database closes the connection
  // and gives kind 5 code 3.
  retcode ReadSchemaTableCount(int& tables);
  // The root schema, made unless the file has tables: of programs opening a new file at once, one makes
  // it and the others, waiting for its write transaction, find it made.
  retcode MakeSqliteRootSchema();
  // After a statement failed inside this connection's transaction. SQLite's own handle answers whether the
  // transaction holds whenever asked; through a driver the transaction counts as lost unless shown to hold.
  void StatementFailed();
  bool ShownToHold();
  // Statements run as text may change rows without SQLite reporting them (a table emptied or dropped at once,
  // a row replaced): they end the ids kept for the connection (FindKeptId), but the begin of a transaction.
  void ForgetKeptIds();
  // A begin ends them when another connection committed since they were kept.
  void RecheckKeptIds();
  // A fresh registration of this connection's name with the driver.
  void Register(const QString& driver);
  void Unregister();

  QSqlDatabase db_;
  std::u16string name_;
  // The SQLite file's path, and on a machine root's drive the file as SQLite is given it (through its
  // folder, opened beneath the drive and held while the connection is open).
  std::u16string sqlitePath_;
  std::unique_ptr<kes::fs::SqliteFile> sqliteBeneath_;
  std::optional<kes::fs::FileIdentity> sqliteFile_;
  bool inTransaction_ = false;
  bool transactionLost_ = false;
  bool beginning_ = false;
};

std::u16string DescribeSqlError(const QSqlError& error);

// The ODBC connection text of a SQL Server: with a user name, SQL Server authentication, else Windows
// authentication.
QString BuildSqlServerConnectionString(const QString& server, const QString& database, const QString& user,
                                       const QString& password);

// The SQL Server statements that test for and delete a database by name: the name between "N'" and "'"
// with "'" doubled, and between brackets with "]" doubled.
std::u16string BuildDatabaseExistsStatement(const std::u16string& name);
std::u16string BuildDropDatabaseStatement(const std::u16string& name);

// Where the SQL Server connection texts come from; by default BuildSqlServerConnectionString. A test
// points them at another ODBC data source. Null restores the default.
using ConnectionTextBuilder = QString (*)(const QString& server, const QString& database, const QString& user,
                                          const QString& password);
void SetConnectionTextBuilder(ConnectionTextBuilder builder);

// The folder that holds "DBScripts": by default the running program's own folder.
void SetScriptFolder(const QString& folder);
QString ScriptFolder();

// How long an SQLite connection opened from now on waits for another connection's lock before its
// statement fails: 10000 ms unless a test that must outlast the wait shortens it.
inline constexpr int kSqliteBusyTimeoutMs = 10000;
void SetSqliteBusyTimeout(int ms);
int SqliteBusyTimeout();

}  // namespace KestravaDL
