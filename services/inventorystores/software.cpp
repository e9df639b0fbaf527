// Installed software: a catalogue of products identified by their key values, and per-computer links.
#include "database/boundinsert.h"
#include "database/provider.h"
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

namespace {

constexpr std::u16string_view kKeyColumns[] = {u"Name", u"Version", u"ProductCode", u"SystemComponent"};

bool HasFlag(const ODataObject& object, const char* name) {
  std::uint8_t flag = 0;
  std::uint64_t size = sizeof flag;
  return object.GetProperty(name, &flag, size);
}

bool ReadFlag(const ODataObject& object, const char* name) {
  std::uint8_t flag = 0;
  std::uint64_t size = sizeof flag;
  return object.GetProperty(name, &flag, size) && flag != 0;
}

// A product without a version or product code is keyed by " ", one without the flag as no system
// component.
void AddKeyDefaults(ODataObject& row, const ODataObject& object) {
  if (object.CountProperty("ProductCode") == 0) row.AddStringW("ProductCode", u" ");
  if (object.CountProperty("Version") == 0) row.AddStringW("Version", u" ");
  if (!HasFlag(object, "SystemComponent")) row.AddBool("SystemComponent", false);
}

std::u16string TextOr(const ODataObject& object, const char* name, std::u16string missing) {
  std::u16string text;
  return object.ReadStringW(text, name) ? text : missing;
}

// The look-up of a product by its key values; without a name, by the others.
SelectQuery ProductQuery(const StoreTable& catalogue, bool named, const std::u16string& name, const std::u16string& code,
                         const std::u16string& version, bool component) {
  SelectQuery query;
  query.tables.push_back(catalogue.Name());
  query.SetColumns({&ColumnNamed(catalogue.Schema(), u"Name")});
  if (named) query.AddWhere(u"Name", CompareOp::EqualText, name);
  query.AddWhere(u"ProductCode", CompareOp::EqualText, code);
  query.AddWhere(u"Version", CompareOp::EqualText, version);
  query.AddWhere(u"SystemComponent", CompareOp::Equal, component ? u"1" : u"0");
  return query;
}

// Every product of every computer is looked up: the look-up's text with a "?" for each value is made once
// per thread and form, not for each product. Empty when the provider does not bind.
const std::u16string& ProductLookUp(const StoreTable& catalogue, bool named) {
  std::u16string shape = named ? u"SoftwareProduct/named/" : u"SoftwareProduct/unnamed/";
  shape += static_cast<char16_t>(KestravaDL::CurrentDialect());
  return KestravaDL::TextOfShape(shape, [&] {
    std::u16string text;
    std::vector<KestravaDL::BoundValue> values;
    if (!KestravaDL::BuildBoundSelect(ProductQuery(catalogue, named, u"", u"", u"", false), text, values)) text.clear();
    return text;
  });
}

}  // namespace

SoftwareProductsInventory::SoftwareProductsInventory(DBAdapter* adapter)
    : adapter_(adapter),
      catalogue_(InventoryTableId::SoftwareProducts, adapter),
      nodes_(InventoryTableId::NetworkObjects, adapter),
      link_(InventoryTableId::NetObjToProducts, adapter) {}

retcode SoftwareProductsInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  SelectQuery query;
  query.tables = {link_.Name(), catalogue_.Name(), nodes_.Name()};
  std::vector<const KestravaDL::ColumnDef*> columns = ColumnsExcept(catalogue_.Schema(), {}, true);
  for (const std::u16string_view name : {u"InstalledOn", u"EstimatedSize"})
    columns.push_back(&ColumnNamed(link_.Schema(), name));
  query.SetColumns(columns);
  AddNodeConditions(query, node);
  query.AddWhere(u"NetworkObjects.ID", CompareOp::Equal, u"NetObjToProducts.NetObjID");
  for (const std::u16string_view key : kKeyColumns) {
    const std::u16string column(key);
    query.AddWhere(u"SoftwareProducts." + column, CompareOp::Equal, u"NetObjToProducts." + column);
  }
  return ReadInto(adapter_, query, rows);
}

// A product without a name could have no catalogue row (its name is part of the key and never NULL), and
// a link row without one joins none: the list is refused before anything of the computer's changes.
retcode SoftwareProductsInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  for (int position = objects.GetHeadPosition(); position != 0;)
    if (objects.GetNext(position).CountProperty("Name") == 0)
      return retcode::Make(RCK_DATABASE, 14, u"A software product without a name cannot be stored.");
  if (const retcode rc = DeleteById(link_, u"NetObjID", systemId); !rc.IsSuccess()) return rc;
  return InsertProducts(systemId, objects);
}

