// The remote channel of the service objects: where a program that runs its services through a broker
// registers the client of that protocol. Without one (every program but the tools manager) the remote
// hooks do nothing. After the central services are shut down the hooks do nothing either, until a new
// start clears the switch. Thread-safe; the channel must outlive its registration.
#pragma once

#include <cstdint>

#include "core/srvrequest.h"

namespace Services::KCoS {

class IRemoteChannel {
 public:
  virtual ~IRemoteChannel() = default;
  // handle: the local service object's identity within the process.
  virtual void CreateRemoteInterface(std::uint64_t instance, std::uint32_t interfaceId, std::uint64_t handle) = 0;
  virtual void ReleaseRemoteInterface(std::uint64_t handle) = 0;
  virtual void CallRemoteMethod(const char* name, std::uint64_t instance, CoreObjects::OSrvRequest request) = 0;
  virtual void SubscribeRemoteFeed(const char* name, std::uint64_t instance) = 0;
  virtual void UnsubscribeRemoteFeed(const char* name, std::uint64_t instance) = 0;
  virtual void UnsubscribeAllRemoteFeeds() = 0;
};

// Null removes it.
void SetRemoteChannel(IRemoteChannel* channel);
// The registered channel while not shut down, else null.
IRemoteChannel* GetRemoteChannel();
void SetRemoteShutdown(bool shutdown);
bool IsRemoteShutdown();

}  // namespace Services::KCoS
