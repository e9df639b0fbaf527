// Feeds arbitrary bytes, read as a property bag, to the rows an inventory fills from the bags it is sent:
// the one-pass fill of an empty row and the fill of a row that already holds values must agree, and the
// row's INSERT text and its bound form are built from whatever the bag held.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "database/boundinsert.h"
#include "database/schema.h"
#include "database/tablerow.h"

using namespace CoreObjects;
using namespace KestravaDL;

namespace {

const DBTableSchema& Schema() {
  static const DBTableSchema* schema = [] {
    auto* s = new DBTableSchema;
    s->SetTableName(u"FuzzRows");
    s->AddColumn(u"ID", ColumnType::Id);
    s->AddColumn(u"Name", ColumnType::Text);
    s->AddColumn(u"Count", ColumnType::Int);
    s->AddColumn(u"Size", ColumnType::UInt64);
    s->AddColumn(u"Ratio", ColumnType::Float);
    s->AddColumn(u"When", ColumnType::Time);
    s->AddColumn(u"Flag", ColumnType::Bool);
    s->AddColumn(u"Nested", ColumnType::DataObject);
    s->AddColumn(u"Raw", ColumnType::Bytes);
    s->AddColumn(u"Born", ColumnType::Date);
    s->AddKey(KeyKind::PrimaryKey, u"ID");
    return s;
  }();
  return *schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OMemObject buffer;
  buffer.SetData(data, size);
  ODataObject bag;
  bag.Deserialize(buffer);

  DBTableRow empty(u"FuzzRows", &Schema());
  empty.FillFrom(bag);
  // A row already holding a value takes the search by name; the two must give the same columns.
  DBTableRow held(u"FuzzRows", &Schema());
  held.SetInt32("Unrelated", 1);
  held.FillFrom(bag);
  held.RemoveProperty("Unrelated");
  for (const auto& column : Schema().Columns()) {
    std::u16string a, b;
    const bool inEmpty = ReadColumnValue(empty, *column, a);
    const bool inHeld = ReadColumnValue(held, *column, b);
    if (inEmpty != inHeld || a != b) std::abort();
  }
  const std::u16string text = empty.BuildInsertSQL();
  std::u16string statement;
  std::vector<BoundValue> values;
  BuildBoundInsert(empty, statement, values);
  return 0;
}
