#include "core/remotechannel.h"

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

}  // namespace Services::KCoS
