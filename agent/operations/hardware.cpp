// Hardware: Plug and Play devices, the mainboard, slots, buses and connectors, and the device actions
// (enable or disable through the device bridge, remove, rescan).
#include "agent/operations/computerhandlers.h"

#include <string>

#include "agent/operations/devicebridge.h"
#include "collectors/devices.h"
#include "collectors/hardware.h"
#include "records/inventoryrecords.h"

namespace kes::agent::operations::computer {
namespace {

// The longest instance id the device tree is searched for; a longer one names no device.
constexpr std::size_t kMaxInstanceIdChars = 512;

using ListCollector = HRESULT (*)(const machine::Machine&, CoreObjects::ODataObjectList&);

DWORD AnswerCollectedList(KesCSFrame& frame, const OperationRequest& request, ListCollector collect) {
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  const HRESULT hr = collect(request.computer(), list);
  if (!Failed(hr)) frame.AddDataObjectList(list, u"inf");
  return static_cast<DWORD>(hr);
}

}  // namespace

DWORD GetPnpDevices(KesCSFrame& frame, const OperationRequest& request) {
  return AnswerCollectedList(frame, request, &collectors::CollectPnPDevices);
}
DWORD GetSystemSlots(KesCSFrame& frame, const OperationRequest& request) {
  return AnswerCollectedList(frame, request, &collectors::CollectSystemSlots);
}
DWORD GetBusDevices(KesCSFrame& frame, const OperationRequest& request) {
  return AnswerCollectedList(frame, request, &collectors::CollectBusDevices);
}
DWORD GetPortConnectors(KesCSFrame& frame, const OperationRequest& request) {
  return AnswerCollectedList(frame, request, &collectors::CollectPortConnectors);
}

DWORD GetBaseboard(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  Services::KCoS::Operator::OMacBaseBoardInfo record;
  const HRESULT hr = collectors::CollectBaseBoardInfo(request.computer(), record);
  if (!Failed(hr)) frame.AddDataObject(record, u"inf");
  return static_cast<DWORD>(hr);
}

// The bridge's result is already an HRESULT, which the row's answer form keeps as it is.
DWORD ChangeDeviceState(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string instanceId = frame.GetDataString(0);
  const std::int32_t disable = frame.GetDataInt(1);
  StartAnswer(frame);
  if (instanceId.size() > kMaxInstanceIdChars) return ERROR_BAD_DEVICE;
  return static_cast<DWORD>(RunDeviceCommand(request.computer(), instanceId, disable));
}

DWORD RemoveDevice(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string instanceId = frame.GetDataString(0);
  StartAnswer(frame);
  bool needReboot = false;
  const DWORD rc = instanceId.size() > kMaxInstanceIdChars
                       ? ERROR_BAD_DEVICE
                       : collectors::RemoveDevice(request.computer(), instanceId, needReboot);
  frame.AddDataUInt(needReboot ? 1 : 0);
  return rc;
}

DWORD RescanDevices(KesCSFrame& frame, const OperationRequest& request) {
  const bool normal = frame.GetDataInt(0) != 0;
  const std::u16string instanceId = frame.GetDataStringByName(u"DID");
  const std::u16string classGuid = frame.GetDataStringByName(u"CGUID");
  StartAnswer(frame);
  return collectors::RescanDevices(request.computer(), normal, instanceId, classGuid);
}

}  // namespace kes::agent::operations::computer
