// Test support: a fake agent that answers what a test scripts (the server half of the agent protocol),
// for clients' handling of answers no real agent gives. One connection at a time, authenticated against
// the NTLM user file as the computer KESTRAVA_COMPUTERNAME names.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"

namespace kes::agent::testing {

class FakeAgent {
 public:
  using Script = std::function<void(CTalkServerConnection&, KesCSFrame& request)>;
  explicit FakeAgent(Script script) : script_(std::move(script)) {
    NetworkCom::ONetConnector connector;
    connector.SetBindChoice(2);
    connector.SetListenPort(0);
    connector.SetConnectionType(1);
    listening_ = listener_.Listen(connector).IsSuccess();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() {
    stopping_ = true;
    listener_.Disconnect();
    {
      // A client that keeps its connection open would hold the serving thread in its read.
      std::lock_guard lock(currentMu_);
      if (current_) current_->Disconnect();
    }
    thread_.join();
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool Listening() const { return listening_; }
  std::uint16_t Port() const { return listener_.LocalPort(); }

  static void Answer(CTalkServerConnection& connection, KesCSFrame& answer) {
    answer.frameType = 1;
    const auto wire = answer.ToWire();
    connection.Send(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
  }

 private:
  void Serve() {
    while (listening_ && !stopping_) {
      std::unique_ptr<CTalkServerConnection> connection;
      if (!listener_.Accept(connection).IsSuccess()) {
        if (stopping_ || !listener_.IsConnected()) return;
        continue;
      }
      {
        std::lock_guard lock(currentMu_);
        if (stopping_) return;
        current_ = connection.get();
      }
      if (connection->Authenticate().IsSuccess()) {
        std::vector<std::uint8_t> message;
        while (!stopping_ && connection->Receive(message) == 0) {
          KesCSFrame request;
          if (!request.FromWire(message.data(), message.size()) || request.ID == 2) break;
          script_(*connection, request);
        }
      }
      std::lock_guard lock(currentMu_);
      current_ = nullptr;
    }
  }

  Script script_;
  CTalkServerConnection listener_;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex currentMu_;
  CTalkServerConnection* current_ = nullptr;
  std::thread thread_;
};

}  // namespace kes::agent::testing
