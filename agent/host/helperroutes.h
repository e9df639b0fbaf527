// The session helpers' part of the agent's dispatcher: the forwarders of the rows routed to a session's
// helper or to every session's, and the handlers whose route is chosen per request (the run-as file
// commands, the file transfers, the environment change notice). Registered once at start-up.
#pragma once

#include "agent/helpers/proxy.h"
#include "agent/host/server.h"
#include "platform/machine/machine.h"

namespace kes::agent::host {

// The proxy outlives the dispatcher's use of it.
void RegisterHelperRoutes(AgentDispatcher& dispatcher, helpers::KesServerUIProxy& proxy,
                          const machine::Machine& computer);

}  // namespace kes::agent::host
