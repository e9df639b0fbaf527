// The two record queries answered live or from the inventory: the network configuration (stored as the
// configuration and, apart, its adapters) and the operating-system snapshot (a fast form that is never
// stored, and the full form).
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

#include "outside/kesbase/widetext.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {


bool FastForm(const ODataObject& params) { return params.GetInt32("_fi") != 0; }

HRESULT NetworkConfigLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_NetSettingsInfo(OSysNetConfig(output.record));
}

// The configuration, then its adapters apart when that went well; the first write is the answer.
retcode NetworkConfigStore(QueryContext& context) {
  const retcode rc = StoreInventory(context, kNetworkConfigType, [&] {
    ODataObjectList list;
    list.AddTail(context.output.record);
    return list;
  }());
  if (rc.IsSuccess())
    StoreInventory(context, kNetworkAdaptersType, OSysNetConfig(context.output.record).GetNetAdapters());
  return rc;
}

// The configuration row with the adapters read apart; the adapters' read becomes the answer's result.
retcode NetworkConfigRead(QueryContext& context) {
  ODataObjectList rows;
  std::int64_t lastUpdate = 0;
  retcode rc = ReadInventory(context, kNetworkConfigType, rows, &lastUpdate);
  if (!rc.IsSuccess()) return rc;
  if (rows.GetCount() == 0) {
    context.reply.SetObject("info", ODataObject());
    return rc;
  }
  OSysNetConfig config(rows.GetHead());
  context.result.SetLastUpdate(static_cast<std::uint64_t>(lastUpdate));
  ODataObjectList adapters;
  std::int64_t adaptersUpdate = 0;
  rc = ReadInventory(context, kNetworkAdaptersType, adapters, &adaptersUpdate);
  config.SetNetAdapters(adapters);
  context.reply.SetObject("info", config);
  return rc;
}

HRESULT OSInfoLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  if (!FastForm(params)) return computer.get_OSInfo(OOSInfoSnapshot(output.record));
  const std::u16string name = kesbase::ToWide(computer.get_NetworkName());
  return CKesComputer::fastget_OSInformation(name.c_str(), OOSInfoSnapshot(output.record), nullptr);
}

// The fast form is never stored.
retcode OSInfoStore(QueryContext& context) {
  if (FastForm(context.params)) return HResult(0);
  ODataObjectList list;
  list.AddTail(context.output.record);
  return StoreInventory(context, kOperatingSystemType, list);
}

}  // namespace

const QueryShape kNetworkConfigQuery{
    .cacheKind = kNetworkConfigType,
    .inventoryType = kNetworkConfigType,
    .live = NetworkConfigLive,
    .store = NetworkConfigStore,
    .read = NetworkConfigRead,
};

const QueryShape kOSInfoQuery{
    .cacheKind = kOperatingSystemType,
    .subKey = SubKeyRule::Flag,
    .subKeyArg = "_fi",
    .inventoryType = kOperatingSystemType,
    .luo = LuoRule::Always,
    .live = OSInfoLive,
    .store = OSInfoStore,
};

}  // namespace Services::KCoS::Operator
