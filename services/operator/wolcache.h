// The Wake-on-LAN cache table "WOLCache" of the central database: for each IP address ("wcIP", the
// primary key) the host name and the MAC address a wake-up needs. A table object lives for one
// operation, on the adapter of that operation's guard; its class-wide mutex is the operator mutex.
#pragma once

#include <memory>

#include "database/table.h"
#include "database/tablerow.h"

namespace Services::KCoS::Operator {

class WOLCacheTableRow : public KestravaDL::DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

class WOLCacheTable : public KestravaDL::DBTable<WOLCacheTableRow> {
 public:
  static constexpr char16_t kTableName[] = u"WOLCache";

  explicit WOLCacheTable(KestravaDL::DBAdapter* adapter);
  std::unique_ptr<WOLCacheTableRow> CreateRow() override;
  kes::sync::Mutex* GetTableMutex() override;
};

}  // namespace Services::KCoS::Operator
