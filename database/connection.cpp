#include "database/connection.h"

#include <sys/stat.h>

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "database/adapter.h"
#include "database/boundinsert.h"
#include "database/odbcinfo.h"
#include "database/scriptreader.h"
#include "core/trace.h"
#include "platform/sync/sqlite.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "platform/win32/messages.h"
#include "platform/text/utf.h"

namespace KestravaDL {

namespace {

// Which file a path names now; on a drive, as the folder beneath it holds it.
std::optional<kes::fs::FileIdentity> FileIdentityOf(const std::u16string& path) {
  struct stat st {};
  if (kes::fs::statHostPath(kes::text::toUtf8(path), st) != ERROR_SUCCESS) return std::nullopt;
  return kes::fs::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

using CoreObjects::ODataObject;

namespace {

constexpr char16_t kSqliteRootScript[] = u"/DBScripts/SQLITE/RootSchema_Sqlite.sql";
constexpr char16_t kSqlServerCreateScript[] = u"/DBScripts/SQLServer/CreateDatabase_SqlServer.sql";
constexpr char16_t kSqlServerRootScript[] = u"/DBScripts/SQLServer/RootSchema_SqlServer.sql";

QString Q(std::u16string_view text) { return kes::text::toQString(text); }
std::u16string W(const QString& text) { return text.toStdU16String(); }

retcode Success() { return retcode::FromHRESULT(0); }
retcode DatabaseFailure(int code, const std::u16string& text = {}) {
  return retcode::Make(RCK_DATABASE, code, text.c_str());
}

std::atomic<ConnectionTextBuilder> connectionTextBuilder{nullptr};
std::atomic<int> sqliteBusyTimeout{kSqliteBusyTimeoutMs};

QString ConnectionText(const QString& server, const QString& database, const QString& user, const QString& password) {
  const ConnectionTextBuilder builder = connectionTextBuilder.load();
  return builder ? builder(server, database, user, password)
                 : BuildSqlServerConnectionString(server, database, user, password);
}

std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}

QString& Folder() {
  static QString folder = [] {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? QString() : QString::fromStdString(program.parent_path().string());
  }();
  return folder;
}

std::string TrimmedAscii(std::string text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// The property that holds a column's value: the alias after " AS ", and with stripping the part after
// the first ".".
std::string PropertyName(const ColumnDef& column, QtSqlConnection::RowForm form) {
  std::string name = kes::text::toUtf8(column.Name());
  if (const auto as = name.find(" AS "); as != std::string::npos) name = TrimmedAscii(name.substr(as + 4));
  if (form == QtSqlConnection::RowForm::ReplaceStripped) {
    if (const auto dot = name.find('.'); dot != std::string::npos) name = TrimmedAscii(name.substr(dot + 1));
  }
  return name;
}

// Truncated toward zero; values beyond the 32-bit range are held at its ends instead of overflowing.
std::int32_t IdValue(double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// A time or unsigned value. One beyond 64 signed bits is written as its digits, which the database keeps as
// a real: that real is read back as the unsigned value nearest to it (2^64 as the largest), where the
// signed conversion would overflow.
std::uint64_t UnsignedValue(const QVariant& value) {
  if (value.typeId() != QMetaType::Double) return static_cast<std::uint64_t>(value.toLongLong());
  const double real = value.toDouble();
  constexpr double kSignedEnd = 9223372036854775808.0;  // 2^63
  if (!(real >= kSignedEnd)) return static_cast<std::uint64_t>(value.toLongLong());
  if (real >= 2 * kSignedEnd) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(real);
}

// False when the value does not read as its type: a stored bag whose text is not hex. An empty or NULL bag
// column reads as an empty bag.
bool StoreValue(ODataObject& row, const char* name, ColumnType type, const QVariant& value, bool append) {
  switch (static_cast<std::int32_t>(type)) {
    case 0:
      append ? row.AddLong(name, value.toInt()) : row.SetInt32(name, value.toInt());
      break;
    case 1: {
      const std::u16string text = W(value.toString());
      append ? row.AddStringW(name, text) : row.SetStringW(name, text);
      break;
    }
    case 2: {
      const float f = value.toFloat();
      append ? row.AddProperty(name, &f, sizeof f, CoreObjects::DT_FLOAT) : row.SetFloat(name, f);
      break;
    }
    case 3: {
      const CoreObjects::OString text(value.toDate().toString(Qt::TextDate).toStdString());
      append ? row.AddOString(name, text) : row.SetOString(name, text);
      break;
    }
    case 6:
    case 7:
      row.SetTime(name, UnsignedValue(value));
      break;
    case 8:
      append ? row.AddBool(name, value.toBool()) : row.SetBool(name, value.toBool());
      break;
    case 9:
      append ? row.AddLong(name, IdValue(value.toDouble())) : row.SetInt32(name, IdValue(value.toDouble()));
      break;
    case 10: {
      ODataObject nested;
      CoreObjects::OMemObject bytes;
      if (!bytes.FromHexStringW(W(value.toString())) || (!bytes.IsEmpty() && !nested.Deserialize(bytes)))
        return false;
      append ? row.AddObject(name, nested) : row.SetObject(name, nested);
      break;
    }
    default:  // Bytes and code 4 are not read; the column position still advances
      break;
  }
  return true;
}

std::u16string UnreadableColumn(const ColumnDef& column) {
  return u"The column " + column.Name() +
         u" of a row holds a stored property bag that does not read; none of the rows is taken as read.";
}

// The result rows of an executed query as property bags (QtSqlConnection::ReadRows): next() steps to a row,
// value(i) is its column's value. Stops at a row with a value that does not read, answering its column.
template <typename Next, typename Value>
const ColumnDef* ReadRowsOf(const Next& next, const Value& value, const std::vector<const ColumnDef*>& columns,
                            QtSqlConnection::RowForm form, std::vector<ODataObject>& rows) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const ColumnDef* column : columns) names.push_back(PropertyName(*column, form));
  const bool append = form == QtSqlConnection::RowForm::Append;
  while (next()) {
    ODataObject row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnType type = columns[i]->GetType();
      if (type == ColumnType::Bytes || static_cast<std::int32_t>(type) == 4) continue;
      if (!StoreValue(row, names[i].c_str(), type, value(static_cast<int>(i)), append)) return columns[i];
    }
    rows.push_back(row);
  }
  return nullptr;
}

// False, with no rows and the reason, when a row could not be read: the rows before it are not the answer.
bool ReadQueryRows(QtSqlConnection& connection, QSqlQuery& query, const std::vector<const ColumnDef*>& columns,
                   QtSqlConnection::RowForm form, std::vector<ODataObject>& rows, std::u16string& failure) {
  const ColumnDef* unreadable =
      ReadRowsOf([&] { return query.next(); }, [&](int i) { return query.value(i); }, columns, form, rows);
  if (!unreadable && connection.ReadToTheEnd(query)) return true;
  failure = unreadable ? UnreadableColumn(*unreadable) : W(query.lastError().text());
  rows.clear();
  return false;
}

// A column of the row a statement stands on, as Qt's SQLite driver hands it out.
QVariant ColumnValue(sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER: return QVariant(static_cast<qlonglong>(sqlite3_column_int64(statement, i)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(statement, i));
    case SQLITE_NULL: return QVariant(QMetaType::fromType<QString>());
    case SQLITE_BLOB:
      return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                                 sqlite3_column_bytes(statement, i)));
    default:
      return QVariant(QString(static_cast<const QChar*>(sqlite3_column_text16(statement, i)),
                              sqlite3_column_bytes16(statement, i) / static_cast<int>(sizeof(QChar))));
  }
}

