#include "outside/kesdog/threadmanager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/sync/threadstate.h"

// The record of one started thread, shared by the manager and the thread itself.
struct KesThread {
  KesThreadFunction function = nullptr;
  void* parameter = nullptr;
  kes::sync::Event stop;
  kes::sync::Event ended;  // set once the function has returned, whether or not the thread was forgotten
  std::chrono::steady_clock::time_point started;
  KesThreadManager::Clock clock;
  // Guarded by the manager's lock.
  bool done = false;
  bool forgotten = false;
};

// What the manager shares with its threads, so a thread that ends after the manager is gone touches
// nothing freed. A started function runs on a worker that has run one before and waits for more, or on a
// new one when none waits: as many workers as functions run at once, not one per function, each keeping its
// stack and heap arena warm for the next.
struct KesThreadManager::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HKESTHREAD> held;       // in start order
  std::deque<HKESTHREAD> finished;    // held threads that ended and wait to be collected, oldest first
  std::condition_variable work;       // for idle workers
  std::deque<HKESTHREAD> queued;      // started, handed to an idle worker that has not taken it yet
  std::size_t idle = 0;               // workers waiting for a function
  bool closing = false;               // the manager is gone: idle workers end
  Clock clock;                        // the manager's: a worker's idle time is on it too
};

namespace {

// A worker with nothing to run ends after this: a run that starts nodes again soon finds it waiting.
constexpr auto kIdleFor = std::chrono::seconds(2);

thread_local kes::sync::Event currentStop;

}  // namespace

KesThreadManager::KesThreadManager(const char16_t*, Clock clock)
    : clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {
  shared_->clock = clock_;
}

KesThreadManager::~KesThreadManager() {
  TerminateAllThreads();
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
}

void KesThreadManager::Run(const std::shared_ptr<Shared>& shared, const HKESTHREAD& thread) {
  currentStop = thread->stop;
  try {
    thread->function(thread->parameter);
  } catch (...) {
    // An exception must not end the process from a worker: the thread ends as if it had returned.
  }
  // What the function left on the worker (a token it impersonated, a last error, a password) is not the
  // next one's, and is let go of at once.
  kes::sync::resetThreadState();
  currentStop = kes::sync::Event();
  {
    // Waiting from the moment its function is seen to end, so a function started after that takes it.
    std::lock_guard lock(shared->mutex);
    thread->done = true;
    if (!thread->forgotten) shared->finished.push_back(thread);
    ++shared->idle;
    shared->changed.notify_all();
  }
  thread->ended.set();
}

void KesThreadManager::Work(const std::shared_ptr<Shared>& shared, HKESTHREAD thread) {
  while (thread) {
    Run(shared, thread);
    thread.reset();
    std::unique_lock lock(shared->mutex);
    const auto idleSince = shared->clock();
    const auto handed = [&] { return !shared->queued.empty() || shared->closing; };
    while (!shared->work.wait_for(lock, kIdleFor, handed) && shared->clock() - idleSince < kIdleFor) {
    }
    --shared->idle;
    if (!shared->queued.empty()) {
      thread = std::move(shared->queued.front());
      shared->queued.pop_front();
    }
  }
}

void KesThreadManager::Reset() { TerminateAllThreads(); }

HKESTHREAD KesThreadManager::StartNewThread(KesThreadFunction function, void* parameter, int, int, int) {
  if (!function) return nullptr;
  auto thread = std::make_shared<KesThread>();
  thread->function = function;
  thread->parameter = parameter;
  thread->stop = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  thread->ended = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  thread->clock = clock_;
  thread->started = clock_();
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    shared->held.push_back(thread);
    if (shared->idle > shared->queued.size()) {
      shared->queued.push_back(thread);
      shared->work.notify_one();
      return thread;
    }
  }
  try {
    kes::sync::Thread::start([shared, thread] { Work(shared, thread); });
  } catch (const std::system_error&) {
    std::lock_guard lock(shared->mutex);
    ForgetLocked(thread);
    return nullptr;
  }
  return thread;
}

DWORD KesThreadManager::GetPendingThreadsCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<DWORD>(shared_->finished.size());
}

DWORD KesThreadManager::GetActiveThreadsCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<DWORD>(shared_->held.size() - shared_->finished.size());
}

DWORD KesThreadManager::WaitForNextCompletion(void** parameter, int all, DWORD ms) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.held.empty()) return 0xFFFFFFFFu;
  auto ready = [&] {
    if (s.held.empty()) return true;
    if (!all) return !s.finished.empty();
    return std::all_of(s.held.begin(), s.held.end(), [](const HKESTHREAD& t) { return t->done; });
  };
  if (ms == INFINITE)
    s.changed.wait(lock, ready);
  else if (!s.changed.wait_for(lock, std::chrono::milliseconds(ms), ready))
    return WAIT_TIMEOUT;
  if (s.held.empty()) return 0xFFFFFFFFu;  // terminated meanwhile by another caller
  if (all) return 0;
  const HKESTHREAD done = s.finished.front();
  s.finished.pop_front();
  s.held.erase(std::find(s.held.begin(), s.held.end(), done));
  if (parameter) *parameter = done->parameter;
  return 0;
}

HKESTHREAD KesThreadManager::GetOldestThread() const {
  std::lock_guard lock(shared_->mutex);
  for (const HKESTHREAD& thread : shared_->held)
    if (!thread->done) return thread;
  return nullptr;
}

DWORD KesThreadManager::GetThreadRunningTime(const HKESTHREAD& thread) {
  if (!thread) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(thread->clock() - thread->started).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, std::numeric_limits<DWORD>::max()));
}

void* KesThreadManager::GetPParam(const HKESTHREAD& thread) const { return thread ? thread->parameter : nullptr; }

void KesThreadManager::ForgetLocked(const HKESTHREAD& thread) {
  thread->forgotten = true;
  thread->stop.set();
  shared_->held.erase(std::remove(shared_->held.begin(), shared_->held.end(), thread), shared_->held.end());
  shared_->finished.erase(std::remove(shared_->finished.begin(), shared_->finished.end(), thread),
                          shared_->finished.end());
  shared_->changed.notify_all();
}

bool KesThreadManager::TerminateThread(const HKESTHREAD& thread) {
  if (!thread) return false;
  std::lock_guard lock(shared_->mutex);
  if (std::find(shared_->held.begin(), shared_->held.end(), thread) == shared_->held.end()) return false;
  ForgetLocked(thread);
  return true;
}

void KesThreadManager::TerminateAllThreads() {
  std::lock_guard lock(shared_->mutex);
  while (!shared_->held.empty()) ForgetLocked(shared_->held.back());
}

kes::sync::Event KesThreadManager::GetStopEvent() { return currentStop; }

kes::sync::Event KesThreadManager::GetUniqueEvent(int initiallySet, const char16_t*, int manualReset) {
  return kes::sync::Event::create(manualReset ? kes::sync::Reset::Manual : kes::sync::Reset::Auto, initiallySet != 0);
}

DWORD KesThreadManager::CloseThread_WaitOrKill(const kes::sync::Thread& thread, DWORD ms) { return thread.wait(ms); }

DWORD KesThreadManager::CloseThread_WaitOrKill(const HKESTHREAD& thread, DWORD ms) {
  return thread ? thread->ended.wait(ms) : WAIT_FAILED;
}
