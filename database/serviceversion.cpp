#include "database/serviceversion.h"

#include <atomic>

#include "platform/text/utf.h"

namespace Services::KCoS {

using CoreObjects::ODataObject;
using KestravaDL::ColumnType;

ServiceDBVersionTable::ServiceDBVersionTable(KestravaDL::DBAdapter* adapter) : DBTable(adapter) {
  schema_.SetTableName(kTableName);
  schema_.AddColumn(u"ID", ColumnType::Int);
  schema_.AddColumn(u"ServiceName", ColumnType::Text);
  schema_.AddColumn(u"Version", ColumnType::Text);
  schema_.AddColumn(u"MetaData", ColumnType::DataObject);
  schema_.AddKey(KestravaDL::KeyKind::PrimaryKey, u"ID", kTableName);
}

namespace {

// One lock for the process; the start-up and tear-down only switch whether tables hand it out, so a
// table that took it before the tear-down never holds a freed lock.
kes::sync::Mutex& ClassLock() {
  static kes::sync::Mutex lock;
  return lock;
}
std::atomic<bool> classLockOpen{false};

}  // namespace

kes::sync::Mutex* ServiceDBVersionTable::GetTableMutex() { return classLockOpen ? &ClassLock() : nullptr; }

void CreateServiceDBVersionMutex() {
  ClassLock();
  classLockOpen = true;
}

void CloseServiceDBVersionMutex() { classLockOpen = false; }

std::unique_ptr<ServiceDBVersionTableRow> ServiceDBVersionTable::CreateRow() {
  return std::make_unique<ServiceDBVersionTableRow>(kTableName, &schema_);
}

// The name is compared exactly: with LIKE, a "_" or "%" in one service's name would find another's row.
retcode ReadServiceVersion(KestravaDL::DBAdapter& adapter, const std::u16string& serviceName,
                           ServiceVersionRecord& record) {
  record = ServiceVersionRecord();
  ServiceDBVersionTable table(&adapter);
  const KestravaDL::ColumnDef* version = nullptr;
  const KestravaDL::ColumnDef* metaData = nullptr;
  table.FindColumn(u"Version", version);
  table.FindColumn(u"MetaData", metaData);
  KestravaDL::SelectQuery query;
  query.tables.push_back(ServiceDBVersionTable::kTableName);
  query.SetColumns({version, metaData});
  query.AddWhere(u"ServiceName", KestravaDL::CompareOp::EqualText, serviceName);
  ODataObject result;
  const retcode rc = adapter.ExecuteNonScalar(query, result, false);
  const CoreObjects::ODataObjectList rows = result.GetList("Rows");
  if (!rc.IsSuccess() || rows.GetCount() == 0) return rc;
  const ODataObject row = rows.GetHead();
  record.found = true;
  record.version = kes::text::toUtf8(row.GetStringW("Version"));
  record.metaData = row.GetObject("MetaData");
  return rc;
}

retcode WriteServiceVersion(KestravaDL::DBAdapter& adapter, const std::u16string& serviceName,
                            const std::string* version, const ODataObject* metaData) {
  if (!version && !metaData) return retcode::FromHRESULT(0);
  ServiceDBVersionTable table(&adapter);
  auto values = table.CreateRow();
  if (version) values->SetStringW("Version", kes::text::toUtf16(*version));
  if (metaData) values->SetMetaData(*metaData);
  return adapter.RunInTransaction([&] {
    auto key = table.CreateRow();
    key->SetStringW("ServiceName", serviceName);
    bool exists = false;
    const retcode found = table.RowExists(*key, exists);
    if (!found.IsSuccess()) return found;
    if (exists) return table.UpdateRowsWhere(*key, *values);
    std::int32_t id = 0;
    const retcode next = table.GetNextID(id);
    if (!next.IsSuccess()) return next;
    values->SetInt32("ID", id);
    values->SetStringW("ServiceName", serviceName);
    return table.InsertRow(*values);
  });
}

std::string JoinSchemaVersion(const SchemaVersion& version) {
  return std::string(version.major) + "." + version.minor + "." + version.build;
}

}  // namespace Services::KCoS