// The whole text of an open script file (ScriptText); false with the reason when it did not read whole or exactly.
bool ReadScriptFile(QFile& file, QString& text, std::u16string& failure) {
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    failure = kes::text::toUtf16(file.errorString().toStdString());
    return false;
  }
  if (ScriptText(bytes, text)) return true;
  failure = u"The script " + W(file.fileName()) +
            u" does not read as Unicode text without NUL characters, and nothing of it is run.";
  return false;
}

// Kept statements are found by their whole text for every row: compared as bytes, not unit by unit.
struct SameText {
  bool operator()(const std::u16string& a, const std::u16string& b) const noexcept {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
  }
};
template <typename Statement>
using ByText = std::unordered_map<std::u16string, Statement, std::hash<std::u16string>, SameText>;

// A statement on SQLite's own handle, and whether SQLite reports every row it changes (ReportsItsChanges).
struct DirectStatement {
  sqlite3_stmt* statement;
  bool plain;
};

// Whether SQLite reports each row the statement changes: a SELECT, a plain INSERT, an UPDATE, or a DELETE with a
// condition (one without may empty the table at once, unreported). A conflict clause may replace rows unreported.
bool ReportsItsChanges(std::u16string_view text) {
  const auto starts = [text](std::u16string_view head) { return text.substr(0, head.size()) == head; };
  if (starts(u"SELECT ") || starts(u"INSERT INTO ")) return true;
  if (starts(u"UPDATE ")) return !starts(u"UPDATE OR ");
  return starts(u"DELETE FROM ") && text.find(u" WHERE ") != std::u16string_view::npos;
}

// The UTF-8 form of a text, false for a text holding half of a surrogate pair: SQLite would not read that one
// as Unicode.
bool ExactUtf8(std::u16string_view text, std::string& out) {
  out.resize(text.size() * 3);
  char* at = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    at = kes::text::encodeUtf8(c, at);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

// The statements prepared on each open connection, by their text. Only the thread using a connection
// touches its entry; the lock guards the table of entries.
// Statements on SQLite's own handle, finalized with their table.
struct SqliteStatements {
  ByText<DirectStatement> byText;
  SqliteStatements() = default;
  SqliteStatements(SqliteStatements&& other) noexcept : byText(std::move(other.byText)) { other.byText.clear(); }
  SqliteStatements& operator=(SqliteStatements&& other) noexcept {
    Clear();
    byText = std::move(other.byText);
    other.byText.clear();
    return *this;
  }
  ~SqliteStatements() { Clear(); }
  void Clear() {
    for (const auto& [text, direct] : byText) sqlite3_finalize(direct.statement);
    byText.clear();
  }
};

// The ids kept for a connection (FindKeptId), by table. What can change their rows ends them: SQLite reports
// each row its statements delete or update, and every rollback; each begin asks whether another connection
// wrote; row changes the report missed, and statements the layer did not build, end them all.
struct KeptTable {
  std::u16string name;
  std::string utf8;  // as SQLite reports a change
  std::unordered_map<std::string, std::int32_t> ids;
  std::size_t bytes = 0;  // of the keys
  // SQLite neither reports nor counts a row its REPLACE rule deletes: a table that declares one, or any
  // table of a file with triggers (whose bodies may), keeps nothing.
  bool keeps = true;
};
struct KeptIds {
  // Kept ids of one connection at most: a network's catalogues, not every row a connection meets. Keys are
  // rows' values, which peers choose: a long one is not kept, and together they hold a few MiB at most.
  static constexpr std::size_t kMaxIds = 32768;
  static constexpr std::size_t kMaxKeyBytes = 1024;
  static constexpr std::size_t kMaxBytes = 4u << 20;
  std::vector<KeptTable> tables;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::int64_t dataVersion = 0;   // "PRAGMA data_version" when the first id was kept
  sqlite3_int64 changesSeen = 0;  // the connection's total of changed rows when last asked
  std::uint64_t reported = 0;     // row changes reported since
  sqlite3_stmt* version = nullptr;
  sqlite3_stmt* replaces = nullptr;  // whether a table may lose rows unreported
  bool watching = false;  // the hooks are set
  void Clear() {
    tables.clear();
    count = 0;
    bytes = 0;
  }
};

struct PreparedStatements {
  bool binds = false;        // the connection is SQLite's
  sqlite3* handle = nullptr;  // its SQLite connection, when the driver hands it out
  ByText<std::unique_ptr<QSqlQuery>> byText;
  SqliteStatements direct;
  KeptIds kept;
};

void RowChanged(void* context, int operation, const char*, const char* table, sqlite3_int64) {
  KeptIds& kept = *static_cast<KeptIds*>(context);
  ++kept.reported;
  if (operation == SQLITE_INSERT || kept.tables.empty()) return;
  for (KeptTable& entry : kept.tables) {
    // SQLite names the table as its schema spells it; a caller may spell it otherwise, as SQL lets it.
    if (sqlite3_stricmp(entry.utf8.c_str(), table) != 0) continue;
    kept.count -= entry.ids.size();
    kept.bytes -= entry.bytes;
    entry.ids.clear();
    entry.bytes = 0;
  }
}

void RolledBack(void* context) { static_cast<KeptIds*>(context)->Clear(); }

// The tables' checks go too: the statement may have declared a REPLACE rule or a trigger.
void ForgetKeptIds(PreparedStatements& statements) {
  if (!statements.kept.tables.empty()) statements.kept.Clear();
}

// The connection's data version: changed by every commit of another connection, in or out of this process.
bool ReadDataVersion(sqlite3* handle, KeptIds& kept, std::int64_t& version) {
  if (!kept.version && sqlite3_prepare_v3(handle, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &kept.version,
                                          nullptr) != SQLITE_OK) {
    sqlite3_finalize(kept.version);
    kept.version = nullptr;
    return false;
  }
  const bool read = sqlite3_step(kept.version) == SQLITE_ROW;
  if (read) version = sqlite3_column_int64(kept.version, 0);
  sqlite3_reset(kept.version);
  return read;
}
std::mutex preparedLock;
std::unordered_map<const QtSqlConnection*, PreparedStatements> prepared;

PreparedStatements& PreparedOf(QtSqlConnection& connection) {
  const std::lock_guard hold(preparedLock);
  const auto [entry, made] = prepared.try_emplace(&connection);
  if (made) {
    entry->second.binds = connection.Database().driverName() == QStringLiteral("QSQLITE");
    const QVariant handle = entry->second.binds && connection.Database().driver()
                                ? connection.Database().driver()->handle()
                                : QVariant();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
      entry->second.handle = *static_cast<sqlite3* const*>(handle.constData());
  }
  return entry->second;
}

// Whether the table declares a REPLACE rule, or the file holds a trigger: then rows may go without SQLite
// reporting or counting them. A table's text that merely names "replace" counts too; one not read counts.
bool MayLoseRowsUnreported(sqlite3* handle, KeptIds& kept, const std::string& table) {
  if (!kept.replaces &&
      sqlite3_prepare_v3(handle,
                         "SELECT 1 FROM sqlite_schema WHERE (type = 'table' AND name = ?1 COLLATE NOCASE AND sql LIKE "
                         "'%replace%') OR type = 'trigger' UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE type = "
                         "'trigger' LIMIT 1",
                         -1, SQLITE_PREPARE_PERSISTENT, &kept.replaces, nullptr) != SQLITE_OK) {
    sqlite3_finalize(kept.replaces);
    kept.replaces = nullptr;
    return true;
  }
  sqlite3_bind_text(kept.replaces, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(kept.replaces);
  sqlite3_reset(kept.replaces);
  sqlite3_clear_bindings(kept.replaces);
  return rc != SQLITE_DONE;
}

// The connection's entry when it has one; none is made.
PreparedStatements* KnownPrepared(const QtSqlConnection* connection) {
  const std::lock_guard hold(preparedLock);
  const auto entry = prepared.find(connection);
  return entry == prepared.end() ? nullptr : &entry->second;
}

// From the first id kept on, SQLite reports the connection's row changes and rollbacks.
void WatchChanges(PreparedStatements& statements) {
  KeptIds& kept = statements.kept;
  if (kept.watching) return;
  sqlite3_update_hook(statements.handle, &RowChanged, &kept);
  sqlite3_rollback_hook(statements.handle, &RolledBack, &kept);
  kept.changesSeen = sqlite3_total_changes64(statements.handle);
  kept.reported = 0;
  kept.watching = true;
}

// Statements must go before their connection closes.
void ForgetPrepared(const QtSqlConnection* connection) {
  ByText<std::unique_ptr<QSqlQuery>> statements;
  SqliteStatements direct;
  {
    const std::lock_guard hold(preparedLock);
    const auto entry = prepared.find(connection);
    if (entry == prepared.end()) return;
    if (sqlite3* handle = entry->second.handle; handle && entry->second.kept.watching) {
      sqlite3_update_hook(handle, nullptr, nullptr);
      sqlite3_rollback_hook(handle, nullptr, nullptr);
      sqlite3_finalize(entry->second.kept.version);
      sqlite3_finalize(entry->second.kept.replaces);
    }
    statements = std::move(entry->second.byText);
    direct = std::move(entry->second.direct);
    prepared.erase(entry);
  }
}

}  // namespace

namespace {

// A text as Qt's SQLite driver is to bind it, in UTF-16: one that starts with what SQLite takes for a byte-order
// mark goes behind one U+FEFF more (kes::sync::bindText16).
QVariant SqliteText(const QString& text) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  return QVariant(kes::sync::sqliteTakesForMark(units) ? QChar(0xFEFF) + text : text);
}
QVariant SqliteText(const std::u16string& text) { return SqliteText(Q(text)); }
QVariant SqliteText(const std::string& utf8) { return SqliteText(kes::text::utf8ToQString(utf8)); }

// The connection's statement of that text, prepared and its values bound; null with the driver's error
// when the statement cannot be prepared. Only SQLite's connections bind (PreparedStatements::binds).
QSqlQuery* BoundStatement(QtSqlConnection& connection, PreparedStatements& statements, const std::u16string& statement,
                          const std::vector<BoundValue>& values, QSqlError& error) {
  // Rows come in few shapes; a connection that meets many keeps only the recent ones.
  constexpr std::size_t kMaxPrepared = 256;
  auto found = statements.byText.find(statement);
  if (found == statements.byText.end()) {
    if (statements.byText.size() >= kMaxPrepared) statements.byText.clear();
    auto query = std::make_unique<QSqlQuery>(connection.Database());
    query->setForwardOnly(true);
    if (!query->prepare(Q(statement))) {
      error = query->lastError();
      return nullptr;
    }
    found = statements.byText.emplace(statement, std::move(query)).first;
  }
  QSqlQuery& query = *found->second;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i);
    if (const auto* number = std::get_if<std::int64_t>(&values[i]))
      query.bindValue(at, QVariant(static_cast<qlonglong>(*number)));
    else if (const auto* real = std::get_if<double>(&values[i]))
      query.bindValue(at, QVariant(*real));
    else if (const auto* utf8 = std::get_if<std::string>(&values[i]))
      query.bindValue(at, SqliteText(*utf8));
    else
      query.bindValue(at, SqliteText(std::get<std::u16string>(values[i])));
  }
  return &query;
}

