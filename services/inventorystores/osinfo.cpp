// Operating-system information: a computer's system row naming shared operating-system and make rows.
#include <charconv>
#include <string>

#include "platform/text/utf.h"
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

namespace {

// The catalogue ids of every object, in list order. Each object's row is found by value or added.
retcode ResolveCatalogue(const StoreTable& table, const ODataObjectList& objects, bool withoutOtherDesc,
                         FoundRows& found, std::vector<std::int32_t>& ids) {
  for (int position = objects.GetHeadPosition(); position != 0;) {
    std::unique_ptr<DBTableRow> row = table.RowFrom(objects.GetNext(position));
    // A free description would split one system into many catalogue rows.
    if (withoutOtherDesc) row->RemoveProperty("OtherDesc");
    std::int32_t id = -1;
    if (const retcode rc = FindOrInsert(table, *row, id, found); !rc.IsSuccess()) return rc;
    ids.push_back(id);
  }
  return StoreSuccess();
}

// "DomainRole" travels as int32; its column keeps the decimal text that older rows hold.
ODataObject WithTextDomainRole(const ODataObject& object) {
  if (object.GetPropertyType("DomainRole") != CoreObjects::DT_INT32) return object;
  ODataObject copy = object.Clone();
  copy.SetStringW("DomainRole", kes::text::toUtf16(std::to_string(object.GetInt32("DomainRole"))));
  return copy;
}

// Text that is not a whole decimal int32 gives no value rather than a wrong one.
void ReadDomainRoleAsInt(ODataObject& row) {
  if (row.GetPropertyType("DomainRole") != CoreObjects::DT_STRINGW) return;
  const std::string text = kes::text::toUtf8(row.GetStringW("DomainRole"));
  row.RemoveProperty("DomainRole");
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) row.SetInt32("DomainRole", value);
}

}  // namespace

OSInfoInventory::OSInfoInventory(DBAdapter* adapter)
    : adapter_(adapter),
      systems_(InventoryTableId::OperatingSystems, adapter),
      makes_(InventoryTableId::CompSystemMakes, adapter),
      link_(InventoryTableId::NetObjToSysInfo, adapter),
      nodes_(InventoryTableId::NetworkObjects, adapter) {}

retcode OSInfoInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  SelectQuery query;
  query.tables = {link_.Name(), systems_.Name(), makes_.Name(), nodes_.Name()};
  std::vector<const KestravaDL::ColumnDef*> columns;
  for (const StoreTable* table : {&systems_, &makes_, &link_})
    for (const auto* column : ColumnsExcept(table->Schema(), {u"ID", u"ExtraData"}, true)) columns.push_back(column);
  query.SetColumns(columns);
  AddNodeConditions(query, node);
  query.AddWhere(u"OperatingSystems.ID", CompareOp::Equal, u"NetObjToSysInfo.OSID");
  query.AddWhere(u"NetworkObjects.ID", CompareOp::Equal, u"NetObjToSysInfo.NetObjID");
  query.AddWhere(u"CompSystemMakes.ID", CompareOp::Equal, u"NetObjToSysInfo.SysMakeID");
  return ReadInto(adapter_, query, rows, ReadDomainRoleAsInt);
}

retcode OSInfoInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  std::vector<std::int32_t> systemIds, makeIds;
  if (const retcode rc = ResolveCatalogue(systems_, objects, true, foundSystems_, systemIds); !rc.IsSuccess())
    return rc;
  if (const retcode rc = ResolveCatalogue(makes_, objects, false, foundMakes_, makeIds); !rc.IsSuccess()) return rc;

  retcode result = DeleteById(link_, u"NetObjID", systemId);
  if (!result.IsSuccess()) return result;
  std::size_t index = 0;
  for (int position = objects.GetHeadPosition(); position != 0; ++index) {
    std::unique_ptr<DBTableRow> row = link_.RowFrom(WithTextDomainRole(objects.GetNext(position)));
    row->SetInt32("NetObjID", systemId);
    row->SetInt32("OSID", systemIds[index]);
    row->SetInt32("SysMakeID", makeIds[index]);
    if (result = link_->InsertRow(*row); !result.IsSuccess()) return result;
  }
  return result;
}

retcode OSInfoInventory::ClearInventory() {
  foundSystems_.clear();
  foundMakes_.clear();
  return ClearTables({&link_, &systems_, &makes_});
}

retcode OSInfoInventory::DeleteInventory(std::int32_t systemId) {
  foundSystems_.clear();
  foundMakes_.clear();
  if (const retcode rc = DeleteById(link_, u"NetObjID", systemId); !rc.IsSuccess()) return rc;
  if (const retcode rc = DeleteOrphanRows(u"ID NOT IN (Select OSID from NetObjToSysInfo)", *systems_);
      !rc.IsSuccess())
    return rc;
  return DeleteOrphanRows(u"ID NOT IN (Select SysMakeID from NetObjToSysInfo)", *makes_);
}

retcode OSInfoInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetMultiTableStatistics(setting, tableStatistics, {&systems_, &link_, &makes_}, link_);
}

}  // namespace Services::KCoS::Datastore
