// The run: Execute and the run thread's driver, with cancel, pause and resume from other threads.
#include <QHash>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <random>
#include <system_error>
#include <utility>

#include "core/console.h"
#include "core/profile.h"
#include "core/queuedwrites.h"
#include "core/textchars.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/threadmanager.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/module.h"
#include "scopeaction/engine/record/runlock.h"
#include "scopeaction/engine/runshared.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/objects/definitioncheck.h"
#include "scopeaction/objects/runstate.h"

using nsScopeActionData::CKesSA_Database;

namespace {

constexpr LONG kAborted = static_cast<LONG>(0x80004004);  // E_ABORT
constexpr LONG kInvalidArg = static_cast<LONG>(0x80070057);
constexpr LONG kInvalidData = static_cast<LONG>(0x8007000D);
constexpr LONG kNoRun = static_cast<LONG>(0x80070006);  // ERROR_INVALID_HANDLE
constexpr DWORD kStillActive = 259;
constexpr DWORD kCycleMs = 200;
constexpr DWORD kCycleSliceMs = 20;
constexpr DWORD kHangCheckFloorMs = 500;
constexpr DWORD kCancelGraceMs = 5000;

using W = CoreObjects::TextChars;

LONG FromWin32(DWORD code) { return code ? static_cast<LONG>(code | 0x80070000u) : 0; }

// The counts of a cancelled run's history entry, in its words: a partly processed node is neither done nor
// failed.
QString CancelText(DWORD good, DWORD partial, DWORD failed) {
  return QStringLiteral("Cancelled: of %1 nodes, %2 processed, %3 partially processed, %4 failed or aborted.")
      .arg(good + partial + failed)
      .arg(good)
      .arg(partial)
      .arg(failed);
}

// The code of a result as a Win32 code: an HRESULT's low 16 bits.
DWORD CodeOf(const retcode& rc) {
  return static_cast<DWORD>(rc.GetKind() == RCK_HRESULT ? (rc.GetCode() & 0xFFFF) : rc.GetCode());
}

// The seconds of "sa_AbortHangedNodesAfterSecs" as milliseconds; 0 when the value is not there.
DWORD HangLimitMs() {
  const kes::registry::Key key = OpenProfileKey(u"Preferences", true, true);
  if (!key) return 0;
  DWORD seconds = 0;
  if (Uxwin32::KesRegQueryValue(key, QStringLiteral("sa_AbortHangedNodesAfterSecs"), seconds) != ERROR_SUCCESS)
    return 0;
  return static_cast<DWORD>(std::min<ULONGLONG>(ULONGLONG{seconds} * 1000, 0xFFFFFFFFu));
}

}  // namespace

// --- from the owner's thread ---------------------------------------------------------------------

LONG KesScopeAction::Execute(DWORD maxNodes, int autoInstallAgents, int autoUpdateAgents, int promptWhenNotAutomatic,
                             int promptAltCredentials, KSAS_STATUSINFO* status, DWORD* executionId, int tracing,
                             int scheduled, KSAS_DATAMODE dataMode) {
  Cancel();
  if (maxNodes == 0) return kInvalidArg;
  m_dwMaxSimultNodes = maxNodes;
  m_bCancel = 0;
  *cancelShared_ = 0;
  ended_ = EndedRun();
  postExecFailure_.clear();
  cancelWaitEnded_ = false;
  abortedLeftRunning_ = 0;
  std::atomic_ref<LONG>(convertAbort_).store(0);
  settleStop_ = std::stop_source();
  m_bScheduled = scheduled;
  m_dwAbortHangedNodesMs = HangLimitMs();
  SAO_MEMBER::RESET_GLOBAL_INCREMENTOR();
  m_DataMode = scheduled ? m_Schedule.GetExecutionMode() : dataMode;
  SA_baseObject::SetModuleExecOptions(autoInstallAgents, autoUpdateAgents, promptWhenNotAutomatic, promptAltCredentials);
  SA_baseObject::SetTracingMode(tracing);
  const DWORD id = InitializeStatus(status);
  if (executionId) *executionId = id;

  std::lock_guard lock(gateLock_);
  paused_ = false;
  cancelWake_ = false;
  runEnded_ = false;
  runResult_ = static_cast<LONG>(kStillActive);
  try {
    m_hRunThread = kes::sync::Thread::start([this] {
      runResult_ = ExecuteScopeAction();
      runEnded_ = true;
    });
  } catch (const std::system_error& error) {
    runEnded_ = true;
    return FromWin32(kes::win32::errnoToWin32(error.code().value()));
  }
  return 0;
}

