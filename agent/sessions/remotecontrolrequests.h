// The remote-control requests that reach the remote-control server: 98 checks who may take control of a
// session (authorize.h), ends the session's screen saver and hands the client's connection to the server
// (KestaRMS.EXE, our kestarms, on the session's remote-control channel: helpers::HelperChannel), then
// lets go of the connection; 150 restarts the server in the active session with the client's arguments
// as a list, never through a shell.
//
// Thread-safe: 98 runs under the dispatcher's request lock (its row), so starts are serialised, but sends
// its answer after the lock; the object outlives the dispatcher's use of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/helpers/proxy.h"
#include "agent/host/server.h"
#include "outside/kescentral/kescentral.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::sessions {

inline constexpr char16_t kRestartedSwitch[] = u"-RARRestarted";
inline constexpr char16_t kRespawnedSwitch[] = u"-RARRespawned";

struct RemoteControlSeams {
  IKesCentral* settings = nullptr;    // setting 38; null reads it as not set
  std::function<int()> portOverride;  // the agent's "/port:" value, given to the server; 0 or none: none
  // How long a server that never comes up on its channel is started again, and the pause between.
  DWORD retryLimitMs = 30000;
  DWORD retryPauseMs = 200;
  // The restart: the wait before it, the pause between tries and how many more tries there are.
  DWORD restartDelayMs = 2000;
  DWORD restartPauseMs = 500;
  int restartRetries = 15;
};

class RemoteControlRequests {
 public:
  RemoteControlRequests(machine::Machine computer, helpers::KesServerUIProxy& proxy, RemoteControlSeams seams);

  // 98 with its context: the answer goes out on the connection, which the agent then lets go of (1 to
  // the dispatcher through handedOver), in the context's afterLock; without a connection the frame holds
  // the answer.
  DWORD RemoteControlSessionRequest(KesCSFrame& frame, host::AgentDispatcher::Context& context);
  // 150: 0 when the server started, else 1627; an empty argument text starts nothing.
  DWORD RestartRemoteControlServer(KesCSFrame& frame);

  // Starts (or finds) the server of `session`, the one the client was allowed, switching to the active
  // session when that one is gone or not interactive and mayControl allows the client that one too, and
  // retrying a server that does not come up until the retry limit; then forwards the frame with the
  // client's socket. The server's answer stays, with the session appended; a failure
  // leaves W(code) and no items (1627 raw when the socket could not be duplicated). The start's result.
  // With serverEnd, once the socket went: the server's process end to watch (WatchHelperEnd).
  DWORD ForwardToRemoteControlServer(KesCSFrame& frame, CTalkServerConnection* connection, DWORD session,
                                     const std::function<bool(DWORD session)>& mayControl,
                                     std::shared_ptr<const int>* serverEnd = nullptr);
  // The server started anew in the active session with "<arguments> -RARRestarted" (or -RARRespawned).
  bool ProcessRMSRARRestart(std::u16string_view arguments, bool respawned);

 private:
  machine::Machine computer_;
  helpers::KesServerUIProxy& proxy_;
  RemoteControlSeams seams_;
};

// Registers 98 and 150 into the agent's dispatcher.
void RegisterRemoteControlRequests(host::AgentDispatcher& dispatcher, RemoteControlRequests& requests);

}  // namespace kes::agent::sessions
