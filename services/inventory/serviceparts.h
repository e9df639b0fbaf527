// Pieces that the inventory service's source files share: result values, the test of a step's result,
// and the transaction bracket. Internal to the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "database/adapter.h"
#include "database/query.h"

namespace Services::KCoS::Datastore {

inline retcode Success() { return retcode::FromHRESULT(0); }
// The type has no store of the level the operation needs.
inline retcode NoStore() { return retcode::FromHRESULT(50); }
inline retcode NotRegistered() { return MakeDatabaseRetcode(16); }

// Steps are judged by their code's low 32 bits, whatever the kind.
inline bool Failed(const retcode& rc) { return static_cast<std::uint32_t>(rc.GetCode()) != 0; }

inline std::u16string Decimal(std::int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// The rows of the adapter's queries.
inline std::vector<CoreObjects::ODataObject> ResultRows(const CoreObjects::ODataObject& result) {
  std::vector<CoreObjects::ODataObject> rows;
  const CoreObjects::ODataObjectList list = result.GetList("Rows");
  for (int position = 1; position <= list.GetCount(); ++position) rows.push_back(list.GetAt(position));
  return rows;
}
inline retcode SelectRows(KestravaDL::DBAdapter* adapter, KestravaDL::SelectQuery& query,
                          std::vector<CoreObjects::ODataObject>& rows) {
  return adapter->SelectRows(query, rows, false);
}
inline retcode QueryRows(KestravaDL::DBAdapter* adapter, const std::u16string& statement,
                         const std::vector<const KestravaDL::ColumnDef*>& columns,
                         std::vector<CoreObjects::ODataObject>& rows) {
  CoreObjects::ODataObject result;
  const retcode rc = adapter->ExecuteQuery(statement, columns, result);
  rows = ResultRows(result);
  return rc;
}
inline retcode TableNames(KestravaDL::DBAdapter* adapter, std::vector<std::u16string>& names) {
  CoreObjects::OStringList list;
  const retcode rc = adapter->GetTableNames(list);
  for (int position = 1; position <= list.GetCount(); ++position) names.push_back(list.GetAt(position).GetString());
  return rc;
}

// A transaction on an adapter that is rolled back unless committed. A begin that fails leaves nothing
// open: the caller then writes nothing, since nothing could be undone.
class Transaction {
 public:
  explicit Transaction(KestravaDL::DBAdapter* adapter) : adapter_(adapter), begin_(adapter->BeginTransaction()) {
    open_ = begin_.IsSuccess();
  }
  ~Transaction() { Rollback(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool IsOpen() const { return open_; }
  const retcode& BeginResult() const { return begin_; }

  retcode Commit() {
    open_ = false;
    return adapter_->CommitTransaction();
  }
  void Rollback() {
    if (open_) adapter_->RollbackTransaction();
    open_ = false;
  }

 private:
  KestravaDL::DBAdapter* adapter_;
  retcode begin_;
  bool open_ = false;
};

}  // namespace Services::KCoS::Datastore
