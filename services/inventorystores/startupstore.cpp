// Startup programs: the program's type travels as "Type" and is kept in the link column "WinType".
#include "services/inventorystores/stores.h"

namespace Services::KCoS::Datastore {

// A type that is missing or wider than 32 bits is stored as 0 (registry).
void StartupCatalogueInventory::PrepareLinkRow(KestravaDL::DBTableRow& row, const CoreObjects::ODataObject& item) {
  std::int32_t type = 0;
  std::uint64_t size = sizeof type;
  if (!item.GetProperty("Type", &type, size)) type = 0;
  row.SetInt32("WinType", type);
}

}  // namespace Services::KCoS::Datastore
