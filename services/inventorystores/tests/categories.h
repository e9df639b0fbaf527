// One fixture per inventory type: what its items carry, what a read gives back for them, and which
// tables hold them; and the calls of a type's store the way the inventory data service makes them.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "services/inventorystores/tests/storedb.h"

namespace Services::KCoS::Datastore::testing {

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
