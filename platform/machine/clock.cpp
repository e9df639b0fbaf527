#include "platform/machine/clock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/sync/readingscope.h"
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

// The system's clock started at another wall time.
class StartedClock final : public Clock {
 public:
  explicit StartedClock(ULONGLONG start) : start_(start), steadyStart_(systemSteadyMs()) {}
  ULONGLONG fileTime() const override { return start_ + (systemSteadyMs() - steadyStart_) * 10000; }
  ULONGLONG steadyMs() const override { return systemSteadyMs(); }
  void sleepMs(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  ULONGLONG start_;
  ULONGLONG steadyStart_;
};

unsigned daysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A local time as FILETIME; 0 for one mktime cannot place.
ULONGLONG fileTimeOfLocalTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  tm.tm_isdst = -1;
  const std::time_t seconds = ::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return 0;
  const std::int64_t value = static_cast<std::int64_t>(seconds) * 10000000 + static_cast<std::int64_t>(win32::kFileTimeUnixEpoch);
  return value > 0 ? static_cast<ULONGLONG>(value) : 0;
}

ClockHolder& holder() {
  static ClockHolder* h = new ClockHolder;  // outlives every user, even those in other statics
  return *h;
}

// Sets the process's clock (nullptr: the system's); the one set before, nullptr for the system's.
std::shared_ptr<Clock> swapClock(std::shared_ptr<Clock> clock) {
  auto& h = holder();
  std::lock_guard lock(h.mu);
  std::shared_ptr<Clock> previous = h.system.load(std::memory_order_relaxed) ? nullptr : h.clock;
  h.system.store(!clock, std::memory_order_release);
  // Holds of the stores below this floor are timed by the one clock too, which a test then moves.
  sync::ReadingScope::timeBy(clock ? +[]() -> std::uint64_t { return steadyNowMs(); } : nullptr);
  h.clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
  return previous;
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

void setClock(std::shared_ptr<Clock> clock) { swapClock(std::move(clock)); }

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(swapClock(std::move(clock))) {}

ScopedClock::~ScopedClock() { setClock(std::move(previous_)); }

}  // namespace kes::machine

namespace kes::machine {

bool setClockFromEnvironment(std::string& error) {
  const char* now = std::getenv("KESTRAVA_NOW");
  if (!now || !*now) return true;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int used = 0;
  int fields = std::sscanf(now, "%4u-%2u-%2u%c%2u:%2u%n:%2u%n", &year, &month, &day, &separator, &hour, &minute,
                           &used, &second, &used);
  const char* rest = now + used;
  bool frozen = false;
  if (fields >= 6) {
    if (std::strcmp(rest, " frozen") == 0)
      frozen = true;
    else if (*rest != '\0')
      fields = 0;
  }
  const ULONGLONG start = fields >= 6 ? fileTimeOfLocalTime(year, month, day, hour, minute, second) : 0;
  // mktime would carry a day past its month's end into the next month (2026-02-30 as 2 March).
  if (fields < 6 || (separator != ' ' && separator != 'T') || year < 1601 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59 || start == 0) {
    error = std::string("KESTRAVA_NOW is not a time \"YYYY-MM-DD HH:MM[:SS][ frozen]\": ") + now;
    return false;
  }
  if (frozen)
    setClock(std::make_shared<ManualClock>(start, systemSteadyMs()));
  else
    setClock(std::make_shared<StartedClock>(start));
  return true;
}

}  // namespace kes::machine
