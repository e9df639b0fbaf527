#include "platform/machine/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/time.h"

namespace kes::machine {
namespace {

struct ClockHolder {
  std::mutex mu;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  // Set while the clock is the system's own, which is then read without the lock: threads that stamp
  // all they write would otherwise queue at mu.
  std::atomic<bool> system{true};
};

ULONGLONG systemFileTime() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<ULONGLONG>(win32::kFileTimeUnixEpoch + ns / 100);
}

ULONGLONG systemSteadyMs() {
  using namespace std::chrono;
  return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ClockHolder& holder() {
  static ClockHolder* h = new ClockHolder;  // outlives every user, even those in other statics
  return *h;
}

}  // namespace

ULONGLONG SystemClock::fileTime() const { return systemFileTime(); }

ULONGLONG SystemClock::steadyMs() const { return systemSteadyMs(); }

void SystemClock::sleepMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ULONGLONG ManualClock::fileTime() const {
  std::lock_guard lock(mu_);
  return fileTime_;
}

ULONGLONG ManualClock::steadyMs() const {
  std::lock_guard lock(mu_);
  return steadyMs_;
}

void ManualClock::advanceMs(ULONGLONG ms) {
  std::lock_guard lock(mu_);
  steadyMs_ += ms;
  fileTime_ += ms * 10000;
}

void ManualClock::setFileTime(ULONGLONG fileTime) {
  std::lock_guard lock(mu_);
  fileTime_ = fileTime;
}

std::shared_ptr<Clock> currentClock() {
  auto& h = holder();
  std::lock_guard lock(h.mu);
  return h.clock;
}

ULONGLONG fileTimeNow() {
  if (holder().system.load(std::memory_order_acquire)) return systemFileTime();
  return currentClock()->fileTime();
}

ULONGLONG steadyNowMs() {
  if (holder().system.load(std::memory_order_acquire)) return systemSteadyMs();
  return currentClock()->steadyMs();
}

void setClock(std::shared_ptr<Clock> clock) {
  auto& h = holder();
  std::lock_guard lock(h.mu);
  h.system.store(!clock, std::memory_order_release);
  h.clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace kes::machine
