#include "agent/operations/sessionroutes.h"

namespace kes::agent::operations {

void SessionRoutes::Send(const Forwarder& forwarder, KesCSFrame& frame, const host::CommandRow& row,
                         const RequestContext* asker) const {
  if (!forwarder) {
    frame.RemoveAllData();
    frame.SetWin32Result(ERROR_NOT_SUPPORTED);
    return;
  }
  frame.frameType = 0;
  RequestContext context;
  if (asker) {
    context.clientToken = asker->clientToken;
    context.clientIsAdmin = asker->clientIsAdmin;
  }
  forwarder(frame, context, row);
  if (frame.frameType != 1) {
    frame.RemoveAllData();
    frame.SetWin32Result(host::kHelperFailed);
  }
}

namespace {

host::CommandRow RowFor(const KesCSFrame& frame, host::Route route, host::HelperKind kind) {
  host::CommandRow row;
  row.first = row.last = static_cast<std::uint16_t>(frame.ID);
  row.route = route;
  row.helper = kind;
  row.answer = host::AnswerForm::Helper;
  return row;
}

}  // namespace

void SessionRoutes::ToHelper(KesCSFrame& frame, host::HelperKind kind, DWORD limitMs,
                             const RequestContext* asker) const {
  host::CommandRow row = RowFor(frame, host::Route::Helper, kind);
  row.helperLimitMs = limitMs;
  Send(helper_, frame, row, asker);
}

void SessionRoutes::ToAllSessions(KesCSFrame& frame, host::HelperKind kind, bool wait) const {
  host::CommandRow row = RowFor(frame, host::Route::AllSessions, kind);
  row.allSessionsWait = wait;
  Send(allSessions_, frame, row);
}

}  // namespace kes::agent::operations
