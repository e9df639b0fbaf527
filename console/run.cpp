// The run of a scope action: the status consumer and its display, live status published for the other
// processes of this computer, control requests from them and SIGINT, then the history and the reports.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "outside/kesbase/uxfiles.h"
#include "console/commands.h"
#include "console/targets.h"
#include "platform/shell/shell.h"
#include "scopeaction/engine/executer.h"
#include "scopeaction/engine/livestatus.h"

namespace kesconsole {

namespace {

using LIVE_STATUS_IMPL::CScopeAction_LiveStatus;
using LIVE_STATUS_IMPL::OSAO_Control;
using LIVE_STATUS_IMPL::OSAO_Event;

constexpr DWORD kStillActive = 259;
constexpr LONG kCancelled = static_cast<LONG>(0x80004004);

// The run this process steers, for the control consumer (one run per process).
struct Steering {
  KesScopeAction* action = nullptr;
  std::atomic<bool> cancel{false};
};
Steering gSteering;

void OnControl(OSAO_Control control, long) {
  KesScopeAction* action = gSteering.action;
  if (!action) return;
  switch (control.getControl()) {
    case 1:
      action->Pause();
      break;
    case 2:
      action->Resume();
      break;
    case 3:
      gSteering.cancel.store(true);
      break;
    default:
      break;
  }
}

const char* PhaseName(OSAO_Event::SAO_STATE state) {
  // "STATE_EXECUTING" -> "EXECUTING"
  static thread_local std::string name;
  name = QString::fromUtf16(OSAO_Event::StateName(state)).mid(6).toStdString();
  return name.c_str();
}

// Publishes the run's live status: at every change of state and at least every second.
class LivePublisher {
 public:
  LivePublisher(CScopeAction_LiveStatus live, QString definition) : live_(std::move(live)), definition_(std::move(definition)) {}

  void Publish(OSAO_Event::SAO_STATE state, long percent, bool force) {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && state == last_ && now - published_ < std::chrono::seconds(1)) return;
    OSAO_Event event;
    event.setState(state);
    event.setCompletionPercent(percent);
    live_.PublishEvent(W(definition_), event);
    last_ = state;
    published_ = now;
  }

 private:
  std::mutex lock_;
  CScopeAction_LiveStatus live_;
  QString definition_;
  OSAO_Event::SAO_STATE last_ = OSAO_Event::STATE_UNDEF;
  std::chrono::steady_clock::time_point published_;
};

// Takes every status line of the block (the run waits for it) and shows phase, nodes and the current
// text: one line rewritten on a terminal, at most one line a second otherwise.
class StatusDisplay {
 public:
  StatusDisplay(KSAS_STATUSINFO* block, LivePublisher* live)
      : block_(block), live_(live), terminal_(::isatty(STDERR_FILENO) != 0), thread_([this] { Run(); }) {}
  ~StatusDisplay() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    if (terminal_ && shown_) std::fputc('\n', stderr);
  }

 private:
  void Run() {
    while (!stop_.load()) {
      if (block_->hUpdateEvent.wait(200) == WAIT_OBJECT_0) {
        text_ = block_->StatusText.Get().simplified();
        block_->hUpdateEvent.reset();
      }
      Show(false);
    }
    Show(true);
  }

  OSAO_Event::SAO_STATE State() const {
    if (block_->bPaused.load()) return OSAO_Event::STATE_PAUSED;
    switch (block_->ExecPhase.load()) {
      case KSAS_PHASE_STARTED: return OSAO_Event::STATE_COMPILING_NODES;
      case KSAS_PHASE_PROCESSING:
      case KSAS_PHASE_FINALIZING: return OSAO_Event::STATE_EXECUTING;
      case KSAS_PHASE_CONVERTING: return OSAO_Event::STATE_CONVERTING;
      default: return OSAO_Event::STATE_READY;
    }
  }

