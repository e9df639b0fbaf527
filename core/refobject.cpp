#include "core/refobject.h"

#include <unistd.h>

#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace CoreObjects {

using kes::sync::Event;
using kes::sync::Reset;

bool ULock::TryTake() {
  bool free = true;
  return free_.compare_exchange_strong(free, false);
}

// A fresh lock is free; Unlock frees it whoever calls it, as setting an event does. A waiter counts itself
// before it looks at the lock, and a release looks at the count after freeing it (both in the one order
// every thread sees): either the waiter finds the lock free, or the release finds the waiter and wakes
// it under the mutex the waiter holds until it sleeps.
bool ULock::Lock(DWORD ms) {
  if (TryTake()) return true;
  if (ms == 0) return false;
  std::unique_lock guard(mutex_);
  waiters_.fetch_add(1);
  const auto take = [this] { return TryTake(); };
  bool taken = true;
  if (ms == INFINITE) released_.wait(guard, take);
  else taken = released_.wait_for(guard, std::chrono::milliseconds(ms), take);
  waiters_.fetch_sub(1);
  return taken;
}

void ULock::Unlock() {
  free_.store(true);
  if (waiters_.load() == 0) return;
  { const std::lock_guard guard(mutex_); }
  released_.notify_one();
}

bool ULock::IsLocked() {
  if (!Lock(0)) return true;
  Unlock();
  return false;
}

URefObject::URefObject() : block_(new RefBlock) {}

URefObject::URefObject(const URefObject& other) : block_(nullptr) { Share(other); }

URefObject::~URefObject() { Release(); }

void URefObject::Share(const URefObject& other) {
  block_ = other.block_;
  if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
}

void URefObject::Release() {
  RefBlock* block = block_;
  if (!block) return;
  if (block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FreeBody();
    delete block;
  }
  block_ = nullptr;
}

void URefObject::Renew() {
  Release();
  block_ = new RefBlock;
}

int URefObject::GetShareCount() const { return block_ ? block_->count.load() - 1 : 0; }

std::int64_t URefObject::GetRefId() const { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(block_)); }

bool URefObject::Lock(DWORD ms) { return block_ && block_->lock.Lock(ms); }

void URefObject::Unlock() {
  if (block_) block_->lock.Unlock();
}

// --- OSignal ---------------------------------------------------------------------------------

namespace {

constexpr std::int32_t kAliveMark = 12345;

// One thread sets every timed signal when its time comes: a thread of its own per timer cost a thread's
// start and end for every request a run makes. Made again in a child process, which has none of its
// parent's threads; never destroyed, so no exit waits for it. The thread is woken only for a timer due
// before it would wake anyway: a run's requests each start one, and most are stopped before their time.
class SignalTimers {
 public:
  using Clock = std::chrono::steady_clock;

  static SignalTimers& Instance() {
    static std::mutex made;
    static SignalTimers* timers = nullptr;
    std::lock_guard lock(made);
    if (!timers || timers->pid_ != ::getpid()) timers = new SignalTimers;
    return *timers;
  }

  // A ticket that Cancel takes; never 0.
  std::uint64_t Add(const Event& event, DWORD ms) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = ++last_;
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
    due_.emplace(due, ticket);
    events_.emplace(ticket, Waiting{due, event});
    if (due < wakesAt_) changed_.notify_one();
    return ticket;
  }

  // Once it returns, the ticket's signal is not set by its timer.
  void Cancel(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    const auto found = events_.find(ticket);
    if (found == events_.end()) return;
    due_.erase({found->second.due, ticket});
    events_.erase(found);
  }

 private:
  struct Waiting {
    Clock::time_point due;
    Event event;
  };

  SignalTimers() : pid_(::getpid()) { std::thread([this] { Serve(); }).detach(); }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        wakesAt_ = Clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      const auto [due, ticket] = *due_.begin();
      if (Clock::now() < due) {
        // A stopped timer is not taken out of this wait: the thread then wakes at its time for nothing.
        wakesAt_ = due;
        changed_.wait_until(lock, due);
        continue;
      }
      due_.erase(due_.begin());
      const auto found = events_.find(ticket);
      found->second.event.set();
      events_.erase(found);
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t last_ = 0;
  Clock::time_point wakesAt_ = Clock::time_point::min();  // while the thread waits; with mutex_
  std::set<std::pair<Clock::time_point, std::uint64_t>> due_;
  std::unordered_map<std::uint64_t, Waiting> events_;
};

}  // namespace

