// The frame of the account service's operations: take a pooled adapter (kind 7 code 1 when none became
// free), run the steps on it, give it back on every path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/retcode.h"
#include "database/pool.h"
#include "database/table.h"
#include "database/tablerow.h"
#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesActManagement {

// The test that the access checks and the service's own steps are held to: the low 32 bits of the code.
inline bool IsZeroCode(const retcode& rc) { return static_cast<std::uint32_t>(rc.GetCode()) == 0; }

// Whether a stored row matches every value set in the row; id gets its "ID", -1 when none matches or
// the look-up failed.
inline bool FindRowId(KestravaDL::DBTableBase& table, const KestravaDL::DBTableRow& row, std::int32_t& id) {
  id = -1;
  return table.FindRowID(row, id).IsSuccess() && id != -1;
}

// Inserts the row under the table's next "ID", which id receives (0 when none could be had); a failed
// allocation inserts nothing and is the result.
inline retcode InsertWithNextId(KestravaDL::DBTableBase& table, KestravaDL::DBTableRow& row, std::int32_t& id) {
  id = 0;
  const retcode allocated = table.GetNextID(id);
  if (!allocated.IsSuccess()) return allocated;
  row.SetInt32("ID", id);
  return table.InsertRow(row);
}

// The rows of a statement, each value read by the column at its position.
inline retcode QueryRows(KestravaDL::DBAdapter* adapter, const std::u16string& statement,
                         const std::vector<const KestravaDL::ColumnDef*>& columns, std::vector<ODataObject>& rows) {
  rows.clear();
  CoreObjects::ODataObject result;
  const retcode rc = adapter->ExecuteQuery(statement, columns, result);
  const CoreObjects::ODataObjectList list = result.GetList("Rows");
  int position = list.GetHeadPosition();
  while (position != 0) rows.push_back(list.GetNext(position));
  return rc;
}

template <typename Steps>
retcode WithAdapter(Steps steps) {
  KestravaDL::DBAdapterGuard guard;
  if (!guard) return MakeAccountRetcode(kAccountDbNotReady);
  return steps(guard.GetAdapter());
}

}  // namespace Services::KCoS::KesActManagement