void KesScopeAction::Cancel(bool endedToo) {
  m_bCancel = 1;
  *cancelShared_ = 1;
  std::atomic_ref<LONG>(convertAbort_).store(1);
  settleStop_.request_stop();
  kes::sync::Thread thread;
  bool during = false;
  {
    std::lock_guard lock(gateLock_);
    thread = m_hRunThread;
    if (!thread) return;
    during = !runEnded_;
    if (during) {
      m_Scope.GetScopeObjectsAbort();
      SAO_RunState::Abort();
    }
    // A paused run is let go, so that it can end; the pause stays out of its duration.
    if (paused_) {
      paused_ = false;
      MarkResumeExecution();
    }
    cancelWake_ = true;
  }
  gateChanged_.notify_all();
  thread.wait(INFINITE);
  // The run thread may have looked at the flag for the last time just before it was set, or (a user's
  // cancel) ended before its caller noticed: the run is cancelled all the same, once, whoever comes first.
  bool mark = false;
  {
    std::lock_guard lock(gateLock_);
    mark = (during || endedToo) && runResult_.load() >= 0 && std::exchange(ended_.completed, false);
    m_hRunThread = kes::sync::Thread();
  }
  if (mark) {
    runResult_ = EndCancelled();
    Update_SetCompleted(1);
  }
}

LONG KesScopeAction::CancelEndedRun() {
  {
    std::lock_guard lock(gateLock_);
    if (!m_hRunThread || !runEnded_ || runResult_.load() < 0 || !std::exchange(ended_.completed, false)) return kNoRun;
  }
  m_bCancel = 1;
  runResult_ = EndCancelled();
  return 0;
}

LONG KesScopeAction::EndCancelled() {
  ended_.completed = false;
  const QString text = CancelText(ended_.good, ended_.partial, ended_.failed);
  SendConsoleMessage(MB_ICONWARNING, u"%s", W(text).c_str());
  const retcode marked = CKesSA_Database::MarkLastRunCancelled(ended_.folder, getSAO_Name());
  if (!marked.IsSuccess())
    SendConsoleMessage(MB_ICONERROR, u"The run record in %s could not be marked as cancelled.\n%s", W(ended_.folder).c_str(),
                       RetcodeMessage(marked).GetText());
  // A report this run wrote whole before the cancel stays named beside the earlier ones.
  const SAO_History current = m_History;
  UpdateHistory(kAborted, W(text).c_str(), ended_.targets, ended_.failed + ended_.partial);
  KeepReports(ended_.earlier);
  KeepReports(current);
  return kAborted;
}

QStringList KesScopeAction::GetNodesCancelWaitsFor() const {
  std::lock_guard lock(waitingLock_);
  return waitingFor_;
}

void KesScopeAction::EndCancelWait() { cancelWaitEnded_ = true; }

LONG KesScopeAction::Pause() {
  std::lock_guard lock(gateLock_);
  if (!m_hRunThread || runEnded_) return kNoRun;
  if (!paused_) {
    paused_ = true;
    MarkPauseExecution();
  }
  return 0;
}

LONG KesScopeAction::Resume() {
  {
    std::lock_guard lock(gateLock_);
    if (!m_hRunThread) return kNoRun;
    if (!paused_) return 0;
    paused_ = false;
    MarkResumeExecution();
  }
  gateChanged_.notify_all();
  return 0;
}

bool KesScopeAction::HeldAtPause() const {
  std::lock_guard lock(gateLock_);
  return heldAtGate_;
}

int KesScopeAction::IsExecutionComplete() const {
  std::lock_guard lock(gateLock_);
  return m_hRunThread && !runEnded_ ? 0 : 1;
}

