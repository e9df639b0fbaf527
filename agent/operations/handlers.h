// The agent's request handlers as the dispatcher calls them: each reads its request frame, calls the
// collector and writes its answer items, returning the code the command table's row turns into the
// answer. Handlers of one group are a table of (registered name, function) kept as data; a group is
// registered into a dispatcher by name (RegisterHandlers), whatever the dispatcher's connection type,
// so the agent and the tests run the same rows. The services a handler needs beyond the computer travel
// in OperationServices, set once at start-up. Thread-safe: handlers share nothing but the computer's
// stores and the services' callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "agent/host/dispatcher.h"
#include "agent/host/helperroutes.h"
#include "agent/protocol/frame.h"
#include "outside/kescentral/kescentral.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::operations {

// Tells the session helpers that the environment changed (an ID-16 request for the request's session):
// the helper of that session, or with everySession the helpers of every session, without waiting.
using EnvironmentNotice = std::function<void(std::int32_t session, bool everySession)>;

struct OperationServices {
  machine::Machine computer;
  IKesCentral* settings = nullptr;  // the universal settings; null reads every setting as -1
  EnvironmentNotice environmentNotice;
};

// What a handler knows of its request beyond the frame.
struct OperationRequest {
  const OperationServices& services;
  accounts::TokenPtr clientToken;
  bool clientIsAdmin = false;
  // The connection's count of wrong passwords; null where no connection stands behind the request.
  helpers::PasswordGuesses* guesses = nullptr;
  const machine::Machine& computer() const { return services.computer; }
};

using OperationHandler = DWORD (*)(KesCSFrame& frame, const OperationRequest& request);

struct HandlerEntry {
  std::string_view name;  // the command table's handler name
  OperationHandler handler;
};

// Registers every handler of the table into the dispatcher: the names the table does not know.
template <class Connection>
int RegisterHandlers(host::Dispatcher<KesCSFrame, Connection>& dispatcher, std::span<const HandlerEntry> table,
                     std::shared_ptr<const OperationServices> services) {
  using Context = typename host::Dispatcher<KesCSFrame, Connection>::Context;
  int unknown = 0;
  for (const HandlerEntry& entry : table) {
    const OperationHandler handler = entry.handler;
    const bool known = dispatcher.Register(entry.name, [handler, services](KesCSFrame& frame, Context& context) {
      const OperationRequest request{*services, context.clientToken, context.clientIsAdmin,
                                     host::ConnectionGuesses(context.state)};
      return handler(frame, request);
    });
    if (!known) ++unknown;
  }
  return unknown;
}

// The ID-16 notice sent through the dispatcher's own row 16, which the session helpers' route serves:
// one item "1" asks every session's helper, none the request's session's helper.
template <class Connection>
EnvironmentNotice DispatchedEnvironmentNotice(host::Dispatcher<KesCSFrame, Connection>& dispatcher) {
  return [&dispatcher](std::int32_t session, bool everySession) {
    KesCSFrame notice;
    notice.ID = 16;
    notice.session = session;
    if (everySession) notice.AddDataUInt(1);
    typename host::Dispatcher<KesCSFrame, Connection>::Context context;
    dispatcher.Dispatch(notice, context);
  };
}

}  // namespace kes::agent::operations
