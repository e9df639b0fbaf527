#include "core/remotechannel.h"

#include "core/proxyservice.h"

#include <atomic>

namespace Services::KCoS {
namespace {

std::atomic<IRemoteChannel*> gChannel{nullptr};
std::atomic<bool> gShutdown{false};

}  // namespace

void SetRemoteChannel(IRemoteChannel* channel) { gChannel = channel; }

IRemoteChannel* GetRemoteChannel() { return gShutdown ? nullptr : gChannel.load(); }

void SetRemoteShutdown(bool shutdown) { gShutdown = shutdown; }

bool IsRemoteShutdown() { return gShutdown; }

namespace {

std::uint64_t HandleOf(const CProxyService* service) { return reinterpret_cast<std::uintptr_t>(service); }

}  // namespace

void CProxyService::CreateRemoteInterface(const CProxyService* instance) {
  if (IRemoteChannel* channel = GetRemoteChannel())
    channel->CreateRemoteInterface(HandleOf(instance), static_cast<std::uint32_t>(serviceId_), HandleOf(this));
}

void CProxyService::ReleaseRemoteInterface() {
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->ReleaseRemoteInterface(HandleOf(this));
}

void CProxyService::CallRemoteMethod(const char* name, const CProxyService* instance, OSrvRequest request) {
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->CallRemoteMethod(name, HandleOf(instance), request);
}

void CProxyService::SubscribeRemoteFeed(const char* name, const CProxyService* instance) {
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->SubscribeRemoteFeed(name, HandleOf(instance));
}

void CProxyService::UnsubscribeRemoteFeed(const char* name, const CProxyService* instance) {
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->UnsubscribeRemoteFeed(name, HandleOf(instance));
}

void CProxyService::UnsubscribeAllRemoteFeeds() {
  if (IRemoteChannel* channel = GetRemoteChannel()) channel->UnsubscribeAllRemoteFeeds();
}

}  // namespace Services::KCoS