bool KesScopeAction::GetExecutionExitCode(DWORD* code) const {
  std::lock_guard lock(gateLock_);
  if (!m_hRunThread) return false;
  if (code) *code = runEnded_ ? static_cast<DWORD>(runResult_.load()) : kStillActive;
  return true;
}

bool KesScopeAction::HasRunThread() const {
  std::lock_guard lock(gateLock_);
  return static_cast<bool>(m_hRunThread);
}

// --- on the run thread ---------------------------------------------------------------------------

void KesScopeAction::PauseGate() {
  std::unique_lock lock(gateLock_);
  // Seen by others only while the wait lets go of the lock, that is while the gate holds the thread.
  heldAtGate_ = true;
  gateChanged_.wait(lock, [this] { return !paused_ || cancelWake_; });
  heldAtGate_ = false;
}

void KesScopeAction::PaceNodeStart() {
  const auto pause = std::chrono::milliseconds(kNodeStartPauseMs);
  const auto now = std::chrono::steady_clock::now();
  nextNodeStart_ = now - nextNodeStart_ < pause ? nextNodeStart_ + pause : now + pause;
  std::unique_lock lock(gateLock_);
  gateChanged_.wait_until(lock, nextNodeStart_, [this] { return cancelWake_; });
}

void KesScopeAction::StatusText(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = kes::text::vformatW(format, args);
  va_end(args);
  Update_GlobalStatusTextVerbatim(kes::text::toQString(text));
  PauseGate();
}

void KesScopeAction::StatusTextVerbatim(const QString& text) {
  Update_GlobalStatusTextVerbatim(text);
  PauseGate();
}

