// The load test's engine and counters. A manager thread keeps the pool at its size (read on every pass,
// so it changes mid-run), and a pool thread whose requests were all served starts its replacement itself
// while the pool is below its size (one that had a failure leaves its slot to the manager's next pass, so
// a server that refuses at once is not asked in a tight loop); each pool thread runs one request cycle:
// type 0, then each ticked type 1-3 in order, reporting every result through the report callback (on the
// pool thread; the dialog queues it to the GUI thread). Pool size, stop flag and ticked types are
// atomics. Stop frees blocked requests by closing the test clients, then joins every thread: none is
// killed.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tester/testrequest.h"

namespace kes::tester {

inline constexpr unsigned kDefaultLoad = 5;
inline constexpr unsigned kMaxLoad = 64;
inline constexpr DWORD kMinTtlMs = 100;
inline constexpr DWORD kDefaultTtlMs = 2000;
inline constexpr DWORD kMaxTtlMs = 1u << 30;
inline constexpr unsigned kTestClientCount = 2000;

// KesBase's thread pool as the load test uses it: pool threads started, counted, forgotten when done, all
// ended together. A pool thread is one run of its procedure; the system threads that carry them are kept
// and reused (a new one only when none is idle), so a pool of one-shot threads does not pay a thread's
// start and end per run. Thread-safe; TerminateAllThreads joins every system thread.
class KesThreadManager {
 public:
  ~KesThreadManager() { TerminateAllThreads(); }
  // False once StopSpawningNewThreads was called, or when no system thread can be made for it.
  bool StartNewThread(std::function<void()> procedure);
  // As StartNewThread, only while fewer than `limit` pool threads are counted (one check and start).
  bool StartNewThreadBelow(unsigned limit, std::function<void()> procedure);
  // Pool threads running or ended and not flushed yet.
  unsigned GetTotalThreadCount();
  unsigned GetActiveThreadsCount();
  // Forgets the pool threads that ended.
  void FlushCompletedThreads();
  void StopSpawningNewThreads();
  // Waits for every running pool thread (their blocking calls must be freed first), then ends and joins
  // every system thread. Stop spawning first when other threads may still start pool threads.
  void TerminateAllThreads();
  void Reset();
  // Called on the pool thread after its procedure, once it counts as ended; it may start a pool thread,
  // which then runs on this same system thread. Set before the first thread starts.
  void SetOnThreadEnded(std::function<void()> hook) { onEnded_ = std::move(hook); }

 private:
  struct Carrier {
    std::thread thread;
    std::condition_variable wake;
    std::function<void()> job;
    bool retire = false;
  };
  void CarrierLoop(Carrier& carrier);
  bool StartLocked(std::function<void()> procedure);

  std::mutex lock_;
  std::condition_variable ended_;
  std::list<Carrier> carriers_;
  std::vector<Carrier*> idle_;  // the last one ended is handed the next run
  unsigned running_ = 0;
  unsigned completed_ = 0;
  bool stopSpawning_ = false;
  std::function<void()> onEnded_;
};

struct LoadTestTarget {
  std::u16string host;
  DWORD port = 0;
  DWORD ttlMs = kDefaultTtlMs;
};

// The boxes as Start reads them: an empty server or port, a port above 65535 or a TTL above kMaxTtlMs is
// a message for the user; a TTL below 100 becomes 100; a port of 0 becomes 21160.
struct LoadTestInput {
  std::optional<LoadTestTarget> target;
  QString message;  // "Enter the server name to connect to..." or the port's
};
LoadTestInput ReadLoadTestInput(const QString& host, const QString& port, const QString& ttl);

class LoadTestEngine {
 public:
  using Send = std::function<DWORD(KCS_LOADTEST_TYPE, const std::u16string&, DWORD, DWORD)>;
  using Report = std::function<void(DWORD result, KCS_LOADTEST_TYPE type)>;

  LoadTestEngine(TestRequestSender& sender, Report report);
  ~LoadTestEngine() { StopTest(); }

  void SetPoolSize(unsigned n) { poolSize_.store(n < 1 ? 1 : (n > kMaxLoad ? kMaxLoad : n)); }
  unsigned PoolSize() const { return poolSize_.load(); }
  // Ticks request type 1, 2 or 3 on or off; type 0 is always sent.
  void SetTypeTicked(KCS_LOADTEST_TYPE type, bool on);
  bool TypeTicked(KCS_LOADTEST_TYPE type) const;

  void StartTest(const LoadTestTarget& target);
  void StopTest();
  bool Running() const { return manager_.joinable(); }
  unsigned ActiveThreads() { return pool_.GetActiveThreadsCount(); }

 private:
  void ManagerThread();
  void WorkerProc();

  TestRequestSender& sender_;
  Report report_;
  LoadTestTarget target_;
  std::atomic<unsigned> poolSize_{kDefaultLoad};
  std::atomic<unsigned> types_{0};
  std::atomic<bool> stop_{false};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  KesThreadManager pool_;
  std::thread manager_;
};

// The dialog's counters: processed, failed, processed in the current second, the last error and the
// progress bar's upper limit. GUI thread only.
struct LoadTestCounters {
  unsigned processed = 0;
  unsigned failed = 0;
  unsigned perSecond = 0;
  unsigned lastSecond = 0;
  unsigned progressMax = 20;
  DWORD lastError = 0;

  void Reset() { *this = {}; }
  void OnRequestResult(DWORD result);
  // The timer's second: the bar's limit grows to the count, which restarts.
  void OnTimer();
  QString ErrorCode() const;  // "Error %u", or empty after a success
  QString ErrorText() const;
};

}  // namespace kes::tester
