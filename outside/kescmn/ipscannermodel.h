// The IP scanner tool's model: the range to scan, CIPScanner's probe settings, the computers found
// (address, name, whether their agent answers), the scan's state and its abort. A scan runs on a thread
// of its own; the change callback is called on that thread, so a dialog posts it to its own. Every
// member is safe from any thread.
#pragma once

#include <QJsonObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/refobject.h"
#include "outside/kesbase/objects/ipscanner.h"
#include "platform/win32/types.h"

// The scanner's start settings; all zero gives an empty range and CIPScanner's defaults.
struct IPS_INI {
  DWORD dwFirstAddress = 0;  // host order; 0: none
  DWORD dwLastAddress = 0;
  DWORD dwPingTimeOut = 0;
  DWORD dwProbeCount = 0;
  DWORD dwParallelProbes = 0;
  DWORD dwProbeIntervalMs = 0;
  DWORD dwFlags = 0;  // kIpsListAll: every computer named in the range, not only those that answer
  static constexpr DWORD kIpsListAll = 1;
};

class CIPScannerModel {
 public:
  enum class State { Idle, Scanning, Done, Aborted, Failed };

  explicit CIPScannerModel(const IPS_INI& ini);
  ~CIPScannerModel();
  CIPScannerModel(const CIPScannerModel&) = delete;
  CIPScannerModel& operator=(const CIPScannerModel&) = delete;

  void SetChangeCallback(std::function<void()> callback);

  void SetRange(const QString& first, const QString& last);
  QString First() const;
  QString Last() const;
  // Starts a scan of the range; false (state Failed, with the error) for a malformed or reversed range,
  // false without change while one runs.
  bool StartScan();
  // Ends a running scan; its state becomes Aborted and no result is kept.
  void Abort();
  // Waits for a running scan to end.
  void Wait();

  State GetState() const;
  static QString StateText(State state);
  QString Error() const;
  std::vector<CIPScanner::FOUND> Results() const;

  // What a tool model answers to the DDE check: the IP scanner has no target, so both are empty.
  void GetTargetFocus(QString& host, QString& secondPart) const;
  // Brings the tool to the front; counted, so tests see it.
  void SetForegroundFocus();
  int ForegroundCount() const;

  // "first", "last", "state", "error", "results" ([{address, name, agent}]), "foreground".
  QJsonObject ToJson() const;

 private:
  void Changed();
  // With run_ held: every worker not yet joined, to be joined once run_ is released.
  std::vector<std::thread> TakeWorkers();
  // Joins them; a worker met on its own thread (its callback called in) stays for the next join.
  void Join(std::vector<std::thread> workers);

  const IPS_INI ini_;
  // One caller at a time starts the worker or takes it to join, never while joining it or calling back;
  // taken before lock_, never under it.
  std::mutex run_;
  mutable std::mutex lock_;
  QString first_, last_, error_;
  State state_ = State::Idle;
  std::vector<CIPScanner::FOUND> results_;
  int foreground_ = 0;
  std::function<void()> callback_;
  CoreObjects::OSignal abort_;
  std::condition_variable ended_;  // with lock_: the scan left Scanning
  std::thread worker_;
  std::vector<std::thread> finished_;  // workers whose scan ended, not yet joined
};
