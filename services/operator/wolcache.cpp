// The Wake-on-LAN cache: its table class and the five operations of the Operator service over it. They
// run in the caller's thread, each on an adapter of its own taken from the service's pool.
#include "services/operator/wolcache.h"

#include "core/trace.h"
#include "platform/text/utf.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::ColumnType;
using KestravaDL::DBAdapterGuard;

namespace {

constexpr std::int32_t kNoAdapter = 4;

retcode NoAdapter() { return retcode::Make(RCK_DATABASE, kNoAdapter); }

std::u16string TextOf(const char16_t* text) { return text ? text : u""; }

}  // namespace

WOLCacheTable::WOLCacheTable(KestravaDL::DBAdapter* adapter) : DBTable(adapter) {
  schema_.SetTableName(kTableName);
  schema_.AddColumn(u"wcIP", ColumnType::Text);
  schema_.AddColumn(u"wcHost", ColumnType::Text);
  schema_.AddColumn(u"wcMAC", ColumnType::Text);
  schema_.AddKey(KestravaDL::KeyKind::PrimaryKey, u"wcIP");
}

std::unique_ptr<WOLCacheTableRow> WOLCacheTable::CreateRow() {
  return std::make_unique<WOLCacheTableRow>(kTableName, &schema_);
}

kes::sync::Mutex* WOLCacheTable::GetTableMutex() { return &OperatorMutex(); }

KestravaDL::DBAdapterPool& IOperatorImpl::DatabasePool() const {
  return hooks_.databasePool ? *hooks_.databasePool : KestravaDL::DBAdapterPool::Instance();
}

ODataObjectList IOperatorImpl::GetWOLCacheItems() {
  ODataObjectList items;
  DBAdapterGuard guard(DatabasePool());
  if (!guard) return items;
  WOLCacheTable table(guard.GetAdapter());
  std::vector<std::unique_ptr<WOLCacheTableRow>> rows;
  if (const retcode rc = table.SelectAllRows(rows); !rc.IsSuccess()) {
    // The list has no room for the failure: the trace keeps it.
    DebugTrace(u"Operator Service :: GetWOLCacheItems cannot read WOLCache: %s", rc.GetText().c_str());
    return items;
  }
  for (const auto& row : rows) {
    OWOL_CacheItem item;
    item.SetwcHost(row->GetStringW("wcHost"));
    item.SetwcIP(row->GetStringW("wcIP"));
    item.SetwcMAC(row->GetStringW("wcMAC"));
    items.AddTail(item);
  }
  return items;
}

retcode IOperatorImpl::ClearWOLCache() {
  DBAdapterGuard guard(DatabasePool());
  if (!guard) return NoAdapter();
  WOLCacheTable table(guard.GetAdapter());
  return table.DeleteAllRows();
}

// Without an adapter nothing can be said about the address: false, unlike a look-up that ran and
// found nothing (true with an empty entry).
bool IOperatorImpl::FindWOLCacheItem(const char16_t* ipAddress, ODataObject entry) {
  DBAdapterGuard guard(DatabasePool());
  if (!guard) return false;
  WOLCacheTable table(guard.GetAdapter());
  KestravaDL::SelectQuery query;
  query.tables.push_back(WOLCacheTable::kTableName);
  query.SetColumns(table.Schema().ColumnList());
  query.AddWhere(u"wcIP", KestravaDL::CompareOp::EqualText, TextOf(ipAddress));
  ODataObject result;
  if (!guard->ExecuteNonScalar(query, result, false).IsSuccess()) return false;
  const ODataObjectList rows = result.GetList("Rows");
  entry.Clear();
  if (rows.GetCount() > 0) entry.CopyFrom(rows.GetHead());
  return true;
}

namespace {

retcode DeleteAddress(WOLCacheTable& table, const std::u16string& address) {
  KestravaDL::WhereClause where;
  where.AddComparison(u"wcIP", KestravaDL::CompareOp::EqualText, address);
  return table.DeleteWhere(where);
}

}  // namespace

retcode IOperatorImpl::RemoveWOLCacheItem(const char16_t* ipAddress) {
  DBAdapterGuard guard(DatabasePool());
  if (!guard) return NoAdapter();
  WOLCacheTable table(guard.GetAdapter());
  return DeleteAddress(table, TextOf(ipAddress));
}

// The old entry goes and the new one comes in one transaction: an insert the database refuses (a full
// disk, a lock) leaves the address's entry as it was instead of none.
retcode IOperatorImpl::SetWOLCacheItem(OWOL_CacheItem entry) {
  const std::u16string address = entry.GetwcIP().GetWString();
  DBAdapterGuard guard(DatabasePool());
  if (!guard) return NoAdapter();
  WOLCacheTable table(guard.GetAdapter());
  return guard->RunInTransaction([&] {
    if (const retcode removed = DeleteAddress(table, address); !removed.IsSuccess()) return removed;
    const std::unique_ptr<WOLCacheTableRow> row = table.CreateRow();
    row->SetStringW("wcHost", entry.GetwcHost().GetWString());
    row->SetStringW("wcIP", address);
    row->SetStringW("wcMAC", entry.GetwcMAC().GetWString());
    return table.InsertRow(*row);
  });
}

}  // namespace Services::KCoS::Operator
