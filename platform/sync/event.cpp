#include "platform/sync/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kes::sync {
namespace {

// One lock for the state of every event keeps multi-object waits simple and race-free;
// each waiter sleeps on its own condition variable, so a set wakes only its own waiters.
std::mutex& eventsLock() {
  static std::mutex m;
  return m;
}

struct Waiter {
  std::condition_variable cv;
};

using Clock = std::chrono::steady_clock;

// Waits on cv until pred holds or ms passed (INFINITE: no limit). Returns pred's final value.
template <typename Pred>
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD ms, Pred pred) {
  if (ms == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(ms), pred);
}

}  // namespace

struct Event::State {
  Reset reset;
  bool signalled;
  std::vector<Waiter*> waiters;
};

Event Event::create(Reset reset, bool initiallySet) {
  Event e;
  e.state_ = std::make_shared<State>(State{reset, initiallySet, {}});
  return e;
}

void Event::set() const {
  if (!state_) return;
  std::lock_guard lock(eventsLock());
  state_->signalled = true;
  for (Waiter* w : state_->waiters) w->cv.notify_all();
}

void Event::reset() const {
  if (!state_) return;
  std::lock_guard lock(eventsLock());
  state_->signalled = false;
}

bool Event::isSet() const {
  if (!state_) return false;
  std::lock_guard lock(eventsLock());
  return state_->signalled;
}

DWORD Event::wait(DWORD ms) const {
  const Event self = *this;
  return waitForMultiple(std::span<const Event>(&self, 1), false, ms);
}

DWORD waitForMultiple(std::span<const Event> events, bool waitAll, DWORD ms) {
  if (events.empty()) return WAIT_FAILED;
  for (const Event& e : events)
    if (!e.state_) return WAIT_FAILED;

  std::unique_lock lock(eventsLock());
  DWORD result = WAIT_TIMEOUT;
  auto ready = [&] {
    if (waitAll) {
      if (!std::all_of(events.begin(), events.end(), [](const Event& e) { return e.state_->signalled; }))
        return false;
      for (const Event& e : events)
        if (e.state_->reset == Reset::Auto) e.state_->signalled = false;
      result = WAIT_OBJECT_0;
      return true;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto& s = *events[i].state_;
      if (s.signalled) {
        if (s.reset == Reset::Auto) s.signalled = false;
        result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  };
  if (ready()) return result;
  if (ms == 0) return WAIT_TIMEOUT;

  Waiter waiter;
  for (const Event& e : events) e.state_->waiters.push_back(&waiter);
  waitFor(lock, waiter.cv, ms, ready);
  for (const Event& e : events) std::erase(e.state_->waiters, &waiter);
  return result;
}

struct Mutex::State {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  unsigned depth = 0;
  unsigned waiting = 0;
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

DWORD Mutex::wait(DWORD ms) const {
  std::unique_lock lock(state_->m);
  const auto me = std::this_thread::get_id();
  if (state_->depth > 0 && state_->owner == me) {
    ++state_->depth;
    return WAIT_OBJECT_0;
  }
  ++state_->waiting;
  const bool free = waitFor(lock, state_->cv, ms, [&] { return state_->depth == 0; });
  --state_->waiting;
  if (!free) return WAIT_TIMEOUT;
  state_->owner = me;
  state_->depth = 1;
  return WAIT_OBJECT_0;
}

bool Mutex::release() const {
  std::lock_guard lock(state_->m);
  if (state_->depth == 0 || state_->owner != std::this_thread::get_id()) return false;
  if (--state_->depth == 0) {
    state_->owner = {};
    state_->cv.notify_one();
  }
  return true;
}

unsigned Mutex::waiting() const {
  std::lock_guard lock(state_->m);
  return state_->waiting;
}

}  // namespace kes::sync
