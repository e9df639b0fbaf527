// The inventory's schema in the central database: its version in the service's "ServiceDBVersion" row,
// creation when it is missing, and the upgrade from the upgrade script's sections.

#include "core/centralservices.h"
#include "core/trace.h"
#include "database/serviceversion.h"
#include "database/table.h"
#include "database/tablerow.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventory/serviceparts.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObject;
using KestravaDL::CompareOp;
using KestravaDL::DBAdapter;
using KestravaDL::DBProvider;
using KestravaDL::WhereCondition;

namespace {

SchemaVersionNumber ProgramVersion() {
  const SchemaVersion version = Services::KCoS::GetSchemaVersion(ServiceKind::Inventory);
  return ParseSchemaVersion(kes::text::toUtf16(std::string(version.major) + "." + version.minor + "." + version.build));
}

retcode SchemaResult(int code, const std::u16string& text = {}) {
  return retcode::Make(RCK_DATABASE, code, text.c_str());
}

const char16_t* CreationScript(std::int32_t provider) {
  switch (static_cast<DBProvider>(provider)) {
    case DBProvider::Sqlite2:
    case DBProvider::Sqlite3: return u"/DBScripts/SQLITE/Inventory_Sqlite.sql";
    case DBProvider::MySql: return u"Inventory_MySql.sql";
    case DBProvider::PostgreSql: return u"Inventory_PostgreSql.sql";
    case DBProvider::SqlServer: return u"/DBScripts/SQLServer/Inventory_SqlServer.sql";
    default: return u"";
  }
}

// The row of this service: ServiceName set, nothing else.
std::unique_ptr<ServiceDBVersionTableRow> ServiceRow(ServiceDBVersionTable& table) {
  auto row = table.CreateRow();
  row->SetStringW("ServiceName", IInventoryDataImpl::kServiceName);
  return row;
}

// Updates the service's row with the values of the given row, or inserts it with a new ID.
retcode WriteServiceRow(DBAdapter* adapter, const std::function<void(ServiceDBVersionTableRow&)>& fill) {
  ServiceDBVersionTable table(adapter);
  const auto condition = ServiceRow(table);
  bool exists = false;
  if (const retcode rc = table.RowExists(*condition, exists); Failed(rc)) return rc;
  if (exists) {
    const auto values = table.CreateRow();
    fill(*values);
    return table.UpdateRowsWhere(*condition, *values);
  }
  std::int32_t id = 0;
  if (const retcode rc = table.GetNextID(id); Failed(rc)) return rc;
  condition->SetInt32("ID", id);
  fill(*condition);
  return table.InsertRow(*condition);
}

// The first "ServiceDBVersion" row of the service, read with the given column.
retcode ReadServiceColumn(DBAdapter* adapter, const KestravaDL::ColumnDef& column, std::vector<ODataObject>& rows) {
  KestravaDL::SelectQuery query;
  query.tables = {u"ServiceDBVersion"};
  query.SetColumns({&column});
  query.where.AddConditionAtLevel(1, WhereCondition(u"ServiceName", CompareOp::Like, IInventoryDataImpl::kServiceName));
  return SelectRows(adapter, query, rows);
}

}  // namespace

retcode IInventoryDataImpl::EnsureSchema(DBAdapter* adapter, bool allowChanges) {
  std::string stored;
  const retcode version = GetSchemaVersion(adapter, stored);
  if (version.GetKind() == RCK_INVENTORY && version.GetCode() == kInvNoSchema) {
    if (allowChanges) return CreateSchema(adapter);
    DebugTrace(u"The inventory schema does not exist in the connected database: [%s]", version.GetText().c_str());
    return version;
  }
  // A look-up that failed knows nothing of the stored schema, so nothing is made or checked over it.
  if (Failed(version)) return version;

  bool current = false;
  const retcode check = SchemaResult(CheckSchema(adapter, stored, current));
  switch (check.GetCode()) {
    case kSchemaOlderMinor:
    case kSchemaOlderBuild: {
      if (!allowChanges) return check;
      const retcode upgraded = UpgradeSchema(adapter, stored);
      if (!upgraded.IsSuccess()) return upgraded;
      return WriteSchemaVersion(adapter);
    }
    case kSchemaNewer:
    case kSchemaNewerBuild:
      return allowChanges ? Success() : check;
    case kSchemaMatching:
      // An older schema for which the script holds nothing to run is current as it is.
      if (allowChanges && current) return WriteSchemaVersion(adapter);
      return Success();
    default:
      return check;
  }
}

retcode IInventoryDataImpl::GetSchemaVersion(DBAdapter* adapter, std::string& version) {
  ServiceDBVersionTable table(adapter);
  const KestravaDL::ColumnDef* column = nullptr;
  if (!table.FindColumn(u"Version", column)) return retcode::Make(RCK_CONFIG, 4);
  std::vector<ODataObject> rows;
  if (const retcode rc = ReadServiceColumn(adapter, *column, rows); !rc.IsSuccess()) return rc;
  std::u16string text;
  if (rows.empty() || !rows.front().ReadStringW(text, "Version")) return MakeInventoryRetcode(kInvNoSchema);
  version = kes::text::toUtf8(text);
  return Success();
}