LONG KesScopeAction::ExecuteScopeAction() {
  QString resultText;
  KesThreadManager manager(u"KesScopeActionManager");
  auto shared = std::make_shared<KesRunShared>();
  shared->store = std::make_shared<CKesSA_Database>();
  shared->processing = std::make_shared<CStringListMutex>();
  shared->cancelled = cancelShared_;
  m_ProcessingNodes = shared->processing;
  std::vector<std::unique_ptr<SA_baseObject>> targets;

  // The reports the history names before the run: a cancelled run, which writes none, keeps them named.
  const SAO_History earlier = m_History;
  MarkStartExecution();
  StatusText(u"Initializing output");
  const QString name = getSAO_Name();
  // Neither a configured folder nor a default one gives "\<name>" alone, which is no folder at all.
  QString outputFolder = getSAO_OutputDBPath();
  if (Uxfiles::GetFilePathFromString(outputFolder).isEmpty()) outputFolder.clear();
  if (outputFolder.isEmpty()) {
    SendConsoleMessage(MB_ICONERROR,
                       u"A Scope Action Output folder path is not configured. Scope action cannot be executed.");
    return kInvalidArg;
  }
  // Two runs writing one record would mix it: the folder is this run's until it ends, and a run that
  // finds it held, or cannot hold it (another could not either), leaves everything as it is.
  nsScopeActionData::CKesSA_RunLock folderLock;
  DWORD holder = 0;
  if (const DWORD locked = folderLock.Acquire(outputFolder, nsScopeActionData::CKesSA_RunLock::RLH_RUN, &holder)) {
    PostConsoleMessage(MB_ICONERROR,
                       locked == ERROR_SHARING_VIOLATION
                           ? nsScopeActionData::CKesSA_RunLock::BusyText(name, holder, outputFolder)
                           : QStringLiteral("The run record in %1 cannot be held for this run of \"%2\"; nothing was run.\n%3")
                                 .arg(outputFolder, name, Uxwin32::GetErrorString(static_cast<HRESULT>(locked), 0)));
    MarkEndExecution();
    Update_SetFailed();
    return FromWin32(locked);
  }
  // An account without a full name is named by the account alone, not by an empty name before it.
  const QString fullName = Uxwin32::GetUserFullName(), account = Uxwin32::GetUserNameW(1);
  const QString creator = fullName.isEmpty() ? account : QStringLiteral("%1 [%2]").arg(fullName, account);
  SAO_RunState::ResetRun();
  if (Cancelled()) SAO_RunState::Abort();

  // An item the engine cannot resolve would be skipped, read as empty or run with values nobody gave:
  // such a definition runs nowhere, and says which items and why.
  if (const QStringList faults = SAO_CheckActionModules(m_ActionModules, m_Scope.GetScopeType()); !faults.isEmpty()) {
    resultText = QStringLiteral("The definition of %1 was refused before any object was touched: %2 of its items "
                                "cannot be resolved.\n%3")
                     .arg(name)
                     .arg(faults.size())
                     .arg(faults.join(u'\n'));
    PostConsoleMessage(MB_ICONERROR, resultText);
    StatusTextVerbatim(resultText);
    MarkEndExecution();
    UpdateHistory(kInvalidData, W(resultText), 0, 0);
    Update_SetFailed();
    return kInvalidData;
  }

  Update_SetPhase(KSAS_PHASE_STARTED);
  StatusText(u"Creating the list of nodes. This may take a few minutes. Please wait...");
  std::vector<UnboundNode> unbound;
  LONG result = GetScopeTargetObjects(&targets, &unbound);
  if (result < 0 || (Cancelled() && targets.empty())) {
    // A cancel while the nodes were listed leaves the record as the last run left it.
    if (Cancelled()) {
      result = kAborted;
      resultText = QStringLiteral("Cancelled while listing the nodes: the run record is the last run's.");
      PostConsoleMessage(MB_ICONWARNING, resultText);
    } else {
      resultText = QStringLiteral("Failed to execute scope action: %1.\n%2").arg(name, Uxwin32::GetErrorString(result, 0));
      // The sources that could not be read, each with its reason.
      if (const QStringList faults = m_Scope.GetScopeFaults(); !faults.isEmpty())
        resultText = QStringLiteral("Failed to execute scope action: %1: %2 of its scope cannot be read.\n%3")
                         .arg(name)
                         .arg(faults.size() == 1 ? QStringLiteral("a source") : QStringLiteral("%1 sources").arg(faults.size()))
                         .arg(faults.join(u'\n'));
      PostConsoleMessage(MB_ICONERROR, resultText);
    }
    StatusTextVerbatim(resultText);
    MarkEndExecution();
    UpdateHistory(result, W(resultText), 0, 0);
    if (result == kAborted) KeepReports(earlier);
    Update_SetFailed();
    return result;
  }
  const DWORD targetCount = static_cast<DWORD>(targets.size() + unbound.size());

  CKesSA_Database& record = *shared->store;
  const bool opened = record.initializeWrite(outputFolder, name, getSAO_Description(), creator, m_Scope.GetScopeType(),
                                             m_DataMode, m_ActionModules.HasConditions() ? 1 : 0,
                                             m_Scope.IsObjectListVariable())
                          .IsSuccess();
  record.set_MergeOfSomeNodes(someNodes_);
  DWORD good = 0, partial = 0, failed = 0;
  // The nodes that ended well or partly, for what is written after them; and where the account of what was
  // not written stood when they began.
  struct EndedNode {
    QString name, key, typeName, bindString;
    int result;
  };
  std::vector<EndedNode> ended;
  std::uint64_t writesMark = 0;
  std::size_t next = 0;
  // The threads of the nodes recorded as aborted: they end on their own, whenever their requests do.
  std::vector<HKESTHREAD> aborted;
  // Nodes past the hang limit whose thread had claimed the outcome before the run could give them up: they
  // are counted by the result their thread sets just after the claim, which may not be there yet.
  std::vector<tagKSANODE*> claimed;
  const auto collect = [&](tagKSANODE* node) {
    const int result = node->result.load();
    if (result == SAEXEC_GOOD || result == SAEXEC_PARTIAL)
      ended.push_back({node->name, node->key, node->typeName, node->bindString, result});
    switch (result) {
      case SAEXEC_GOOD:
        ++good;
        Update_NodeComplete(node->name, 0);
        break;
      case SAEXEC_PARTIAL:
        ++partial;
        Update_NodeFailed(node->name);
        break;
      case SAEXEC_FAILED:
        ++failed;
        Update_NodeFailed(node->name);
        break;
      default: break;
    }
    ReleaseNode(node);
  };

  if (!opened) {
    // Nothing runs that the record could not keep; completing it reports why.
  } else if (targets.empty() && unbound.empty()) {
    resultText = m_DataMode == KSAS_RERUN_FAILED ? QStringLiteral("This scope action doesn't have any failed objects...")
                                                 : QStringLiteral("This scope action doesn't have any objects...");
    PostConsoleMessage(MB_ICONWARNING, resultText);
  } else {
    Update_NodeCountTotal(targetCount);
    StatusText(u"Processing nodes...");
    Update_SetPhase(KSAS_PHASE_PROCESSING);
    // Failed again, with the reason: left out, they would leave the record as if they had been processed.
    for (const UnboundNode& node : unbound) {
      const LONG entry = record.log_AddErrorNode(m_Scope.GetScopeType(), node.bindString, 0);
      record.log_RegisterError(entry, nsScopeActionData::EDO_CRITICAL, u"", W(node.reason).c_str());
      record.CloseHandleLog(entry);
      ++failed;
      Update_AddNewNode(node.bindString);
      Update_NodeFailed(node.bindString);
      SendConsoleMessage(MB_ICONERROR, u"%s", W(node.reason).c_str());
    }
    manager.Reset();
    shared->modules.Copy(&m_ActionModules);
    shared->param.evaluateConditions = 1;
    shared->param.modules = &shared->modules;
    shared->param.parentContext = nullptr;
    shared->param.store = shared->store.get();
    shared->param.scopeAction = this;
    shared->param.plans = &shared->plans;
    if (Services::KCoS::IQueuedWrites* queued = Services::KCoS::SessionQueuedWrites())
      writesMark = queued->QueuedWritesMark();

    for (;;) {
      PauseGate();
      if (Cancelled()) break;
      failed += SpawnExecutionThreads(&targets, &next, &manager, shared);

      // Up to one cycle for a node to end, in slices that notice a cancel.
      void* ended = nullptr;
      DWORD wait = WAIT_TIMEOUT;
      for (DWORD waited = 0; waited < kCycleMs && wait == WAIT_TIMEOUT && !Cancelled(); waited += kCycleSliceMs)
        wait = manager.WaitForNextCompletion(&ended, 0, kCycleSliceMs);
      // A node that ended on the cancel's abort signal stays for the cancel handling, which records it.
      if (wait == 0 && !Cancelled()) collect(static_cast<tagKSANODE*>(ended));

      const DWORD limit = m_dwAbortHangedNodesMs.load();
      if (limit > kHangCheckFloorMs) {
        const HKESTHREAD oldest = manager.GetOldestThread();
        if (oldest && KesThreadManager::GetThreadRunningTime(oldest) > limit) {
          auto* node = static_cast<tagKSANODE*>(manager.GetPParam(oldest));
          if (node && beforeHangAbort_) beforeHangAbort_(node->bindString);
          // A node whose thread claimed its outcome meanwhile is collected as it ended, once its result is in.
          // Its thread, past the limit in its own clean-up, is no longer waited for: it would hold every later
          // hung node's check.
          const bool givenUp = !node || CKesSA_Database::GiveUpWriter(node->outcome);
          manager.TerminateThread(oldest);
          if (givenUp) aborted.push_back(oldest);
          else claimed.push_back(node);
          if (givenUp && node) {
            node->result = SAEXEC_FAILED;
            RegisterNodeAsAborted(&record, node->typeName, node->bindString, 1);
            ++failed;
            Update_NodeFailed(node->name);
            SendConsoleMessage(MB_ICONERROR,
                               u"The processing of the node: %s has been auto-aborted because it took too long to process.",
                               W(node->name).c_str());
            ReleaseNode(node);
          }
        }
      }
      std::erase_if(claimed, [&](tagKSANODE* node) {
        if (!node->settled.load()) return false;
        collect(node);
        return true;
      });
      if (wait == 0xFFFFFFFFu && next >= targets.size()) break;
    }
    // Only their results are waited for, not their clean-up, and no longer than a node is given: one whose
    // thread hangs after its claim is counted as it stands rather than hold the run. A cancel collects those
    // still without one.
    const auto giveUpAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_dwAbortHangedNodesMs.load());
    for (tagKSANODE* node : claimed) {
      while (!node->settled.load() && !Cancelled() && std::chrono::steady_clock::now() < giveUpAt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!Cancelled()) collect(node);
    }
  }

  if (Cancelled()) {
    // The nodes still running get a grace period to end on their own, unless the owner stops waiting; the
    // owner can tell which ones it waits for.
    for (DWORD waited = 0; waited < kCancelGraceMs && !cancelWaitEnded_.load(); waited += kCycleSliceMs) {
      QStringList running;
      for (const std::shared_ptr<tagKSANODE>& node : m_Nodes)
        if (!node->ended.load()) running << node->name;
      {
        std::lock_guard lock(waitingLock_);
        waitingFor_ = running;
      }
      if (manager.WaitForNextCompletion(nullptr, 1, kCycleSliceMs) == 0) break;
    }
    {
      std::lock_guard lock(waitingLock_);
      waitingFor_.clear();
    }
    while (const HKESTHREAD thread = manager.GetOldestThread()) {
      manager.TerminateThread(thread);
      aborted.push_back(thread);
    }
    manager.TerminateAllThreads();
    // Claimed nodes' clean-up is waited for within one grace for all of them together.
    const auto tidied = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelGraceMs);
    for (const std::shared_ptr<tagKSANODE>& node : std::vector(m_Nodes)) {
      // A node whose thread claimed its outcome is collected as it ended, not also aborted. What its thread
      // has left after the claim is its own clean-up (its object, its computer's stores): that ends first.
      if (!CKesSA_Database::GiveUpWriter(node->outcome)) {
        while (!node->ended.load() && std::chrono::steady_clock::now() < tidied)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        collect(node.get());
        continue;
      }
      node->result = SAEXEC_FAILED;
      RegisterNodeAsAborted(&record, node->typeName, node->bindString, 0);
      ++failed;
      Update_NodeFailed(node->name);
      SendConsoleMessage(MB_ICONERROR, u"The processing of the node: %s has been aborted", W(node->name).c_str());
    }
    m_Nodes.clear();
    for (; next < targets.size(); ++next) {
      if (!targets[next]) continue;
      ++failed;
      RegisterNodeAsAborted(&record, targets[next].get(), 0);
    }
    targets.clear();
    result = kAborted;
    resultText = CancelText(good, partial, failed);
    SendConsoleMessage(MB_ICONWARNING, u"%s", W(resultText).c_str());
  }

  // The inventory the nodes queued is part of what the run writes: the run waits for it, and a node whose
  // inventory was not stored is partly processed, with the reason in its record.
  Services::KCoS::IQueuedWrites* queued = Services::KCoS::SessionQueuedWrites();
  if (queued && !ended.empty() && !Cancelled()) {
    StatusText(u"Waiting for the inventory to be stored...");
    std::vector<CKesSA_Database::UnwrittenNode> unwritten;
    QSet<QString> partly;
    // The service names a computer by its bind string and name as the operator has them; the run, as its
    // scope does.
    QHash<QString, std::size_t> byName;
    const auto node = [&](const Services::KCoS::UnwrittenWrite& write) -> EndedNode* {
      if (byName.isEmpty())
        for (std::size_t i = ended.size(); i-- > 0;)
          for (const QString& name : {ended[i].bindString, ended[i].name, ended[i].key}) byName.insert(name.toLower(), i);
      for (const std::u16string& name : {write.bindString, write.name})
        if (const auto found = byName.constFind(kes::text::toQString(name).toLower());
            !name.empty() && found != byName.constEnd())
          return &ended[*found];
      return nullptr;
    };
    for (const Services::KCoS::UnwrittenWrite& write : queued->SettleQueuedWrites(writesMark, settleStop_.get_token())) {
      EndedNode* const ran = node(write);
      if (!ran) continue;
      unwritten.push_back({CKesSA_Database::_objType(ran->typeName), ran->bindString,
                           kes::text::toQString(write.reason)});
      if (ran->result == SAEXEC_GOOD && !partly.contains(ran->bindString)) {
        --good;
        ++partial;
      }
      partly.insert(ran->bindString);
    }
    record.log_RegisterUnwritten(unwritten);
  }

  abortedLeftRunning_ = static_cast<DWORD>(std::count_if(aborted.begin(), aborted.end(), [](const HKESTHREAD& thread) {
    return KesThreadManager::CloseThread_WaitOrKill(thread, 0) != WAIT_OBJECT_0;
  }));
  MarkEndExecution();
  StatusText(u"\nScope Action complete. Finalizing output.");
  Update_SetPhase(KSAS_PHASE_FINALIZING);
  Update_FinalNodeFailed(failed + partial);

  nsScopeActionData::SA_EXEC_RUNSTAT stat;
  stat.sRunOperator = Uxwin32::GetUserNameW(1);
  // The account this run acted as instead of the operator: the scope's own credentials, else none.
  const KesCredentials::KESCREDENTIALS credentials = m_Scope.GetScopeCredentials();
  if (KesCredentials::IsCredentialsPresent(credentials))
    stat.sAltCredentials = KesCredentials::GetCredentialsHistoryAccount(credentials);
  stat.execMode = m_DataMode;
  stat.bScheduled = m_bScheduled;
  stat.tsRunTime = nsScopeActionData::NowStamp();
  stat.tsDuration = GetDuration();
  // A cancelled run says so in its entry; any other ends there with an empty result.
  stat.rcError = result == kAborted ? retcode::FromHRESULT(kAborted) : retcode::Make(0, 0);
  stat.bNamedNodes = someNodes_;
  stat.dwGoodNodesCount = good;
  stat.dwPartialNodesCount = partial;
  stat.dwBadNodesCount = failed;
  record.add_RunStatistics(stat);
  const retcode completed = record.complete();
  if (!completed.IsSuccess()) {
    resultText = QStringLiteral("Failed to save the scope action database files in: %1.\n%2")
                     .arg(outputFolder, kes::text::toQString(RetcodeMessage(completed).GetText()));
    PostConsoleMessage(MB_ICONERROR, resultText);
    StatusTextVerbatim(resultText);
    // A record that was not kept fails the run, whatever code came with it.
    const DWORD code = CodeOf(completed);
    result = code ? FromWin32(code) : static_cast<LONG>(0x80004005);
  }

  UpdateHistory(result, resultText.isEmpty() ? nullptr : W(resultText).c_str(), targetCount, failed + partial);
  if (result == kAborted) KeepReports(earlier);

  if (result < 0) {
    Update_SetFailed();
  } else {
    postAct_ProcessConvert();
    postAct_ProcessRunCmd();
    if (m_DataMode == KSAS_RERUN_FAILED && m_bScheduled && m_History.GetLastFailedNodeCount() == 0) {
      m_Schedule.EnableToggle();
      SendConsoleMessage(MB_ICONINFORMATION,
                         u"The Schedule of this scope action has been disabled because all objects have been processed...");
    }
    Update_SetCompleted(Cancelled() ? 1 : 0);
  }
  // A cancel that came once the nodes were done, while the record was kept or the report written, ends a
  // cancelled run all the same: its record's entry and its history say so, and a report it did not finish
  // was never put in place.
  ended_ = EndedRun{result >= 0, good, partial, failed, targetCount, outputFolder, earlier};
  if (result >= 0 && Cancelled()) result = EndCancelled();

  // Nodes left running hold their own share of the record; the scope objects no longer reach it.
  SAO_RunState::SetCurrentStore(nullptr);
  return result;
}

