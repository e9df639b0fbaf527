// A packet-transport connection: a link and optional authentication, encryption and compression
// layers. It turns packets into wire frames (serialise, compress, encrypt, checksum, frame) and back,
// negotiates its layers with the peer, receives frames on a worker thread into a list that callers
// claim packets from by identifier, and reports errors to a registered callback.
//
// Negotiation (the driver): the client opens with a hello naming its layers, the server answers
// whether it has the same ones (kind 4 codes 5 to 7 when not); then each layer present (encryption,
// authentication, compression, in this order) runs its exchange step by step in negotiation packets
// (type 1) and becomes active once its exchange succeeded. The server speaks first in every exchange,
// each packet names what its sender does next (word 4), and a side that finishes while the peer waits
// for it still sends its packet, so neither waits for nothing. The time-out bounds each whole answer,
// and the handshake as a whole gets the time-outs of the answers it may wait for.
//
// Thread-safety: sends may come from any thread (frames go out whole); the received list and the
// given-up list are guarded; set-up (layers, callback) happens before the connection is used.
// Disconnect may run on any thread at any time. Threads are never killed: Disconnect stops the
// workers through a flag and the link's shutdown, then joins them; destruction also waits for the
// error reporters, and only then frees the layers. The error callback must not destroy the connection
// (self-delete does that).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/layer.h"
#include "transport/packet.h"

namespace NetworkCom {

class CNetCom;

// Most the received list holds. A full list makes the receive worker wait until callers take packets,
// so a peer that sends faster than they are taken, or sends packets nobody claims, is held back by the
// socket instead of costing memory. One packet of any size may always wait alone.
constexpr std::size_t kMaxHeldBytes = 64u << 20;

// What the error callback receives.
struct NetComEvent {
  std::uint32_t type = 1;  // 1: an error
  CNetCom* connection = nullptr;
  void* context = nullptr;
  std::uint32_t reserved[5] = {};
  retcode error;
};
using NetComCallback = void (*)(const NetComEvent& event);

class CNetCom {
 public:
  CNetCom() = default;
  CNetCom(const CNetCom&) = delete;
  CNetCom& operator=(const CNetCom&) = delete;
  virtual ~CNetCom();

  // Set-up, before the connection is used. The connection owns its layers.
  void SetLink(std::unique_ptr<CNetCom_Link> link);
  void SetAuthentication(std::unique_ptr<CNetCom_Authenticate> layer);
  void SetEncryption(std::unique_ptr<CNetCom_Encrypt> layer);
  void SetCompression(std::unique_ptr<CNetCom_Compression> layer);
  CNetCom_Link* GetLink() const { return link_.get(); }
  CNetCom_Authenticate* GetAuthentication() const { return auth_.get(); }
  CNetCom_Encrypt* GetEncryption() const { return encrypt_.get(); }
  CNetCom_Compression* GetCompression() const { return compress_.get(); }
  void SetErrorCallback(NetComCallback callback, void* context);
  void EnableErrorReporting(bool on) { reportErrors_ = on; }
  // Destroy the connection (on a thread of its own) once Disconnect has run; the object must have
  // been made with new.
  void SetSelfDelete(bool on) { selfDelete_ = on; }

  // True when the link exists and holds a socket.
  bool IsLinkConnected() const;

  // Sends the packet's frame on the link. False without a connected link or when the frame or the
  // send fails; failures other than time-outs (258, 1460) also go to ReportError unless a Disconnect
  // is under way.
  bool SendPacket(CNetComPacket& packet);
  // The same, destroying the packet afterwards in every case.
  bool SendPacket(std::unique_ptr<CNetComPacket> packet);
  // The frame of a packet with this connection's active compression and encryption applied; empty
  // when a layer refused.
  std::vector<std::uint8_t> BuildWireFrame(CNetComPacket& packet);
  // A frame received as header words and payload, checked and decoded by the active layers. Kind 2
  // code 87 for a malformed frame (checksum, lengths, a layer flag without its layer, a bad block).
  retcode DecodeWireFrame(const FrameHeader& header, std::vector<std::uint8_t> payload, CNetComPacket& out);
  // Reads one frame from the link (time-out in ms for the whole frame, -1 or 0 none) and decodes it.
  retcode ReceivePacket(std::unique_ptr<CNetComPacket>& out, int timeoutMs);