struct OSignal::Body {
  Event event = Event::create(Reset::Manual, false);
  std::atomic<DWORD> delay{0};
  std::atomic<std::int32_t> mark{kAliveMark};
  std::mutex timerLock;  // guards timer
  std::uint64_t timer = 0;  // the running timer's ticket
  bool timeLimit = false;
  std::chrono::steady_clock::time_point due{};  // of a time limit

  void StopTimer() {
    std::lock_guard lock(timerLock);
    StopTimerLocked();
  }
  void StopTimerLocked() {
    if (timer == 0) return;
    SignalTimers::Instance().Cancel(timer);
    timer = 0;
  }
};

OSignal::OSignal() : body_(new Body) {}

OSignal::OSignal(const OSignal& other) : URefObject(other), body_(other.body_) {}

OSignal& OSignal::operator=(const OSignal& other) {
  if (!SharesWith(other)) {
    Release();
    Share(other);
    body_ = other.body_;
  }
  return *this;
}

OSignal::~OSignal() { Release(); }

void OSignal::Renew() {
  URefObject::Renew();
  body_ = new Body;
}

void OSignal::FreeBody() {
  if (!body_) return;
  body_->StopTimer();
  body_->mark = 0;
  delete body_;
  body_ = nullptr;
}

bool OSignal::Wait(DWORD ms) { return body_ && body_->event.wait(ms) == WAIT_OBJECT_0; }

// A signal set ends its timer: reset later, it is not set again by it.
void OSignal::SetState(bool set) {
  if (!body_ || body_->mark != kAliveMark) return;
  if (set) {
    body_->StopTimer();
    body_->event.set();
  } else {
    body_->event.reset();
  }
}

void OSignal::StartTimer(DWORD ms) {
  if (!body_) return;
  Body* body = body_;
  std::lock_guard lock(body->timerLock);
  body->StopTimerLocked();
  body->delay = ms;
  if (!body->event.isSet()) body->timer = SignalTimers::Instance().Add(body->event, ms);
}

void OSignal::Set() {
  if (!body_) return;
  body_->StopTimer();
  body_->event.set();
}

void OSignal::Reset() {
  if (body_) body_->event.reset();
}

bool OSignal::IsSet() { return Wait(0); }

Event OSignal::GetEventHandle() const { return body_ ? body_->event : Event(); }

bool OSignal::IsTimeLimit() const { return body_ && body_->timeLimit; }

std::optional<std::chrono::steady_clock::time_point> OSignal::TimeLimitDue() const {
  if (!IsTimeLimit()) return std::nullopt;
  return body_->due;
}

void OSignal::MarkTimeLimit(DWORD ms) {
  if (!body_) return;
  body_->timeLimit = true;
  body_->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

OSignalTimer::OSignalTimer(DWORD ms) { StartTimer(ms); }

OTimeLimit::OTimeLimit(DWORD ms) {
  MarkTimeLimit(ms);
  StartTimer(ms);
}

// --- waits over several signals -----------------------------------------------------------------

namespace {

int WaitForSignals(DWORD ms, std::initializer_list<OSignal*> signals, bool waitAll) {
  std::vector<Event> events;
  for (OSignal* s : signals) {
    Event e = s->GetEventHandle();
    if (!e) return 7;
    events.push_back(e);
  }
  const DWORD r = kes::sync::waitForMultiple(events, waitAll, ms);
  if (r == WAIT_TIMEOUT) return 1;
  if (r < WAIT_OBJECT_0 + events.size()) return static_cast<int>(r - WAIT_OBJECT_0) + 2;
  return 7;
}

}  // namespace

int WaitForTwo(OSignal a, OSignal b, bool waitAll) { return WaitForSignals(INFINITE, {&a, &b}, waitAll); }

int WaitForThree(DWORD ms, OSignal a, OSignal b, OSignal c, bool waitAll) {
  return WaitForSignals(ms, {&a, &b, &c}, waitAll);
}

int WaitForFour(DWORD ms, OSignal a, OSignal b, OSignal c, OSignal d, bool waitAll) {
  return WaitForSignals(ms, {&a, &b, &c, &d}, waitAll);
}

}  // namespace CoreObjects
