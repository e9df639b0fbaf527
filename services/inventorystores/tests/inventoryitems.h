// Generated inventories: one fixture per inventory type, saying what its items carry, what a read gives
// back for them and which tables hold them, and the items themselves, made from the columns of the
// tables. For the tests and the benchmark of the stores; plain values, any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "core/longarray.h"
#include "services/inventory/inventorytypes.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore::testing {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

// An item with a value for every column of the tables but ids, bytes, dates and the names left out;
// values differ by item and by round, and text of item 1 holds a quote.
ODataObject GeneratedItem(const std::vector<InventoryTableId>& tables, int item, int round,
                          const std::vector<std::u16string_view>& leftOut = {});
CoreObjects::OLongArray LongArray(std::initializer_list<std::int32_t> values);

struct Category {
  std::int32_t type;
  const char* name;
  std::vector<InventoryTableId> tables;      // whose columns an item carries; emptied by a deletion
  std::vector<std::u16string_view> leftOut;  // columns the items do not carry
  int count;                                 // items of the first round; the second sends one less
  void (*decorate)(ODataObject& item, int index, int round) = nullptr;
  // What a read gives for an item sent, when not the item itself.
  void (*readBack)(ODataObject& item) = nullptr;
  // The order of a read, when not the order the items were stored in; such stores also keep the items
  // of earlier updates.
  ODataObjectList (*readOrder)(const ODataObjectList& stored) = nullptr;
  std::vector<InventoryTableId> alsoStored = {};  // further tables that a deletion empties
  std::vector<InventoryTableId> kept = {};        // tables a deletion leaves as they are
};

void PrintTo(const Category& category, std::ostream* out);
const std::vector<Category>& Categories();
const Category& CategoryOf(std::int32_t type);

ODataObject Item(const Category& category, int index, int round);
// The items of a round: the first round sends count items, the second one less (at least one).
ODataObjectList Items(const Category& category, int round);
// What a read gives once the items are stored.
ODataObjectList ReadOf(const Category& category, const ODataObjectList& stored);

}  // namespace Services::KCoS::Datastore::testing
