// The handlers of the terminal-server sessions and the remote-control components: list the sessions (52),
// query one (54), log one off (53), reset one (44), and the components' times (51, remotecontrol.h). Each
// reads its frame, calls its collector and writes its answer items; the
// command table's row applies access (44 and 53 need an administrator) and the W answer form.
// Thread-safe (see agent/operations/handlers.h).
#pragma once

#include <memory>
#include <span>

#include <type_traits>

#include "agent/operations/handlers.h"
#include "agent/sessions/consolehandler.h"
#include "agent/sessions/smartcard.h"

namespace kes::agent::sessions {

std::span<const operations::HandlerEntry> SessionHandlers();

// Registers this group into the dispatcher; the names the command table does not know (0 when all are).
template <class Connection>
int RegisterSessionHandlers(host::Dispatcher<KesCSFrame, Connection>& dispatcher, machine::Machine computer) {
  // The remote console (101) needs the agent's own connections.
  if constexpr (std::is_same_v<Connection, CTalkServerConnection>) RegisterConsoleHandler(dispatcher, computer);

  auto services = std::make_shared<operations::OperationServices>();
  services->computer = computer;
  int unknown = operations::RegisterHandlers(dispatcher, SessionHandlers(), std::move(services));

  // Smart-card redirection: 140 and 141, with the agent's one redirection server.
  unknown += RegisterSmartCardHandlers(dispatcher, computer);

  return unknown;
}

DWORD ListTerminalSessions(KesCSFrame& frame, const operations::OperationRequest& request);  // 52
DWORD LogOffSession(KesCSFrame& frame, const operations::OperationRequest& request);         // 53
DWORD GetSession(KesCSFrame& frame, const operations::OperationRequest& request);            // 54
DWORD ResetSession(KesCSFrame& frame, const operations::OperationRequest& request);          // 44

}  // namespace kes::agent::sessions
