// The remote-control server kestarms, the stand-in for the outside server the agent starts in a session
// on its channel (250 + n; from session 250 on, one of the session's own above 1000): it answers
// heartbeats, and the forwarded remote-control request (98) by taking the client's connection handed with
// it and serving it itself: every frame the client sends there comes back as a result carrying this
// process's id, so a test sees the connection change hands (keep-alives come back unchanged, the client's
// close frame ends that connection). A close frame (156) from the agent, or from a served client, ends the
// server with all it serves.
//
// RunRemoteControlServer runs on the program's main thread; each served connection has a thread of its
// own, which the server stops and joins before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/frame.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::kestarms {

// The named item of this server's pid in its answers.
inline constexpr char16_t kPidItem[] = u"RMSPid";

// The command line as the agent and a restart give it.
struct ServerArguments {
  bool hasChannel = false;
  std::uint32_t channel = 0;
  std::uint32_t port = 0;  // "-Port:"; 0 when not given
  bool restarted = false;  // "-RARRestarted"
  bool respawned = false;  // "-RARRespawned"
};
// Switches are compared without case; other arguments are left alone. False for a switch whose number is
// missing, not decimal, or above 32 bits.
bool ReadServerArguments(const std::vector<std::string>& arguments, ServerArguments& out);

// Test behaviour from KESTRAVA_KESTARMS_TEST: "noconnect" never connects to its channel. Nothing for any
// other text, with `why` said.
struct TestMode {
  bool noConnect = false;
};
std::optional<TestMode> ReadTestMode(std::string_view text, std::string* why = nullptr);

// The answer this server gives a frame a served client sent: the frame as a result, its items kept, this
// process's id appended under kPidItem. Sets `close` for a close frame.
void EchoFrame(agent::KesCSFrame_Base& frame, bool& close);

// Serves the channel until the agent closes it, a client sends 156, or stop is set: 0, or why it could
// not connect.
DWORD RunRemoteControlServer(const machine::Machine& computer, std::uint32_t channel, const TestMode& mode,
                             std::atomic<bool>& stop);

}  // namespace kes::kestarms
