// The handlers of the process monitor, the performance counters, the services and two system actions,
// registered by name into the agent's command table: processes 5, 6, 8, 9, 10, 11 and counters 94;
// services 85 to 93; the secure attention sequence 42 and the spooler's end-point policy 56. Each
// connection monitors with a tree of its own (its ConnectionState); the window titles of 6 and 8, the
// pass-on of 9 and 56's request reach the session helpers through the dispatcher's forwarders.
// Registration happens once at start-up; the handlers then run on every connection's thread at once.
#pragma once

#include <memory>

#include "agent/host/dispatcher.h"
#include "agent/operations/processtree.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"
#include "platform/machine/machine.h"

namespace kes::agent::operations {

using MonitorDispatcher = host::Dispatcher<KesCSFrame, CTalkServerConnection>;

// The frame the window list is asked with, and how its answers are fanned out.
inline constexpr std::int32_t kWindowListRequest = 59;

// agentPid: the process whose row carries the monitor's priority class (the agent's own). The priority
// keeper is returned so that tests can watch it.
std::shared_ptr<MonitorPriority> RegisterProcessHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer,
                                                         DWORD agentPid);
void RegisterServiceHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer);
void RegisterSystemActionHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer);

}  // namespace kes::agent::operations
