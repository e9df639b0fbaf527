// The layers of a packet-transport connection: one link that moves bytes, and optional
// authentication, encryption and compression layers that negotiate with the peer and then transform
// payloads. Every layer has the same four operations; the connection calls a layer's transforms only
// while its active flag is set. A layer belongs to one connection and is used by one thread at a time,
// except the active flag, which any thread may read or change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "transport/address.h"

namespace NetworkCom {

class CNetComPacket;

// A user's credentials: "uid" (domain\user, or a user alone) and "pwd".
class OCredentials : public CoreObjects::ODataObject {
 public:
  OCredentials() = default;
  OCredentials(const CoreObjects::ODataObject& other) : ODataObject(other) {}  // shares the body

  std::u16string GetUid() const { return GetStringW("uid"); }
  std::u16string GetPwd() const { return GetStringW("pwd"); }
  void SetUid(const std::u16string& uid) { SetStringW("uid", uid); }
  void SetPwd(const std::u16string& pwd) { SetStringW("pwd", pwd); }
  // "uid" split at its first backslash; without one the whole text is the user and domain is empty.
  void splitUid(std::u16string& domain, std::u16string& user) const;
};

namespace Support {

// What the driver does after a negotiation step.
enum NegotiateAction : int {
  NA_FINISHED = 1,          // the step's result says how
  NA_SEND_AND_FINISH = 2,   // send this side's packet, then done
  NA_SEND_AND_WAIT = 3,     // send this side's packet and call again with the peer's answer
};

class CNetComLayerBase {
 public:
  CNetComLayerBase() = default;
  CNetComLayerBase(const CNetComLayerBase&) = delete;
  CNetComLayerBase& operator=(const CNetComLayerBase&) = delete;
  virtual ~CNetComLayerBase() = default;

  virtual std::uint8_t GetLayerType() { return 1; }
  // One step of this layer's exchange: reads the peer's entries from its packet, writes this side's
  // entries into its own (the client writes clientToServer, the server serverToClient).
  virtual retcode Negotiate(bool isClient, int step, CNetComPacket& clientToServer, CNetComPacket& serverToClient,
                            int& nextAction);
  // Undoes this layer's transform of a received payload when headerFlag says it was applied. No output
  // means the input stands.
  virtual bool DecodeIncoming(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                              std::optional<std::vector<std::uint8_t>>& output);
  // Transforms an outgoing payload in place and sets its header flag (0 when left alone).
  virtual bool EncodeOutgoing(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload);

  bool IsLayerActive() const { return active_; }
  void SetLayerActive(bool active) { active_ = active; }

 private:
  std::atomic<bool> active_{false};
};

}  // namespace Support

// The link moves bytes between two ends. Send and Receive may run on two threads at once; the other
// operations belong to the link's owner.
class CNetCom_Link : public Support::CNetComLayerBase {
 public:
  virtual retcode Connect(ONetAddress address) = 0;
  // Options: "sockbt" (which socket family) and "sockp" (the port), as an ONetConnector carries them.
  virtual retcode Listen(const CoreObjects::ODataObject& options) = 0;
  virtual retcode Accept(std::unique_ptr<CNetCom_Link>& newLink) = 0;
  virtual void Close() = 0;
  // False without a connection; otherwise true, with listening set for a listening link.
  virtual bool IsConnected(bool& listening) = 0;
  virtual bool IsOpen() = 0;
  virtual std::u16string GetPeerAddress() = 0;
  // Writes all bytes.
  virtual retcode Send(const void* bytes, std::uint32_t length) = 0;
  // Reads exactly length bytes; timeoutMs -1 waits without limit.
  virtual retcode Receive(void* buffer, std::uint32_t length, int timeoutMs) = 0;
  virtual void DiscardPending() = 0;
  virtual bool HasPendingData() = 0;
  virtual std::uint32_t GetPendingSize() = 0;
  // Wakes a thread blocked in Receive or Accept, which then ends; sending stays possible.
  virtual void Interrupt() = 0;
};

class CNetCom_Encrypt : public Support::CNetComLayerBase {};

// Authentication layers also carry the peer's identity.
class CNetCom_Authenticate : public Support::CNetComLayerBase {
 public:
  virtual void SetCredentials(const std::u16string& targetName, const OCredentials& credentials) = 0;
  // Runs the calling thread as the authenticated client until RevertImpersonation.
  virtual retcode Impersonate() = 0;
  virtual void RevertImpersonation() = 0;
  virtual OCredentials GetCredentials() = 0;
};

class CNetCom_Compression : public Support::CNetComLayerBase {};

}  // namespace NetworkCom
