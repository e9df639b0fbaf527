// The client half of the proxy protocol through which the tools manager's services announce
// themselves, run method calls and subscribe to data feeds at a broker: OProxyMessage records carried
// as the "pxmsg" entry of packets on one packet-transport connection, replies matched by the packet
// stamp. Registered as the services' remote channel. Any thread may call; each call owns its packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/remotechannel.h"
#include "core/retcode.h"
#include "transport/netcom.h"

namespace CoreObjects {

// One message: "pxid" (the kind), "pxsiid", "sipid", "pxsich", "simid", "pxdfn", "pxmpr"; replies
// carry "pxrc" and "pxmer".
class OProxyMessage : public ODataObject {
 public:
  OProxyMessage() = default;
  explicit OProxyMessage(const ODataObject& values) : ODataObject(values) {}

  // Typed as the broker reads them: "pxsiid" a 32-bit value (type 10), the texts narrow (type 16).
  void SetKind(std::int32_t kind) { SetInt32("pxid", kind); }
  void SetInterfaceId(std::uint32_t id);
  void SetNarrowText(const char* name, const char* text);
};

// "mdc" (more data for the same call) and "mrd" (the result data).
class OPxMethExecResult : public ODataObject {
 public:
  OPxMethExecResult() = default;
  explicit OPxMethExecResult(const ODataObject& values) : ODataObject(values) {}
  bool MoreToCome() const { return GetBool("mdc"); }
  ODataObject Data() const { return GetObject("mrd"); }
};

}  // namespace CoreObjects

namespace Services::KCoS {

enum ProxyMessageKind : std::int32_t {
  PX_CREATE_INTERFACE = 30,
  PX_RELEASE_INTERFACE = 31,
  PX_CALL_METHOD = 32,
  PX_SUBSCRIBE_FEED = 40,
  PX_UNSUBSCRIBE_FEED = 41,
};

// What one reply of a method call says: the broker's result, whether more follows, and the data.
struct ProxyReply {
  retcode result;
  bool moreToCome = false;
  CoreObjects::ODataObject data;
};
// Reads a reply packet: false (the result kind 2 code 13) for one without a "pxmsg" object or whose
// message holds no "pxrc" result that reads.
bool ReadProxyReply(const NetworkCom::CNetComPacket& packet, ProxyReply& reply);

class CProxyClient final : public IRemoteChannel {
 public:
  static constexpr DWORD kCreateTimeoutMs = 2500;
  static constexpr DWORD kPollMs = 10;

  // The connection must outlive the client; by default the process's one connection.
  explicit CProxyClient(NetworkCom::CNetCom& connection = NetworkCom::GetProcessConnection());
  ~CProxyClient() override;

  // Kind 2 code 2250 when the message cannot be sent, 1627 without a reply in time, 13 for a reply
  // without a message, else the broker's result. A failure is also posted as an information console
  // message and left as the thread's last error.
  retcode CreateInterface(std::uint64_t instance, std::uint32_t interfaceId, std::uint64_t handle);

  void CreateRemoteInterface(std::uint64_t instance, std::uint32_t interfaceId, std::uint64_t handle) override;
  void ReleaseRemoteInterface(std::uint64_t handle) override;
  // Fills the request's results and data as replies arrive; its done signal is set with the last. Kind 2
  // code 2250 when not sent, 1627 when the link goes down, 13 for a reply without a message, 1223 when
  // the call ended early (cancelled by its requester, which costs one cancel packet, or shut down).
  void CallRemoteMethod(const char* name, std::uint64_t instance, CoreObjects::OSrvRequest request) override;
  void SubscribeRemoteFeed(const char* name, std::uint64_t instance) override;
  void UnsubscribeRemoteFeed(const char* name, std::uint64_t instance) override;
  // Unsubscribes every feed still subscribed.
  void UnsubscribeAllRemoteFeeds() override;

  // Ends every wait at once, sends nothing more.
  void Shutdown();

 private:
  enum class WaitEnd { Reply, Cancelled, Shutdown, LinkDown, TimedOut };
  std::unique_ptr<NetworkCom::CNetComPacket> NewRequestPacket(const CoreObjects::OProxyMessage& message);
  bool Send(NetworkCom::CNetComPacket& packet);
  WaitEnd WaitForReplyPacket(std::uint32_t stamp, DWORD timeoutMs, CoreObjects::OSignal cancel,
                             std::unique_ptr<NetworkCom::CNetComPacket>& reply);
  void SendCancelPacket(std::uint32_t stamp);
  void SendFeedMessage(std::int32_t kind, const char* name, std::uint64_t instance);
  bool IsShutDown() const;

  NetworkCom::CNetCom& connection_;
  std::atomic<bool> shutdown_{false};
  std::mutex feedsLock_;
  std::set<std::pair<std::string, std::uint64_t>> feeds_;
};

}  // namespace Services::KCoS