// How a statement run on SQLite's own handle ended.
enum class Direct { Done, NotRun, Failed };

// The most a thread keeps of the room its bound texts took, for the next statement's.
constexpr std::size_t kKeptTextRoom = 64 << 10;

// Runs the statement on SQLite's own handle, its values bound as Qt's driver binds them, run stepping it to
// its end and answering the last step's code: Qt's query layer would copy every value and row through its own
// forms on the way. NotRun when it could not be prepared or bound, for the caller to run it through Qt, which
// also words the failure; Failed, with SQLite's words, when it ran and failed (nothing then stays of it: a
// statement's changes go with its failure).
template <typename Run>
Direct RunDirect(PreparedStatements& statements, const std::u16string& text, const std::vector<BoundValue>& values,
                 const Run& run, std::u16string& failure) {
  // As many as the Qt statements kept beside them.
  constexpr std::size_t kMaxPrepared = 256;
  if (!statements.handle) return Direct::NotRun;
  auto found = statements.direct.byText.find(text);
  if (found == statements.direct.byText.end()) {
    if (statements.direct.byText.size() >= kMaxPrepared) statements.direct.Clear();
    sqlite3_stmt* made = nullptr;
    if (sqlite3_prepare16_v3(statements.handle, text.c_str(), static_cast<int>(text.size() * sizeof(char16_t)),
                             SQLITE_PREPARE_PERSISTENT, &made, nullptr) != SQLITE_OK || !made) {
      sqlite3_finalize(made);
      return Direct::NotRun;
    }
    found = statements.direct.byText.emplace(text, DirectStatement{made, ReportsItsChanges(text)}).first;
  }
  sqlite3_stmt* statement = found->second.statement;
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(values.size())) return Direct::NotRun;
  // A thread runs one statement at a time: the texts of the last one lend the next their room.
  thread_local std::vector<std::string> texts;
  if (texts.size() < values.size()) texts.resize(values.size());
  int bound = SQLITE_OK;
  for (std::size_t i = 0; i < values.size() && bound == SQLITE_OK; ++i) {
    const int at = static_cast<int>(i) + 1;
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      bound = sqlite3_bind_int64(statement, at, *number);
    } else if (const auto* real = std::get_if<double>(&values[i])) {
      bound = sqlite3_bind_double(statement, at, *real);
    } else if (const auto* utf8 = std::get_if<std::string>(&values[i])) {
      bound = sqlite3_bind_text64(statement, at, utf8->data(), utf8->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      // The texts outlive the step, and the bindings are cleared after it: SQLite reads them where they are,
      // in the form the file keeps them in; one SQLite would read otherwise is handed over as it is.
      const std::u16string& value = std::get<std::u16string>(values[i]);
      bound = ExactUtf8(value, texts[i])
                  ? sqlite3_bind_text64(statement, at, texts[i].data(), texts[i].size(), SQLITE_STATIC, SQLITE_UTF8)
                  : kes::sync::bindText16(statement, at, value, SQLITE_STATIC);
    }
  }
  if (bound != SQLITE_OK) {
    // A value SQLite refuses (longer than it takes, say) would stay unbound, a NULL: Qt's binding words it.
    sqlite3_clear_bindings(statement);
    return Direct::NotRun;
  }
  if (!found->second.plain) ForgetKeptIds(statements);
  const int rc = run(statement);
  if (rc != SQLITE_DONE) failure = static_cast<const char16_t*>(sqlite3_errmsg16(statements.handle));
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // The room a long text took is not kept for the thread's life.
  for (std::string& text : texts)
    if (text.capacity() > kKeptTextRoom) std::string().swap(text);
  return rc == SQLITE_DONE ? Direct::Done : Direct::Failed;
}

