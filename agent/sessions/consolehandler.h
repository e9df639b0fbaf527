// Request 101, the remote console: starts a console server on the request's connection (as the client,
// or as the account the request names), or passes the request and the connection to the helper of the
// session the frame names. When a server started, the answer goes out here and the connection belongs to
// the console from then on. Thread-safe.
#pragma once

#include "agent/host/dispatcher.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"
#include "platform/machine/machine.h"

namespace kes::agent::sessions {

using ConsoleDispatcher = host::Dispatcher<KesCSFrame, CTalkServerConnection>;

// The dispatcher outlives its handlers (it forwards to the helpers).
void RegisterConsoleHandler(ConsoleDispatcher& dispatcher, machine::Machine computer);

}  // namespace kes::agent::sessions
