#include "services/inventorystores/tests/inventoryitems.h"

#include <algorithm>

#include "platform/text/utf.h"
#include "services/inventorystores/storecommon.h"
#include "records/inventoryrecords.h"

namespace Services::KCoS::Datastore::testing {

namespace {

using Id = InventoryTableId;
using KestravaDL::ColumnType;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

ODataObject GeneratedItem(const std::vector<InventoryTableId>& tables, int item, int round,
                          const std::vector<std::u16string_view>& leftOut) {
  ODataObject bag;
  for (const InventoryTableId table : tables) {
    for (const InventoryColumnDecl& column : GetInventoryTableDecl(table).columns) {
      bool left = false;
      for (const std::u16string_view name : leftOut) left = left || name == column.name;
      const std::string name = kes::text::toUtf8(column.name);
      if (left || bag.CountProperty(name.c_str()) > 0) continue;
      const std::int32_t number = 1000 * round + 10 * item + static_cast<std::int32_t>(name.size());
      switch (column.type) {
        case ColumnType::Text:
          bag.SetStringW(name.c_str(), Wide(name) + u" " + Decimal(item) + u"." + Decimal(round) +
                                           (item == 1 ? u" O'Neil" : u""));
          break;
        case ColumnType::Int: bag.SetInt32(name.c_str(), number); break;
        case ColumnType::Bool: bag.SetBool(name.c_str(), (item + round + name.size()) % 2 == 0); break;
        case ColumnType::UInt64: bag.SetUInt64(name.c_str(), 5'000'000'000ull + number); break;
        case ColumnType::Time: bag.SetTime(name.c_str(), 1'700'000'000'000ull + number); break;
        case ColumnType::Float: bag.SetFloat(name.c_str(), 0.5f + static_cast<float>(number)); break;
        default: break;  // ids are the stores' to set; bytes and dates are never read back
      }
    }
  }
  return bag;
}

CoreObjects::OLongArray LongArray(std::initializer_list<std::int32_t> values) {
  CoreObjects::OLongArray array;
  for (const std::int32_t value : values) array.AddLong("val", value);
  return array;
}

namespace {

void SessionUser(ODataObject& session, int index, int) {
  session.SetInt32("Type", 2);
  session.SetStringW("BindString", u"WinNT://KES/user" + Decimal(index % 2) + (index == 1 ? u"'s" : u""));
}

// Dependencies as the agent writes them: a bag of "depends" texts in order.
void Dependencies(ODataObject& service, int index, int round) {
  if (index % 2 == 0)
    Operator::OMacService(service).SetDependsNames({u"RpcSs" + Decimal(index), u"Tcpip" + Decimal(round)});
}

// The agent writes "DomainRole" as int32; its column keeps decimal text.
void DomainRoleNumber(ODataObject& system, int index, int) { Operator::OOSInfoSnapshot(system).SetDomainRole(index + 3); }

void ConnectorTypes(ODataObject& item, int index, int round) {
  if (index != 1) item.SetObject("ConTypes", LongArray({3 + round, 12, index}));
}

void Adapters(ODataObject& config, int index, int round) {
  ODataObjectList adapters;
  adapters.AddTail(GeneratedItem({Id::NetworkAdapters}, index, round));
  Operator::OSysNetConfig(config).SetNetAdapters(adapters);
}
void WithoutAdapters(ODataObject& config) { config.RemoveProperty("NetAdapters"); }

void ProgramType(ODataObject& program, int index, int) { program.SetInt32("Type", index % 2); }
void TypeAsWinType(ODataObject& program) {
  program.SetInt32("WinType", program.GetInt32("Type"));
  program.RemoveProperty("Type");
}

void MemoryTree(ODataObject& info, int, int round) {
  ODataObjectList arrays;
  for (int a = 0; a < 2 - round; ++a) {
    Operator::OMacMemoryArray array(GeneratedItem({Id::SystemMemoryArrays}, a, round));
    ODataObjectList devices;
    for (int d = 0; d < 4; ++d) devices.AddTail(GeneratedItem({Id::SystemMemoryDevices}, d + a, round));
    array.SetMemDevs(devices);
    arrays.AddTail(array);
  }
  Operator::OMacMemoryInfo(info).SetMemArrays(arrays);
}

void BoardDevices(ODataObject& board, int index, int round) {
  ODataObjectList devices;
  for (int d = 0; d < 3; ++d) devices.AddTail(GeneratedItem({Id::BoardDevices}, d + index, round));
  Operator::OMacBaseBoardInfo(board).SetBoardDev(devices);
}

ODataObjectList Reversed(const ODataObjectList& list) {
  ODataObjectList reversed;
  for (int position = 1; position <= list.GetCount(); ++position) reversed.AddHead(list.GetAt(position));
  return reversed;
}

// Boards come back newest first with their devices reversed.
ODataObjectList BoardsRead(const ODataObjectList& stored) {
  ODataObjectList boards;
  for (int position = 1; position <= stored.GetCount(); ++position) {
    Operator::OMacBaseBoardInfo board(stored.GetAt(position).Clone());
    board.SetBoardDev(Reversed(board.GetBoardDev()));
    boards.AddHead(board);
  }
  return boards;
}

}  // namespace

const std::vector<Category>& Categories() {
  static const std::vector<Category> categories = {
      {1, "LoggedInUsers", {Id::LoggedInUsers}, {}, 3, SessionUser},
      {2, "SoftwareProducts", {Id::SoftwareProducts, Id::NetObjToProducts}, {}, 3},
      {3, "SystemEnvironmentVariables", {Id::SystemEnvVars}, {}, 3},
      {4, "UserEnvironmentVariables", {Id::UserEnvVars}, {}, 3},
      {5, "Agents", {Id::KestravaAgents}, {}, 1},
      {6, "OperatingSystem", {Id::OperatingSystems, Id::CompSystemMakes, Id::NetObjToSysInfo}, {u"OtherDesc"}, 1, DomainRoleNumber},
      {7, "LoginEvents", {Id::WinLoginEvents}, {}, 3},
      {8, "AuditEvents", {Id::KocRC_AuditEvents}, {}, 3},
      {9, "Services", {Id::SysSoftServices, Id::NetObjToSysSoftService}, {u"Depends"}, 3, Dependencies},
      {10, "Drivers", {Id::SysSoftDevices, Id::NetObjToSysSoftDevice}, {u"Depends"}, 3, Dependencies},
      {11, "CPUs", {Id::CentralProcessingUnits, Id::NetObjToCPU}, {}, 2},
      {12, "VideoOutputs", {Id::VideoOutputs}, {}, 2},
      {13, "SystemPrinters", {Id::Printers, Id::NetObjToPrinters}, {}, 3},
      {14, "UserPrinters", {Id::Printers, Id::NetObjUsersToPrinters}, {}, 3, nullptr, nullptr, nullptr, {},
       {Id::Printers}},
      {15, "SystemDrives", {Id::SystemDrives}, {}, 3},
      {16, "UserDrives", {Id::UserDrives}, {}, 3},
      {17, "BusDevices", {Id::BoardBusDevices}, {}, 3},
      {18, "PnPDevices", {Id::PnPDevices}, {}, 3},
      {19, "Slots", {Id::BoardSlots}, {u"ConTypes"}, 3, ConnectorTypes},
      {20, "Motherboards", {Id::MotherBoards}, {}, 2, BoardDevices, nullptr, BoardsRead,
       {Id::BoardDevices, Id::MotherboardToBoardDevices}},
      {21, "NetworkConfiguration", {Id::NetworkConfigs}, {}, 1, Adapters, WithoutAdapters},
      {22, "NetworkAdapters", {Id::NetworkAdapters}, {}, 3},
      {23, "BoardConnectors", {Id::BoardConnectors}, {u"ConTypes"}, 3, ConnectorTypes},
      {24, "Shares", {Id::SysFolderShares}, {}, 3},
      {25, "UpdateSettings", {Id::WUSSettings}, {}, 1},
      {26, "UpdateHistory", {Id::WUSHistoryItems, Id::NetObjToWUSHistory}, {}, 3},
      {27, "Memory", {Id::SystemMemoryInfo}, {}, 1, MemoryTree, nullptr, nullptr,
       {Id::SystemMemoryArrays, Id::SystemMemoryDevices, Id::NetObjToMemInfo, Id::MemInfoToMemArrays,
        Id::MemArrayToMemDevices}},
      {28, "StartupPrograms", {Id::WinStartupPrograms, Id::NetObjToWinStartupPrograms}, {u"WinType"}, 3,
       ProgramType, TypeAsWinType},
      {29, "AutoLogon", {Id::WinAutoLogins}, {}, 1},
  };
  return categories;
}


void PrintTo(const Category& category, std::ostream* out) { *out << category.type << ' ' << category.name; }

const Category& CategoryOf(std::int32_t type) { return Categories()[static_cast<std::size_t>(type - 1)]; }

ODataObject Item(const Category& category, int index, int round) {
  ODataObject item = GeneratedItem(category.tables, index, round, category.leftOut);
  if (category.decorate) category.decorate(item, index, round);
  return item;
}

ODataObjectList Items(const Category& category, int round) {
  ODataObjectList items;
  for (int index = 0; index < std::max(1, category.count - round); ++index) items.AddTail(Item(category, index, round));
  return items;
}

ODataObjectList ReadOf(const Category& category, const ODataObjectList& stored) {
  ODataObjectList read;
  for (int position = 1; position <= stored.GetCount(); ++position) {
    ODataObject item = stored.GetAt(position).Clone();
    if (category.readBack) category.readBack(item);
    read.AddTail(item);
  }
  return category.readOrder ? category.readOrder(read) : read;
}

}  // namespace Services::KCoS::Datastore::testing
