#include "tester/loadtest.h"

#include "outside/kesbase/uxwin32.h"
#include "tester/settingsviewmodel.h"

namespace kes::tester {

namespace {
constexpr auto kManagerPass = std::chrono::milliseconds(100);
unsigned TypeBit(KCS_LOADTEST_TYPE type) { return 1u << type; }
// Whether the cycle that last ended on this thread had every request served.
thread_local bool cycleServed = false;
}  // namespace

bool KesThreadManager::StartLocked(std::function<void()> procedure) {
  if (stopSpawning_) return false;
  if (!idle_.empty()) {
    Carrier* carrier = idle_.back();
    idle_.pop_back();
    carrier->job = std::move(procedure);
    carrier->wake.notify_one();
    ++running_;
    return true;
  }
  // Counted only once it runs: a thread that could not be made would hold TerminateAllThreads forever.
  Carrier* carrier = nullptr;
  try {
    carrier = &carriers_.emplace_back();
    carrier->job = std::move(procedure);
    carrier->thread = std::thread([this, carrier] { CarrierLoop(*carrier); });
  } catch (const std::exception&) {
    if (carrier) carriers_.pop_back();
    return false;
  }
  ++running_;
  return true;
}

bool KesThreadManager::StartNewThread(std::function<void()> procedure) {
  std::lock_guard hold(lock_);
  return StartLocked(std::move(procedure));
}

bool KesThreadManager::StartNewThreadBelow(unsigned limit, std::function<void()> procedure) {
  std::lock_guard hold(lock_);
  return running_ + completed_ < limit && StartLocked(std::move(procedure));
}

void KesThreadManager::CarrierLoop(Carrier& carrier) {
  std::unique_lock hold(lock_);
  for (;;) {
    carrier.wake.wait(hold, [&carrier] { return carrier.job || carrier.retire; });
    if (!carrier.job) return;
    std::function<void()> job = std::move(carrier.job);
    carrier.job = nullptr;
    hold.unlock();
    job();
    hold.lock();
    --running_;
    ++completed_;
    idle_.push_back(&carrier);
    ended_.notify_all();
    if (onEnded_) {
      hold.unlock();
      onEnded_();
      hold.lock();
    }
  }
}

unsigned KesThreadManager::GetTotalThreadCount() {
  std::lock_guard hold(lock_);
  return running_ + completed_;
}

unsigned KesThreadManager::GetActiveThreadsCount() {
  std::lock_guard hold(lock_);
  return running_;
}

void KesThreadManager::FlushCompletedThreads() {
  std::lock_guard hold(lock_);
  completed_ = 0;
}

void KesThreadManager::StopSpawningNewThreads() {
  std::lock_guard hold(lock_);
  stopSpawning_ = true;
}

void KesThreadManager::Reset() {
  std::lock_guard hold(lock_);
  stopSpawning_ = false;
}

void KesThreadManager::TerminateAllThreads() {
  std::list<Carrier> all;
  {
    std::unique_lock hold(lock_);
    ended_.wait(hold, [this] { return running_ == 0; });
    completed_ = 0;
    for (Carrier& carrier : carriers_) {
      carrier.retire = true;
      carrier.wake.notify_one();
    }
    all.splice(all.end(), carriers_);
    idle_.clear();
  }
  for (Carrier& carrier : all) carrier.thread.join();
}

LoadTestInput ReadLoadTestInput(const QString& host, const QString& port, const QString& ttl) {
  LoadTestInput input;
  if (host.trimmed().isEmpty()) {
    input.message = QStringLiteral("Enter the server name to connect to...");
    return input;
  }
  if (port.trimmed().isEmpty()) {
    input.message = QStringLiteral("Enter the port number to connect to...");
    return input;
  }
  // A box that does not read whole as a number in its range is said so, not taken as another number.
  bool ok = false;
  LoadTestTarget target;
  target.host = host.trimmed().toStdU16String();
  target.port = port.trimmed().toUInt(&ok);
  if (!ok || target.port > 0xFFFF) {
    input.message = QStringLiteral("Enter a port number from 0 to 65535...");
    return input;
  }
  if (target.port == 0) target.port = kDefaultCentralPort;
  target.ttlMs = ttl.trimmed().isEmpty() ? 0 : ttl.trimmed().toUInt(&ok);
  if (!ok || target.ttlMs > kMaxTtlMs) {
    input.message = QStringLiteral("Enter the time to live in milliseconds, up to %1...").arg(kMaxTtlMs);
    return input;
  }
  if (target.ttlMs < kMinTtlMs) target.ttlMs = kMinTtlMs;
  input.target = target;
  return input;
}

LoadTestEngine::LoadTestEngine(TestRequestSender& sender, Report report)
    : sender_(sender), report_(std::move(report)) {
  // A cycle whose requests were all served starts the next one on its own system thread at once while the
  // pool is below its size; the manager's pass does the rest (a pool grown by the slider, and the slots of
  // failed cycles: a server that refuses at once would otherwise be asked again in a tight loop).
  pool_.SetOnThreadEnded([this] {
    if (stop_.load() || !cycleServed) return;
    pool_.FlushCompletedThreads();
    pool_.StartNewThreadBelow(poolSize_.load(), [this] { WorkerProc(); });
  });
}

void LoadTestEngine::SetTypeTicked(KCS_LOADTEST_TYPE type, bool on) {
  if (type == LOADTEST_FIRST_TIME) return;
  if (on) {
    types_.fetch_or(TypeBit(type));
  } else {
    types_.fetch_and(~TypeBit(type));
  }
}

bool LoadTestEngine::TypeTicked(KCS_LOADTEST_TYPE type) const {
  return type == LOADTEST_FIRST_TIME || (types_.load() & TypeBit(type)) != 0;
}

void LoadTestEngine::StartTest(const LoadTestTarget& target) {
  StopTest();
  target_ = target;
  sender_.IniTestRequestClientCount(kTestClientCount);
  stop_.store(false);
  pool_.Reset();
  manager_ = std::thread([this] { ManagerThread(); });
}

void LoadTestEngine::StopTest() {
  stop_.store(true);
  pool_.StopSpawningNewThreads();
  {
    std::lock_guard hold(wakeLock_);
    wake_.notify_all();
  }
  // Blocked requests end at once, so every thread can be joined rather than killed.
  sender_.CloseTestRequestClients();
  if (manager_.joinable()) manager_.join();
  pool_.TerminateAllThreads();
  pool_.Reset();
}

void LoadTestEngine::ManagerThread() {
  while (!stop_.load()) {
    pool_.FlushCompletedThreads();
    while (!stop_.load() && pool_.StartNewThreadBelow(poolSize_.load(), [this] { WorkerProc(); })) {
    }
    std::unique_lock hold(wakeLock_);
    wake_.wait_for(hold, kManagerPass, [this] { return stop_.load(); });
  }
}

void LoadTestEngine::WorkerProc() {
  cycleServed = false;
  const unsigned ticked = types_.load();
  bool served = true;
  for (KCS_LOADTEST_TYPE type : {LOADTEST_FIRST_TIME, LOADTEST_CHECK_UPDATE, LOADTEST_AUDIT_RMC, LOADTEST_AUDIT_LOGIN}) {
    if (type != LOADTEST_FIRST_TIME && !(ticked & TypeBit(type))) continue;
    if (stop_.load()) return;
    const DWORD result = sender_.SendTestRequest(type, target_.host, target_.port, target_.ttlMs);
    if (stop_.load() && result == kTestRequestClosed) return;
    report_(result, type);
    served = served && result == 0;
  }
  cycleServed = served;
}

void LoadTestCounters::OnRequestResult(DWORD result) {
  if (result != 0) {
    ++failed;
  } else {
    ++processed;
    ++perSecond;
  }
  lastError = result;
}

void LoadTestCounters::OnTimer() {
  if (progressMax < perSecond) progressMax = perSecond;
  lastSecond = perSecond;
  perSecond = 0;
}

QString LoadTestCounters::ErrorCode() const {
  return lastError ? QStringLiteral("Error %1").arg(lastError) : QString();
}

QString LoadTestCounters::ErrorText() const {
  return lastError ? Uxwin32::GetErrorString(static_cast<HRESULT>(lastError)) : QString();
}

}  // namespace kes::tester
