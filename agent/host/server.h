// The agent's request server: one listener thread per address family accepts connections; each accepted
// connection gets a thread of its own that runs the handshake (header, cipher, SSPI) under the
// protocol's deadlines and then reads one request after another, hands each to the dispatcher with the
// client's token and administrator flag, and sends the answer back. At most kMaxHandshakes handshakes
// run at once; a connection beyond that is closed as it is accepted, so no peer can hold a listener.
//
// Pausing closes the listening sockets (connections already accepted go on) and continuing opens them
// again; stopping closes the listeners, disconnects every connection and joins every thread. Nothing is
// suspended or killed. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/host/dispatcher.h"
#include "agent/host/service.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"

namespace kes::agent::host {

using AgentDispatcher = Dispatcher<KesCSFrame, CTalkServerConnection>;

inline constexpr int kMaxHandshakes = 256;

class RequestServer : public ListenerControl {
 public:
  // port: asked of the host at each start (its ListeningPort).
  RequestServer(AgentDispatcher& dispatcher, std::function<int()> port, HandshakeLimits limits = {});
  ~RequestServer() override;

  bool StartListeners(DWORD& error) override;
  // Closes the listeners and joins their threads; connections already accepted go on.
  void StopListeners(DWORD waitMs) override;
  void SetPaused(bool paused) override;
  // The final stop: the listeners, then every connection still served, each thread ended.
  void Shutdown();

  // The port the listeners took (the one asked for, or the system's choice for port 0).
  std::uint16_t Port() const { return port_; }
  // Connections being served, their handshake included.
  int Active() const { return active_; }

 private:
  struct Listener {
    int bindChoice = 0;  // 2 IPv4, 3 IPv6
    std::shared_ptr<CTalkServerConnection> holder;
    std::thread thread;
  };
  DWORD OpenListener(Listener& listener, int port);
  void ListenLoop(Listener* listener);
  void Serve(std::shared_ptr<CTalkServerConnection> connection);
  void Track(const std::shared_ptr<CTalkServerConnection>& connection, bool add);

  AgentDispatcher& dispatcher_;
  std::function<int()> portOf_;
  HandshakeLimits limits_;
  std::mutex lock_;  // listeners, connections, pause
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::set<std::shared_ptr<CTalkServerConnection>> connections_;
  std::atomic<int> active_{0}, handshaking_{0};
  std::atomic<bool> stopping_{false}, paused_{false};
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace kes::agent::host