// Whether a statement that failed on SQLite's handle may run again through Qt: only while the transaction
// it ran in holds. When SQLite rolled that back, the failure is the statement's, in SQLite's words.
bool RerunAllowed(const QtSqlConnection& connection, const PreparedStatements& statements, Direct ran,
                  const std::u16string& failure, retcode& result) {
  if (ran != Direct::Failed || connection.TransactionHolds(statements.handle).IsSuccess()) return true;
  result = DatabaseFailure(17, u"An error occurred in the statement, and the database rolled its transaction back : " +
                                   failure);
  return false;
}

// Why a kept statement failed. One kept from before a change of the schema that no longer prepares fails as
// its text would, at preparing; it is dropped either way.
QSqlError FailureOf(QtSqlConnection& connection, PreparedStatements& statements, const std::u16string& statement,
                    QSqlQuery& query) {
  QSqlError error = query.lastError();
  query.finish();
  statements.byText.erase(statement);
  QSqlQuery fresh(connection.Database());
  if (!fresh.prepare(Q(statement))) error = fresh.lastError();
  return error;
}

}  // namespace

bool ExecuteBound(QtSqlConnection& connection, const std::u16string& statement, const std::vector<BoundValue>& values,
                  retcode& result) {
  PreparedStatements& statements = PreparedOf(connection);
  if (!statements.binds) return false;
  if (result = connection.TransactionHolds(statements.handle); !result.IsSuccess()) return true;
  std::u16string failure;
  const Direct ran = RunDirect(
      statements, statement, values,
      [](sqlite3_stmt* at) {
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) rc = sqlite3_step(at);
        return rc;
      },
      failure);
  if (ran == Direct::Done) {
    result = Success();
    return true;
  }
  if (!RerunAllowed(connection, statements, ran, failure, result)) return true;
  QSqlError error;
  QSqlQuery* query = BoundStatement(connection, statements, statement, values, error);
  if (query && connection.Exec(*query)) {
    query->finish();
    result = Success();
    return true;
  }
  if (query) error = FailureOf(connection, statements, statement, *query);
  const std::u16string text = DescribeSqlError(error);
  DebugTrace(u"ExecuteScalar [%s] : returned error [%u] [%s]", statement.c_str(), 17u, text.c_str());
  result = DatabaseFailure(17, text);
  return true;
}

bool InsertBound(QtSqlConnection& connection, const DBTableRow& row, retcode& result) {
  if (!PreparedOf(connection).binds) return false;
  // A thread inserts row after row: the text and values of the last one lend the next their room.
  thread_local std::u16string statement;
  thread_local std::vector<BoundValue> values;
  if (!BuildBoundInsert(row, statement, values)) return false;
  return ExecuteBound(connection, statement, values, result);
}

bool ExecuteInsertText(QtSqlConnection& connection, std::u16string_view text, retcode& result) {
  // Every other statement passes at the cost of a look at its head.
  if (!text.starts_with(u"INSERT INTO ") || !PreparedOf(connection).binds) return false;
  thread_local std::u16string statement;
  thread_local std::vector<BoundValue> values;
  if (!ReadInsertText(text, statement, values)) return false;
  return ExecuteBound(connection, statement, values, result);
}

namespace {

// SelectBound, its rows' values named as the form names them.
bool SelectBoundAs(QtSqlConnection& connection, const std::u16string& statement, const std::vector<BoundValue>& values,
                   const std::vector<const ColumnDef*>& columns, QtSqlConnection::RowForm form,
                   std::vector<ODataObject>& rows, retcode& result) {
  PreparedStatements& statements = PreparedOf(connection);
  if (!statements.binds) return false;
  rows.clear();
  if (result = connection.TransactionHolds(statements.handle); !result.IsSuccess()) return true;
  std::u16string failure;
  const ColumnDef* unreadable = nullptr;
  const Direct ran = RunDirect(
      statements, statement, values,
      [&](sqlite3_stmt* at) {
        int rc = SQLITE_DONE;
        unreadable = ReadRowsOf([&] { return (rc = sqlite3_step(at)) == SQLITE_ROW; },
                                [at](int i) { return ColumnValue(at, i); }, columns, form, rows);
        return rc;
      },
      failure);
  if (ran == Direct::Done) {
    result = Success();
    return true;
  }
  rows.clear();
  // The statement ran; Qt would read the same value from the same row.
  if (unreadable) {
    result = DatabaseFailure(17, UnreadableColumn(*unreadable));
    return true;
  }
  if (!RerunAllowed(connection, statements, ran, failure, result)) return true;
  QSqlError error;
  QSqlQuery* query = BoundStatement(connection, statements, statement, values, error);
  if (query && connection.Exec(*query)) {
    const bool read = ReadQueryRows(connection, *query, columns, form, rows, failure);
    query->finish();
    if (read) {
      result = Success();
      return true;
    }
  } else {
    if (query) error = FailureOf(connection, statements, statement, *query);
    failure = W(error.text());
  }
  result = DatabaseFailure(17, failure);
  DebugTrace(u"ExecuteNonScalar [%s]  failed with error : [%s] ", statement.c_str(), result.GetText().c_str());
  return true;
}

}  // namespace

bool SelectBound(QtSqlConnection& connection, const std::u16string& statement, const std::vector<BoundValue>& values,
                 const std::vector<const ColumnDef*>& columns, std::vector<ODataObject>& rows, retcode& result) {
  return SelectBoundAs(connection, statement, values, columns, QtSqlConnection::RowForm::Replace, rows, result);
}

namespace {

// The connection's entry while its kept ids may answer: inside its own transaction on SQLite's handle, every
// row change since they were last asked reported. Null otherwise.
PreparedStatements* KeepingIds(QtSqlConnection& connection) {
  PreparedStatements& statements = PreparedOf(connection);
  sqlite3* handle = statements.handle;
  if (!handle || !connection.InOwnTransaction() || sqlite3_get_autocommit(handle)) return nullptr;
  KeptIds& kept = statements.kept;
  const sqlite3_int64 total = sqlite3_total_changes64(handle);
  if (static_cast<std::uint64_t>(total - kept.changesSeen) > kept.reported) kept.Clear();
  kept.changesSeen = total;
  kept.reported = 0;
  return &statements;
}

}  // namespace

bool FindKeptId(QtSqlConnection& connection, const std::u16string& table, const std::string& key, std::int32_t& id) {
  const PreparedStatements* statements = KeepingIds(connection);
  if (!statements || statements->kept.count == 0) return false;
  for (const KeptTable& entry : statements->kept.tables) {
    if (entry.name != table) continue;
    const auto found = entry.ids.find(key);
    if (found == entry.ids.end()) return false;
    id = found->second;
    return true;
  }
  return false;
}

void KeepId(QtSqlConnection& connection, const std::u16string& table, const std::string& key, std::int32_t id) {
  PreparedStatements* statements = KeepingIds(connection);
  if (!statements) return;
  WatchChanges(*statements);
  KeptIds& kept = statements->kept;
  if (key.size() > KeptIds::kMaxKeyBytes) return;
  if (kept.count >= KeptIds::kMaxIds || kept.bytes + key.size() > KeptIds::kMaxBytes) kept.Clear();
  // Whatever another connection commits from now on ends what is kept.
  if (kept.count == 0 && !ReadDataVersion(statements->handle, kept, kept.dataVersion)) return;
  auto entry = std::find_if(kept.tables.begin(), kept.tables.end(),
                            [&](const KeptTable& candidate) { return candidate.name == table; });
  if (entry == kept.tables.end()) {
    KeptTable made{table, kes::text::toUtf8(table), {}};
    made.keeps = !MayLoseRowsUnreported(statements->handle, kept, made.utf8);
    entry = kept.tables.insert(kept.tables.end(), std::move(made));
  }
  if (!entry->keeps || !entry->ids.emplace(key, id).second) return;
  ++kept.count;
  kept.bytes += key.size();
  entry->bytes += key.size();
}

