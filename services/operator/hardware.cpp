// Hardware queries: eight that keep one inventory type each, and the hardware snapshot, which spreads
// its record over the processor, video, drive and memory types.
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

constexpr std::int32_t kSnapshotKind = 262;

ODataObjectList ListOfOne(const ODataObject& record) {
  ODataObjectList list;
  list.AddTail(record);
  return list;
}

// The processors first: when they cannot be written the step ends with "irc" unset. Otherwise "irc" is
// the video outputs' write; the drives' and the memory's are not kept.
retcode SnapshotStore(QueryContext& context) {
  const OSysHardwareInfo record(context.output.record);
  if (!StoreInventory(context, kCPUsType, record.GetCPUs()).IsSuccess()) {
    context.inventoryUnset = true;
    return {};
  }
  const retcode rc = StoreInventory(context, kVideoType, record.GetVideoInf());
  StoreInventory(context, kDrivesType, record.GetDrives());
  StoreInventory(context, kMemoryType, ListOfOne(record.GetmemInf()));
  return rc;
}

// The video outputs decide; the other three parts come along as far as they are stored. "luo" is the
// time of the last read that had one.
retcode SnapshotRead(QueryContext& context) {
  std::int64_t newest = 0;
  const auto read = [&](std::int32_t type, ODataObjectList rows) {
    std::int64_t stamp = 0;
    const retcode rc = ReadInventory(context, type, rows, &stamp);
    if (stamp != 0) newest = stamp;
    return rc;
  };
  ODataObjectList video;
  const retcode rc = read(kVideoType, video);
  if (rc.IsSuccess()) {
    OSysHardwareInfo record;
    record.SetVideoInf(video);
    ODataObjectList cpus, drives, memory;
    read(kCPUsType, cpus);
    record.SetCPUs(cpus);
    read(kDrivesType, drives);
    record.SetDrives(drives);
    read(kMemoryType, memory);
    record.SetmemInf(memory.GetCount() > 0 ? OMacMemoryInfo(memory.GetHead()) : OMacMemoryInfo());
    context.reply.SetObject("info", record);
  }
  context.result.SetLastUpdate(static_cast<std::uint64_t>(newest));
  return rc;
}

HRESULT SnapshotLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_HardwareSnapshot(OSysHardwareInfo(output.record));
}
HRESULT VideoOutsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_VideoAdapters(output.list);
}
HRESULT MemoryInfoLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_MemoryInformation(OMacMemoryInfo(output.record));
}
HRESULT BoardInfoLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_MainBoardInformation(OMacBaseBoardInfo(output.record));
}
HRESULT CPUsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_Processors(output.list, 1);
}
HRESULT SystemSlotsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_dmGetSystemSlots(output.list);
}
HRESULT BusDevicesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_dmGetBusDevices(output.list);
}
HRESULT PnPDevicesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_dmGetDevices(output.list);
}
HRESULT PortConnectorsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_dmGetPortConnectors(output.list);
}

constexpr QueryShape ListQuery(std::int32_t type, HRESULT (*live)(CKesComputer&, const ODataObject&, QueryOutput&)) {
  return {.cacheKind = type, .list = true, .inventoryType = type, .live = live};
}
constexpr QueryShape RecordQuery(std::int32_t type, HRESULT (*live)(CKesComputer&, const ODataObject&, QueryOutput&)) {
  return {.cacheKind = type, .inventoryType = type, .live = live};
}

}  // namespace

const QueryShape kHardwareSnapshotQuery{
    .cacheKind = kSnapshotKind,
    .inventoryType = kVideoType,
    .live = SnapshotLive,
    .store = SnapshotStore,
    .read = SnapshotRead,
};
const QueryShape kVideoOutsQuery = ListQuery(kVideoType, VideoOutsLive);
const QueryShape kMemoryInfoQuery = RecordQuery(kMemoryType, MemoryInfoLive);
const QueryShape kBoardInfoQuery = RecordQuery(kBoardType, BoardInfoLive);
const QueryShape kCPUsQuery = ListQuery(kCPUsType, CPUsLive);
const QueryShape kSystemSlotsQuery = ListQuery(kSystemSlotsType, SystemSlotsLive);
const QueryShape kBusDevicesQuery = ListQuery(kBusDevicesType, BusDevicesLive);
const QueryShape kPnPDevicesQuery = ListQuery(kPnPDevicesType, PnPDevicesLive);
const QueryShape kPortConnectorsQuery = ListQuery(kConnectorsType, PortConnectorsLive);

OQryResult IOperatorImpl::getComputer_HardwareSnapshot(ONetworkObjectHandle handle, OSysHardwareInfo info,
                                                       OSignal abort) {
  return QueryClient("getComputer_HardwareSnapshot", handle, QueryOutput::Record(info), {}, abort);
}
// Like every list query it starts from an empty list, so a failure never shows the elements of an
// earlier answer.
OQryResult IOperatorImpl::getComputer_VideoOuts(ONetworkObjectHandle handle, ODataObjectList outputs, OSignal abort) {
  return QueryClient("getComputer_VideoOuts", handle, QueryOutput::List(outputs), {}, abort);
}
OQryResult IOperatorImpl::getComputer_MemoryInfo(ONetworkObjectHandle handle, OMacMemoryInfo info, OSignal abort) {
  return QueryClient("getComputer_MemoryInfo", handle, QueryOutput::Record(info), {}, abort);
}
OQryResult IOperatorImpl::getComputer_MOBOInformation(ONetworkObjectHandle handle, OMacBaseBoardInfo info,
                                                      OSignal abort) {
  return QueryClient("getComputer_MOBOInformation", handle, QueryOutput::Record(info), {}, abort);
}
OQryResult IOperatorImpl::getComputer_CPUs(ONetworkObjectHandle handle, ODataObjectList cpus, OSignal abort) {
  return QueryClient("getComputer_CPUs", handle, QueryOutput::List(cpus), {}, abort);
}
OQryResult IOperatorImpl::getComputer_SystemSlots(ONetworkObjectHandle handle, ODataObjectList slotList,
                                                  OSignal abort) {
  return QueryClient("getComputer_SystemSlots", handle, QueryOutput::List(slotList), {}, abort);
}
OQryResult IOperatorImpl::getComputer_BusDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) {
  return QueryClient("getComputer_BusDevices", handle, QueryOutput::List(devices), {}, abort);
}
OQryResult IOperatorImpl::getComputer_PnPDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) {
  return QueryClient("getComputer_PnPDevices", handle, QueryOutput::List(devices), {}, abort);
}
OQryResult IOperatorImpl::getComputer_PortConnectors(ONetworkObjectHandle handle, ODataObjectList connectors,
                                                     OSignal abort) {
  return QueryClient("getComputer_PortConnectors", handle, QueryOutput::List(connectors), {}, abort);
}

}  // namespace Services::KCoS::Operator
