#include "database/pool.h"

#include <QElapsedTimer>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/trace.h"
#include "platform/text/utf.h"

namespace KestravaDL {

kes::sync::Mutex SqliteWriteMutex;
kes::sync::Mutex MaxIdsMutex;

namespace {

class RealWaiter : public PoolWaiter {
 public:
  void Start() override { timer_.start(); }
  double ElapsedMs() override { return static_cast<double>(timer_.elapsed()); }
  void Pause(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  QElapsedTimer timer_;
};

}  // namespace

DBAdapterPool& DBAdapterPool::Instance() {
  // Left alive at exit: the held adapter's Qt connection must not outlive Qt's own statics.
  static DBAdapterPool* pool = new DBAdapterPool;
  return *pool;
}

DBAdapterPool::DBAdapterPool() : waiter_(std::make_shared<RealWaiter>()) {}

DBAdapterPool::~DBAdapterPool() = default;

retcode DBAdapterPool::Initialize(const DBConnectionSettings& settings, bool createIfMissing) {
  {
    std::lock_guard locker(lock_);
    settings_ = settings;
  }
  auto probe = std::make_unique<DBAdapter>(settings);
  const retcode connected = probe->Connect(createIfMissing);
  if (!connected.IsSuccess()) return connected;
  probe.reset();

  {
    // The last fill's own adapter is given back as a drain gives it, or it would stay in use for good.
    const MutexHold allocation(MaxIdsMutex);
    DBAdapter* held = nullptr;
    {
      std::lock_guard locker(lock_);
      held = std::exchange(held_, nullptr);
    }
    ReleaseCurrent(held);
  }
  {
    std::lock_guard locker(lock_);
    // An adapter a thread still holds is kept alive for it, apart from the new ones.
    std::erase_if(adapters_, [](const std::unique_ptr<DBAdapter>& adapter) { return !adapter->IsInUse(); });
    for (auto& adapter : adapters_) leftovers_.push_back(std::move(adapter));
    adapters_.clear();
    for (int i = 0; i < kAdapterCount; ++i) {
      adapters_.push_back(
          std::make_unique<DBAdapter>(u"Connection" + kes::text::toUtf16(std::to_string(i)), settings));
    }
  }
  DBAdapter* held = Acquire(0);
  if (!held) return GetLastError();
  std::lock_guard locker(lock_);
  held_ = held;
  return connected;
}

DBAdapter* DBAdapterPool::TryAcquire() {
  std::lock_guard locker(lock_);
  // Every new SQLite connection reads the whole schema again (closing one clears the schema the
  // connections share), so a connection this thread left open is handed out again as it is.
  for (const auto& adapter : adapters_) {
    if (adapter->IsInUse() || !adapter->GetConnection()) continue;
    if (!adapter->GetConnection()->CanServeThisThreadAgain()) continue;
    adapter->SetInUse(true);
    return adapter.get();
  }
  for (const auto& adapter : adapters_) {
    if (adapter->IsInUse()) continue;
    lastError_ = adapter->Connect(true);
    if (!lastError_.IsSuccess()) {
      DebugTrace(u"Could not connect a free DB Adapter to DB. The error was : %s", lastError_.GetText().c_str());
      return nullptr;
    }
    adapter->SetInUse(true);
    return adapter.get();
  }
  return nullptr;
}

DBAdapter* DBAdapterPool::Acquire(double timeoutMs) {
  if (DBAdapter* adapter = TryAcquire()) return adapter;
  std::shared_ptr<PoolWaiter> waiter;
  {
    std::lock_guard locker(lock_);
    waiter = waiter_;
  }
  waiter->Start();
  while (waiter->ElapsedMs() <= timeoutMs) {
    if (DBAdapter* adapter = TryAcquire()) return adapter;
    waiter->Pause(kPassInterval);
  }
  DebugTrace(u"Could not allocate any DB adapter at the moment");
  return nullptr;
}

void DBAdapterPool::Release(DBAdapter* adapter) {
  if (!adapter) return;
  std::lock_guard locker(lock_);
  // An open SQLite connection is kept for its thread's next turn; any other is closed, and so is one
  // whose transaction was left open: closing rolls it back and ends its write hold. The hold is this
  // adapter's alone, so a thread that gives back another adapter inside its transaction keeps it.
  if (adapter->InTransaction() || !adapter->GetConnection() || !adapter->GetConnection()->CanServeThisThreadAgain())
    adapter->DestroyConnection();
  adapter->SetInUse(false);
}

void DBAdapterPool::ReleaseCurrent(DBAdapter* adapter) {
  if (!adapter) return;
  std::lock_guard locker(lock_);
  adapter->DestroyConnection();
  adapter->SetInUse(false);
}

bool DBAdapterPool::SweepFree() {
  std::lock_guard locker(lock_);
  const auto free = [](const std::unique_ptr<DBAdapter>& adapter) { return !adapter->IsInUse(); };
  std::erase_if(adapters_, free);
  std::erase_if(leftovers_, free);
  return adapters_.empty() && leftovers_.empty();
}

void DBAdapterPool::Drain(double limitMs) {
  std::shared_ptr<PoolWaiter> waiter;
  {
    // An id allocation running on the held adapter ends before the adapter is given back.
    const MutexHold allocation(MaxIdsMutex);
    DBAdapter* held = nullptr;
    {
      std::lock_guard locker(lock_);
      held = std::exchange(held_, nullptr);
      waiter = waiter_;
    }
    ReleaseCurrent(held);
  }
  if (SweepFree()) return;
  waiter->Start();
  while (waiter->ElapsedMs() <= limitMs) {
    waiter->Pause(kPassInterval);
    if (SweepFree()) return;
  }
  std::lock_guard locker(lock_);
  for (const auto& adapter : adapters_)
    DebugTrace(u"DBAdapterPool::Drain : adapter %s is still in use and is left to its user",
               adapter->GetConnectionName().c_str());
}

DBAdapter* DBAdapterPool::GetHeldAdapter() const {
  std::lock_guard locker(lock_);
  return held_;
}

std::size_t DBAdapterPool::GetAdapterCount() const {
  std::lock_guard locker(lock_);
  return adapters_.size();
}

retcode DBAdapterPool::GetLastError() const {
  std::lock_guard locker(lock_);
  return lastError_;
}

DBConnectionSettings DBAdapterPool::GetSettings() const {
  std::lock_guard locker(lock_);
  return settings_;
}

void DBAdapterPool::SetWaiter(std::shared_ptr<PoolWaiter> waiter) {
  std::lock_guard locker(lock_);
  waiter_ = waiter ? std::move(waiter) : std::make_shared<RealWaiter>();
}

}  // namespace KestravaDL
