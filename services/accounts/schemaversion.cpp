#include "services/accounts/schemaversion.h"

#include <algorithm>
#include <filesystem>

#include "database/provider.h"
#include "database/schema.h"
#include "outside/kesbase/pbfiles.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace Services::KCoS {

using CoreObjects::ODataObject;
using KestravaDL::DBAdapter;

namespace Datastore {
namespace {

constexpr int kUnexpectedData = 14;

retcode SchemaCode(int code, const std::u16string& text = {}) {
  return retcode::Make(RCK_DATABASE, code, text.c_str());
}

bool IsSqlite(std::int32_t provider) {
  return provider == static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite2) ||
         provider == static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3);
}

bool IsSqlServer(std::int32_t provider) { return provider == static_cast<std::int32_t>(KestravaDL::DBProvider::SqlServer); }

}  // namespace

std::u16string SectionKey(std::u16string_view service, const SchemaVersionNumber& version) {
  return std::u16string(service) + u" = " + FormatSchemaVersion(version);
}

int CheckUpgradeLines(std::u16string_view service, const std::vector<std::u16string>& lines,
                      const SchemaVersionNumber& stored, const SchemaVersionNumber& program) {
  const std::u16string key = SectionKey(service, stored);
  for (const std::u16string& line : lines) {
    const std::size_t at = line.find(key);
    if (at == std::u16string::npos || at == 0) continue;
    const SchemaVersionNumber target = SectionTarget(line);
    if (target.major != program.major) continue;
    if (target.minor > stored.minor) return kSchemaOlderMinor;
    if (target.build > stored.build) return kSchemaOlderBuild;
  }
  return kSchemaMatching;
}

retcode CollectUpgradeStatements(std::u16string_view service, const std::vector<std::u16string>& lines,
                                 const SchemaVersionNumber& stored, const SchemaVersionNumber& program,
                                 std::vector<std::u16string>& statements) {
  // No version has a negative minor; starting at 0 also bounds the walk for a stored text of "2.-2000000000".
  for (int minor = std::max(stored.minor, 0); minor < program.minor; ++minor) {
    const std::u16string key = SectionKey(service, {stored.major, minor, stored.build});
    std::size_t line = 0;
    while (line < lines.size() && lines[line].find(key) == std::u16string::npos) ++line;
    if (line == lines.size()) continue;
    for (++line; line < lines.size() && lines[line].find(service) == std::u16string::npos; ++line)
      statements.push_back(lines[line]);
    if (line == lines.size())
      return SchemaCode(kSchemaUpdateFailed, u"The upgrade section for " + key + u" has no closing line.");
  }
  return {};
}

ServiceSchema::ServiceSchema(ServiceSchemaProfile profile, AfterCreation afterCreation)
    : profile_(std::move(profile)),
      afterCreation_(std::move(afterCreation)),
      scriptFolder_(PBfiles::GetCurrentProcessDirectory(1)) {}

retcode ServiceSchema::OwnResult(std::int32_t code, const std::u16string& text) const {
  return retcode::Make(profile_.resultKind, code, text.c_str());
}

retcode ServiceSchema::ReadVersionRow(DBAdapter* adapter, std::string& version, ODataObject& row) {
  ServiceDBVersionTable table(adapter);
  const std::u16string statement = u"SELECT ID, ServiceName, Version, MetaData FROM ServiceDBVersion WHERE ServiceName = " +
                                   KestravaDL::QuoteText(profile_.serviceName);
  ODataObject result;
  version.clear();
  // A failed look-up is not an empty table: read as one, it would have the schema made over what is there.
  if (const retcode rc = adapter->ExecuteQuery(statement, table.Schema().ColumnList(), result); !rc.IsSuccess())
    return rc;
  const CoreObjects::ODataObjectList rows = result.GetList("Rows");
  if (rows.GetCount() == 0) return OwnResult(profile_.noVersionCode);
  row = rows.GetHead();
  std::u16string text;
  if (!row.ReadStringW(text, "Version")) return OwnResult(profile_.noVersionCode);
  version = kes::text::toUtf8(text);
  return retcode::FromHRESULT(0);
}

