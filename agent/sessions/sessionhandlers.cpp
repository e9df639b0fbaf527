#include "agent/sessions/sessionhandlers.h"

#include <vector>

#include "agent/sessions/remotecontrol.h"
#include "collectors/sessions.h"

namespace kes::agent::sessions {
namespace {

using operations::HandlerEntry;
using operations::OperationRequest;

constexpr HandlerEntry kSessionHandlers[] = {
    {"ListTerminalSessions", &ListTerminalSessions},
    {"LogOffSession", &LogOffSession},
    {"GetSession", &GetSession},
    {"ResetSession", &ResetSession},
    {"GetRemoteControlVersions", &GetRemoteControlVersions},
};

DWORD SessionArgument(const KesCSFrame& frame) { return static_cast<DWORD>(frame.GetDataInt(0)); }

}  // namespace

std::span<const HandlerEntry> SessionHandlers() { return kSessionHandlers; }

DWORD ListTerminalSessions(KesCSFrame& frame, const OperationRequest& request) {
  frame.RemoveAllData();
  std::vector<collectors::TS_SESSION_INFO> sessions;
  const DWORD rc = collectors::EnumerateWtsSessions(request.computer(), sessions);
  for (const collectors::TS_SESSION_INFO& session : sessions)
    frame.AddDataString(std::u16string_view(collectors::FormatSessionLine(session)));
  return rc;
}

DWORD LogOffSession(KesCSFrame& frame, const OperationRequest& request) {
  const DWORD session = SessionArgument(frame);
  const bool wait = frame.GetDataInt(1) != 0;
  frame.RemoveAllData();
  return collectors::LogoffWtsSession(request.computer(), session, wait);
}

DWORD GetSession(KesCSFrame& frame, const OperationRequest& request) {
  const DWORD session = SessionArgument(frame);
  frame.RemoveAllData();
  collectors::TS_SESSION_INFO record;
  const DWORD rc = collectors::QueryWtsSessionInfo(request.computer(), session, record);
  if (rc == 0) frame.AddDataString(std::u16string_view(collectors::FormatSessionLine(record)));
  return rc;
}

DWORD ResetSession(KesCSFrame& frame, const OperationRequest& request) {
  const DWORD session = SessionArgument(frame);
  frame.RemoveAllData();
  return collectors::ResetWtsSession(request.computer(), session);
}

}  // namespace kes::agent::sessions
