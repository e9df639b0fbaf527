// The link over a TCP socket: connect to each resolved address of a peer in turn, listen, accept, and
// send and receive exact byte counts with a receive time-out that bounds the whole count, however the
// peer paces its bytes. Results carry Windows Sockets codes (errno mapped once): kind 2 code 2250
// without a socket or when the peer closed, kind 2 code 1460 on a receive time-out, kind 1 with the
// socket error otherwise. One thread may send while another receives, and any thread may Interrupt or
// Close: closing wakes the calls still on the socket and waits for them before the handle is released.
// Connect, Listen and the set-up belong to the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "transport/layer.h"

namespace NetworkCom::Support {

class CNetCom_Link_SocketS : public CNetCom_Link {
 public:
  CNetCom_Link_SocketS() = default;
  ~CNetCom_Link_SocketS() override;

  std::uint8_t GetLayerType() override { return 1; }

  retcode Connect(ONetAddress address) override;
  retcode Listen(const CoreObjects::ODataObject& options) override;
  retcode Accept(std::unique_ptr<CNetCom_Link>& newLink) override;
  void Close() override;
  bool IsConnected(bool& listening) override;
  bool IsOpen() override;
  std::u16string GetPeerAddress() override;
  retcode Send(const void* bytes, std::uint32_t length) override;
  retcode Receive(void* buffer, std::uint32_t length, int timeoutMs) override;
  void DiscardPending() override;
  bool HasPendingData() override;
  std::uint32_t GetPendingSize() override;
  void Interrupt() override;

  // A new socket of the family (2 or 23) in place of the current one, with address reuse and no
  // send delay; IPv6 sockets take IPv6 only, as two listeners of both families share a port.
  retcode CreateSocket(int family);
  // Shuts down receiving, drops what is pending for a bounded time, then closes.
  void CloseSocket();
  // The socket's own time-out for each wait (SO_RCVTIMEO); -1 or 0 for none.
  void SetReceiveTimeout(int ms);

  // Adopts a connected socket (owned unless keepOpen). Close leaves a kept socket open to its owner,
  // and shuts it down only when calls still on it must be ended.
  void Attach(int socket, bool keepOpen = false);
  int GetSocket() const { return socket_; }
  int GetReceiveTimeout() const { return timeout_; }
  // Close without the graceful shutdown and drain.
  void SetNoGracefulShutdown(bool on) { noGraceful_ = on; }

 private:
  class Use;

  std::atomic<int> socket_{-1};
  std::atomic<bool> listening_{false};
  std::atomic<int> timeout_{-1};
  std::atomic<bool> keepOpen_{false};
  std::atomic<bool> noGraceful_{false};
  std::mutex sendLock_;  // one frame at a time on the wire
  // The handle against its release: blocking calls count themselves in users_, and the handle is closed
  // only once none is left, so its number cannot be reused under them.
  std::mutex fdLock_;
  std::condition_variable idle_;
  int users_ = 0;
};

}  // namespace NetworkCom::Support
