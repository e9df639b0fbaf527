// The adapter pool of the process and the scoped guard through which every database operation takes an
// adapter. An adapter is connected when it is handed out, in the taking thread, and its connection is
// destroyed when it comes back, except an SQLite connection without an open transaction: that one is
// kept and handed out again as it is to the thread that opened it. The pool keeps one adapter connected for itself (the row-id allocator's).
// Thread-safe: one mutex guards the list, the in-use flags, connecting and giving back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/retcode.h"
#include "database/adapter.h"
#include "platform/sync/event.h"

namespace KestravaDL {

// Held by a thread from the start to the end of a transaction on an SQLite database.
extern kes::sync::Mutex SqliteWriteMutex;
// Held around the SQL Server Max_IDs read-and-update, and by a drain while it gives back the pool's own
// adapter, on which that runs. Taken before the pool's lock, never while holding it.
extern kes::sync::Mutex MaxIdsMutex;

// Holds a mutex for one scope.
class MutexHold {
 public:
  explicit MutexHold(const kes::sync::Mutex& mutex) : mutex_(mutex) { mutex_.wait(INFINITE); }
  ~MutexHold() { mutex_.release(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  const kes::sync::Mutex& mutex_;
};

// How Acquire waits between passes: a stopwatch and a pause. Tests replace it so that a wait of
// 10000 ms takes no time.
class PoolWaiter {
 public:
  virtual ~PoolWaiter() = default;
  virtual void Start() = 0;
  virtual double ElapsedMs() = 0;
  virtual void Pause(DWORD ms) = 0;
};

class DBAdapterPool {
 public:
  static constexpr int kAdapterCount = 64;
  static constexpr DWORD kPassInterval = 100;

  // The process's pool, built on first use and never destroyed.
  static DBAdapterPool& Instance();

  DBAdapterPool();
  ~DBAdapterPool();
  DBAdapterPool(const DBAdapterPool&) = delete;
  DBAdapterPool& operator=(const DBAdapterPool&) = delete;

  // Connects a probe adapter with the caller's flag; on success fills the pool with 64 adapters named
  // "Connection0" to "Connection63" and takes the held adapter. Called once, before threads use the pool.
  retcode Initialize(const DBConnectionSettings& settings, bool createIfMissing);

  // One pass over the list: the first free adapter, connected and marked in use; null when none is
  // free or its connect fails.
  DBAdapter* TryAcquire();
  // Passes every 100 ms until an adapter is found or the time-out has passed.
  DBAdapter* Acquire(double timeoutMs);
  void Release(DBAdapter* adapter);
  // Closes the adapter's connection (ending its transaction and write hold) and marks it free.
  void ReleaseCurrent(DBAdapter* adapter);
  // Empties the pool at shutdown: gives back the held adapter, destroys every free adapter, and sweeps
  // every 100 ms while others are still in use, up to the time limit. An adapter still in use then is
  // left to its user (a trace line names it), never destroyed under it. Initialize fills the pool again.
  static constexpr double kDrainLimitMs = 30000;
  void Drain(double limitMs = kDrainLimitMs);
  // The adapters listed, in use or not.
  std::size_t GetAdapterCount() const;

  // The pool's own adapter; null once drained. Its user holds MaxIdsMutex, which keeps a drain from
  // giving it back meanwhile.
  DBAdapter* GetHeldAdapter() const;
  retcode GetLastError() const;
  DBConnectionSettings GetSettings() const;

  // Null restores the real stopwatch and sleep.
  void SetWaiter(std::shared_ptr<PoolWaiter> waiter);

 private:
  // Destroys and unlists the free adapters; true when none is left.
  bool SweepFree();

  std::vector<std::unique_ptr<DBAdapter>> adapters_;
  std::vector<std::unique_ptr<DBAdapter>> leftovers_;  // in use when the pool was filled anew
  DBConnectionSettings settings_;
  // A pthread mutex, whose ordering ThreadSanitizer sees even when contended (Qt's QMutex waits inside
  // its uninstrumented library).
  mutable std::mutex lock_;
  retcode lastError_;
  DBAdapter* held_ = nullptr;
  std::shared_ptr<PoolWaiter> waiter_;
};

// Holds an adapter of a pool for one scope (waiting up to 10000 ms) and gives it back on every way out.
// Null when none could be taken: the operation then touches no table.
class DBAdapterGuard {
 public:
  static constexpr double kWaitMs = 10000;

  DBAdapterGuard() : DBAdapterGuard(DBAdapterPool::Instance()) {}
  explicit DBAdapterGuard(DBAdapterPool& pool) : pool_(pool), adapter_(pool.Acquire(kWaitMs)) {}
  ~DBAdapterGuard() {
    if (adapter_) pool_.Release(adapter_);
  }
  DBAdapterGuard(const DBAdapterGuard&) = delete;
  DBAdapterGuard& operator=(const DBAdapterGuard&) = delete;

  DBAdapter* GetAdapter() const { return adapter_; }
  DBAdapter* operator->() const { return adapter_; }
  explicit operator bool() const { return adapter_ != nullptr; }

 private:
  DBAdapterPool& pool_;
  DBAdapter* adapter_;
};

}  // namespace KestravaDL
