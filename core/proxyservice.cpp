#include "core/proxyservice.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace Services::KCoS {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}

CProxyService::CProxyService(int serviceId) : serviceId_(serviceId) {}

CProxyService::~CProxyService() {
  StopService();
  ReleaseRemoteInterface();
  validity = 0;
}

void CProxyService::StopService() {
  {
    std::lock_guard lock(workersLock_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.Set();
  {
    std::lock_guard lock(feedsLock_);
    for (auto& [name, feeders] : feeds_) {
      feeders.StopAll();
      UnsubscribeRemoteFeed(name.c_str(), this);
    }
    feeds_.clear();
  }
  std::unique_lock lock(workersLock_);
  workersEnded_.wait(lock, [this] { return runningWorkers_ == 0; });
}

void CProxyService::WorkerStarted() {
  std::lock_guard lock(workersLock_);
  ++runningWorkers_;
}

// Notified under the lock: once the waiting destructor has the lock, this worker no longer touches the service.
void CProxyService::WorkerEnded() {
  std::lock_guard lock(workersLock_);
  --runningWorkers_;
  workersEnded_.notify_all();
}

void CProxyService::Call(const char* name, OSrvRequest request, bool async, OSignal abort) {
  WorkerStarted();
  try {
    std::thread([this, request, name = std::string(name ? name : "")] {
      Execute(request, name.c_str());
      WorkerEnded();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: answer the request so a synchronous caller does not wait for the service to stop.
    WorkerEnded();
    request.SetResult(retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)), false);
  }
  if (async) return;
  // Polls through its own handle: the service may be gone by the time its stop is seen.
  OSignal stop = stop_;
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    if (stop.IsSet() || abort.Wait(0)) {
      request.Cancel();
      return;
    }
    if (request.GetDoneSignal().IsSet() || request.IsCancelled()) return;
  }
}

void CProxyService::Execute(OSrvRequest request, const char* name) { DispatchRequest(name, request); }

void CProxyService::PostFeedData(const char* feedName, ODataObject data) {
  CoreObjects::ODataFeeders feeders;
  {
    std::lock_guard lock(feedsLock_);
    feeders = feeds_[feedName ? feedName : ""];
  }
  feeders.Post(data);
}

void CProxyService::SubscribeFeed(const char* feedName, ODataFeedEvent subscriber) {
  CoreObjects::ODataFeeders feeders;
  bool first = false;
  {
    std::lock_guard lock(feedsLock_);
    first = !feeds_.contains(feedName ? feedName : "");
    feeders = feeds_[feedName ? feedName : ""];
  }
  feeders.Add(subscriber);
  if (first) SubscribeRemoteFeed(feedName ? feedName : "", this);
}

// The subscriber joins the feed before the thread starts, so the thread never needs the service: a
// service destroyed at once still stops the listener.
void CProxyService::StartStatusListener(StatusCallback callback, OSignal stop, int userValue) {
  ODataFeedEvent subscriber;
  subscriber.SetStopSignal(stop);
  SubscribeFeed("status", subscriber);
  try {
    std::thread([subscriber, callback = std::move(callback), userValue]() mutable {
      while (subscriber.WaitForData()) {
        if (subscriber.HasBody() && !subscriber.IsStopped()) callback("status", subscriber.PopData(), userValue);
      }
    }).detach();
  } catch (const std::system_error&) {
    subscriber.Stop();
  }
}

}  // namespace Services::KCoS
