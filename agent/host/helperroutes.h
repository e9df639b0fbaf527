// The session helpers' part of the agent's dispatcher: the forwarders of the rows routed to a session's
// helper or to every session's, and the handlers whose route is chosen per request (the run-as file
// commands, the file transfers, the environment change notice). Registered once at start-up.
#pragma once

#include "agent/helpers/proxy.h"
#include "agent/helpers/requests.h"
#include "agent/host/server.h"
#include "platform/machine/machine.h"

namespace kes::agent::host {

// The forwarders RegisterHelperRoutes sets, for handlers that choose a helper route themselves.
AgentDispatcher::Forwarder HelperForwarder(helpers::KesServerUIProxy& proxy);
AgentDispatcher::Forwarder AllSessionsForwarder(helpers::KesServerUIProxy& proxy);

// The connection's count of wrong passwords with its peer, shared by every request that takes a password;
// null where no connection stands behind the request.
helpers::PasswordGuesses* ConnectionGuesses(const std::shared_ptr<ConnectionState>& state);

// The proxy outlives the dispatcher's use of it. A file transfer waits transferLimitMs on a session's
// helper.
void RegisterHelperRoutes(AgentDispatcher& dispatcher, helpers::KesServerUIProxy& proxy,
                          const machine::Machine& computer, DWORD transferLimitMs = helpers::kHelperLimitMs);

}  // namespace kes::agent::host
