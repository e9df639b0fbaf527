// The services of one computer as the agent and KesBase read and change them: service records with their
// configuration, description and state, configuration changes, start, stop, pause, continue, restart and
// deletion. Every call acts as the calling thread's token on the computer's service manager; results are
// Win32 codes. Stateless functions; safe from any thread.
#pragma once

#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

using Services::KCoS::Operator::OMacService;

// Drivers (SERVICE_DRIVER) when drivers, else Win32 services; each record complete as ReadServiceConfig
// gives it, services that cannot be read left out.
DWORD ListServices(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool drivers);
// "Name", the configuration keys, "Depends", "Description" (empty when unreadable) and "Status"; a
// program path loses a leading "\??\".
DWORD ReadServiceConfig(const machine::Machine& computer, std::u16string_view name, OMacService& record);
// Numbers equal to the current ones are passed as SERVICE_NO_CHANGE; the account only when it differs.
// A new account other than LocalSystem is granted "SeServiceLogonRight" first: a failed grant is the answer
// and changes nothing, and a right granted for a change that then fails is taken back.
DWORD ChangeServiceConfiguration(const machine::Machine& computer, const OMacService& requested);
// A stopped service's ERROR_SERVICE_ALREADY_RUNNING counts as success. With wait, each waits up to
// limitMs (30000 for INFINITE) for the state the control leads to; ERROR_TIMEOUT when it does not come.
DWORD StartServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs);
DWORD StopServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs);
DWORD PauseServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs);
DWORD ContinueServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs);
// Stop with wait, then start with wait (a service that was not running just starts).
DWORD RestartService(const machine::Machine& computer, std::u16string_view name, DWORD limitMs);
// Stops, then deletes; a service that does not exist answers 0.
DWORD DeleteServiceByName(const machine::Machine& computer, std::u16string_view name);

}  // namespace kes::collectors
