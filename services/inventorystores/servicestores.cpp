// Services and drivers: the dependency list travels as a nested long array and is kept as its hex text.
#include "core/longarray.h"
#include "services/inventorystores/stores.h"
#include "records/inventoryrecords.h"

namespace Services::KCoS::Datastore {

// Always set, so that the dependencies take part in every catalogue match.
void ServiceCatalogueInventory::PrepareCatalogueRow(KestravaDL::DBTableRow& row, const CoreObjects::ODataObject& item) {
  row.SetStringW("Depends", Operator::OMacService(item).GetDepends().ToStringW());
}

// Text that is not an array's reads as an empty array.
void ServiceCatalogueInventory::FromStored(CoreObjects::ODataObject& row) {
  CoreObjects::OLongArray depends;
  depends.FromStringW(row.GetStringW("Depends"));
  Operator::OMacService(row).SetDepends(depends);
}

}  // namespace Services::KCoS::Datastore
