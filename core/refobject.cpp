#include "core/refobject.h"

#include <array>
#include <chrono>
#include <vector>

namespace CoreObjects {

using kes::sync::Event;
using kes::sync::Reset;

// A fresh lock is free; Unlock frees it whoever calls it, as setting an event does.
bool ULock::Lock(DWORD ms) {
  std::unique_lock guard(mutex_);
  const auto isFree = [this] { return free_; };
  if (ms == INFINITE) released_.wait(guard, isFree);
  else if (!released_.wait_for(guard, std::chrono::milliseconds(ms), isFree)) return false;
  free_ = false;
  return true;
}

void ULock::Unlock() {
  {
    std::lock_guard guard(mutex_);
    free_ = true;
  }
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
}

struct OSignal::Body {
  Event event = Event::create(Reset::Manual, false);
  std::atomic<DWORD> delay{0};
  std::atomic<std::int32_t> mark{kAliveMark};
  std::mutex timerLock;  // guards timer and cancel
  std::thread timer;
  Event cancel;  // ends the running timer's wait without setting the signal

  void StopTimer() {
    std::lock_guard lock(timerLock);
    StopTimerLocked();
  }
  void StopTimerLocked() {
    if (!timer.joinable()) return;
    cancel.set();
    timer.join();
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

void OSignal::SetState(bool set) {
  if (!body_ || body_->mark != kAliveMark) return;
  set ? body_->event.set() : body_->event.reset();
}

void OSignal::StartTimer(DWORD ms) {
  if (!body_) return;
  Body* body = body_;
  std::lock_guard lock(body->timerLock);
  body->StopTimerLocked();
  body->delay = ms;
  body->cancel = Event::create(Reset::Manual, false);
  // The thread reaches the body by pointer: FreeBody joins it before the body goes away.
  body->timer = std::thread([body, cancel = body->cancel, ms] {
    const std::array<Event, 2> events{body->event, cancel};
    if (kes::sync::waitForMultiple(events, false, ms) == WAIT_TIMEOUT && body->mark == kAliveMark)
      body->event.set();
  });
}

void OSignal::Set() {
  if (body_) body_->event.set();
}

void OSignal::Reset() {
  if (body_) body_->event.reset();
}

bool OSignal::IsSet() { return Wait(0); }

Event OSignal::GetEventHandle() const { return body_ ? body_->event : Event(); }

OSignalTimer::OSignalTimer(DWORD ms) { StartTimer(ms); }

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