  // The last line is shown whatever the time.
  void Show(bool last) {
    const OSAO_Event::SAO_STATE state = State();
    const DWORD total = block_->dwNodeCountTotal.load();
    const DWORD done = block_->dwNodeCountComplete.load();
    const DWORD failed = block_->dwNodeCountFailed.load();
    const long percent = total ? static_cast<long>(done * 100ull / total) : 0;
    live_->Publish(state, percent, false);

    char head[96];
    std::snprintf(head, sizeof head, "[%s] %u done, %u failed of %u", PhaseName(state), done, failed, total);
    const std::string line = std::string(head) + (text_.isEmpty() ? "" : " - " + text_.toStdString());
    const auto now = std::chrono::steady_clock::now();
    if (line == line_) return;
    if (terminal_) {
      std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    } else {
      if (!last && shown_ && now - shownAt_ < std::chrono::seconds(1)) return;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    line_ = line;
    shown_ = true;
    shownAt_ = now;
  }

  KSAS_STATUSINFO* block_;
  LivePublisher* live_;
  const bool terminal_;
  std::atomic<bool> stop_{false};
  QString text_;
  std::string line_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point shownAt_;
  std::thread thread_;
};

// Waits for the run's end, cancelling it on SIGINT or a cancel request: the run's result.
LONG AwaitRun(KesScopeAction& action) {
  DWORD code = kStillActive;
  while (action.GetExecutionExitCode(&code) && code == kStillActive) {
    if (StopRequested() || gSteering.cancel.load()) {
      std::fprintf(stderr, "Cancelling the run...\n");
      // Cancel waits for the end and lets the run go; its result is then the one the history took.
      action.Cancel();
      return action.GetHistory()->GetLastStatus();
    }
    WaitForStop(100);
  }
  return static_cast<LONG>(code);
}

const char* FormatName(SAO_CONVERTYPE type) {
  switch (type) {
    case SCVT_HTML_DATASHEET: return "HTML data-sheet";
    case SCVT_HTML_REPORT: return "HTML";
    case SCVT_EXCEL: return "Excel";
    case SCVT_TEXT: return "text";
    case SCVT_TEXT_BARE: return "bare text";
    default: return "converted";
  }
}

// The report the run converted its output into, as the history holds it; empty when none.
QString RunReport(KesScopeAction& action, bool scheduled) {
  const SAO_CONVERTYPE type = scheduled ? action.GetSchedule()->GetConvertType() : action.GetOutput()->GetConvertType();
  if (type == SCVT_NONE) return {};
  const QString path = action.GetHistory()->GetGeneratedReportFilePath(type);
  return path.isEmpty() || !Uxfiles::FileExists(path) ? QString() : path;
}

// The history of an ad-hoc run goes into the definition file, whose scope stays as it was.
bool SaveHistory(const QString& definition, const SAO_History& history, std::string& error) {
  KesScopeAction stored;
  if (stored.LoadReportObject(W(definition), 1, 1, 0) != 0) {
    error = "cannot read the definition again to save the history";
    return false;
  }
  stored.setSAO_DefinitionFilePath(W(definition));
  stored.GetHistory()->Copy(&history);
  if (stored.SaveReportObject() != 0) {
    error = "cannot save the history into the definition";
    return false;
  }
  return true;
}

}  // namespace

