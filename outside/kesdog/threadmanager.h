// KesThreadManager: the threads of one run, counted, awaited one completion at a time and stopped. A
// "thread" is a started function; a worker that ran one runs the next, so a run makes as many workers as
// functions run at once. A thread is never killed: terminating one sets its stop event (GetStopEvent, read
// by the thread itself) and forgets it; it runs on to its own end, which is then never reported, and it
// owns a share of everything it touches, so it may outlive the manager. Any thread may call any member.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/sync/thread.h"

using KesThreadFunction = DWORD (*)(void* parameter);

// One thread the manager started; null is no thread.
struct KesThread;
using HKESTHREAD = std::shared_ptr<KesThread>;

class KesThreadManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The name only tells managers apart to their callers. The clock measures running times and how long
  // an idle worker waits for more before it ends; tests pass their own.
  explicit KesThreadManager(const char16_t* name, Clock clock = std::chrono::steady_clock::now);
  // Terminates every thread still held.
  ~KesThreadManager();
  KesThreadManager(const KesThreadManager&) = delete;
  KesThreadManager& operator=(const KesThreadManager&) = delete;

  // Terminates every thread held and drops completions not yet collected.
  void Reset();

  // Runs function(parameter) on a new thread that the manager holds; a function that throws ends its
  // thread as if it had returned. A worker that ran a function before starts this one as a new thread
  // would: no token impersonated, no last error, nothing thread-local left (kes::sync::resetThreadState).
  // The three flags are kept for callers and change nothing. Null without a function, or when no thread
  // can be started.
  HKESTHREAD StartNewThread(KesThreadFunction function, void* parameter, int flag1, int flag2, int flag3);

  // Pending threads have ended and wait to be collected; active threads run. Together: the threads held.
  DWORD GetPendingThreadsCount() const;
  DWORD GetActiveThreadsCount() const;

  // With all 0: 0 once a thread has ended within ms (the oldest ended one is collected, its parameter
  // stored in *parameter), 0xFFFFFFFF when no thread is held, WAIT_TIMEOUT otherwise. With all set: 0 once
  // every held thread has ended within ms (none is collected), else WAIT_TIMEOUT.
  DWORD WaitForNextCompletion(void** parameter, int all, DWORD ms);

  // The running thread that started first, or null.
  HKESTHREAD GetOldestThread() const;
  // Milliseconds since the thread started, on its manager's clock; 0 for null.
  static DWORD GetThreadRunningTime(const HKESTHREAD& thread);
  // The parameter the thread was started with; null for null.
  void* GetPParam(const HKESTHREAD& thread) const;

  // Sets the thread's stop event and forgets it. False when the manager does not hold it.
  bool TerminateThread(const HKESTHREAD& thread);
  void TerminateAllThreads();

  // The stop event of the calling thread when the manager started it, else a null event.
  static kes::sync::Event GetStopEvent();

  // A new unnamed event, initially set or not; with manualReset (1, as callers pass) it stays set until
  // reset. A name is not used: each call gives an event of its own. Released with its last copy.
  static kes::sync::Event GetUniqueEvent(int initiallySet, const char16_t* name, int manualReset);

  // Waits up to ms for the thread to end: WAIT_OBJECT_0, WAIT_TIMEOUT (it runs on; nothing is killed) or
  // WAIT_FAILED for a null handle. A thread of the manager can be awaited so even after it was terminated,
  // before what it uses is freed.
  static DWORD CloseThread_WaitOrKill(const kes::sync::Thread& thread, DWORD ms);
  static DWORD CloseThread_WaitOrKill(const HKESTHREAD& thread, DWORD ms);

 private:
  struct Shared;
  void ForgetLocked(const HKESTHREAD& thread);
  // Runs the started function on the calling worker and records its end.
  static void Run(const std::shared_ptr<Shared>& shared, const HKESTHREAD& thread);
  // A worker's life: the function it was made for, then those handed to it while it waits.
  static void Work(const std::shared_ptr<Shared>& shared, HKESTHREAD thread);

  Clock clock_;
  std::shared_ptr<Shared> shared_;
};
