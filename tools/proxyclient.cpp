#include "tools/proxyclient.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/console.h"
#include "platform/win32/errors.h"

namespace CoreObjects {

void OProxyMessage::SetInterfaceId(std::uint32_t id) { SetProperty("pxsiid", &id, sizeof id, 0, DT_UINT32); }

void OProxyMessage::SetNarrowText(const char* name, const char* text) {
  const char* value = text ? text : "";
  SetProperty(name, value, std::strlen(value) + 1, 0, DT_STRINGA);
}

}  // namespace CoreObjects

namespace Services::KCoS {

using CoreObjects::ODataObject;
using CoreObjects::OProxyMessage;
using NetworkCom::CNetComPacket;

namespace {

constexpr DWORD kNotConnected = 2250;
constexpr DWORD kNoReply = 1627;
constexpr DWORD kNoMessage = 13;
constexpr DWORD kEndedEarly = 1223;

retcode Failure(DWORD code) { return retcode::FromHRESULT(static_cast<HRESULT>(code)); }

}  // namespace

bool ReadProxyReply(const CNetComPacket& packet, ProxyReply& reply) {
  ODataObject message;
  retcode result;
  // A reply whose result does not read exactly is no success.
  if (!packet.GetDataObject("pxmsg", message) || !message.ReadRetcode("pxrc", result)) {
    reply = ProxyReply{Failure(kNoMessage), false, ODataObject()};
    return false;
  }
  const CoreObjects::OPxMethExecResult exec(message.GetObject("pxmer"));
  reply.result = result;
  reply.moreToCome = exec.MoreToCome();
  reply.data = exec.Data();
  return true;
}

CProxyClient::CProxyClient(NetworkCom::CNetCom& connection) : connection_(connection) {}

CProxyClient::~CProxyClient() { Shutdown(); }

void CProxyClient::Shutdown() { shutdown_ = true; }

bool CProxyClient::IsShutDown() const { return shutdown_ || IsRemoteShutdown(); }

// Stamps come from the transport's counter: unique in the process, so two requests made in the same
// clock tick never take each other's replies.
std::unique_ptr<CNetComPacket> CProxyClient::NewRequestPacket(const OProxyMessage& message) {
  auto packet = std::make_unique<CNetComPacket>(NetworkCom::PT_REQUEST);
  packet->AddDataObject(message, "pxmsg");
  return packet;
}

bool CProxyClient::Send(CNetComPacket& packet) { return !IsShutDown() && connection_.SendPacket(packet); }

CProxyClient::WaitEnd CProxyClient::WaitForReplyPacket(std::uint32_t stamp, DWORD timeoutMs, CoreObjects::OSignal cancel,
                                                       std::unique_ptr<CNetComPacket>& reply) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if ((reply = connection_.TakeReplyPacket(stamp))) return WaitEnd::Reply;
    if (IsShutDown()) return WaitEnd::Shutdown;
    if (cancel.IsSet()) return WaitEnd::Cancelled;
    if (!connection_.IsLinkConnected()) return WaitEnd::LinkDown;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timeoutMs != INFINITE && waited.count() > timeoutMs) return WaitEnd::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void CProxyClient::SendCancelPacket(std::uint32_t stamp) {
  if (!connection_.IsLinkConnected()) return;
  CNetComPacket cancel(NetworkCom::PT_CANCEL, stamp);
  connection_.SendPacket(cancel);
  connection_.AddCancelledId(stamp);
}

retcode CProxyClient::CreateInterface(std::uint64_t instance, std::uint32_t interfaceId, std::uint64_t handle) {
  OProxyMessage message;
  message.SetKind(PX_CREATE_INTERFACE);
  message.SetInterfaceId(interfaceId);
  message.SetUInt64("sipid", instance);
  message.SetUInt64("pxsich", handle);
  const auto packet = NewRequestPacket(message);
  retcode result;
  std::unique_ptr<CNetComPacket> reply;
  if (!Send(*packet)) {
    result = Failure(kNotConnected);
  } else if (WaitForReplyPacket(packet->GetId(), kCreateTimeoutMs, CoreObjects::OSignal(), reply) != WaitEnd::Reply) {
    // A late reply would wait in the connection's list for ever, holding its room.
    connection_.AddCancelledId(packet->GetId());
    result = Failure(kNoReply);
  } else {
    ProxyReply read;
    ReadProxyReply(*reply, read);
    result = read.result;
  }
  if (!result.IsSuccess()) {
    SendConsoleMsg(u"Failed to create interface with id %u.\n%s", interfaceId, result.GetText().c_str());
    const auto code = static_cast<DWORD>(result.GetCode());
    kes::win32::setLastError(result.GetKind() == RCK_HRESULT ? (code & 0xFFFF) : code);
  }
  return result;
}

