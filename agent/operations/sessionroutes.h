// How a handler reaches the per-session helpers when its own logic decides the route: one session's
// helper (ForwardRequestToSessionServer) or every user session's (RunRequestInAllSessions). It wraps the
// same forwarders the host gives the dispatcher for its helper rows, so both go one way. Without a
// forwarder the answer is W(50), as the dispatcher answers a helper row it cannot route. Copyable; the
// forwarders decide their own thread-safety (the host's are safe from any thread).
#pragma once

#include "agent/host/server.h"

namespace kes::agent::operations {

using host::AgentDispatcher;
using RequestContext = AgentDispatcher::Context;

class SessionRoutes {
 public:
  using Forwarder = AgentDispatcher::Forwarder;

  SessionRoutes() = default;
  SessionRoutes(Forwarder helper, Forwarder allSessions)
      : helper_(std::move(helper)), allSessions_(std::move(allSessions)) {}

  // The frame goes to the helper of its session (-1: the active interactive session) and comes back as
  // that helper's answer; W(1627) when none came. The asker, when given, is the client the helper is asked
  // for: a user helper stands in as the agent's own only for an administrator.
  void ToHelper(KesCSFrame& frame, host::HelperKind kind, DWORD limitMs, const RequestContext* asker = nullptr) const;
  // Every user session's helper gets the frame; the answer is what the fan-out leaves.
  void ToAllSessions(KesCSFrame& frame, host::HelperKind kind, bool wait) const;

 private:
  void Send(const Forwarder& forwarder, KesCSFrame& frame, const host::CommandRow& row,
            const RequestContext* asker = nullptr) const;
  Forwarder helper_, allSessions_;
};

}  // namespace kes::agent::operations