retcode SoftwareProductsInventory::InsertProducts(std::int32_t systemId, const ODataObjectList& objects) {
  retcode result = StoreSuccess();
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const ODataObject product = objects.GetNext(position);
    bool exists = false;
    std::u16string key;
    if (result = ProductExists(product, exists, key); !result.IsSuccess()) return result;
    if (!exists) {
      std::unique_ptr<DBTableRow> entry = catalogue_.RowFrom(product);
      AddKeyDefaults(*entry, product);
      if (result = catalogue_->InsertRow(*entry); !result.IsSuccess()) return result;
      Known(std::move(key));
    }
    std::unique_ptr<DBTableRow> link = link_.RowFrom(product);
    link->SetInt32("NetObjID", systemId);
    AddKeyDefaults(*link, product);
    if (result = link_->InsertRow(*link); !result.IsSuccess()) return result;
  }
  return result;
}

KestravaDL::QtSqlConnection* SoftwareProductsInventory::Connection() const {
  return adapter_ ? adapter_->GetConnection() : nullptr;
}

// The connection keeps the products its transactions found or added, so that the next computer's are not looked
// up again.
std::string SoftwareProductsInventory::KeptKey(const std::u16string& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(char16_t));
}

void SoftwareProductsInventory::Known(std::u16string key) {
  if (KestravaDL::QtSqlConnection* connection = Connection())
    KestravaDL::KeepId(*connection, catalogue_.Name(), KeptKey(key), 0);
  known_.insert(std::move(key));
}

// Compares the key columns only: a product keeps the other values of the installation that added it.
retcode SoftwareProductsInventory::ProductExists(const ODataObject& product, bool& exists, std::u16string& key) {
  std::u16string name;
  const bool named = product.ReadStringW(name, "Name");
  const std::u16string code = TextOr(product, "ProductCode", u" ");
  const std::u16string version = TextOr(product, "Version", u" ");
  const bool component = ReadFlag(product, "SystemComponent");
  // Each part with its length ahead of it, so that no two keys run together.
  key.clear();
  for (const std::u16string_view part : {std::u16string_view(name), std::u16string_view(code), std::u16string_view(version)}) {
    const auto size = static_cast<std::uint32_t>(part.size());
    key += static_cast<char16_t>(size >> 16);
    key += static_cast<char16_t>(size & 0xFFFF);
    key += part;
  }
  key += named ? u"n" : u"-";
  key += component ? u"1" : u"0";
  std::int32_t kept = 0;
  KestravaDL::QtSqlConnection* connection = Connection();
  if (known_.contains(key) ||
      (connection && KestravaDL::FindKeptId(*connection, catalogue_.Name(), KeptKey(key), kept))) {
    exists = true;
    return StoreSuccess();
  }
  // The values as the query's conditions bind them.
  std::vector<KestravaDL::BoundValue> values;
  KestravaDL::BoundValue bound;
  for (const std::u16string* text : std::initializer_list<const std::u16string*>{&name, &code, &version}) {
    if (text == &name && !named) continue;
    KestravaDL::TextBoundForm(*text, bound);
    values.push_back(std::move(bound));
  }
  values.emplace_back(std::int64_t{component ? 1 : 0});
  std::vector<ODataObject> rows;
  retcode rc;
  const std::u16string& lookUp = ProductLookUp(catalogue_, named);
  const ColumnDef* selected = &ColumnNamed(catalogue_.Schema(), u"Name");
  if (lookUp.empty() || !adapter_ || !adapter_->GetConnection() ||
      !KestravaDL::SelectBound(*adapter_->GetConnection(), lookUp, values, {selected}, rows, rc)) {
    SelectQuery query = ProductQuery(catalogue_, named, name, code, version, component);
    rc = ReadRows(adapter_, query, rows);
  }
  exists = rc.IsSuccess() && !rows.empty();
  // A product not found is known once the caller added it.
  if (exists) Known(key);
  return rc;
}

retcode SoftwareProductsInventory::ClearInventory() {
  known_.clear();
  return ClearTables({&link_, &catalogue_});
}

retcode SoftwareProductsInventory::DeleteInventory(std::int32_t systemId) {
  known_.clear();
  if (const retcode rc = DeleteById(link_, u"NetObjID", systemId); !rc.IsSuccess()) return rc;
  return DeleteOrphanRows(
      u"NOT EXISTS (SELECT * FROM NetObjToProducts where SoftwareProducts.Name = NetObjToProducts.Name and "
      u"SoftwareProducts.Version = NetObjToProducts.Version  and SoftwareProducts.ProductCode = "
      u"NetObjToProducts.ProductCode and SoftwareProducts.SystemComponent = NetObjToProducts.SystemComponent)",
      *catalogue_);
}

retcode SoftwareProductsInventory::GetDBStatistics(ODataObject setting, ODataObjectList tableStatistics) {
  return SetMultiTableStatistics(setting, tableStatistics, {&catalogue_, &link_}, catalogue_);
}

}  // namespace Services::KCoS::Datastore
