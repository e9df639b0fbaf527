// The hardware of one computer as the agent and KesBase read it: Plug and Play devices (WMI merged with
// the device tree), the mainboard, port connectors, system slots, bus devices, processors, memory,
// video outputs and drives. WMI failures are answered as HRESULTs; SetupAPI and registry failures only
// leave keys out. A WMI property an instance lacks is not written. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/pdh.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// Every entity of Win32_PnPEntity, then every present device WMI does not list; a device whose id
// matches a WMI entity without case only adds "NodeFlags" to it.
HRESULT CollectPnPDevices(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// Keeps what the record holds and adds to its "BoardDev" list.
HRESULT CollectBaseBoardInfo(const machine::Machine& computer, Services::KCoS::Operator::OMacBaseBoardInfo record);
// Connectors without readable ConnectorType, and slots without Tag or connector types, are left out.
HRESULT CollectPortConnectors(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
HRESULT CollectSystemSlots(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// Each bus object is opened once; the result is that of the last object opened.
HRESULT CollectBusDevices(const machine::Machine& computer, CoreObjects::ODataObjectList& list);

// "ClassCpt" and "Class" of a setup class from its registry key; the registry result.
DWORD ReadDeviceClassInfo(const machine::Machine& computer, std::u16string_view classGuid,
                          Services::KCoS::Operator::OMacPnPDevice record);
// "DrvDate", "DrvVers" and "DrvProv" from the device's driver key, when it has one.
void ReadDriverInfo(const machine::Machine& computer, std::u16string_view instanceId,
                    Services::KCoS::Operator::OMacPnPDevice record);

// Processors from Win32_Processor, or from the registry's CentralProcessor keys (one per package).
HRESULT CollectProcessors(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool useWmi);
// Win32_ComputerSystem.NumberOfProcessors; the WMI result.
HRESULT GetProcessorCount(const machine::Machine& computer, std::int32_t& count);
// The four memory sizes, then the memory arrays with their modules.
HRESULT CollectMemoryInfo(const machine::Machine& computer, Services::KCoS::Operator::OMacMemoryInfo record);
HRESULT FillMemoryDeviceRecord(const machine::Machine& computer, std::u16string_view objectPath,
                               Services::KCoS::Operator::OMacMemoryDevice record);
HRESULT FillMemoryArrayRecord(const machine::Machine& computer, std::u16string_view objectPath,
                              Services::KCoS::Operator::OMacMemoryArray record);
// GlobalMemoryStatusEx of the computer (live on the host's own root).
DWORD GetMemoryStatus(const machine::Machine& computer, MEMORYSTATUSEX& out);

// One OMacVideoOut per video controller, with the monitor attached to it.
HRESULT CollectVideoOutputs(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// One OMacDrive per volume, in letter order; sizes in MB.
DWORD CollectDrives(const machine::Machine& computer, CoreObjects::ODataObjectList& list);

}  // namespace kes::collectors
