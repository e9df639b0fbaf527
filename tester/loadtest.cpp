#include "tester/loadtest.h"

#include "outside/kesbase/uxwin32.h"
#include "tester/settingsviewmodel.h"

namespace kes::tester {

namespace {
constexpr auto kManagerPass = std::chrono::milliseconds(100);
unsigned TypeBit(KCS_LOADTEST_TYPE type) { return 1u << type; }
}  // namespace

bool KesThreadManager::StartNewThread(std::function<void()> procedure) {
  if (stopSpawning_.load()) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard hold(lock_);
  workers_.push_back({std::thread([this, procedure = std::move(procedure), done] {
                        procedure();
                        done->store(true);
                        if (onEnded_) onEnded_();
                      }),
                      done});
  return true;
}

unsigned KesThreadManager::GetTotalThreadCount() {
  std::lock_guard hold(lock_);
  return static_cast<unsigned>(workers_.size());
}

unsigned KesThreadManager::GetActiveThreadsCount() {
  std::lock_guard hold(lock_);
  unsigned active = 0;
  for (const auto& worker : workers_) active += !worker.done->load();
  return active;
}

void KesThreadManager::FlushCompletedThreads() {
  std::list<Worker> ended;
  {
    std::lock_guard hold(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& worker : ended) worker.thread.join();
}

void KesThreadManager::TerminateAllThreads() {
  std::list<Worker> all;
  {
    std::lock_guard hold(lock_);
    all.swap(workers_);
  }
  for (auto& worker : all) worker.thread.join();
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
  LoadTestTarget target;
  target.host = host.trimmed().toStdU16String();
  target.port = port.trimmed().toUInt();
  if (target.port == 0) target.port = kDefaultCentralPort;
  target.ttlMs = ttl.trimmed().toUInt();
  if (target.ttlMs < kMinTtlMs) target.ttlMs = kMinTtlMs;
  input.target = target;
  return input;
}

LoadTestEngine::LoadTestEngine(TestRequestSender& sender, Report report)
    : sender_(sender), report_(std::move(report)) {
  // The manager refills the pool as soon as a cycle ends, not only every 100 ms.
  pool_.SetOnThreadEnded([this] {
    std::lock_guard hold(wakeLock_);
    ++cyclesEnded_;
    wake_.notify_all();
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
    while (!stop_.load() && pool_.GetTotalThreadCount() < poolSize_.load()) {
      if (!pool_.StartNewThread([this] { WorkerProc(); })) break;
    }
    std::unique_lock hold(wakeLock_);
    const unsigned long long seen = cyclesEnded_;
    wake_.wait_for(hold, kManagerPass, [this, seen] { return stop_.load() || cyclesEnded_ != seen; });
  }
}

void LoadTestEngine::WorkerProc() {
  const unsigned ticked = types_.load();
  for (KCS_LOADTEST_TYPE type : {LOADTEST_FIRST_TIME, LOADTEST_CHECK_UPDATE, LOADTEST_AUDIT_RMC, LOADTEST_AUDIT_LOGIN}) {
    if (type != LOADTEST_FIRST_TIME && !(ticked & TypeBit(type))) continue;
    if (stop_.load()) return;
    const DWORD result = sender_.SendTestRequest(type, target_.host, target_.port, target_.ttlMs);
    if (stop_.load() && result == kTestRequestClosed) return;
    report_(result, type);
  }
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