LONG KesScopeAction::GetScopeTargetObjects(std::vector<std::unique_ptr<SA_baseObject>>* targets,
                                           std::vector<UnboundNode>* unbound) {
  targets->clear();
  unbound->clear();
  const QString name = getSAO_Name();
  if (!(m_DataMode == KSAS_RERUN_FAILED && IsExecutionDataAvailable())) {
    SAO_SCOPE_OBJECT_LIST found;
    const HRESULT hr = m_Scope.GetScopeObjects(found, this);
    for (SA_baseObject* object : found)
      if (object) targets->emplace_back(object);
    if (hr < 0) return hr;
    if (IsStressLoadTest()) {
      StatusText(u"Scope: Generating %u stress load objects.", GetStressLoadCount());
      StressLoadDuplicateTargets(targets, GetStressLoadCount());
    }
    m_History.SetNodeCounts(static_cast<DWORD>(targets->size()), m_History.GetLastTotalNodeCount(),
                            m_History.GetLastFailedNodeCount());
    return hr;
  }

  CKesSA_Database log;
  const retcode opened = log.initializeReadLog(m_History.GetLastOutputFolder(), name, nullptr);
  if (!opened.IsSuccess()) return FromWin32(CodeOf(opened) ? CodeOf(opened) : ERROR_GEN_FAILURE);
  QStringList bindStrings;
  log.read_ErrorNodesBindString(bindStrings);
  CKesSA_Database::REPORT_HEADER header;
  log.read_Header(header);
  // A failed node left out would leave the new record without it, as if it had been processed: a record
  // that does not read whole, or is another scope type's, fails the run and stays as it is. A node that
  // no longer binds (gone from the directory, or the directory out of reach) fails again in the new
  // record, and the others are taken up all the same.
  QStringList faults;
  const SCOPE_TYPE type = m_Scope.GetScopeType();
  if (header.scopeType != type)
    faults << QStringLiteral("The last run's record is of %1, this scope of %2.")
                  .arg(SAO_Scope::GetScopeTypeString(header.scopeType), m_Scope.GetScopeTypeString());
  if (const DWORD entries = log.read_GetFailedNodesCount(); entries > static_cast<DWORD>(bindStrings.size()))
    faults << QStringLiteral("%1 of the last run's %2 failed nodes cannot be read from its record.")
                  .arg(entries - static_cast<DWORD>(bindStrings.size()))
                  .arg(entries);
  static const char16_t* const kClasses[] = {u"SA_UserDomainObject", u"SA_ComputerObject", u"SA_GroupDomainObject"};
  // A node a record names twice (an earlier version gave a hung node a second error node) runs once:
  // twice, its actions would be carried out twice.
  QSet<QString> taken;
  for (const QString& bindString : faults.isEmpty() ? bindStrings : QStringList()) {
    const QString folded = bindString.toLower();
    if (!bindString.isEmpty() && taken.contains(folded)) continue;
    taken.insert(folded);
    std::unique_ptr<SA_baseObject> object = kes::scopeaction::NewScopeObject(kClasses[type]);
    const bool readable = !bindString.isEmpty() && object;
    const HRESULT hr = readable ? object->Bind(W(bindString)) : kInvalidData;
    if (FAILED(hr)) {
      const QString reason = QStringLiteral("Failed to add the failed node with bindstring: '%1' in the scope. %2")
                                 .arg(bindString, Uxwin32::GetErrorString(hr, 0).simplified());
      if (readable)
        unbound->push_back({bindString, reason});
      else
        faults << reason;
      continue;
    }
    targets->push_back(std::move(object));
  }
  if (!faults.isEmpty()) {
    m_Scope.SetScopeFaults(faults);
    targets->clear();
    unbound->clear();
    return kInvalidData;
  }
  StatusText(u"Scope: failed nodes scope includes %u objects.", static_cast<DWORD>(targets->size()));
  return 0;
}

void KesScopeAction::StressLoadDuplicateTargets(std::vector<std::unique_ptr<SA_baseObject>>* targets, DWORD count) {
  const std::size_t n = targets->size();
  if (n == 0 || count == 0) return;
  std::function<double()> draw = random_;
  if (!draw) {
    auto engine = std::make_shared<std::mt19937_64>(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    draw = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  for (DWORD i = 0; i < count; ++i) {
    const double u = std::clamp(draw(), 0.0, std::nextafter(1.0, 0.0));
    const auto index = static_cast<std::size_t>(std::floor(u * static_cast<double>(n - 1)));
    const SA_baseObject* chosen = (*targets)[std::min(index, n - 1)].get();
    std::unique_ptr<SA_baseObject> copy = kes::scopeaction::NewScopeObject(kes::scopeaction::ScopeClassOf(chosen));
    if (!copy) continue;
    const QString bindString = chosen->GetBindstring();
    if (copy->Bind(W(bindString)) >= 0) targets->push_back(std::move(copy));
  }
}
