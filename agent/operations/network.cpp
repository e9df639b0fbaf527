// The network configuration and the adapter actions, which run one at a time per computer on the
// collectors' action thread and are collected later (command 133).
#include "agent/operations/computerhandlers.h"

#include "agent/operations/adapterargs.h"
#include "collectors/network.h"
#include "records/inventoryrecords.h"

namespace kes::agent::operations::computer {

DWORD GetNetworkConfiguration(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  Services::KCoS::Operator::OSysNetConfig record;
  const DWORD rc = collectors::CSysNetConfigReader(request.computer()).GetNetConfig(record);
  if (rc == 0) frame.AddDataObject(record, u"netinfo");
  return rc;
}

DWORD StartAdapterAction(KesCSFrame& frame, const OperationRequest& request) {
  collectors::NetworkAdapterAction action;
  const HRESULT read = ReadAdapterAction(frame, action);
  StartAnswer(frame);
  if (read != 0) return static_cast<DWORD>(read);
  return static_cast<DWORD>(collectors::StartNetworkAdapterAction(request.computer(), std::move(action)));
}

DWORD GetAdapterActionResult(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  return static_cast<DWORD>(collectors::GetNetworkAdapterActionResult(request.computer()));
}

}  // namespace kes::agent::operations::computer
