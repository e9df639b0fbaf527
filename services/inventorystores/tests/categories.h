// The calls of one type's store through the inventory data service.
#pragma once

#include "services/inventorystores/tests/storedb.h"

namespace Services::KCoS::Datastore::testing {

// One type's inventory of an owner through the inventory data service.
class StoreCalls {
 public:
  StoreCalls(IInventoryDataImpl& service, std::int32_t type) : service_(service), type_(type) {}

  retcode Update(const Owner& owner, const ODataObjectList& items);
  retcode Delete(const Owner& owner);
  retcode Read(const Owner& owner, ODataObjectList rows);
  // The rows read; nothing stored for the owner reads as no rows.
  ODataObjectList Read(const Owner& owner);

 private:
  bool UserLevel() const { return IsUserInventoryType(type_); }

  IInventoryDataImpl& service_;
  std::int32_t type_;
};

}  // namespace Services::KCoS::Datastore::testing
