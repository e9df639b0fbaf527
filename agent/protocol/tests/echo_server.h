// Test support: the server half of the agent protocol with an echo dispatcher. The listener thread only
// accepts; each connection authenticates and is served on its own thread. A request is answered with its
// own items followed by "user" (DOMAIN\name), "sid" and "admin" (1 or 0) of the authenticated client; an
// item "result" becomes the answer's result code. Frame 1 comes back unchanged, frame 2 ends the connection,
// and an ID from kUnservedIds on is answered as the agent answers a request it does not serve.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/protocol/server.h"

namespace kes::agent::testing {

inline constexpr std::int32_t kUnservedIds = 1000;

class EchoServer {
 public:
  // The idle limit bounds both the wait for a request and the time one takes once begun.
  explicit EchoServer(HandshakeLimits limits = {}, int idleLimitMs = kDefaultIdleLimitMs)
      : limits_(limits), idleLimitMs_(idleLimitMs) {}
  ~EchoServer() { Stop(); }

  // Listens on IPv4 (port 0: one the system chooses).
  bool Start(std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const { return port_; }

  // One handshake's outcome, in the order they ended.
  struct Outcome {
    HRESULT result = 0;
    std::chrono::milliseconds elapsed{0};
  };
  std::vector<Outcome> Outcomes() const;
  // Authenticated connections whose service ended, by what ended them.
  std::vector<HRESULT> Closes() const;
  // Connections still being served.
  int Active() const { return active_.load(); }
  // Waits until count handshakes have ended and no connection is served; false after the time-out.
  bool WaitIdle(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Listen();
  void Serve(std::unique_ptr<CTalkServerConnection> connection);

  HandshakeLimits limits_;
  int idleLimitMs_;
  CTalkServerConnection listener_;
  std::uint16_t port_ = 0;
  std::thread listenThread_;
  std::vector<std::thread> workers_;  // with lock_
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
  std::vector<HRESULT> closes_;
  std::atomic<int> active_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kes::agent::testing
