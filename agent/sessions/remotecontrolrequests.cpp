#include "agent/sessions/remotecontrolrequests.h"

#include <chrono>
#include <thread>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/sessions/authorize.h"
#include "collectors/launch.h"
#include "collectors/processes.h"
#include "collectors/sessions.h"
#include "platform/accounts/token.h"

namespace kes::agent::sessions {
namespace {

constexpr DWORD kRefused = 5;            // raw: the client may not take control
constexpr DWORD kFunctionFailed = 1627;  // ERROR_FUNCTION_FAILED
constexpr DWORD kServerLimitMs = 5000;

DWORD Hr(DWORD code) { return code == 0 ? 0 : (code | 0x80070000u); }

void Fail(KesCSFrame& frame, DWORD result) {
  frame.RemoveAllData();
  frame.frameType = 1;
  frame.resultCode = result;
}

void Pause(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

DWORD ActiveSession(const machine::Machine& computer) { return collectors::GetSessionIdByKind(computer, 1); }

}  // namespace

RemoteControlRequests::RemoteControlRequests(machine::Machine computer, helpers::KesServerUIProxy& proxy,
                                             RemoteControlSeams seams)
    : computer_(std::move(computer)), proxy_(proxy), seams_(std::move(seams)) {}

DWORD RemoteControlRequests::ForwardToRemoteControlServer(KesCSFrame& frame, CTalkServerConnection* connection,
                                                          DWORD session,
                                                          const std::function<bool(DWORD session)>& mayControl,
                                                          std::shared_ptr<const int>* serverEnd) {
  const auto start = std::chrono::steady_clock::now();
  const int port = seams_.portOverride ? seams_.portOverride() : 0;
  // A failed try leaves its answer in the frame; a later try forwards the request as it came.
  KesCSFrame request;
  request.CopyFrom(frame);
  for (;;) {
    helpers::KesSrvUIObject rec;
    const DWORD r = proxy_.StartRemoteControlServer(session, rec, port > 0 ? static_cast<DWORD>(port) : 0);
    if (r == 0) {
      frame.CopyFrom(request);
      // The server adopts the connection by the record the agent adds, never by one the client sent.
      helpers::RemoveReservedItems(frame);
      std::vector<std::uint8_t> record;
      if (!connection || !connection->DuplicateSocket(static_cast<std::uint32_t>(rec.processId), record) ||
          record.size() < 8) {
        Fail(frame, kFunctionFailed);
        return 0;
      }
      frame.AddDataBinary(record.data(), record.size(), helpers::kClientSocketItem);
      const int passFd = static_cast<int>(LoadU32(record.data() + 4));
      if (serverEnd) *serverEnd = helpers::WatchHelperEnd(rec);
      if (const DWORD c = proxy_.RunOnHelper(rec, frame, true, kServerLimitMs, passFd)) Fail(frame, Hr(c));
      else frame.AddDataUInt(session);
      return 0;
    }
    Fail(frame, Hr(r));
    if (r == helpers::kSessionGone || r == helpers::kSessionNotInteractive) {
      const DWORD active = ActiveSession(computer_);
      if (active == session || !collectors::IsSessionAlive(computer_, active)) return r;
      if (!mayControl(active)) return r;
      session = active;
      continue;
    }
    if (r != helpers::kHelperNoContact || !collectors::IsSessionAlive(computer_, session)) return r;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(seams_.retryLimitMs)) return r;
    Pause(seams_.retryPauseMs);
  }
}

DWORD RemoteControlRequests::RemoteControlSessionRequest(KesCSFrame& frame, host::AgentDispatcher::Context& context) {
  // The server is started and spoken to as the agent.
  const accounts::ScopedImpersonation self(nullptr);
  const std::u16string requestor = frame.GetDataString(0);
  // Skipping the check is an administrator's privilege; anyone else is checked as usual.
  const bool skip = frame.GetDataInt(1) != 0 && context.clientIsAdmin;
  const DWORD session = frame.session == -1 ? ActiveSession(computer_) : static_cast<DWORD>(frame.session);
  DWORD error = 0;
  bool handed = false;
  std::shared_ptr<const int> serverEnd;
  if (!skip && !AuthorizeRemoteControl(computer_, seams_.settings, context.clientToken, requestor, error, session)) {
    Fail(frame, kRefused);
  } else {
    collectors::StopSessionScreenSaver(computer_, session);
    // Allowed the session it asked for (a domain user's own), a client is not handed the active session,
    // another user's, in its place unless it is allowed that one too.
    const auto mayControl = [&](DWORD other) {
      DWORD ignored = 0;
      return skip || AuthorizeRemoteControl(computer_, seams_.settings, context.clientToken, requestor, ignored, other);
    };
    // The session checked, not whichever is active by now: the check may have waited on the domain.
    const DWORD r = ForwardToRemoteControlServer(frame, context.connection.get(), session, mayControl, &serverEnd);
    if (r) frame.resultCode = Hr(r);
    handed = r == 0 && static_cast<std::int32_t>(frame.resultCode) >= 0 && frame.resultCode != kFunctionFailed;
  }
  if (!context.connection) return frame.resultCode;
  // The answer goes out once the request lock is free; then the connection is the server's, or ends.
  context.afterLock = [connection = context.connection, wire = frame.ToWire(), handed] {
    connection->Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
    if (handed) connection->Release();
    else connection->Disconnect();
  };
  context.handedOver = true;
  // The server serves it on as a helper does: it keeps its place until it ends there.
  if (handed) {
    context.toHelper = true;
    context.helperEnd = std::move(serverEnd);
  }
  return frame.resultCode;
}

bool RemoteControlRequests::ProcessRMSRARRestart(std::u16string_view arguments, bool respawned) {
  Pause(seams_.restartDelayMs);
  const std::u16string path = collectors::GetModuleFolder(computer_, true) + helpers::kRemoteControlProgram;
  const std::u16string line = std::u16string(arguments) + u" " + (respawned ? kRespawnedSwitch : kRestartedSwitch);
  const std::filesystem::path binary = collectors::AgentProgramBinary(computer_, path);
  for (int attempt = 0; attempt <= seams_.restartRetries; ++attempt) {
    if (attempt > 0) Pause(seams_.restartPauseMs);
    if (binary.empty()) continue;
    DWORD pid = 0;
    if (proxy_.StartLocalProcess(binary.u16string(), line, ActiveSession(computer_), nullptr, pid) == 0 && pid != 0)
      return true;
  }
  return false;
}

DWORD RemoteControlRequests::RestartRemoteControlServer(KesCSFrame& frame) {
  const std::u16string arguments = frame.GetDataString(0);
  const bool respawned = frame.GetDataInt(1) != 0;
  frame.RemoveAllData();
  if (arguments.empty()) return kFunctionFailed;
  return ProcessRMSRARRestart(arguments, respawned) ? 0 : kFunctionFailed;
}

void RegisterRemoteControlRequests(host::AgentDispatcher& dispatcher, RemoteControlRequests& requests) {
  using Context = host::AgentDispatcher::Context;
  dispatcher.Register("RemoteControlSessionRequest", [&requests](KesCSFrame& frame, Context& context) {
    return requests.RemoteControlSessionRequest(frame, context);
  });
  dispatcher.Register("RestartRemoteControlServer",
                      [&requests](KesCSFrame& frame, Context&) { return requests.RestartRemoteControlServer(frame); });
}

}  // namespace kes::agent::sessions
