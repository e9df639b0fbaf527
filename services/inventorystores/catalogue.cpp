// Shared-catalogue stores: each distinct item once in a catalogue table, a link row per computer and item.
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

CatalogueInventory::CatalogueInventory(const CatalogueTraits& traits, DBAdapter* adapter)
    : traits_(traits),
      adapter_(adapter),
      catalogue_(traits.catalogue, adapter),
      link_(traits.link, adapter),
      nodes_(InventoryTableId::NetworkObjects, adapter) {}

retcode CatalogueInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  SelectQuery query;
  query.tables = {link_.Name(), catalogue_.Name(), nodes_.Name()};
  std::vector<const KestravaDL::ColumnDef*> columns = ColumnsExcept(catalogue_.Schema(), {u"ID"}, true);
  for (const auto* column : ColumnsExcept(link_.Schema(), {u"ID", u"NetObjID", traits_.catalogueId}, true))
    columns.push_back(column);
  query.SetColumns(columns);
  AddNodeConditions(query, node);
  query.AddWhere(catalogue_.Name() + u".ID", CompareOp::Equal, link_.Name() + u"." + traits_.catalogueId);
  query.AddWhere(u"NetworkObjects.ID", CompareOp::Equal, link_.Name() + u".NetObjID");
  return ReadInto(adapter_, query, rows, [this](ODataObject& row) { FromStored(row); });
}

retcode CatalogueInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  retcode result = DeleteById(link_, u"NetObjID", systemId);
  if (!result.IsSuccess()) return result;
  const char* catalogueId = ColumnNamed(link_.Schema(), traits_.catalogueId).PropertyName().c_str();
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const ODataObject item = objects.GetNext(position);
    std::unique_ptr<DBTableRow> entry = catalogue_.RowFrom(item);
    PrepareCatalogueRow(*entry, item);
    std::int32_t id = 0;
    result = traits_.shared ? FindOrInsert(catalogue_, *entry, id, found_) : InsertWithNewId(catalogue_, *entry, id);
    if (!result.IsSuccess()) return result;

    std::unique_ptr<DBTableRow> link = link_.RowFrom(item);
    PrepareLinkRow(*link, item);
    link->SetInt32("NetObjID", systemId);
    link->SetInt32(catalogueId, id);
    if (result = link_->InsertRow(*link); !result.IsSuccess()) return result;
  }
  return result;
}

retcode CatalogueInventory::ClearInventory() {
  found_.clear();
  return ClearTables({&link_, &catalogue_});
}

retcode CatalogueInventory::DeleteInventory(std::int32_t systemId) {
  found_.clear();
  if (const retcode rc = DeleteById(link_, u"NetObjID", systemId); !rc.IsSuccess()) return rc;
  return DeleteOrphanRows(traits_.orphans, *catalogue_);
}

retcode CatalogueInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  const StoreTable& counted = traits_.countsLink ? link_ : catalogue_;
  return SetMultiTableStatistics(setting, tableStatistics, {&catalogue_, &link_}, counted);
}

}  // namespace Services::KCoS::Datastore
