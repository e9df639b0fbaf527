#include "echo_server.h"

#include <algorithm>

#include "agent/protocol/frame.h"

namespace kes::agent::testing {

bool EchoServer::Start(std::uint16_t port) {
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(2);
  connector.SetListenPort(port);
  connector.SetConnectionType(1);
  if (!listener_.Listen(connector).IsSuccess()) return false;
  port_ = listener_.LocalPort();
  listenThread_ = std::thread([this] { Listen(); });
  return true;
}

void EchoServer::Stop() {
  if (!listenThread_.joinable()) return;
  stopping_ = true;
  listener_.Disconnect();
  listenThread_.join();
  // Joined, not only counted down: a thread still ending while the process exits frees memory beside the
  // libraries' own exit handlers.
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void EchoServer::Listen() {
  while (!stopping_) {
    std::unique_ptr<CTalkServerConnection> connection;
    if (!listener_.Accept(connection).IsSuccess()) {
      if (stopping_ || !listener_.IsConnected()) return;
      continue;
    }
    ++active_;
    std::lock_guard guard(lock_);
    workers_.emplace_back([this, c = std::move(connection)]() mutable { Serve(std::move(c)); });
  }
}

void EchoServer::Serve(std::unique_ptr<CTalkServerConnection> connection) {
  const auto start = Clock::now();
  connection->SetIdleLimit(idleLimitMs_);
  connection->SetMessageLimit(std::min(idleLimitMs_, kDefaultMessageLimitMs));
  const retcode rc = connection->Authenticate(limits_);
  {
    std::lock_guard guard(lock_);
    outcomes_.push_back(
        {rc.ToHRESULT(), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)});
  }
  changed_.notify_all();
  std::vector<std::uint8_t> message;
  HRESULT closed = 0;
  while (rc.IsSuccess() && (closed = connection->Receive(message)) == 0) {
    KesCSFrame request;
    request.FromWire(message.data(), message.size());
    if (request.ID == 2) break;
    KesCSFrame answer;
    if (request.ID == 1) {
      answer.CopyFrom(request);
    } else if (request.ID >= kUnservedIds) {
      answer.ID = 0;
      answer.frameType = 1;
      answer.resultCode = 1;
    } else {
      kes::accounts::TokenPtr token;
      connection->ImpersonateClient(&token);
      connection->RevertClient();
      answer.ID = request.ID;
      answer.frameType = 1;
      answer.resultCode = static_cast<std::uint32_t>(request.GetDataIntByName(u"result"));
      answer.AppendData(request);
      answer.AddDataString(connection->ClientName(), u"user");
      answer.AddDataString(token ? token->user().text() : std::u16string(), u"sid");
      answer.AddDataUInt(token && token->isAdministrator() ? 1 : 0, u"admin");
    }
    const auto wire = answer.ToWire();
    if (connection->Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1) != 0) break;
  }
  connection.reset();
  std::lock_guard guard(lock_);
  if (rc.IsSuccess()) closes_.push_back(closed);
  --active_;
  changed_.notify_all();
}

std::vector<EchoServer::Outcome> EchoServer::Outcomes() const {
  std::lock_guard guard(lock_);
  return outcomes_;
}

std::vector<HRESULT> EchoServer::Closes() const {
  std::lock_guard guard(lock_);
  return closes_;
}

bool EchoServer::WaitIdle(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return outcomes_.size() >= count && active_.load() == 0; });
}

}  // namespace kes::agent::testing