bool IInventoryDataImpl::ReadUpgradeScriptLines(DBAdapter* adapter, std::vector<std::u16string>& lines) {
  const char16_t* relative = nullptr;
  switch (static_cast<DBProvider>(adapter->GetProvider())) {
    case DBProvider::Sqlite2:
    case DBProvider::Sqlite3: relative = kSqliteUpgradeScript; break;
    case DBProvider::SqlServer: relative = kSqlServerUpgradeScript; break;
    default: return false;
  }
  const QString path = KestravaDL::ScriptFolder() + kes::text::toQString(relative).replace(u'\\', u'/');
  return Datastore::ReadUpgradeScriptLines(std::filesystem::path(path.toStdString()), lines);
}

int IInventoryDataImpl::CheckSchema(DBAdapter* adapter, const std::string& version, bool& current) {
  current = false;
  const std::u16string text = kes::text::toUtf16(version);
  const SchemaVersionNumber program = ProgramVersion();
  SchemaVersionNumber stored;
  if (const int code = CompareStoredSchemaVersion(text, program, stored)) return code;
  std::vector<std::u16string> lines;
  // Without the script nothing is known about the older schema: it is left as it is stored, so that
  // the upgrade runs once the script is back.
  if (!ReadUpgradeScriptLines(adapter, lines)) return kSchemaMatching;
  const int code = UpgradeScript(kServiceName, std::move(lines)).Check(stored, program);
  current = code == kSchemaMatching;
  return code;
}

retcode IInventoryDataImpl::ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) {
  bool current = false;
  return SchemaResult(CheckSchema(adapter, storedVersion, current));
}

retcode IInventoryDataImpl::UpgradeSchema(DBAdapter* adapter, std::string storedVersion) {
  const std::u16string text = kes::text::toUtf16(storedVersion);
  if (!HasMajorNumber(text)) return SchemaResult(kSchemaUpdateFailed, u"The stored schema version is not a version.");
  const SchemaVersionNumber stored = ParseSchemaVersion(text);
  const SchemaVersionNumber program = ProgramVersion();
  if (stored.major != program.major) return SchemaResult(kSchemaOtherMajor);
  if (stored.minor == program.minor && stored.build == program.build) return SchemaResult(kSchemaMatching);
  if (program < stored) return SchemaResult(kSchemaNewer);

  std::vector<std::u16string> lines;
  // The check read the script: one that went meanwhile must not leave the schema marked as upgraded.
  if (!ReadUpgradeScriptLines(adapter, lines)) return SchemaResult(kSchemaUpdateFailed, u"The upgrade script cannot be read.");
  std::vector<std::u16string> statements;
  if (const retcode rc = UpgradeScript(kServiceName, std::move(lines)).CollectUpgrade(stored, program, statements);
      !rc.IsSuccess())
    return rc;

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  for (const std::u16string& statement : statements) {
    const retcode rc = adapter->ExecuteScalar(statement);
    if (Failed(rc)) return SchemaResult(kSchemaUpdateFailed, rc.GetText());
  }
  const retcode written = WriteSchemaVersion(adapter);
  if (Failed(written)) return written;
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return written;
}

// The look for the tables and their making are one write transaction: another process starting on the
// same fresh database waits for it, then finds the tables with their settings and version, and makes
// nothing; nor does any process see the tables before their settings.
retcode IInventoryDataImpl::CreateSchema(DBAdapter* adapter) {
  const auto failed = [](const retcode& rc) { return MakeInventoryRetcode(kInvSchemaCreationFailed, rc.GetText().c_str()); };
  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return failed(transaction.BeginResult());
  std::vector<std::u16string> names;
  const retcode listed = TableNames(adapter, names);
  if (Failed(listed)) return MakeInventoryRetcode(kInvNoSchema, listed.GetText().c_str());
  for (const std::u16string& name : names)
    if (name == u"NetworkObjects") return listed;

  if (const retcode rc = adapter->ExecuteScript(CreationScript(adapter->GetProvider())); Failed(rc)) return failed(rc);
  if (const retcode rc = SeedRefreshSettings(adapter); Failed(rc)) return failed(rc);
  if (const retcode rc = WriteServiceMetadata(adapter, true); Failed(rc)) return failed(rc);
  const retcode written = WriteSchemaVersion(adapter);
  if (Failed(written)) return written;
  if (const retcode committed = transaction.Commit(); Failed(committed)) return failed(committed);
  return written;
}

retcode IInventoryDataImpl::WriteSchemaVersion(DBAdapter* adapter) {
  const std::u16string version = FormatSchemaVersion(ProgramVersion());
  return WriteServiceRow(adapter, [&](ServiceDBVersionTableRow& row) { row.SetStringW("Version", version); });
}

retcode IInventoryDataImpl::WriteServiceMetadata(DBAdapter* adapter, bool enabled) {
  InventoryMetadata metadata;
  metadata.SetBool("IsEnabled", enabled);
  return WriteServiceRow(adapter, [&](ServiceDBVersionTableRow& row) { row.SetMetaData(metadata); });
}

bool IInventoryDataImpl::ReadServiceEnabled(DBAdapter* adapter) {
  ServiceDBVersionTable table(adapter);
  const KestravaDL::ColumnDef* column = nullptr;
  if (!table.FindColumn(u"MetaData", column)) return false;
  std::vector<ODataObject> rows;
  if (!ReadServiceColumn(adapter, *column, rows).IsSuccess() || rows.empty()) return false;
  return rows.front().GetObject("MetaData").GetBool("IsEnabled");
}

}  // namespace Services::KCoS::Datastore