  // The driver: negotiates every layer with the peer on the calling thread and activates the layers on
  // success. Each answer must arrive whole within timeoutMs (-1 or 0: no limit), and the handshake
  // within the time-outs of all the answers it may wait for; a negotiation frame that announces more
  // than kMaxNegotiationPayload ends it. Failures are kind 4 results.
  retcode Negotiate(bool isClient, int timeoutMs);
  // The failing layer's own result behind the last failed negotiation (an SSPI status, say).
  retcode GetNegotiationDetail() const { return detail_; }
  // Starts the receive worker: received packets go to the list; a goodbye or a link failure stops it
  // and is reported (kind 2 code 2250 for a peer that left).
  void StartReceiving();
  // Negotiates and then receives on the negotiation worker; a failed negotiation is reported and ends
  // the connection.
  void StartNegotiation(bool isClient, int timeoutMs);

  // Claims the received packet with that identifier; null when none has arrived.
  std::unique_ptr<CNetComPacket> TakeReplyPacket(std::uint32_t id);
  // What the received list holds, in bytes (payloads and the packets themselves).
  std::size_t HeldBytes() const;
  // Claims the oldest received packet, waiting up to ms (INFINITE for no limit) while a worker receives.
  std::unique_ptr<CNetComPacket> TakeNextPacket(DWORD ms);
  // Requests given up: later replies to them are dropped on arrival.
  void AddCancelledId(std::uint32_t id);
  bool IsCancelledId(std::uint32_t id) const;

  // Once only until it ends (a call while another thread disconnects does nothing): stops the
  // workers, sends a goodbye (type 5) unless the link listens (closing the link under it when the
  // peer has not taken it within two seconds), closes the link and frees what was
  // received; then either deletes the connection (self-delete) or leaves it reusable with its layers
  // inactive.
  void Disconnect(bool sendGoodbye);
  // With reporting on, calls the callback with the error (on a short-lived thread unless synchronous)
  // and disconnects without goodbye.
  virtual void ReportError(retcode error, bool synchronous);
  // Disconnects, waits for a disconnection running elsewhere, the workers and the reporters, then
  // frees the layers.
  void DeleteLayers();
  void FreeBuffers();

  // The message formatter of result kind 4 (negotiation status); empty for unknown codes.
  static std::u16string GetNegotiationErrorText(retcode rc);

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  struct Handshake;

  bool AssembleFrame(CNetComPacket& packet, std::vector<std::uint8_t>& frame);
  retcode ReceiveFrame(std::unique_ptr<CNetComPacket>& out, const Deadline& deadline,
                       std::uint32_t maxPayload = kMaxFramePayload);
  retcode RunExchange(Support::CNetComLayerBase& layer, bool isClient, const Handshake& handshake);
  retcode ExchangeHello(bool isClient, const Handshake& handshake);
  bool SendNegotiation(CNetComPacket& packet, int nextAction);
  retcode ReceiveNegotiation(CNetComPacket& packet, int& peerAction, const Handshake& handshake);
  void SendGoodbye();
  void ReceiveLoop();
  // A packet left the received list (the list's lock held).
  void Released(const CNetComPacket& packet);
  void EndReceiving();
  void StopWorkers();
  void StopWorkersLocked();
  void JoinHelpers();
  void SetLayersActive(bool on);
  void Spawn(std::function<void()> body);

  std::unique_ptr<CNetCom_Link> link_;
  std::unique_ptr<CNetCom_Authenticate> auth_;
  std::unique_ptr<CNetCom_Encrypt> encrypt_;
  std::unique_ptr<CNetCom_Compression> compress_;

  retcode detail_;
  std::mutex sendLock_;
  std::vector<std::uint8_t> sendFrame_;
  std::mutex closeLock_;  // held by the one Disconnect that runs
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> disconnections_{0};  // Disconnects begun, so a send knows one cut it off
  std::atomic<bool> stopping_{false};
  std::atomic<bool> receiving_{false};  // a worker is in the receive loop
  std::atomic<bool> reportErrors_{false};
  std::atomic<bool> selfDelete_{false};
  NetComCallback callback_ = nullptr;
  void* context_ = nullptr;

  std::mutex workersLock_;  // the two worker handles
  std::thread receiveThread_;
  std::thread negotiateThread_;
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex helpersLock_;
  std::vector<Helper> helpers_;  // short-lived error reporters
  bool destroying_ = false;

  mutable std::mutex listLock_;
  std::condition_variable arrived_;
  std::condition_variable room_;  // the receive worker waits here while the list is full
  std::deque<std::unique_ptr<CNetComPacket>> received_;
  std::size_t held_ = 0;  // HeldBytes
  std::vector<std::uint32_t> cancelled_;
};

// The process's one connection; it has no layers until its owner gives it some.
CNetCom& GetProcessConnection();

}  // namespace NetworkCom
