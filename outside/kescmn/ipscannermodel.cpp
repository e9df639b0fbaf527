#include "outside/kescmn/ipscannermodel.h"

#include <QJsonArray>

#include <arpa/inet.h>

#include "platform/win32/errors.h"

namespace {

QString addressText(DWORD address) {
  if (!address) return QString();
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return QString::fromLatin1(text);
}

}  // namespace

CIPScannerModel::CIPScannerModel(const IPS_INI& ini)
    : ini_(ini), first_(addressText(ini.dwFirstAddress)), last_(addressText(ini.dwLastAddress)) {}

CIPScannerModel::~CIPScannerModel() {
  Abort();
  Wait();
  // Destroyed from its own callback: the worker touches nothing of the model once the callback returns.
  std::lock_guard<std::mutex> running(run_);
  for (std::thread& worker : finished_) worker.detach();
}

void CIPScannerModel::SetChangeCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> hold(lock_);
  callback_ = std::move(callback);
}

void CIPScannerModel::Changed() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> hold(lock_);
    callback = callback_;
  }
  if (callback) callback();
}

void CIPScannerModel::SetRange(const QString& first, const QString& last) {
  std::lock_guard<std::mutex> hold(lock_);
  first_ = first.trimmed();
  last_ = last.trimmed();
}

QString CIPScannerModel::First() const {
  std::lock_guard<std::mutex> hold(lock_);
  return first_;
}

QString CIPScannerModel::Last() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_;
}

std::vector<std::thread> CIPScannerModel::TakeWorkers() {
  std::vector<std::thread> workers = std::move(finished_);
  finished_.clear();
  if (worker_.joinable()) workers.push_back(std::move(worker_));
  return workers;
}

void CIPScannerModel::Join(std::vector<std::thread> workers) {
  for (std::thread& worker : workers) {
    if (worker.get_id() != std::this_thread::get_id()) {
      worker.join();
      continue;
    }
    std::lock_guard<std::mutex> running(run_);
    finished_.push_back(std::move(worker));
  }
}

bool CIPScannerModel::StartScan() {
  CIPScanner::SCAN_PARAM param;
  const auto scanning = [this] {
    std::lock_guard<std::mutex> hold(lock_);
    return state_ == State::Scanning;
  };
  // Not behind a Wait on the running scan.
  if (scanning()) return false;
  // The worker is this caller's alone from here: a start that came first is seen, not joined.
  std::unique_lock<std::mutex> running(run_);
  if (scanning()) return false;
  std::vector<std::thread> ended = TakeWorkers();
  {
    std::lock_guard<std::mutex> hold(lock_);
    in_addr a{}, b{};
    if (::inet_pton(AF_INET, first_.toLatin1().constData(), &a) != 1 ||
        ::inet_pton(AF_INET, last_.toLatin1().constData(), &b) != 1 || ntohl(a.s_addr) > ntohl(b.s_addr)) {
      state_ = State::Failed;
      error_ = QStringLiteral("The range %1 - %2 is not a range of IPv4 addresses.").arg(first_, last_);
      results_.clear();
    } else {
      state_ = State::Scanning;
      error_.clear();
      results_.clear();
      abort_ = CoreObjects::OSignal();
      param.csIPStart = first_;
      param.csIPEnd = last_;
      param.dwPingTimeOut = ini_.dwPingTimeOut;
      param.dwProbeCount = ini_.dwProbeCount;
      param.dwParallelProbes = ini_.dwParallelProbes ? ini_.dwParallelProbes : 16;
      param.dwProbeIntervalMs = ini_.dwProbeIntervalMs;
      param.iNamesOnly = 1;
      param.bMustPing = (ini_.dwFlags & IPS_INI::kIpsListAll) ? 0 : 1;
      param.abort = abort_;
    }
  }
  const bool start = !param.csIPStart.isEmpty();
  if (start) worker_ = std::thread([this, param]() mutable {
    QStringList names;
    std::vector<CIPScanner::FOUND> found;
    param.pNames = &names;
    param.pFound = &found;
    const BOOL ok = CIPScanner::ScanIpRange(param);
    const DWORD error = kes::win32::getLastError();
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (ok) {
        state_ = State::Done;
        results_ = std::move(found);
      } else if (error == ERROR_OPERATION_ABORTED) {
        state_ = State::Aborted;
      } else {
        state_ = State::Failed;
        error_ = QStringLiteral("The scan failed with error %1.").arg(error);
      }
    }
    ended_.notify_all();
    Changed();
  });
  // The callback may start or wait itself: called with nothing held.
  running.unlock();
  Join(std::move(ended));
  Changed();
  return start;
}

void CIPScannerModel::Abort() {
  CoreObjects::OSignal abort;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::Scanning) return;
    abort = abort_;
  }
  abort.Set();
}

void CIPScannerModel::Wait() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> running(run_);
    workers = TakeWorkers();
  }
  Join(std::move(workers));
  // Another waiter may hold the worker; the scan's end is seen either way.
  std::unique_lock<std::mutex> hold(lock_);
  ended_.wait(hold, [this] { return state_ != State::Scanning; });
}

CIPScannerModel::State CIPScannerModel::GetState() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

QString CIPScannerModel::StateText(State state) {
  switch (state) {
    case State::Idle:
      return QStringLiteral("idle");
    case State::Scanning:
      return QStringLiteral("scanning");
    case State::Done:
      return QStringLiteral("done");
    case State::Aborted:
      return QStringLiteral("aborted");
    case State::Failed:
      return QStringLiteral("failed");
  }
  return QString();
}

QString CIPScannerModel::Error() const {
  std::lock_guard<std::mutex> hold(lock_);
  return error_;
}

std::vector<CIPScanner::FOUND> CIPScannerModel::Results() const {
  std::lock_guard<std::mutex> hold(lock_);
  return results_;
}

void CIPScannerModel::GetTargetFocus(QString& host, QString& secondPart) const {
  host.clear();
  secondPart.clear();
}

void CIPScannerModel::SetForegroundFocus() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++foreground_;
  }
  Changed();
}

int CIPScannerModel::ForegroundCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return foreground_;
}

QJsonObject CIPScannerModel::ToJson() const {
  std::lock_guard<std::mutex> hold(lock_);
  QJsonArray results;
  for (const CIPScanner::FOUND& f : results_)
    results.append(QJsonObject{{"address", f.address}, {"name", f.name}, {"agent", f.agentAnswers}});
  return {{"first", first_}, {"last", last_},       {"state", StateText(state_)}, {"error", error_},
          {"results", results}, {"foreground", foreground_}};
}