// The mode decides what start-up and a switch remove; a stored mode that does not read exactly as the
// int32 it is written as is not taken for either mode.
retcode ServiceSchema::ReadServiceVersionRow(DBAdapter* adapter, std::string& version, std::int32_t& mode) {
  ODataObject row;
  if (const retcode rc = ReadVersionRow(adapter, version, row); !rc.IsSuccess()) return rc;
  ODataObject metaData;
  std::int32_t stored = 0;
  std::uint64_t size = sizeof stored;
  if (!row.ReadObject("MetaData", metaData) || metaData.GetPropertyType("ServiceMode") != CoreObjects::DT_INT32 ||
      !metaData.GetProperty("ServiceMode", &stored, size) || size != sizeof stored) {
    version.clear();
    return SchemaCode(kUnexpectedData, u"The service mode stored for " + profile_.serviceName +
                                           u" cannot be read; nothing was changed.");
  }
  mode = stored;
  return retcode::FromHRESULT(0);
}

retcode ServiceSchema::GetSchemaVersion(DBAdapter* adapter, std::string& version) {
  ODataObject row;
  return ReadVersionRow(adapter, version, row);
}

bool ServiceSchema::IsNoVersion(const retcode& rc) const {
  return rc.GetKind() == profile_.resultKind && rc.GetCode() == profile_.noVersionCode;
}

// A failed look-up of the row writes nothing, so a service never gets a second row.
retcode ServiceSchema::WriteSchemaVersion(DBAdapter* adapter) {
  const std::string version = kes::text::toUtf8(profile_.programVersionText);
  return WriteServiceVersion(*adapter, profile_.serviceName, &version, nullptr);
}

retcode ServiceSchema::WriteSchemaVersionAndMode(DBAdapter* adapter, std::int32_t mode) {
  ODataObject metaData;
  metaData.SetInt32("ServiceMode", mode);
  const std::string version = kes::text::toUtf8(profile_.programVersionText);
  return WriteServiceVersion(*adapter, profile_.serviceName, &version, &metaData);
}

const std::u16string& ServiceSchema::CreationScript(std::int32_t provider) const {
  if (IsSqlite(provider)) return profile_.sqliteCreateScript;
  if (IsSqlServer(provider)) return profile_.sqlServerCreateScript;
  const bool postgreSql = provider == static_cast<std::int32_t>(KestravaDL::DBProvider::PostgreSql);
  return postgreSql && !profile_.postgreSqlCreateScript.empty() ? profile_.postgreSqlCreateScript
                                                                : profile_.otherCreateScript;
}

// The look for the marker table and the making are one write transaction: of programs starting at once
// on a fresh database, one makes the schema and the others, waiting for it, find it made.
retcode ServiceSchema::CreateSchema(DBAdapter* adapter, const AfterCreation& whenMade) {
  return adapter->RunInTransaction([&] {
    CoreObjects::OStringList names;
    if (const retcode rc = adapter->GetTableNames(names); !rc.IsSuccess())
      return OwnResult(profile_.noVersionCode, rc.GetText());
    for (int position = names.GetHeadPosition(); position != 0;)
      if (names.GetNext(position).GetWString() == profile_.markerTable) return retcode::FromHRESULT(0);
    if (const retcode rc = adapter->ExecuteScript(CreationScript(adapter->GetProvider())); !rc.IsSuccess())
      return OwnResult(profile_.creationFailedCode, rc.GetText());
    const retcode created = afterCreation_ ? afterCreation_(adapter) : WriteSchemaVersion(adapter);
    return created.IsSuccess() && whenMade ? whenMade(adapter) : created;
  });
}

