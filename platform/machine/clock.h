// The one clock of the simulated machines: wall time as FILETIME and a steady millisecond count. State
// that changes with time (pending service states, uptime, fault delays) is computed from it when read, so
// a test that sets its own clock controls all of it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/types.h"

namespace kes::machine {

class Clock {
 public:
  virtual ~Clock() = default;
  // 100-ns intervals since 1601-01-01 UTC.
  virtual ULONGLONG fileTime() const = 0;
  virtual ULONGLONG steadyMs() const = 0;
  // Waits as long on this clock.
  virtual void sleepMs(DWORD ms) = 0;
  // False for a clock that moves only when told: a wait bounded by it cannot be left to the system's
  // timers, which do not see it move. A clock that moves on its own reads the system's steady count.
  virtual bool movesOnItsOwn() const { return true; }
};

// The Linux clocks.
class SystemClock final : public Clock {
 public:
  ULONGLONG fileTime() const override;
  ULONGLONG steadyMs() const override;
  void sleepMs(DWORD ms) override;
};

// A clock that moves only when told; sleeping on it moves it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(ULONGLONG fileTime = 0, ULONGLONG steadyMs = 0) : fileTime_(fileTime), steadyMs_(steadyMs) {}
  ULONGLONG fileTime() const override;
  ULONGLONG steadyMs() const override;
  void sleepMs(DWORD ms) override { advanceMs(ms); }
  bool movesOnItsOwn() const override { return false; }
  void advanceMs(ULONGLONG ms);
  void setFileTime(ULONGLONG fileTime);

 private:
  mutable std::mutex mu_;
  ULONGLONG fileTime_;
  ULONGLONG steadyMs_;
};

// The process's clock (a SystemClock until one is set).
std::shared_ptr<Clock> currentClock();
ULONGLONG fileTimeNow();
ULONGLONG steadyNowMs();
// Sets the process's clock; nullptr goes back to the system clock.
void setClock(std::shared_ptr<Clock> clock);

// The process's clock while it lives, the one before it again after: how a test sets the one clock that
// a process's machines, its servers' limits, its logon brakes and its servers' sockets read.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;  // null: the system's
};

// KESTRAVA_NOW="YYYY-MM-DD HH:MM[:SS]" (local time, a "T" allowed between date and time) starts the
// process's clock at that time, running on with the system's; followed by " frozen" the clock stands
// there as a ManualClock, moved only by the waits made on it, so that two processes read the same time.
// Unset or empty: the clock is left as it is. False, with a message naming the text, for anything else.
bool setClockFromEnvironment(std::string& error);

}  // namespace kes::machine
