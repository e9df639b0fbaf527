#include "agent/host/helperroutes.h"

#include "agent/helpers/requests.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"

namespace kes::agent::host {

helpers::PasswordGuesses* ConnectionGuesses(const std::shared_ptr<ConnectionState>& state) {
  if (!state) return nullptr;
  return &state->Get<helpers::PasswordGuesses>(helpers::PasswordGuesses{state->peer()});
}

AgentDispatcher::Forwarder HelperForwarder(helpers::KesServerUIProxy& proxy) {
  using Context = AgentDispatcher::Context;
  return [&proxy](KesCSFrame& frame, Context& context, const CommandRow& row) {
    const DWORD limit = row.helperLimitMs == kNoLimit ? kWaitForever : row.helperLimitMs;
    CTalkServerConnection* connection = row.helperConnection ? context.connection.get() : nullptr;
    if (connection) {
      // The helper serves the connection as its client, whom only the agent names.
      if (!context.clientToken) {
        frame.RemoveAllData();
        return SetAnswer(frame, kAccessDeniedRaw, AnswerForm::Raw);
      }
      helpers::RemoveReservedItems(frame);
      // The wait on the helper holds the frame as it goes, not what came with it.
      connection->HoldMessage(frame.Held());
      frame.AddDataString(helpers::ClientIdentityText(*context.clientToken), helpers::kClientIdentityItem);
      if (const helpers::PasswordGuesses* guesses = ConnectionGuesses(context.state))
        frame.AddDataUInt(static_cast<std::uint32_t>(guesses->wrong), helpers::kClientGuessesItem);
    }
    // A session without its user lends a plain client no helper of the agent's own rights. (A handler's
    // forward that names no client chose the helper itself.)
    const bool systemFallback = context.clientIsAdmin || !context.clientToken;
    helpers::Forwarded sent =
        proxy.ForwardRequestToSessionServer(frame, connection, row.helper == HelperKind::User, limit, systemFallback);
    // Not passed, or refused by a helper that let go of it: the agent goes on serving it.
    if (!connection || !sent.passed || (sent.exchange == 0 && frame.resultCode != 0)) return;
    const std::vector<std::uint8_t> wire = frame.ToWire();
    connection->Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
    context.handedOver = true;
    // A failed exchange leaves unknown whether the helper took it: ended for both rather than read by two.
    if (sent.exchange != 0) return connection->Disconnect();
    // The connection now belongs to the helper: the answer went out here and the agent lets go of it.
    connection->Release();
    context.toHelper = true;
    context.helperEnd = std::move(sent.helperEnd);
  };
}

AgentDispatcher::Forwarder AllSessionsForwarder(helpers::KesServerUIProxy& proxy) {
  return [&proxy](KesCSFrame& frame, AgentDispatcher::Context&, const CommandRow& row) {
    proxy.RunRequestInAllSessions(frame, row.helper == HelperKind::User, row.allSessionsWait);
  };
}

void RegisterHelperRoutes(AgentDispatcher& dispatcher, helpers::KesServerUIProxy& proxy,
                          const machine::Machine& computer, DWORD transferLimitMs) {
  using Context = AgentDispatcher::Context;
  dispatcher.SetHelperForwarder(HelperForwarder(proxy));
  dispatcher.SetAllSessionsForwarder(AllSessionsForwarder(proxy));
  dispatcher.SetSessionOwner([computer](std::int32_t& session, const accounts::TokenPtr& client) {
    // Any other negative id lets the token's opening pick a session: not the one the request names.
    if (session < -1) return false;
    const DWORD id = session == -1 ? collectors::GetSessionIdByKind(computer, 1) : static_cast<DWORD>(session);
    if (static_cast<std::int32_t>(id) < 0) return false;
    session = static_cast<std::int32_t>(id);
    accounts::TokenPtr user;
    return collectors::OpenSessionUserToken(computer, user, id) == 0 && user && user->user() == client->user();
  });
  // The handlers below leave a complete answer: their own in W form, or a helper's as it came.
  dispatcher.Register("NotifyEnvironmentChange", [&proxy](KesCSFrame& frame, Context&) {
    helpers::ServeEnvironmentNotice(proxy, frame);
    return static_cast<DWORD>(frame.resultCode);
  });
  dispatcher.Register("RunAsFileRequest", [&proxy, computer](KesCSFrame& frame, Context& context) {
    helpers::ServeRunAsFileRequest(computer, proxy, frame, context.clientToken, context.clientIsAdmin,
                                   ConnectionGuesses(context.state));
    return static_cast<DWORD>(frame.resultCode);
  });
  auto transfer = [&proxy, computer, transferLimitMs](KesCSFrame& frame, Context& context) {
    const helpers::Forwarded sent = helpers::ServeFileTransfer(computer, proxy, frame, context.connection.get(),
                                                               context.clientToken, transferLimitMs);
    // A helper that moved bytes on the connection and did not give it back in step leaves unknown where
    // its stream and counters stand: ended for both rather than read by two, and no answer goes.
    if (sent.passed && (sent.exchange != 0 || !sent.caughtUp)) {
      context.connection->Disconnect();
      context.handedOver = true;
    }
    return static_cast<DWORD>(frame.resultCode);
  };
  dispatcher.Register("PrepareFileTransfer", transfer);
  dispatcher.Register("TransferFile", transfer);
}

}  // namespace kes::agent::host