QtSqlConnection::QtSqlConnection(std::u16string connectionName) : name_(std::move(connectionName)) {}

QtSqlConnection::~QtSqlConnection() { Unregister(); }

void QtSqlConnection::Register(const QString& driver) {
  Unregister();
  db_ = QSqlDatabase::addDatabase(driver, Q(name_));
}

// Qt keeps a registration until it is removed, and warns when a name still in use is registered again.
void QtSqlConnection::Unregister() {
  // A driver refuses to close a connection inside a transaction, and the database would keep the
  // transaction's locks for a connection no one holds: it is ended first.
  if (inTransaction_ && db_.isOpen()) RollbackTransaction();
  ForgetPrepared(this);
  inTransaction_ = false;
  if (!db_.isValid() && !QSqlDatabase::contains(Q(name_))) return;
  if (db_.isOpen()) db_.close();
  db_ = QSqlDatabase();
  sqliteFile_.reset();
  QSqlDatabase::removeDatabase(Q(name_));
  sqliteBeneath_.reset();
  sqlitePath_.clear();
}

bool QtSqlConnection::CanServeThisThreadAgain() const {
  if (!sqliteFile_ || !db_.isOpen() || db_.driver()->thread() != QThread::currentThread()) return false;
  return FileIdentityOf(sqlitePath_) == sqliteFile_;
}

