#include "services/inventorystores/tests/categories.h"

namespace Services::KCoS::Datastore::testing {

retcode StoreCalls::Update(const Owner& owner, const ODataObjectList& items) {
  if (UserLevel()) return service_.UpdateUserInventory(owner.node, owner.userNode, type_, items, false);
  return service_.UpdateInventory(owner.node, type_, items, false);
}

retcode StoreCalls::Delete(const Owner& owner) {
  if (UserLevel()) return service_.DeleteUserInventory(owner.node, owner.userNode, type_);
  return service_.DeleteInventory(owner.node, type_);
}

retcode StoreCalls::Read(const Owner& owner, ODataObjectList rows) {
  if (UserLevel()) return service_.QueryUserInventory(owner.node, owner.userNode, type_, rows, nullptr);
  return service_.QueryInventory(owner.node, type_, rows, nullptr);
}

ODataObjectList StoreCalls::Read(const Owner& owner) {
  ODataObjectList rows;
  const retcode rc = Read(owner, rows);
  const bool nothingStored = rc == MakeDatabaseRetcode(16) && rows.GetCount() == 0;
  EXPECT_TRUE(rc.IsSuccess() || nothingStored) << kes::text::toUtf8(rc.GetText());
  return rows;
}

}  // namespace Services::KCoS::Datastore::testing
