#include "services/inventory/inventorytypes.h"

#include <iterator>

namespace Services::KCoS::Datastore {

namespace {

constexpr InventoryLevel M = InventoryLevel::Machine;
constexpr InventoryLevel U = InventoryLevel::User;

constexpr InventoryTypeInfo kTypes[] = {
    {1, u"Logged In Users", M},
    {2, u"Software Products", M},
    {3, u"System Environment Variables", M},
    {4, u"User Environment Variables", U},
    {5, u"KestrAVA Agents", M},
    {6, u"Operating System", M},
    {7, u"Windows Login Events", M},
    {8, u"Remote Control Audit Events", M},
    {9, u"System Software Services", M},
    {10, u"System Software Devices", M},
    {11, u"System CPUs", M},
    {12, u"Video Output Information", M},
    {13, u"System Printers", U},
    {14, u"User Printers", U},
    {15, u"System Drives", M},
    {16, u"User Mapeed Drives", U},
    {17, u"System Bus Devices", M},
    {18, u"System Plug-n-Play Devices", M},
    {19, u"System Slots", M},
    {20, u"System Motherboards", M},
    {21, u"Network Configuration", M},
    {22, u"Network Adapters", M},
    {23, u"System Board Connectors", M},
    {24, u"System Shares", M},
    {25, u"Windows Update Settings", M},
    {26, u"Windows Update History", M},
    {27, u"System Memory", M},
    {28, u"Windows Startup Programs", M},
    {29, u"Windows Auto Login Information", M},
};
static_assert(std::size(kTypes) == kInventoryTypeCount);

constexpr const char16_t* kMessages[] = {
    u"Could not get a valid DB connection for performing the inventory operation.",
    u"Current logged in user does not have right for inventory management.",
    u"Inventory update request failed.",
    u"Inventory query from DB failed.",
    u"Inventory delete request failed.",
    u"Inventory update threshold settings failed.",
    u"Inventory get db statistics failed.",
    u"Inventory type threshold settings specified are invalid.",
    u"Inventory Database schema does not exist in current connected database.",
    u"Inventory Database schema creation failed.",
};

}  // namespace

std::span<const InventoryTypeInfo> InventoryTypes() { return kTypes; }

std::u16string GetInventoryTypeName(std::int32_t type) {
  if (type < 1 || type > kInventoryTypeCount) return {};
  return kTypes[type - 1].name;
}

bool IsUserInventoryType(std::int32_t type) {
  return type >= 1 && type <= kInventoryTypeCount && kTypes[type - 1].level == InventoryLevel::User;
}

NETOBJ_INFO NETOBJ_INFO::FromDataObject(const CoreObjects::ODataObject& object) {
  return {object.GetInt32("oType"), object.GetStringW("sBindstring"), object.GetStringW("sDisplayName")};
}

CoreObjects::ODataObject NETOBJ_INFO::ToDataObject() const {
  CoreObjects::ODataObject object;
  object.SetInt32("oType", oType);
  object.SetStringW("sBindstring", sBindstring);
  object.SetStringW("sDisplayName", sDisplayName);
  return object;
}

retcode MakeInventoryRetcode(std::int32_t code, const char16_t* text) {
  return retcode::Make(RCK_INVENTORY, code, text);
}

std::u16string FormatInventoryRetcode(retcode rc) {
  const std::int64_t code = rc.GetCode();
  if (code >= 1 && code <= static_cast<std::int64_t>(std::size(kMessages))) return kMessages[code - 1];
  return u"An inventory operation failed.";
}

}  // namespace Services::KCoS::Datastore