int RunScopeAction(const CommandLine& line, Host& host) {
  KesScopeAction action;
  std::string error;
  if (!LoadDefinition(line.definition, action, error)) {
    std::fprintf(stderr, "kesconsole: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool scheduled = line.command == Command::Scheduled;
  const QString definition = action.getSAO_DefinitionFilePath();
  const QString name = action.getSAO_Name();

  const retcode central = host.Library().ConnectCentralServices();
  if (!central.IsSuccess())
    std::fprintf(stderr, "Warning: the central services are not available (%s)\n", S(central.GetText()).c_str());
  if (const std::vector<std::string> outside = TargetsOutsideScope(action, line.targets); !outside.empty()) {
    std::string names;
    for (const std::string& target : outside) names += (names.empty() ? "" : ", ") + target;
    std::fprintf(stderr, "kesconsole: not in the scope of \"%s\": %s\n", S(name).c_str(), names.c_str());
    return kExitUsage;
  }

  CScopeAction_LiveStatus live;
  live.Initialize(kLiveStatusRoot);
  LivePublisher publisher(live, definition);
  InstallStopSignals();

  KesScopeActionExecuter executer;
  const bool adHoc = !line.targets.empty();
  KesScopeAction& running = adHoc ? *executer.GetScopeAction() : action;
  const QString console = ConsoleLog::Get().Open(action.getSAO_OutputDBPath(), name);
  gSteering.action = &running;
  live.RegisterControlConsumer(&OnControl, 0);
  // Only now may status show the run: a control sent from then on is never older than the registration.
  publisher.Publish(OSAO_Event::STATE_READY, 0, true);

  LONG result = 0;
  std::fprintf(stderr, "Running \"%s\"%s (process %d)\n", S(name).c_str(), scheduled ? " as scheduled" : "",
               static_cast<int>(::getpid()));
  if (adHoc) {
    QStringList targets;
    for (const std::string& target : line.targets) targets << QString::fromStdString(target);
    executer.LoadScopeAction(&action);
    executer.SetScopeTargets(&targets, action.GetScopeType());
    publisher.Publish(OSAO_Event::STATE_EXECUTING, 0, true);
    executer.SetMessagePump([&](int, int) {
      publisher.Publish(OSAO_Event::STATE_EXECUTING, 0, false);
      WaitForStop(50);
      return StopRequested() || gSteering.cancel.load() ? 0 : 1;
    });
    const DWORD code = executer.Execute(nullptr, 0, 0, 0, 0, 1);
    result = code == 995 ? kCancelled : static_cast<LONG>(code ? KesScopeAction::hrVal(code) : 0);
  } else {
    KSAS_STATUSINFO block;
    const LONG started = action.Execute(line.maxNodes, 0, 0, 0, 0, &block, nullptr, 0, scheduled ? 1 : 0,
                                        static_cast<KSAS_DATAMODE>(line.mode.value_or(KSAS_NORMAL)));
    if (started != 0) {
      result = started;
    } else {
      StatusDisplay display(&block, &publisher);
      result = AwaitRun(action);
      display.Stop();
    }
    action.ReleaseStatus(&block);
  }
  live.DeRegisterEventConsumer();
  gSteering.action = nullptr;
  publisher.Publish(result == 0 ? OSAO_Event::STATE_COMPLETED : OSAO_Event::STATE_ABORTED, 100, true);

  SAO_History* history = running.GetHistory();
  if (!console.isEmpty()) history->SetConsoleFilePath(W(console));
  if (adHoc) {
    if (!SaveHistory(definition, *history, error)) std::fprintf(stderr, "kesconsole: %s\n", error.c_str());
  } else if (action.SaveReportObject() != 0) {
    std::fprintf(stderr, "kesconsole: cannot save the history into the definition\n");
  }
  ConsoleLog::Get().Close();

  const QString report = RunReport(running, scheduled);
  if (!console.isEmpty()) std::printf("Console log: %s\n", HostPath(console).c_str());
  if (!report.isEmpty()) std::printf("Report: %s\n", HostPath(report).c_str());
  if (line.open && !report.isEmpty()) kes::shell::openFile(HostPath(report));
  std::fflush(stdout);

  const SAO_CONVERTYPE asked = scheduled ? running.GetSchedule()->GetConvertType() : running.GetOutput()->GetConvertType();
  const bool reportMissing = result == 0 && asked != SCVT_NONE && report.isEmpty();
  if (result == 0) {
    std::fprintf(stderr, "Completed: %u nodes, %u failed\n", history->GetLastTotalNodeCount(),
                 history->GetLastFailedNodeCount());
    if (reportMissing)
      std::fprintf(stderr, "kesconsole: the %s report was not written (the warning above says why)\n",
                   FormatName(asked));
  } else if (result == kCancelled) {
    std::fprintf(stderr, "Cancelled\n");
  } else {
    std::fprintf(stderr, "Failed: 0x%08X %s\n", static_cast<unsigned>(result), S(history->GetLastStatusStr()).c_str());
  }
  publisher.Publish(OSAO_Event::STATE_CLOSED, 100, true);
  return result == 0 && !reportMissing ? kExitDone : kExitFailed;
}

}  // namespace kesconsole