int ServiceSchema::ReadScriptLines(std::vector<std::u16string>& lines) const {
  const std::int32_t provider = KestravaDL::CurrentDialect();
  const std::u16string& relative = IsSqlite(provider)      ? profile_.sqliteUpgradeScript
                                   : IsSqlServer(provider) ? profile_.sqlServerUpgradeScript
                                                           : std::u16string();
  if (relative.empty()) return -1;
  std::filesystem::path file;
  if (const DWORD rc = Uxfiles::ResolvePath(kesbase::ToQString(scriptFolder_ + relative), file); rc != ERROR_SUCCESS)
    return static_cast<int>(rc);
  return Datastore::ReadUpgradeScriptLines(file, lines) ? 0 : ERROR_INVALID_DATA;
}

int ServiceSchema::Check(DBAdapter*, const std::string& storedVersion, bool& forward) const {
  forward = false;
  const std::u16string text = kes::text::toUtf16(storedVersion);
  SchemaVersionNumber stored;
  if (const int decided = CompareStoredSchemaVersion(text, profile_.program, stored); decided != 0) return decided;
  std::vector<std::u16string> lines;
  if (ReadScriptLines(lines) != 0) return kSchemaMatching;
  const int code = CheckUpgradeLines(profile_.serviceName, lines, stored, profile_.program);
  forward = code == kSchemaMatching;
  return code;
}

retcode ServiceSchema::ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) {
  bool forward = false;
  return SchemaCode(Check(adapter, storedVersion, forward));
}

retcode ServiceSchema::UpgradeSchema(DBAdapter* adapter, std::string storedVersion) {
  const std::u16string text = kes::text::toUtf16(storedVersion);
  if (!HasMajorNumber(text)) return SchemaCode(kSchemaUpdateFailed, u"The stored schema version is not a version.");
  const SchemaVersionNumber stored = ParseSchemaVersion(text);
  const SchemaVersionNumber& program = profile_.program;
  if (stored.major != program.major) return SchemaCode(kSchemaOtherMajor);
  if (stored.minor == program.minor && stored.build == program.build) return SchemaCode(kSchemaMatching);
  if (stored.minor > program.minor) return SchemaCode(kSchemaNewer);
  std::vector<std::u16string> lines;
  if (ReadScriptLines(lines) != 0) return SchemaCode(kSchemaUpdateFailed, u"The upgrade script cannot be read.");
  std::vector<std::u16string> statements;
  if (const retcode rc = CollectUpgradeStatements(profile_.serviceName, lines, stored, program, statements);
      !rc.IsSuccess())
    return rc;
  if (const retcode begun = adapter->BeginTransaction(); !begun.IsSuccess()) return begun;
  for (const std::u16string& statement : statements) {
    if (const retcode rc = adapter->ExecuteScalar(statement); !rc.IsSuccess()) {
      adapter->RollbackTransaction();
      return SchemaCode(kSchemaUpdateFailed, rc.GetText());
    }
  }
  const retcode written = WriteSchemaVersion(adapter);
  if (!written.IsSuccess()) {
    adapter->RollbackTransaction();
    return written;
  }
  if (const retcode committed = adapter->CommitTransaction(); !committed.IsSuccess()) return committed;
  return written;
}

retcode ServiceSchema::CheckAndUpgradeSchema(DBAdapter* adapter, const std::string& storedVersion,
                                             bool allowSchemaChanges) {
  bool forward = false;
  const int code = Check(adapter, storedVersion, forward);
  switch (code) {
    case kSchemaOlderMinor:
    case kSchemaOlderBuild:
      return allowSchemaChanges ? UpgradeSchema(adapter, storedVersion) : SchemaCode(code);
    case kSchemaNewer:
    case kSchemaNewerBuild:
      return allowSchemaChanges ? retcode::FromHRESULT(0) : SchemaCode(code);
    case kSchemaMatching:
      // An older schema whose script has nothing to run only needs the program's version.
      if (forward && allowSchemaChanges) WriteSchemaVersion(adapter);
      return SchemaCode(code);
    default:
      return SchemaCode(code);
  }
}

}  // namespace Datastore
}  // namespace Services::KCoS
