#include "core/proxyservice.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/sync/threadstate.h"

namespace Services::KCoS {

namespace {

// Used only when a signal cannot be waited on.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The threads that run requests, shared by every service of the process. An idle thread takes the next
// request; a new one is made while none is idle, up to a bound beyond which requests wait their turn.
// A request made from a request's own thread may always have a new one, so handlers that wait for
// requests of their own never wait for each other. Threads idle for a while end.
class RequestThreads {
 public:
  // Never destroyed: its threads may outlive the statics of the process.
  static RequestThreads& Instance() {
    static RequestThreads* threads = new RequestThreads;
    return *threads;
  }

  // False when no thread could be made to run it.
  bool Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      ready_.notify_one();
      return true;
    }
    if (threads_ >= kBound && !onRequestThread) return true;
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ > 0) return true;
      tasks_.pop_back();
      return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kBound = 256;
  static constexpr auto kIdleLifetime = std::chrono::seconds(10);
  static thread_local bool onRequestThread;

  void Work() {
    onRequestThread = true;
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, kIdleLifetime, [this] { return !tasks_.empty(); });
        --idle_;
        if (!woken) break;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      // The next request starts as on a new thread, not as whom the last one impersonated.
      kes::sync::resetThreadState();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

thread_local bool RequestThreads::onRequestThread = false;

}  // namespace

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
  if (!async && abort.IsTimeLimit()) {
    CallHere(name, request, abort);
    return;
  }
  WorkerStarted();
  const bool started = RequestThreads::Instance().Run([this, request, name = std::string(name ? name : "")] {
    Execute(request, name.c_str());
    WorkerEnded();
  });
  if (!started) {
    // No thread: answer the request so a synchronous caller does not wait for the service to stop.
    WorkerEnded();
    request.SetResult(retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)), false);
  }
  if (async) return;
  // Waits through its own handle: the service may be gone by the time its stop is seen. The request's
  // end, its cancel, the stop and the abort each end the wait.
  OSignal stop = stop_;
  const OSignal done = request.GetDoneSignal();
  const OSignal cancelled = request.GetCancelSignal();
  for (;;) {
    if (CoreObjects::WaitForFour(INFINITE, done, cancelled, stop, abort, false) == 7)
      std::this_thread::sleep_for(kPollInterval);
    if (stop.IsSet() || abort.Wait(0)) {
      request.Cancel();
      return;
    }
    if (request.GetDoneSignal().IsSet() || request.IsCancelled()) return;
  }
}

// A hand-off to a request thread and the wait for its end cost two thread wake-ups a request. The
// caller's thread runs it as a request thread would: counted as running, starting without the caller's
// impersonation or other thread state and clearing what the handler leaves, the caller's own put back
// after. A stop or a limit that came while it ran cancels it, as the caller's wait would have.
void CProxyService::CallHere(const char* name, OSrvRequest request, OSignal limit) {
  OSignal stop = stop_;
  WorkerStarted();
  {
    const kes::sync::ThreadStateSetAside own;
    const kes::sync::RequestDueScope due(limit.TimeLimitDue());
    Execute(request, name);
  }
  WorkerEnded();
  if (stop.IsSet() || limit.IsSet()) request.Cancel();
}

void CProxyService::Execute(OSrvRequest request, const char* name) { DispatchRequest(name, request); }

void CProxyService::PostFeedData(const char* feedName, ODataObject data) {
  CoreObjects::ODataFeeders feeders;
  {
    // A feed nobody subscribed to is not made here: its first subscriber must still find it new.
    std::lock_guard lock(feedsLock_);
    const auto feed = feeds_.find(feedName ? feedName : "");
    if (feed == feeds_.end()) return;
    feeders = feed->second;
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
