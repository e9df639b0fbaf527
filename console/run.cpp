// The run of a scope action: the status consumer and its display, live status published for the other
// processes of this computer, control requests from them and SIGINT, then the history and the reports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "console/commands.h"
#include "console/targets.h"
#include "platform/shell/shell.h"
#include "platform/text/format.h"
#include "scopeaction/engine/livestatus.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/record/runlock.h"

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
// Set once the run has left nodes it recorded as aborted to end on their own.
std::atomic<bool> gNodesLeft{false};
// The SIGINTs and SIGTERMs that had come when the cancel began.
std::atomic<int> gStopsAtCancel{0};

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

// "1 node", "2 nodes".
std::string Count(DWORD count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Publishes the run's live status: at every change of state or percentage, at most once a second while
// neither changes.
class LivePublisher {
 public:
  LivePublisher(CScopeAction_LiveStatus live, QString definition) : live_(std::move(live)), definition_(std::move(definition)) {}

  void Publish(OSAO_Event::SAO_STATE state, long percent, bool force) {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && state == last_ && percent == percent_ && now - published_ < std::chrono::seconds(1)) return;
    OSAO_Event event;
    event.setState(state);
    event.setCompletionPercent(percent);
    live_.PublishEvent(W(definition_), event);
    last_ = state;
    percent_ = percent;
    published_ = now;
  }

 private:
  std::mutex lock_;
  CScopeAction_LiveStatus live_;
  QString definition_;
  OSAO_Event::SAO_STATE last_ = OSAO_Event::STATE_UNDEF;
  long percent_ = 0;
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
    if (terminal_) ConsoleLog::Get().EndProgress();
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
    // In the reports' words: a node processed with errors (partly processed or failed) has some errors.
    std::snprintf(head, sizeof head, "[%s] %u processed, %u with errors of %u", StateWords(state), done, failed, total);
    const std::string line = std::string(head) + (text_.isEmpty() ? "" : " - " + text_.toStdString());
    const auto now = std::chrono::steady_clock::now();
    if (line == line_) return;
    if (terminal_) {
      ConsoleLog::Get().ShowProgress(line);
    } else {
      if (!last && shown_ && now - shownAt_ < std::chrono::seconds(1)) return;
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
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

// "A, B, C, D, E and 3 more".
QString Names(const QStringList& names) {
  constexpr int kShown = 5;
  QString text = names.mid(0, kShown).join(QStringLiteral(", "));
  if (names.size() > kShown) text += QStringLiteral(" and %1 more").arg(names.size() - kShown);
  return text;
}

// KESTRAVA_CANCEL_AT=N, for tests: the N-th stage of the run (each text the run gives its progress line,
// then this process's own steps until the summary) brings a SIGINT, as a Ctrl+C there would, and the run is
// held at that stage until its cancel has begun. Each stage is said on stderr as "stage N: TEXT"; 0 says
// them alone.
class StageCancel {
 public:
  explicit StageCancel(KesScopeAction& action) : action_(action) {
    const char* at = std::getenv("KESTRAVA_CANCEL_AT");
    if (!at || !*at) return;
    // The start-up check took only digits.
    at_ = std::strtol(at, nullptr, 10);
    on_ = true;
    KesScopeAction::SetStageHook([this](const QString& text) { Reach(text, true); });
  }
  ~StageCancel() {
    if (on_) KesScopeAction::SetStageHook(nullptr);
  }
  StageCancel(const StageCancel&) = delete;
  StageCancel& operator=(const StageCancel&) = delete;

  // A step of this process once the run thread has ended: nothing is held there.
  void Step(const char* text) {
    if (on_) Reach(QString::fromUtf8(text), false);
  }

 private:
  void Reach(const QString& text, bool hold) {
    const long n = ++reached_;
    std::fprintf(stderr, "stage %ld: %s\n", n, S(text.simplified()).c_str());
    if (n != at_) return;
    ::raise(SIGINT);
    // Held until the cancel has begun (a guard against a host that never cancels, not a timing).
    for (int i = 0; hold && i < 6000 && action_.m_bCancel.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  KesScopeAction& action_;
  bool on_ = false;
  long at_ = 0;
  std::atomic<long> reached_{0};
};

// What a cancel says first.
const char* CancelWords(bool asked) {
  return asked ? "A cancel of the run was asked (kesconsole control)" : "Cancelling the run";
}

QStringList Sorted(QStringList names) {
  names.sort(Qt::CaseInsensitive);
  return names;
}

// Cancels the run, at Ctrl+C or as another process asked, and waits for its end, saying what it waits for
// and, as nodes end, which it still waits for; a further SIGINT or SIGTERM ends the wait for the nodes
// still running.
void CancelRun(KesScopeAction& action, KSAS_STATUSINFO& block, bool asked) {
  const int stops = StopCount();
  gStopsAtCancel.store(stops);
  const char* what = CancelWords(asked);
  const QStringList running = block.NodesInProgress.GetAll();
  if (running.isEmpty()) {
    std::fprintf(stderr, "%s...\n", what);
  } else {
    const QString names = Names(running);
    std::fprintf(stderr,
                 "%s: waiting up to 5 s for the %s still running to end (%s), then recording what is left as "
                 "aborted and quitting; Ctrl+C%s stops waiting\n",
                 what, running.size() == 1 ? "node" : "nodes", S(names).c_str(), asked ? "" : " again");
  }
  std::atomic<bool> ended{false};
  std::thread cancel([&] {
    action.Cancel(true);
    ended.store(true);
  });
  bool hurried = false;
  // The nodes last named, and those the run waits for as last seen, said once they have settled.
  QStringList said = Sorted(running), seen;
  auto seenSince = std::chrono::steady_clock::now();
  while (!ended.load()) {
    if (!hurried && StopCount() > stops) {
      hurried = true;
      action.EndCancelWait();
      std::fprintf(stderr, "Not waiting any longer: the nodes still running are recorded as aborted\n");
    }
    const QStringList waiting = Sorted(action.GetNodesCancelWaitsFor());
    const auto now = std::chrono::steady_clock::now();
    if (waiting != seen) {
      seen = waiting;
      seenSince = now;
    } else if (!hurried && !waiting.isEmpty() && waiting != said && now - seenSince >= std::chrono::milliseconds(250)) {
      said = waiting;
      std::fprintf(stderr, "Still waiting for %s to end: %s\n",
                   Count(static_cast<DWORD>(waiting.size()), "node", "nodes").c_str(), S(Names(waiting)).c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel.join();
}

// Waits for the run's end, cancelling it on SIGINT or a cancel request: the run's result.
LONG AwaitRun(KesScopeAction& action, KSAS_STATUSINFO& block, StatusDisplay& display) {
  DWORD code = kStillActive;
  while (action.GetExecutionExitCode(&code) && code == kStillActive) {
    if (StopRequested() || gSteering.cancel.load()) {
      const bool asked = !StopRequested();
      display.Stop();
      CancelRun(action, block, asked);
      // The run's result is then the one the history took.
      return action.GetHistory()->GetLastStatus();
    }
    WaitForStop(100);
  }
  return static_cast<LONG>(code);
}

// The failed nodes of the last run, each with the last reason its record gives.
struct FailedNode {
  QString name;
  QString reason;
  QString property;  // the property whose read failed; empty for the node's own error
  int more = 0;      // further errors of the node
};

// An error's own words: what a rejection wraps, ended by one full stop.
QString Reason(const QString& error) {
  static const QString kRejected = QStringLiteral("The object has been rejected. ");
  QString reason = error.simplified();
  if (const qsizetype at = reason.lastIndexOf(kRejected); at >= 0 && at + kRejected.size() < reason.size())
    reason = reason.mid(at + kRejected.size());
  while (reason.endsWith(QStringLiteral(".."))) reason.chop(1);
  return reason;
}

std::vector<FailedNode> FailedNodes(const QString& folder, const QString& name) {
  nsScopeActionData::CKesSA_Database record;
  if (!record.initializeReadLog(folder, name, nullptr).IsSuccess()) return {};
  nsScopeActionData::EDO_NODE_ERRORS errors;
  record.read_Errors(errors, 0);
  std::vector<FailedNode> nodes;
  QHash<QString, std::size_t> seen;
  for (const nsScopeActionData::EDO_NODE_ERROR& error : errors) {
    const QString key = error.node.sName.toLower() + u'\n' + error.node.sSource.toLower();
    if (const auto found = seen.constFind(key); found != seen.constEnd()) {
      FailedNode& node = nodes[*found];
      ++node.more;
      node.reason = Reason(error.sError);
      node.property = error.sProperty;
      continue;
    }
    seen.insert(key, nodes.size());
    nodes.push_back({error.node.sName, Reason(error.sError), error.sProperty, 0});
  }
  return nodes;
}

// The names of the objects that are this run's nodes, once each.
QStringList RanOnes(const nsScopeActionData::DATA_SCOPE_OBJECTS& objects, const QStringList& ran) {
  QStringList names;
  for (const nsScopeActionData::DATA_SCOPE_OBJECT& object : objects)
    if (ran.contains(object.sName, Qt::CaseInsensitive) && !names.contains(object.sName)) names << object.sName;
  return names;
}

// The nodes of this run (by name) that the record holds values of from history: the stored inventory of
// a computer that could not be read live.
QStringList HistoricalNodes(const QString& folder, const QString& name, const QStringList& ran) {
  nsScopeActionData::CKesSA_Database record;
  if (!record.initializeReadReport(folder, name, nullptr).IsSuccess()) return {};
  nsScopeActionData::DATA_SCOPE_OBJECTS objects;
  record.read_HistoricalObjects(objects);
  return RanOnes(objects, ran);
}

// The nodes this run processed with errors: processed nodes of the record marked partial (a merge never
// carries an earlier one over).
QStringList PartialNodes(const QString& folder, const QString& name, const QStringList& ran) {
  nsScopeActionData::CKesSA_Database record;
  if (!record.initializeReadLog(folder, name, nullptr).IsSuccess()) return {};
  nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
  record.read_GoodNodes(nodes, nsScopeActionData::GNQ_PARTIAL);
  return RanOnes(nodes, ran);
}

// printf-style text added to a string.
void Add(std::string& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  to += kes::text::vformatA(format, args);
  va_end(args);
}

// The summary's list of failed nodes, at most a screenful.
void AddFailedNodes(std::string& to, const std::vector<FailedNode>& nodes, const std::string& definition) {
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < nodes.size() && i < kShown; ++i) {
    const FailedNode& node = nodes[i];
    QStringList notes;
    if (!node.property.isEmpty()) notes << node.property;
    if (node.more) notes << QString::fromStdString(Count(static_cast<DWORD>(node.more), "more error", "more errors"));
    Add(to, "  %s: %s%s\n", S(node.name).c_str(), node.reason.isEmpty() ? "failed" : S(node.reason).c_str(),
        notes.isEmpty() ? "" : S(" (" + notes.join(QStringLiteral("; ")) + ")").c_str());
  }
  if (nodes.size() > kShown)
    Add(to, "  ... and %zu more: kesconsole report %s --format execution lists them all\n", nodes.size() - kShown,
        definition.c_str());
}

// The report the run converted its output into, as the history holds it; empty when none.
QString RunReport(KesScopeAction& action, bool scheduled) {
  const SAO_CONVERTYPE type = scheduled ? action.GetSchedule()->GetConvertType() : action.GetOutput()->GetConvertType();
  if (type == SCVT_NONE) return {};
  const QString path = action.GetHistory()->GetGeneratedReportFilePath(type);
  return path.isEmpty() || !Uxfiles::FileExists(path) ? QString() : path;
}

// When the report file was last written, as this host's clock has it; empty when it is not there.
QString WrittenAt(const QString& report) {
  const QFileInfo file(QString::fromStdString(HostPath(report)));
  return file.exists() ? file.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// Which file the report is: two runs a second apart write reports of one written time, but a report put in
// place is a new file.
std::string FileIdentity(const QString& report) {
  struct stat info {};
  if (::stat(HostPath(report).c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) +
         "." + std::to_string(info.st_mtim.tv_nsec);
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

// How the run ended, as the run command says it last.
struct Summary {
  std::string out;  // the report's path
  std::string err;  // the counts, failures and warnings
  QString report;   // the report there, empty when none
  bool done = false;  // exit code 0
};

Summary Summarize(KesScopeAction& running, const CommandLine& line, bool scheduled, bool adHoc, const QStringList& ran,
                  LONG result, const QString& earlierReport, const std::string& earlierIdentity) {
  Summary summary;
  std::string& out = summary.out;
  std::string& err = summary.err;
  const SAO_History* history = running.GetHistory();
  const QString name = running.getSAO_Name();
  const QString report = RunReport(running, scheduled);
  summary.report = report;
  const SAO_CONVERTYPE asked = scheduled ? running.GetSchedule()->GetConvertType() : running.GetOutput()->GetConvertType();
  if (result != kCancelled) {
    if (!report.isEmpty()) Add(out, "Report: %s\n", HostPath(report).c_str());
  } else if (!report.isEmpty()) {
    // A report is put in place only whole: the one there is this run's only when it was written before the
    // cancel, and is otherwise an earlier run's, which the record no longer matches.
    const QString written = WrittenAt(report);
    if (report == earlierReport && FileIdentity(report) == earlierIdentity)
      Add(out, "Report: %s (an earlier run's, written %s: this run was cancelled before writing its own)\n",
          HostPath(report).c_str(), S(written).c_str());
    else
      Add(out, "Report: %s (this run's, written %s before the cancel)\n", HostPath(report).c_str(), S(written).c_str());
  } else if (asked != SCVT_NONE) {
    Add(out, "Report: none (this run was cancelled before writing its %s report, and no earlier run's is there)\n",
        FormatName(asked));
  }

  const bool reportMissing = result == 0 && asked != SCVT_NONE && report.isEmpty();
  const QString command = running.GetPostExecCommandFailure();
  const DWORD failed = history->GetLastFailedNodeCount();
  if (result == 0) {
    // The counts of the run's entry in the record, as the execution report gives them.
    nsScopeActionData::SA_EXEC_RUNSTAT counts;
    std::string split = ", " + std::to_string(failed) + " failed";
    if (running.get_RunStatisticsLast(&counts)) {
      split = ", " + std::to_string(counts.dwGoodNodesCount) + " processed";
      if (counts.dwPartialNodesCount) split += ", " + std::to_string(counts.dwPartialNodesCount) + " partially processed";
      split += ", " + std::to_string(counts.dwBadNodesCount) + " failed";
    }
    Add(err, "Completed: %s%s%s\n", Count(history->GetLastTotalNodeCount(), "node", "nodes").c_str(), split.c_str(),
        failed ? ":" : "");
    if (failed) {
      // The record holds the whole scope: a run on some nodes names its own failures alone.
      std::vector<FailedNode> nodes = FailedNodes(history->GetLastOutputFolder(), name);
      if (adHoc)
        std::erase_if(nodes, [&](const FailedNode& node) { return !ran.contains(node.name, Qt::CaseInsensitive); });
      AddFailedNodes(err, nodes, ShellWord(line.definition));
      if (const QStringList partial = PartialNodes(history->GetLastOutputFolder(), name, ran); !partial.isEmpty())
        Add(err, "Of these, partially processed (the rest of their reads and actions recorded): %s\n",
            S(Names(partial)).c_str());
    }
    if (const QStringList historical = HistoricalNodes(history->GetLastOutputFolder(), name, ran); !historical.isEmpty())
      Add(err, "Answered from history (stored inventory, not read live): %s: %s\n",
          Count(static_cast<DWORD>(historical.size()), "node", "nodes").c_str(), S(historical.join(QStringLiteral(", "))).c_str());
    if (reportMissing) Add(err, "kesconsole: the %s report was not written (the warning above says why)\n", FormatName(asked));
    if (!command.isEmpty()) Add(err, "%s\n", S(command.simplified()).c_str());
  } else if (result == kCancelled) {
    // The run's own line above gave its counts.
    Add(err, "Cancelled; the history records the run as cancelled\n");
  } else {
    Add(err, "Failed: 0x%08X %s\n", static_cast<unsigned>(result), S(history->GetLastStatusStr()).c_str());
  }
  summary.done = result == 0 && failed == 0 && !reportMissing && command.isEmpty();
  return summary;
}

// --open: the report handed to the desktop's opener, or a line saying why it was not.
void OpenReport(const std::string& report) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    std::fprintf(stderr, "kesconsole: --open: no display (DISPLAY or WAYLAND_DISPLAY) to open the report on\n");
    return;
  }
  if (kes::shell::openFile(report) <= 32)
    std::fprintf(stderr, "kesconsole: --open: the report could not be handed to the desktop's opener (xdg-open)\n");
}

}  // namespace

bool RunLeftNodesRunning() { return gNodesLeft.load(); }

int RunStopsAtCancel() { return gStopsAtCancel.load(); }

int RunScopeAction(const CommandLine& line, Host& host) {
  KesScopeAction action;
  std::string error;
  if (const int loaded = LoadDefinition(line.definition, action, error); loaded != kExitDone) {
    std::fprintf(stderr, "kesconsole: %s\n", error.c_str());
    return loaded;
  }
  const bool scheduled = line.command == Command::Scheduled;
  const QString definition = action.getSAO_DefinitionFilePath();
  const QString name = action.getSAO_Name();

  // Without a record there are no failed nodes to take: the engine would run the whole scope instead.
  const KSAS_DATAMODE dataMode = scheduled ? action.GetSchedule()->GetExecutionMode()
                                        : static_cast<KSAS_DATAMODE>(line.mode.value_or(KSAS_NORMAL));
  if (dataMode == KSAS_RERUN_FAILED && !action.IsExecutionDataAvailable()) {
    std::fprintf(stderr, "kesconsole: \"%s\" has no recorded run whose failed nodes could run again: run it first "
                 "(kesconsole run %s)\n", S(name).c_str(), ShellWord(line.definition).c_str());
    return kExitFailed;
  }

  const ScopeTargets targets = ResolveTargets(action, line.targets);
  if (!targets.outside.empty()) {
    std::string names;
    for (const std::string& target : targets.outside) names += (names.empty() ? "" : ", ") + target;
    std::fprintf(stderr, "kesconsole: not in the scope of \"%s\": %s\n", S(name).c_str(), names.c_str());
    return kExitUsage;
  }
  if (!targets.ambiguous.empty()) {
    for (const auto& [target, members] : targets.ambiguous)
      std::fprintf(stderr, "kesconsole: more than one member of \"%s\" is named %s: %s (name it by its bind string)\n",
                   S(name).c_str(), target.c_str(), S(members.join(QStringLiteral(", "))).c_str());
    return kExitUsage;
  }

  // Held before the console log is started, so that a second run of the definition touches nothing; the
  // run itself shares this process's hold. A first run makes the folder for it, and a run that cannot hold
  // it does not go on unheld. "\<name>" alone is no folder: nothing is made or held for it, and the engine
  // refuses the run for want of one.
  nsScopeActionData::CKesSA_RunLock hold;
  DWORD holder = 0;
  const QString output = action.getSAO_OutputDBPath();
  const bool hasFolder = !Uxfiles::GetFilePathFromString(output).isEmpty();
  if (hasFolder && !Uxfiles::FileExists(output)) Uxfiles::MakeDirectory(output);
  if (const DWORD locked =
          hasFolder ? hold.Acquire(output, nsScopeActionData::CKesSA_RunLock::RLH_HOST, &holder) : ERROR_SUCCESS) {
    const QString why =
        locked == ERROR_SHARING_VIOLATION
            ? nsScopeActionData::CKesSA_RunLock::BusyText(name, holder, output)
            : QStringLiteral("The run record in %1 cannot be held for this run of \"%2\"; nothing was run: %3")
                  .arg(output, name, Uxwin32::GetErrorString(static_cast<HRESULT>(locked), 0).simplified());
    std::fprintf(stderr, "kesconsole: %s\n", S(why).c_str());
    return kExitFailed;
  }

  CScopeAction_LiveStatus live;
  live.Initialize(kLiveStatusRoot);
  LivePublisher publisher(live, definition);
  InstallStopSignals();

  // The named targets run as a copy whose scope is them alone, merged into the last record so that its
  // other nodes stay; the definition's own scope is saved unchanged.
  const bool adHoc = !targets.members.isEmpty();
  KesScopeAction onTargets;
  KSAS_DATAMODE mode = static_cast<KSAS_DATAMODE>(line.mode.value_or(KSAS_NORMAL));
  if (adHoc) {
    onTargets.Copy(&action);
    onTargets.setSAO_DefinitionFilePath(W(definition));
    SAO_Scope* scope = onTargets.GetScope();
    scope->RemoveAllScopeObject();
    for (const QString& member : targets.members) {
      SAO_SCP_OBJECT entry;
      entry.Type = SOT_BINDSTRING;
      entry.object.BindString = member;
      entry.object.IsGroup = 0;
      scope->AddScopeObject(entry, u"Current Scope");
    }
    mode = action.IsExecutionDataAvailable() ? KSAS_RERUN_MERGE : KSAS_NORMAL;
    onTargets.SetRunOfSomeNodes(true);
  }
  KesScopeAction& running = adHoc ? onTargets : action;
  const QString console = hasFolder ? ConsoleLog::Get().Open(output, name) : QString();
  gSteering.action = &running;
  live.RegisterControlConsumer(&OnControl, 0);
  // Only now may status show the run: a control sent from then on is never older than the registration.
  publisher.Publish(OSAO_Event::STATE_READY, 0, true);
  // Connecting waits for the central client's first settings: status shows the run as starting meanwhile.
  const retcode central = host.Library().ConnectCentralServices();
  if (!central.IsSuccess())
    std::fprintf(stderr, "Warning: the central services are not available (%s)\n", S(central.GetText()).c_str());

  LONG result = 0;
  QStringList ran;  // the names of the nodes this run processed
  // The nodes it takes, when not the whole scope.
  std::string which;
  if (adHoc) {
    which = " on " + Count(static_cast<DWORD>(targets.members.size()), "node", "nodes") +
            (mode == KSAS_RERUN_MERGE ? ", merged into the last record" : "");
  } else if (dataMode == KSAS_RERUN_FAILED) {
    QStringList failedBefore;
    for (const FailedNode& node : FailedNodes(action.GetHistory()->GetLastOutputFolder(), name))
      if (!failedBefore.contains(node.name, Qt::CaseInsensitive)) failedBefore << node.name;
    if (!failedBefore.isEmpty())
      which = " on the " + Count(static_cast<DWORD>(failedBefore.size()), "node", "nodes") +
              " that failed last time (" + S(Names(failedBefore)) + ")";
  }
  std::fprintf(stderr, "Running \"%s\"%s%s (process %d)\n", S(name).c_str(), scheduled ? " as scheduled" : "",
               which.c_str(), static_cast<int>(::getpid()));
  // The report there before the run: a cancelled run writes none, and the console says whose it is.
  const QString earlierReport = RunReport(running, scheduled);
  const std::string earlierIdentity = earlierReport.isEmpty() ? std::string() : FileIdentity(earlierReport);
  StageCancel stages(running);
  {
    KSAS_STATUSINFO block;
    const LONG started = running.Execute(line.maxNodes, 0, 0, 0, 0, &block, nullptr, 0, scheduled ? 1 : 0, mode);
    if (started != 0) {
      result = started;
    } else {
      StatusDisplay display(&block, &publisher);
      result = AwaitRun(running, block, display);
      display.Stop();
    }
    ran = block.NodesComplete.GetAll() + block.NodesFailed.GetAll();
    running.ReleaseStatus(&block);
  }
  gNodesLeft.store(running.GetAbortedNodesLeftRunning() > 0);

  // Until the summary is out the run is not over: a stop asked once the run thread had ended, while this
  // process kept the history or made the summary, cancels it all the same.
  const auto stopAsked = [&] { return result >= 0 && (StopRequested() || gSteering.cancel.load()); };
  Summary summary;
  for (;;) {
    // A stop that finds no run left to cancel (one already cancelled it) is not asked again.
    bool unanswered = false;
    if (stopAsked()) {
      std::fprintf(stderr, "%s...\n", CancelWords(!StopRequested()));
      if (running.CancelEndedRun() == 0) result = kCancelled;
      else unanswered = true;
    }
    stages.Step("kesconsole: keeping the history");
    SAO_History* history = running.GetHistory();
    if (!console.isEmpty()) history->SetConsoleFilePath(W(console));
    std::string kept;
    if (adHoc) {
      if (!SaveHistory(definition, *history, kept)) kept = "kesconsole: " + kept + "\n";
    } else if (action.SaveReportObject() != 0) {
      kept = "kesconsole: cannot save the history into the definition\n";
    }
    stages.Step("kesconsole: writing the summary");
    summary = Summarize(running, line, scheduled, adHoc, ran, result, earlierReport, earlierIdentity);
    summary.err = kept + summary.err;
    // A history the definition does not keep is a part of the run not written.
    if (!kept.empty()) summary.done = false;
    if (unanswered || !stopAsked()) break;
  }
  live.DeRegisterEventConsumer();
  gSteering.action = nullptr;
  publisher.Publish(result == 0 ? OSAO_Event::STATE_COMPLETED : OSAO_Event::STATE_ABORTED, 100, true);
  // A log the disk cut short is a part of the run not written.
  if (const std::string cut = ConsoleLog::Get().Close(); !cut.empty() && !console.isEmpty()) {
    summary.err += "kesconsole: the console log " + HostPath(console) + " ends short: " + cut + "\n";
    summary.done = false;
  }

  if (!console.isEmpty()) std::printf("Console log: %s\n", HostPath(console).c_str());
  std::fputs(summary.out.c_str(), stdout);
  if (line.open && !summary.report.isEmpty()) OpenReport(HostPath(summary.report));
  std::fflush(stdout);
  std::fputs(summary.err.c_str(), stderr);
  publisher.Publish(OSAO_Event::STATE_CLOSED, 100, true);
  return summary.done ? kExitDone : kExitFailed;
}

}  // namespace kesconsole
