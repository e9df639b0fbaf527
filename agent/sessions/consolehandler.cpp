#include "agent/sessions/consolehandler.h"

#include <new>

#include "agent/host/helperroutes.h"
#include "agent/sessions/console.h"
#include "collectors/accounts.h"
#include "platform/win32/errors.h"

namespace kes::agent::sessions {
namespace {

using Context = ConsoleDispatcher::Context;

// The request's connection as the console's peer; freeing it closes the connection. The connection
// keeps its place under the agent's limits until then.
class ConnectionPeer : public ConsolePeer {
 public:
  ConnectionPeer(std::shared_ptr<CTalkServerConnection> connection, std::shared_ptr<host::ConnectionPlace> place)
      : connection_(std::move(connection)), place_(std::move(place)) {}
  ~ConnectionPeer() override { Close(); }
  bool Read(void* data, std::uint32_t size) override { return connection_->ReadBytes(data, size) == 0; }
  bool Write(const void* data, std::uint32_t size) override { return connection_->SendBytes(data, size) == 0; }
  bool IsConnected() const override { return connection_->IsConnected(); }
  void Close() override {
    connection_->Disconnect();
    if (place_) place_->End();
  }

 private:
  std::shared_ptr<CTalkServerConnection> connection_;
  std::shared_ptr<host::ConnectionPlace> place_;
};

void SendAnswer(CTalkServerConnection& connection, KesCSFrame& frame, DWORD code) {
  frame.RemoveAllData();
  host::SetAnswer(frame, code, host::AnswerForm::Raw);
  const std::vector<std::uint8_t> wire = frame.ToWire();
  connection.Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
}

// Starts a server on the connection: the answer goes out after the start, whatever it gave, and before
// the relay reads anything the client sent after its request.
DWORD StartConsole(const machine::Machine& computer, KesCSFrame& frame, Context& context, accounts::TokenPtr token) {
  if (!context.connection) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<ConsoleRedirectServer> created(new (std::nothrow) ConsoleRedirectServer(computer));
  if (!created) return ERROR_NOT_ENOUGH_MEMORY;
  ConsoleRedirectServer* server = ConsoleServers::Instance().Add(std::move(created));
  const std::shared_ptr<CTalkServerConnection> connection = context.connection;
  const DWORD rc = server->Start(std::make_unique<ConnectionPeer>(connection, context.place), std::move(token),
                                 [&](DWORD result) { SendAnswer(*connection, frame, result); });
  // A server that did not start is freed with the connection.
  if (rc != 0) server->EndSession();
  context.handedOver = true;
  return rc;
}

DWORD RemoteConsole(ConsoleDispatcher& dispatcher, const machine::Machine& computer, KesCSFrame& frame,
                    Context& context) {
  const std::int32_t authMode = frame.GetDataIntByName(u"authMode", 0);
  if (authMode == 1) {
    const std::u16string account = frame.GetDataStringByName(u"account");
    const std::u16string password = frame.GetDataStringByName(u"pwd");
    frame.RemoveAllData();
    if (account.empty()) return ERROR_INVALID_PARAMETER;
    accounts::TokenPtr token;
    if (const DWORD rc =
            helpers::LogonForPeer(computer, account, password, host::ConnectionGuesses(context.state), token))
      return rc;
    bool admin = false;
    if (collectors::IsTokenLocalAdmin(computer, token, admin) != 0 || !admin) return ERROR_ACCESS_DENIED;
    return StartConsole(computer, frame, context, std::move(token));
  }
  if (!context.clientIsAdmin) {
    frame.RemoveAllData();
    return ERROR_ACCESS_DENIED;
  }
  if (frame.session == -1) {
    frame.RemoveAllData();
    return StartConsole(computer, frame, context, context.clientToken);
  }
  // Another session: its user helper serves the console on this connection; 0 means the active one.
  const host::CommandRow* own = host::FindCommand(frame.ID);
  if (!own) return ERROR_INVALID_FUNCTION;
  host::CommandRow row = *own;
  row.route = host::Route::Helper;
  row.helper = host::HelperKind::User;
  row.helperLimitMs = 30000;
  row.helperConnection = true;
  if (frame.session == 0) frame.session = -1;
  if (!dispatcher.Forward(frame, context, row)) {
    frame.RemoveAllData();
    return ERROR_NOT_SUPPORTED;
  }
  return frame.resultCode;
}

}  // namespace

void RegisterConsoleHandler(ConsoleDispatcher& dispatcher, machine::Machine computer) {
  dispatcher.Register("RemoteConsole", [&dispatcher, computer](KesCSFrame& frame, Context& context) {
    return RemoteConsole(dispatcher, computer, frame, context);
  });
}

}  // namespace kes::agent::sessions