retcode QtSqlConnection::Open(const DBAdapter& adapter, bool createIfMissing) {
  const auto provider = static_cast<DBProvider>(adapter.GetConnectionProvider());
  switch (provider) {
    case DBProvider::Sqlite3:
      return OpenSqlite(adapter.GetDatabaseName(), createIfMissing);
    case DBProvider::SqlServer:
      return OpenSqlServer(adapter, createIfMissing);
    case DBProvider::Sqlite2:
      Register(QStringLiteral("QSQLITE2"));
      db_.setDatabaseName(Q(adapter.GetDatabaseName()));
      break;
    case DBProvider::MySql:
    case DBProvider::PostgreSql:
      Register(provider == DBProvider::MySql ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"));
      db_.setDatabaseName(Q(adapter.GetDatabaseName()));
      db_.setUserName(Q(adapter.GetUserName()));
      db_.setPassword(Q(adapter.GetPassword()));
      db_.setHostName(Q(adapter.GetHostName()));
      break;
    default:  // no driver for this kind: the configuration is at fault
      return DatabaseFailure(1);
  }
  if (!db_.open()) return DatabaseFailure(3, DescribeSqlError(db_.lastError()));
  return Success();
}

retcode QtSqlConnection::OpenSqlite(const std::u16string& path, bool createIfMissing) {
  kes::sync::noSqliteMemoryStatistics();
  Register(QStringLiteral("QSQLITE"));
  sqlitePath_ = path;
  // Qt's driver takes the shared-cache option only bare: written with a value it is passed over, and each
  // connection keeps a cache of its own. It must: connections sharing one fail at once on another's table
  // lock ("database table is locked") instead of waiting out the busy time.
  QString options =
      QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_ENABLE_SHARED_CACHE=1").arg(sqliteBusyTimeout.load());
  const std::filesystem::path file = kes::text::toUtf8(path);
  if (kes::fs::onDrive(file)) {
    // On a machine root's drive SQLite is given the file through its folder, opened beneath the drive.
    sqliteBeneath_ = std::make_unique<kes::fs::SqliteFile>();
    if (const DWORD rc = sqliteBeneath_->open(file)) {
      sqliteBeneath_.reset();
      if (rc == ERROR_BAD_PATHNAME) return DatabaseFailure(3, kes::win32::systemMessage(rc));
      return createIfMissing ? DatabaseFailure(9, kes::win32::systemMessage(rc)) : DatabaseFailure(2);
    }
    db_.setDatabaseName(QString::fromStdString(sqliteBeneath_->uri()));
    options += QStringLiteral(";QSQLITE_OPEN_URI");
  } else {
    db_.setDatabaseName(Q(path));
  }
  db_.setConnectOptions(options);

  // Only looked at, never opened: closing a descriptor of the file would drop every lock that SQLite
  // holds on it for the other connections of this process, and let other processes write at once.
  struct stat st {};
  if (!(sqliteBeneath_ ? sqliteBeneath_->status(st) == ERROR_SUCCESS : QFileInfo::exists(Q(path)))) {
    if (!createIfMissing) return DatabaseFailure(2);
    if (!db_.open()) return DatabaseFailure(9, DescribeSqlError(db_.lastError()));
    const retcode rc = MakeSqliteRootSchema();
    if (!rc.IsSuccess()) {
      // The file stays, without a table: another connection may have opened it since it was made, and
      // would go on writing into a file no longer at the path. A file without a table counts as unfinished.
      Unregister();
      return rc;
    }
    sqliteFile_ = FileIdentityOf(path);
    return rc;
  }
  if (!db_.open()) {
    const std::u16string text = DescribeSqlError(db_.lastError());
    DebugTrace(u"Connection to SQLITE database failed with error : %s", text.c_str());
    return DatabaseFailure(3, text);
  }
  // SQLite reads a file only when first used: its schema is read now, so a file that is not a database
  // fails here (code 3), left as it was, instead of in the first service that writes to it.
  int tables = -1;
  const retcode schema = ReadSchemaTableCount(tables);
  if (!schema.IsSuccess()) return schema;
  // A database without a table is one whose maker ended before the root schema's transaction committed:
  // it is finished now (another process may finish it first), or counts as missing.
  if (tables == 0) {
    if (!createIfMissing) {
      db_.close();
      return DatabaseFailure(2);
    }
    const retcode rc = MakeSqliteRootSchema();
    if (!rc.IsSuccess() && !(ReadSchemaTableCount(tables).IsSuccess() && tables > 0)) return rc;
    sqliteFile_ = FileIdentityOf(path);
    return rc.IsSuccess() ? rc : retcode();
  }
  sqliteFile_ = FileIdentityOf(path);
  return retcode();
}

retcode QtSqlConnection::ReadSchemaTableCount(int& tables) {
  QSqlQuery query(db_);
  if (Exec(query, QStringLiteral("SELECT count(*) FROM sqlite_master")) && query.next()) {
    tables = query.value(0).toInt();
    return Success();
  }
  if (query.lastError().type() == QSqlError::NoError) return Success();
  const std::u16string text = DescribeSqlError(query.lastError());
  query.finish();
  db_.close();
  return DatabaseFailure(3, text);
}

retcode QtSqlConnection::MakeSqliteRootSchema() {
  // The look and the making hold the write lock from the start. Through ODBC the driver's transaction
  // begins deferred, so there it is asked for by statement.
  const bool byStatement = db_.driverName() != QStringLiteral("QSQLITE");
  const auto rollback = [&] { return byStatement ? ExecuteScalar(u"ROLLBACK") : RollbackTransaction(); };
  const retcode begun = byStatement ? ExecuteScalar(u"BEGIN IMMEDIATE TRANSACTION") : BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  retcode rc = Success();
  {
    QSqlQuery query(db_);
    if (!Exec(query, QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
      rc = DatabaseFailure(3, DescribeSqlError(query.lastError()));
    } else if (!query.next() || query.value(0).toInt() == 0) {
      query.finish();
      rc = ExecuteScript(kSqliteRootScript, false);
    }
  }
  if (!rc.IsSuccess()) {
    rollback();
    return rc;
  }
  const retcode committed = byStatement ? ExecuteScalar(u"COMMIT") : CommitTransaction();
  if (!committed.IsSuccess()) rollback();
  return committed;
}

// The database itself is tried first (with "NoCreat" unless creation is allowed, which an SQLite
// driver honours and others ignore), and the driver's database system decides the dialect. Only when
// it cannot be opened does the server connection look for it and create it: an SQLite driver is
// recognised by an in-memory database first, as it would take an empty database name for a file name.
retcode QtSqlConnection::OpenSqlServer(const DBAdapter& adapter, bool createIfMissing) {
  const QString host = Q(adapter.GetHostName());
  const QString database = Q(adapter.GetDatabaseName());
  const QString user = Q(adapter.GetUserName());
  const QString password = Q(adapter.GetPassword());

  Register(QStringLiteral("QODBC"));
  db_.setConnectOptions(QStringLiteral("SQL_ATTR_ODBC_VERSION=SQL_OV_ODBC3"));
  const QString noCreate = createIfMissing ? QString() : QStringLiteral(";NoCreat=1");
  db_.setDatabaseName(ConnectionText(host, database, user, password) + noCreate);
  if (db_.open()) return OpenedOdbcDatabase(createIfMissing);
  const std::u16string failure = DescribeSqlError(db_.lastError());

  db_.setDatabaseName(ConnectionText(host, QStringLiteral(":memory:"), user, password));
  const bool sqlite = db_.open() && DriverSpeaksSqlite();
  db_.close();
  if (sqlite) {
    OdbcSpeaksSqlite = true;
    return createIfMissing ? DatabaseFailure(3, failure) : DatabaseFailure(2);
  }

  db_.setDatabaseName(ConnectionText(host, QString(), user, password));
  if (!db_.open()) return DatabaseFailure(3, DescribeSqlError(db_.lastError()));
  OdbcSpeaksSqlite = false;
  if (DatabaseExists(adapter.GetDatabaseName())) {
    db_.close();
    db_.setDatabaseName(ConnectionText(host, database, user, password));
    if (!db_.open()) return DatabaseFailure(3, DescribeSqlError(db_.lastError()));
    return Success();
  }
  if (!createIfMissing) return DatabaseFailure(2);

  const retcode created = ExecuteCreateScript(kSqlServerCreateScript, adapter.GetDatabaseName());
  if (!created.IsSuccess()) return created;
  Register(QStringLiteral("QODBC"));
  db_.setDatabaseName(ConnectionText(host, database, user, password));
  if (!db_.open()) return DatabaseFailure(3, DescribeSqlError(db_.lastError()));
  return ExecuteScript(kSqlServerRootScript);
}

bool QtSqlConnection::DriverSpeaksSqlite() {
  const QVariant handle = db_.driver() ? db_.driver()->handle() : QVariant();
  // The ODBC driver hands out its connection handle (an SQLHANDLE, a void*).
  if (!handle.isValid() || handle.metaType() != QMetaType::fromType<void*>()) return false;
  return OdbcDbmsName(*static_cast<void* const*>(handle.data())) == "SQLite";
}

// An SQLite file is only read when first used: its schema is read here, so a file that is not a
// database fails now (code 3) and is left as it was; an empty one gets the root schema when allowed.
retcode QtSqlConnection::OpenedOdbcDatabase(bool createIfMissing) {
  OdbcSpeaksSqlite = DriverSpeaksSqlite();
  if (!OdbcSpeaksSqlite) return Success();
  int tables = -1;
  const retcode schema = ReadSchemaTableCount(tables);
  if (!schema.IsSuccess()) return schema;
  if (tables > 0) return Success();
  if (!createIfMissing) return DatabaseFailure(2);
  return MakeSqliteRootSchema();
}

bool QtSqlConnection::DatabaseExists(const std::u16string& name) {
  const ColumnDef id(u"DBID", ColumnType::Int);
  ODataObject result;
  if (!ExecuteQuery(BuildDatabaseExistsStatement(name), {&id}, result).IsSuccess())
    return false;
  const CoreObjects::ODataObjectList rows = result.GetList("Rows");
  return rows.GetCount() > 0 && rows.GetHead().GetInt32("DBID") != 0;
}

std::u16string BuildDatabaseExistsStatement(const std::u16string& name) {
  return u"SELECT DB_ID(N'" + DoubleSingleQuotes(name) + u"') AS DBID";
}

std::u16string BuildDropDatabaseStatement(const std::u16string& name) {
  std::u16string quoted = u"[";
  for (const char16_t c : name) {
    quoted.push_back(c);
    if (c == u']') quoted.push_back(u']');
  }
  return u"DROP DATABASE " + quoted + u"]";
}

namespace {

std::u16string CannotDelete(const std::u16string& name) {
  return u"The database " + name +
         u" could not be deleted.Make sure that no other user is connected to this database and you have "
         u"privileges to delete it.";
}

}  // namespace

retcode QtSqlConnection::DropDatabase(const DBAdapter& adapter) {
  switch (static_cast<DBProvider>(adapter.GetConnectionProvider())) {
    case DBProvider::Sqlite3:
      return DropSqliteDatabase(adapter.GetDatabaseName());
    case DBProvider::SqlServer:
      return DropSqlServerDatabase(adapter);
    default:
      return Success();
  }
}

// The companion files go too: a journal or WAL left behind would be replayed into the next database
// made under the same name.
retcode QtSqlConnection::DropSqliteDatabase(const std::u16string& path) {
  const std::filesystem::path file = kes::text::toUtf8(path);
  struct stat st {};
  if (kes::fs::statHostPath(file, st) != ERROR_SUCCESS || S_ISDIR(st.st_mode))
    return DatabaseFailure(2, u"The database " + path + u" does not exist.");
  if (kes::fs::removeHostPath(file, false) != ERROR_SUCCESS) return DatabaseFailure(25, CannotDelete(path));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::filesystem::path companion = file.string() + suffix;
    if (kes::fs::statHostPath(companion, st, kes::fs::LastLink::Name) == ERROR_SUCCESS &&
        kes::fs::removeHostPath(companion, false) != ERROR_SUCCESS)
      return DatabaseFailure(25, CannotDelete(path));
  }
  return Success();
}

// Over an SQLite driver the database is its file, deleted as such.
retcode QtSqlConnection::DropSqlServerDatabase(const DBAdapter& adapter) {
  const QString host = Q(adapter.GetHostName()), user = Q(adapter.GetUserName()), password = Q(adapter.GetPassword());
  const std::u16string name = adapter.GetDatabaseName();
  Register(QStringLiteral("QODBC"));
  db_.setConnectOptions(QStringLiteral("SQL_ATTR_ODBC_VERSION=SQL_OV_ODBC3"));
  db_.setDatabaseName(ConnectionText(host, Q(name), user, password) + QStringLiteral(";NoCreat=1"));
  bool sqlite = db_.open() && DriverSpeaksSqlite();
  const bool found = sqlite;
  db_.close();
  if (!sqlite) {
    db_.setDatabaseName(ConnectionText(host, QStringLiteral(":memory:"), user, password));
    sqlite = db_.open() && DriverSpeaksSqlite();
    db_.close();
  }
  if (sqlite) {
    Unregister();
    return found ? DropSqliteDatabase(name) : DatabaseFailure(2, u"The database " + name + u" does not exist.");
  }

  db_.setDatabaseName(ConnectionText(host, QString(), user, password));
  if (!db_.open()) return DatabaseFailure(3, DescribeSqlError(db_.lastError()));
  if (!DatabaseExists(name)) return DatabaseFailure(2, DescribeSqlError(db_.lastError()));
  QSqlQuery query(db_);
  if (!Exec(query, Q(BuildDropDatabaseStatement(name)))) return DatabaseFailure(25, CannotDelete(name));
  return Success();
}

retcode QtSqlConnection::ExecuteScalar(const std::u16string& statement) {
  // Rows' INSERT texts come many to a shape: a statement kept per shape, its literals bound, spares parsing each.
  if (retcode bound; ExecuteInsertText(*this, statement, bound)) return bound;
  if (const retcode holds = TransactionHolds(); !holds.IsSuccess()) return holds;
  QSqlQuery query(db_);
  if (!Exec(query, Q(statement))) {
    const std::u16string text = DescribeSqlError(query.lastError());
    DebugTrace(u"ExecuteScalar [%s] : returned error [%u] [%s]", statement.c_str(), 17u, text.c_str());
    return DatabaseFailure(17, text);
  }
  query.finish();
  return Success();
}

retcode QtSqlConnection::ExecuteScript(const std::u16string& path, bool ownTransaction) {
  QFile file(ScriptFolder() + Q(path));
  if (!file.open(QIODevice::ReadOnly))
    return DatabaseFailure(14, kes::text::toUtf16(file.errorString().toStdString()));
  QString text;
  std::u16string unread;
  const bool read = ReadScriptFile(file, text, unread);
  file.close();
  if (!read) return DatabaseFailure(14, unread);
  ScriptReader reader(std::move(text));

  // Statements run without a transaction could not be rolled back: a failed begin stops the script.
  if (ownTransaction) {
    const retcode begun = BeginTransaction();
    if (!begun.IsSuccess()) return begun;
  }
  {
    QSqlQuery query(db_);
    QString statement;
    while (reader.Next(statement)) {
      if (const retcode holds = TransactionHolds(); !holds.IsSuccess()) {
        if (ownTransaction) RollbackTransaction();
        return holds;
      }
      if (!Exec(query, statement)) {
        const std::u16string text = DescribeSqlError(query.lastError());
        query.finish();
        if (ownTransaction) RollbackTransaction();
        DebugTrace(u"ExecuteScript [%s] : returned error [%u] [%s]", W(reader.LastLine()).c_str(), 17u, text.c_str());
        return DatabaseFailure(17, text);
      }
      query.finish();
    }
  }
  // Its last statement never ended: a script cut short would leave its schema part made.
  if (!reader.Unfinished().isEmpty()) {
    if (ownTransaction) RollbackTransaction();
    const std::u16string text =
        u"The script ends inside a statement without its closing \";\" : " + W(reader.Unfinished());
    DebugTrace(u"ExecuteScript [%s] : returned error [%u] [%s]", W(reader.LastLine()).c_str(), 17u, text.c_str());
    return DatabaseFailure(17, text);
  }
  if (!ownTransaction) return Success();
  const retcode committed = CommitTransaction();
  if (!committed.IsSuccess()) RollbackTransaction();
  return committed;
}

retcode QtSqlConnection::ExecuteCreateScript(const std::u16string& path, const std::u16string& parameter) {
  QFile file(ScriptFolder() + Q(path));
  const auto unreadable = [](const std::u16string& why) {
    return DatabaseFailure(17, u"An error occured while opening script file : " + why);
  };
  if (!file.open(QIODevice::ReadOnly)) return unreadable(kes::text::toUtf16(file.errorString().toStdString()));
  QString text;
  std::u16string unread;
  const bool read = ReadScriptFile(file, text, unread);
  file.close();
  if (!read) return unreadable(unread);
  QStringList statements;
  QString refused;
  if (!CreateScriptStatements(text, Q(parameter), statements, refused)) return DatabaseFailure(9, W(refused));

  const retcode begun = BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  {
    QSqlQuery query(db_);
    for (const QString& statement : statements) {
      if (const retcode holds = TransactionHolds(); !holds.IsSuccess()) {
        RollbackTransaction();
        return holds;
      }
      if (!Exec(query, statement)) {
        const std::u16string text = DescribeSqlError(query.lastError());
        query.finish();
        RollbackTransaction();
        return DatabaseFailure(9, text);
      }
      query.finish();
    }
  }
  const retcode committed = CommitTransaction();
  if (!committed.IsSuccess()) {
    RollbackTransaction();
    return committed;
  }
  return retcode();
}

namespace {

CoreObjects::ODataObjectList ToList(const std::vector<ODataObject>& rows) {
  CoreObjects::ODataObjectList list;
  for (const ODataObject& row : rows) list.AddTail(row);
  return list;
}

}  // namespace

retcode QtSqlConnection::ExecuteNonScalar(SelectQuery& query, ODataObject result, bool stripPrefix) {
  result.RemoveAll();
  std::vector<ODataObject> rows;
  const retcode rc = SelectRows(query, rows, stripPrefix);
  if (rc.IsSuccess()) result.SetList("Rows", ToList(rows));
  return rc;
}

retcode QtSqlConnection::SelectRows(SelectQuery& query, std::vector<ODataObject>& rows, bool stripPrefix) {
  rows.clear();
  // Look-ups of one shape with other values run through one prepared statement.
  const RowForm form = stripPrefix ? RowForm::ReplaceStripped : RowForm::Replace;
  std::u16string bound;
  std::vector<BoundValue> values;
  if (retcode answer; BuildBoundSelect(query, bound, values) &&
                      SelectBoundAs(*this, bound, values, query.GetColumns(), form, rows, answer)) {
    if (!answer.IsSuccess()) rows.clear();
    return answer;
  }
  const std::u16string statement = query.BuildSQL();
  const retcode rc = ReadRows(statement, query.GetColumns(), form, rows);
  if (!rc.IsSuccess()) {
    rows.clear();
    DebugTrace(u"ExecuteNonScalar [%s]  failed with error : [%s] ", statement.c_str(), rc.GetText().c_str());
  }
  return rc;
}

retcode QtSqlConnection::ExecuteQuery(const std::u16string& statement, const std::vector<const ColumnDef*>& columns,
                                      ODataObject result) {
  result.RemoveAll();
  std::vector<ODataObject> rows;
  const retcode rc = ReadRows(statement, columns, RowForm::Append, rows);
  if (!rc.IsSuccess()) {
    DebugTrace(u"ExecuteQuery [%s] failed with error : [%s]", statement.c_str(), rc.GetText().c_str());
    return rc;
  }
  result.AddList("Rows", ToList(rows));
  return rc;
}

retcode QtSqlConnection::GetTableNames(CoreObjects::OStringList list) {
  const QStringList tables = db_.tables(QSql::Tables);
  // The driver keeps its last error until the next one: an error left by an earlier operation does not
  // make a listing that found tables a failure.
  const QSqlError error = db_.lastError();
  if (tables.isEmpty() && error.type() != QSqlError::NoError) return DatabaseFailure(17, DescribeSqlError(error));
  for (const QString& table : tables) list.Add(CoreObjects::OString(W(table)));
  return retcode();
}

retcode QtSqlConnection::BeginTransaction() {
  transactionLost_ = false;
  if (db_.driverName() == QStringLiteral("QSQLITE")) {
    beginning_ = true;
    const retcode begun = ExecuteScalar(u"BEGIN IMMEDIATE TRANSACTION");
    beginning_ = false;
    inTransaction_ = begun.IsSuccess();
    if (inTransaction_) RecheckKeptIds();
    return begun;
  }
  retcode rc = Success();
  if (!db_.driver() || !db_.driver()->hasFeature(QSqlDriver::Transactions)) {
    DebugTrace(u"The connection (%s) does not support transactions", name_.c_str());
    rc = DatabaseFailure(5);
  }
  if (!db_.transaction()) {
    DebugTrace(u"Failed transaction start on connection (%s). The last error was : (%s)", name_.c_str(),
               W(db_.lastError().text()).c_str());
    rc = DatabaseFailure(6, DescribeSqlError(db_.lastError()));
  }
  inTransaction_ = rc.IsSuccess();
  return rc;
}

retcode QtSqlConnection::CommitTransaction() {
  if (const retcode holds = TransactionHolds(); !holds.IsSuccess()) return DatabaseFailure(7, holds.GetText());
  // A commit that fails leaves the transaction to its caller's rollback.
  if (!db_.commit()) {
    DebugTrace(u"Failed transaction commit on connection (%s). The last error was : (%s)", name_.c_str(),
               W(db_.lastError().text()).c_str());
    return DatabaseFailure(7, DescribeSqlError(db_.lastError()));
  }
  inTransaction_ = false;
  return Success();
}

retcode QtSqlConnection::RollbackTransaction() {
  // One SQLite rolled back already on its own handle has nothing left to end; a driver is told in any case,
  // or it would take its later statements for parts of the lost transaction.
  const bool began = inTransaction_;
  sqlite3* const handle = began ? PreparedOf(*this).handle : nullptr;
  const bool gone = handle && !TransactionHolds(handle).IsSuccess();
  inTransaction_ = false;
  transactionLost_ = false;
  if (gone || db_.rollback()) return Success();
  const retcode failed = DatabaseFailure(8, DescribeSqlError(db_.lastError()));
  if (!began || handle) return failed;
  // SQLite's ODBC driver keeps a transaction that SQLite ended (a failed commit, a full disk) as open, refuses
  // to end it, and would run the next one's statements each alone: SQLite is given a transaction for the
  // driver to end. A driver still left in a transaction runs nothing more.
  QSqlQuery begin(db_);
  if (DriverSpeaksSqlite() && begin.exec(QStringLiteral("BEGIN")) && db_.rollback()) return Success();
  db_.close();
  return failed;
}

retcode QtSqlConnection::ReadRows(const std::u16string& statement, const std::vector<const ColumnDef*>& columns,
                                  RowForm form, std::vector<ODataObject>& rows) {
  rows.clear();
  if (const retcode holds = TransactionHolds(); !holds.IsSuccess()) return holds;
  QSqlQuery query(db_);
  query.setForwardOnly(true);
  if (!Exec(query, Q(statement))) return DatabaseFailure(17, W(query.lastError().text()));
  if (std::u16string failure; !ReadQueryRows(*this, query, columns, form, rows, failure))
    return DatabaseFailure(17, failure);
  query.finish();
  return Success();
}

retcode QtSqlConnection::TransactionHolds() { return inTransaction_ ? TransactionHolds(PreparedOf(*this).handle) : Success(); }

retcode QtSqlConnection::TransactionHolds(sqlite3* handle) const {
  if (!inTransaction_) return Success();
  if (transactionLost_)
    return DatabaseFailure(17, u"A statement failed and the database could not show that its transaction holds: "
                               u"nothing more is written in it.");
  if (!handle || !sqlite3_get_autocommit(handle)) return Success();
  return DatabaseFailure(17, u"The database rolled the transaction back after a statement failed: nothing more "
                             u"is written in it.");
}

bool QtSqlConnection::Exec(QSqlQuery& query, const QString& statement) {
  if (!beginning_) ForgetKeptIds();
  if (query.exec(statement)) return true;
  StatementFailed();
  return false;
}

bool QtSqlConnection::Exec(QSqlQuery& query) {
  ForgetKeptIds();
  if (query.exec()) return true;
  StatementFailed();
  return false;
}

bool QtSqlConnection::ReadToTheEnd(const QSqlQuery& query) {
  if (query.lastError().type() == QSqlError::NoError) return true;
  StatementFailed();
  return false;
}

void QtSqlConnection::ForgetKeptIds() {
  if (PreparedStatements* statements = KnownPrepared(this)) KestravaDL::ForgetKeptIds(*statements);
}

void QtSqlConnection::RecheckKeptIds() {
  PreparedStatements* statements = KnownPrepared(this);
  // Tables checked but holding no id yet go too: another connection may have declared a rule since.
  if (!statements || statements->kept.tables.empty() || !statements->handle) return;
  KeptIds& kept = statements->kept;
  std::int64_t version = 0;
  if (!ReadDataVersion(statements->handle, kept, version) || version != kept.dataVersion) kept.Clear();
}

void QtSqlConnection::StatementFailed() {
  if (!inTransaction_ || transactionLost_ || PreparedOf(*this).handle) return;
  transactionLost_ = !ShownToHold();
}

// SQLite shows it plainly: it refuses to begin a transaction inside one. The driver keeps its transaction
// open until its end whatever SQLite did, so the one SQLite finds open is the caller's. One begun here
// stands in for the lost one until the caller's rollback ends it, and the driver's with it. Other database
// systems are not asked.
bool QtSqlConnection::ShownToHold() {
  if (!DriverSpeaksSqlite()) return false;
  QSqlQuery probe(db_);
  if (probe.exec(QStringLiteral("BEGIN"))) return false;
  return probe.lastError().text().contains(QStringLiteral("cannot start a transaction within a transaction"));
}

std::u16string DescribeSqlError(const QSqlError& error) {
  const std::u16string text = W(error.text());
  switch (error.type()) {
    case QSqlError::NoError: return u"Operation is successful.";
    case QSqlError::ConnectionError: return u"Connection error is : " + text;
    case QSqlError::StatementError: return u"Syntax error occurred in specified SQL statement : " + text;
    case QSqlError::TransactionError: return u"Transaction failed. The error is : " + text;
    default: return u"An unknown error occurred : " + text;
  }
}

namespace {

// A value with ";" or braces, or blanks at its ends, would end its attribute early or be cut: ODBC
// takes such a value between braces, with "}" doubled.
QString OdbcValue(const QString& value) {
  const bool plain = !value.contains(u';') && !value.contains(u'{') && !value.contains(u'}') &&
                     value.trimmed().size() == value.size();
  return plain ? value : u'{' + QString(value).replace(QStringLiteral("}"), QStringLiteral("}}")) + u'}';
}

}  // namespace

QString BuildSqlServerConnectionString(const QString& server, const QString& database, const QString& user,
                                       const QString& password) {
  if (!user.isEmpty()) {
    return QStringLiteral("DRIVER={SQL SERVER};Server=%1;Database=%2;Uid=%3;Pwd=%4")
        .arg(OdbcValue(server), OdbcValue(database), OdbcValue(user), OdbcValue(password));
  }
  return QStringLiteral("DRIVER={SQL SERVER};Server=%1;Database=%2;Trusted_Connection=Yes")
      .arg(OdbcValue(server), OdbcValue(database));
}

void SetConnectionTextBuilder(ConnectionTextBuilder builder) { connectionTextBuilder = builder; }

void SetScriptFolder(const QString& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  Folder() = folder;
}

QString ScriptFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return Folder();
}

void SetSqliteBusyTimeout(int ms) { sqliteBusyTimeout = ms; }

int SqliteBusyTimeout() { return sqliteBusyTimeout.load(); }

}  // namespace KestravaDL
