// The base of every service object: an identifier, a stop signal, named data feeds, and two ways to run a
// named request: on a worker thread (Call) or in the calling thread (Execute). Threads are never
// killed: a request that its caller stopped waiting for runs to its end, and a service waits for its
// running requests before it goes away. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/srvrequest.h"

namespace CoreObjects {

// 123456789 while the object lives, 0 once destroyed.
struct UIsValid {
  static constexpr std::int32_t kValidMark = 123456789;
  std::int32_t validity = kValidMark;
  bool IsValid() const { return validity == kValidMark; }
};

}  // namespace CoreObjects

namespace Services::KCoS {

using CoreObjects::ODataFeedEvent;
using CoreObjects::ODataObject;
using CoreObjects::OSignal;
using CoreObjects::OSrvRequest;

// Service identifiers.
constexpr int kOperatorServiceId = 0xF010;
constexpr int kInventoryServiceId = 0xA010;
constexpr int kAccountServiceId = 0xD010;
constexpr int kConfigServiceId = 0xC010;
constexpr int kActiveDirectoryServiceId = 0xF012;

// Receives every object posted to the "status" feed: feed name, object, the listener's user value.
using StatusCallback = std::function<void(const char* feed, ODataObject data, int userValue)>;

class CProxyService : public CoreObjects::UIsValid {
 public:
  explicit CProxyService(int serviceId);
  CProxyService(const CProxyService&) = delete;
  CProxyService& operator=(const CProxyService&) = delete;
  virtual ~CProxyService();

  virtual CProxyService* CreateSubService(int id) = 0;
  // Destroys the whole service object through its primary base.
  virtual void DestroySelf() = 0;
  // Runs the named request; the handler sets the request's result.
  virtual void DispatchRequest(const char* name, OSrvRequest request) = 0;

  // Runs the request on another thread (one of a bounded set that the process's services share).
  // Asynchronous: returns once it is handed over. Synchronous: returns when the request is done or
  // cancelled, or cancels it when the service stops or the abort signal is set, as soon as either happens.
  // A synchronous request whose abort is the caller's time limit (OTimeLimit) runs in the calling thread,
  // whose thread state is cleared afterwards, and is cancelled when it ends if the limit or the stop came.
  void Call(const char* name, OSrvRequest request, bool async, OSignal abort);
  void Execute(OSrvRequest request, const char* name);

  void PostFeedData(const char* feedName, ODataObject data);
  void SubscribeFeed(const char* feedName, ODataFeedEvent subscriber);
  // Delivers every object posted to "status" to the callback on a thread of its own until stop is set
  // (the service's destruction sets it too).
  void StartStatusListener(StatusCallback callback, OSignal stop, int userValue);

  // The remote hooks: announced to the registered remote channel (core/remotechannel.h) with this
  // object as the client handle; nothing without a channel. The instance is 0 for a top-level service,
  // else the service that made this one.
  void CreateRemoteInterface(const CProxyService* instance = nullptr);
  void ReleaseRemoteInterface();
  static void CallRemoteMethod(const char* name, const CProxyService* instance, OSrvRequest request);
  static void SubscribeRemoteFeed(const char* name, const CProxyService* instance);
  static void UnsubscribeRemoteFeed(const char* name, const CProxyService* instance);
  static void UnsubscribeAllRemoteFeeds();

  int GetServiceId() const { return serviceId_; }
  OSignal GetStopSignal() const { return stop_; }

 protected:
  // Sets the stop signal, stops every feed and waits for the running requests. A derived service calls
  // it first thing in its destructor, while the members its handlers use still exist; running it again
  // does nothing.
  void StopService();

 private:
  void CallHere(const char* name, OSrvRequest request, OSignal limit);
  void WorkerStarted();
  void WorkerEnded();

  int serviceId_;
  OSignal stop_;
  std::mutex feedsLock_;
  std::map<std::string, CoreObjects::ODataFeeders> feeds_;
  std::mutex workersLock_;
  std::condition_variable workersEnded_;
  int runningWorkers_ = 0;
  bool stopped_ = false;
};

}  // namespace Services::KCoS