void CProxyClient::CreateRemoteInterface(std::uint64_t instance, std::uint32_t interfaceId, std::uint64_t handle) {
  if (!IsShutDown()) CreateInterface(instance, interfaceId, handle);
}

void CProxyClient::ReleaseRemoteInterface(std::uint64_t handle) {
  OProxyMessage message;
  message.SetKind(PX_RELEASE_INTERFACE);
  message.SetUInt64("pxsich", handle);
  Send(*NewRequestPacket(message));
}

void CProxyClient::CallRemoteMethod(const char* name, std::uint64_t instance, CoreObjects::OSrvRequest request) {
  OProxyMessage message;
  message.SetKind(PX_CALL_METHOD);
  message.SetNarrowText("simid", name);
  message.SetUInt64("sipid", instance);
  message.SetObject("pxmpr", request.GetParameters());
  const auto packet = NewRequestPacket(message);
  if (!Send(*packet)) {
    request.SetResult(Failure(kNotConnected), false);
    return;
  }
  for (;;) {
    std::unique_ptr<CNetComPacket> reply;
    switch (WaitForReplyPacket(packet->GetId(), INFINITE, request.GetCancelSignal(), reply)) {
      case WaitEnd::Reply:
        break;
      case WaitEnd::Cancelled:
        SendCancelPacket(packet->GetId());
        request.SetResult(Failure(kEndedEarly), false);
        return;
      case WaitEnd::Shutdown:
        // Nothing more is sent, but the broker may still answer: its replies are not kept.
        connection_.AddCancelledId(packet->GetId());
        request.SetResult(Failure(kEndedEarly), false);
        return;
      default:
        request.SetResult(Failure(kNoReply), false);
        return;
    }
    ProxyReply read;
    if (!ReadProxyReply(*reply, read)) {
      // Whether more follows cannot be read: any later reply is dropped.
      connection_.AddCancelledId(packet->GetId());
      request.SetResult(read.result, false);
      return;
    }
    if (read.data.IsEmpty()) {
      request.SetResult(read.result, read.moreToCome);
    } else {
      request.SetResult(read.result, true);
      request.PostData(read.data, read.moreToCome);
    }
    if (!read.moreToCome) return;
    if (request.IsCancelled()) {
      SendCancelPacket(packet->GetId());
      request.SetResult(Failure(kEndedEarly), false);
      return;
    }
  }
}

void CProxyClient::SendFeedMessage(std::int32_t kind, const char* name, std::uint64_t instance) {
  OProxyMessage message;
  message.SetKind(kind);
  message.SetNarrowText("pxdfn", name);
  message.SetUInt64("sipid", instance);
  Send(*NewRequestPacket(message));
}

void CProxyClient::SubscribeRemoteFeed(const char* name, std::uint64_t instance) {
  if (IsShutDown()) return;
  {
    std::lock_guard lock(feedsLock_);
    feeds_.emplace(name ? name : "", instance);
  }
  SendFeedMessage(PX_SUBSCRIBE_FEED, name, instance);
}

void CProxyClient::UnsubscribeRemoteFeed(const char* name, std::uint64_t instance) {
  {
    std::lock_guard lock(feedsLock_);
    feeds_.erase({name ? name : "", instance});
  }
  SendFeedMessage(PX_UNSUBSCRIBE_FEED, name, instance);
}

void CProxyClient::UnsubscribeAllRemoteFeeds() {
  std::set<std::pair<std::string, std::uint64_t>> feeds;
  {
    std::lock_guard lock(feedsLock_);
    feeds.swap(feeds_);
  }
  for (const auto& [name, instance] : feeds) SendFeedMessage(PX_UNSUBSCRIBE_FEED, name.c_str(), 0);
}

}  // namespace Services::KCoS
