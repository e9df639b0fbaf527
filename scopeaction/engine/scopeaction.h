// KesScopeAction: one scope action as the host programs hold it. The definition document (name, paths,
// the five sections, file and "xmldef" forms) with its accessors, copy, rename and legacy conversion; the
// run (a run thread that resolves the scope, runs one node thread per target, collects, aborts hung
// nodes, completes the run record and updates the history); and the post-run actions (report conversion,
// the post-execution command) with the readers of the last run's data.
//
// Threads: the owner's thread calls everything; Cancel, Pause and Resume may come from any thread while a
// run goes on. The run thread alone writes the status block and the run's local state. No thread is ever
// killed: a hung or cancelled node is told to stop through its cancel token and left to end on its own,
// holding a share of everything it touches. Destroying the document cancels its run and waits for it.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/retcode.h"
#include "outside/kesbase/objects/credentials.h"
#include "platform/sync/thread.h"
#include "scopeaction/engine/record/runrecords.h"
#include "scopeaction/engine/record/status.h"
#include "scopeaction/model/definition.h"

class SA_baseObject;
class KesThreadManager;
class CStringListMutex;
struct SAOEXEC_PARAM;

namespace nsScopeActionData {
class CKesSA_Database;
}

// Progress of a report conversion: a percentage (-1 before the first), a text and the caller's value.
using SA_CONVERT_PROGRESS = void (*)(int percent, const char16_t* text, long data);

// One started target: the driver's record of a node thread, shared with that thread.
struct tagKSANODE;
// What the node threads of one run share with the driver: the parameter record, the run's copy of the
// action modules, the run record and the list of objects being processed. It lives as long as its last
// holder, so a node left running after its run has ended touches nothing freed.
struct KesRunShared;

class KesScopeAction : public KesScopeActionStatus, public KesScopeActionDefinition {
 public:
  // The run thread's pause after each node it starts, spreading the threads' start: at least this much
  // of a run's wall time per node, however fast the nodes are.
  static constexpr DWORD kNodeStartPauseMs = 10;

  // An empty document; the text is not kept.
  explicit KesScopeAction(const char16_t* definitionDir = nullptr);
  // An empty document, then Copy from other.
  explicit KesScopeAction(const KesScopeAction* other);
  // Cancels a run in progress and waits for its end.
  ~KesScopeAction() override;
  KesScopeAction(const KesScopeAction&) = delete;
  KesScopeAction& operator=(const KesScopeAction& other);

  // Name, description, paths and the five sections; never the run state or the stress-load settings.
  void Copy(const KesScopeAction* other);
  // Back to the empty document. A run in progress goes on and stays cancellable.
  void Reset();

  // --- accessors ----------------------------------------------------------------------------------

  // The output folder of this scope action (made when missing).
  QString getSAO_OutputDBPath() const;
  // The same folder, not made: where a run's record is looked for.
  QString getSAO_OutputRecordPath() const;
  // Another type empties the scope and the action modules; the same type changes nothing.
  void SetScopeType(SCOPE_TYPE type);
  SCOPE_TYPE GetScopeType() const { return m_Scope.GetScopeType(); }
  void SetScopeCredentials(KesCredentials::KESCREDENTIALS credentials);
  void ResetScopeCredentials();
  // 0x80070000 | code for a Win32 code, 0 for 0.
  static HRESULT hrVal(DWORD code) { return KesScopeActionDefinition::hrVal(code); }

  // Renames the scope action and everything named after it: the definition file, the output folder, the
  // console log and the run record's files (texts inside them too), the paths the history holds and the
  // scheduled task; the report folders are deleted. 0, or ERROR_ALREADY_EXISTS with nothing changed when
  // another definition or output folder has the new name, even one that came while the rename went on; other
  // failures of the file steps are not reported.
  DWORD updateSAO_Rename(const char16_t* newName);
  // Converts the computer action items of an earlier product generation; false at a "Shutdown" item it
  // cannot convert (modules before it stay converted), and false, converting nothing, while the action
  // modules hold load faults.
  bool PerformLegacyConvertion();

  // --- the run ------------------------------------------------------------------------------------

  // Starts a run on a thread of its own (a run of this document in progress is cancelled first): 0, or
  // the start failure as 0x8007xxxx. 0x80070057 for maxNodes 0, which could never start a node.
  LONG Execute(DWORD maxNodes, int autoInstallAgents, int autoUpdateAgents, int promptWhenNotAutomatic,
               int promptAltCredentials, KSAS_STATUSINFO* status, DWORD* executionId, int tracing, int scheduled,
               KSAS_DATAMODE dataMode);
  // Asks the run to stop and waits until it has ended: up to 5 s for the nodes still running to end on
  // their own, then they are recorded as aborted. `endedToo`, for a user's cancel: a run whose thread ended
  // before its caller noticed is recorded as cancelled as well (a clean-up before the next run or at the
  // end leaves it as it ended).
  void Cancel(bool endedToo = false);
  // From any thread, during a Cancel: the nodes still running are recorded as aborted without waiting
  // longer for them.
  void EndCancelWait();
  // From any thread, during a Cancel: the nodes it still waits for, by name; empty when it waits for none.
  QStringList GetNodesCancelWaitsFor() const;
  // Once the run has ended and completed: records it as cancelled all the same, for a cancel that came
  // before its host was done with it (its history, its record's last entry, the console's cancel line);
  // the reports it wrote whole stay named beside the earlier ones. 0, or 0x80070006 without such a run.
  LONG CancelEndedRun();
  // The runs to come cover some nodes of the scope whose record they merge into (data mode 1): the
  // record keeps the other nodes' rows and errors as the last run left them. Not copied.
  void SetRunOfSomeNodes(bool some) { someNodes_ = some; }
  // Holds node starts and result collection at the run thread's next gate; started nodes go on. 0, or
  // 0x80070006 when no run exists.
  LONG Pause();
  LONG Resume();
  // Whether the run thread waits at its gate now: from then on until the resume, nothing starts and
  // nothing is collected.
  bool HeldAtPause() const;
  // 0 while a run thread exists and runs, else 1.
  int IsExecutionComplete() const;
  // The run's result once the run thread has ended, STILL_ACTIVE (259) while it runs; false without a
  // run thread.
  bool GetExecutionExitCode(DWORD* code) const;
  bool HasRunThread() const;
  // Once the run has ended: how many of the nodes it recorded as aborted (at the hang limit or on a
  // cancel) were still running their requests then. Their results no longer count; a process that ends
  // need not wait for them.
  DWORD GetAbortedNodesLeftRunning() const { return abortedLeftRunning_.load(); }

  // --- the last run's data and reports --------------------------------------------------------------

  // Converts the last run's record into a report of the type: 0, 13 without a recorded run, 87 for type 0
  // or an unknown type (nothing is written), or the generator's code. Without force a report the history
  // holds and that still exists is answered as it is. window is not used.
  DWORD ExportReport(SAO_CONVERTYPE type, QString* outputPath, LONG* abortFlag, int force,
                     SA_CONVERT_PROGRESS progress, long progressData, void* window);
  static QString GetConvertFormatString(SAO_CONVERTYPE type);
  // The spreadsheet program this computer registers; empty when there is none.
  static QString GetMSExcelPath();
  // Why the last run's post-execution command was not started or failed to start; empty when it started
  // or there was none.
  QString GetPostExecCommandFailure() const { return postExecFailure_; }
  // The bind strings of the last run's fully successful nodes, in the record's order; 4306 without any.
  retcode GetScopeResultingObjects(QStringList* objects);
  int IsExecutionDataAvailable() const;
  int get_RunStatisticsLast(nsScopeActionData::SA_EXEC_RUNSTAT* stat);
  void get_RunStatistics(nsScopeActionData::SA_EXEC_RUNSTATS* list);
  // Brings the history in line with what the output folder still holds; true when it changed (and the
  // document was saved).
  int ValidateExecutionOutputData();
  // Empties the history, the run record and the report folders of the output folder.
  void ResetExecutionHistory();

  // --- stand-ins for what a test or host supplies ---------------------------------------------------

  // Where the stress-load test draws its duplicates: values in [0, 1). Empty: a generator seeded from the
  // clock.
  void SetStressLoadRandomSource(std::function<double()> source) { random_ = std::move(source); }
  // Whether the thread of the node of that bind string is refused, as when no thread can be made. Empty:
  // none is.
  void SetNodeThreadRefusal(std::function<bool(const QString& bindString)> refused) {
    threadRefused_ = std::move(refused);
  }
  // Called on the run thread with the bind string of a node past the hang limit, just before the run gives
  // it up; a test lets the node end there. Empty: nothing is called.
  void SetBeforeHangAbort(std::function<void(const QString& bindString)> call) { beforeHangAbort_ = std::move(call); }
  // Called with the place a rename is about to move a file or folder to, just before it does; a test puts
  // something there. Empty: nothing is called.
  void SetBeforeRenameMove(std::function<void(const QString& target)> call) { beforeRenameMove_ = std::move(call); }

 private:
  // The run thread's body and the driver.
  LONG ExecuteScopeAction();
  // Records the ended run as cancelled: the history, the record's last entry and the console's line.
  LONG EndCancelled();
  // A failed node of the last run that could not be bound again, and why.
  struct UnboundNode {
    QString bindString;
    QString reason;
  };
  LONG GetScopeTargetObjects(std::vector<std::unique_ptr<SA_baseObject>>* targets, std::vector<UnboundNode>* unbound);
  void StressLoadDuplicateTargets(std::vector<std::unique_ptr<SA_baseObject>>* targets, DWORD count);
  void OnPreExecution() {}

  // Node threads. Returns how many of the targets it took could not be started: each is recorded as failed.
  DWORD SpawnExecutionThreads(std::vector<std::unique_ptr<SA_baseObject>>* targets, std::size_t* next,
                            KesThreadManager* manager, const std::shared_ptr<KesRunShared>& shared);
  static DWORD ExecuteNodeThread(void* node);
  static void RegisterNodeAsAborted(nsScopeActionData::CKesSA_Database* record, SA_baseObject* object, int automatic);
  // The same for a node whose object its thread may still be using.
  static void RegisterNodeAsAborted(nsScopeActionData::CKesSA_Database* record, const QString& typeName,
                                    const QString& bindString, int automatic);
  // Takes the node out of m_Nodes and drops the driver's share of it.
  void ReleaseNode(tagKSANODE* node);

  // History and post-run actions.
  void UpdateHistory(LONG result, const char16_t* statusText, DWORD nodeCount, DWORD failedCount);
  // Names again the reports of that history whose files are there (a cancelled run writes none of its own).
  void KeepReports(const SAO_History& from);
  void postAct_ProcessConvert();
  void postAct_ProcessRunCmd();
  void OnPostExecution();
  int postAct_ProcessRunParse(const QString& command, QString* result);
  DWORD postAct_CreateResultObjFile(QString* path, int toUNC);
  static void postAct_ConvertProgress(int percent, const char16_t* text, long data);
  // "Converting output data to <format> (<text>)": a line of the run's conversion.
  QString ConvertProgressLine(const QString& text) const;
  int ValidateExecutionOutputData(int reloadAllowed);

  // Status lines of the run thread: posted, then the pause gate.
  void StatusText(const char16_t* format, ...);
  void StatusTextVerbatim(const QString& text);
  // Holds the run thread while paused, until resumed or cancelled.
  void PauseGate();
  // The pause after a node's start (cut short by a cancel), kept by a deadline: a wake-up that comes late
  // on a busy machine shortens the next pause instead of adding to every later start; after a longer gap,
  // a whole pause.
  void PaceNodeStart();
  bool Cancelled() const { return m_bCancel.load() != 0; }
  SAO_CONVERTYPE RunConvertType() const;

  kes::sync::Thread m_hRunThread;
  std::atomic<bool> runEnded_{true};
  std::atomic<LONG> runResult_{0};
  std::vector<std::shared_ptr<tagKSANODE>> m_Nodes;
  std::shared_ptr<CStringListMutex> m_ProcessingNodes;
  int m_bScheduled = 0;
  KSAS_DATAMODE m_DataMode = KSAS_NORMAL;
  // Handed to the report generator as its abort flag; set with the cancel flag. A conversion given it is
  // the run's own, whose progress texts are stages of the run.
  LONG convertAbort_ = 0;
  std::stop_source settleStop_;  // asked by a cancel: the run stops waiting for its queued inventory
  QString postExecFailure_;

  // What a run that ended completed takes to be recorded as cancelled after all.
  struct EndedRun {
    bool completed = false;
    DWORD good = 0, partial = 0, failed = 0, targets = 0;
    QString folder;
    SAO_History earlier;  // the history before the run, whose reports a cancelled run keeps
  };
  EndedRun ended_;
  mutable std::mutex waitingLock_;
  QStringList waitingFor_;

  mutable std::mutex gateLock_;
  std::condition_variable gateChanged_;
  bool paused_ = false;
  bool heldAtGate_ = false;
  bool cancelWake_ = false;
  std::atomic<bool> cancelWaitEnded_{false};
  // Set with m_bCancel; shared with the run's node threads, which may outlive the document.
  const std::shared_ptr<std::atomic<LONG>> cancelShared_ = std::make_shared<std::atomic<LONG>>(0);
  std::atomic<DWORD> abortedLeftRunning_{0};
  bool someNodes_ = false;
  std::chrono::steady_clock::time_point nextNodeStart_{};

  std::function<double()> random_;
  std::function<bool(const QString&)> threadRefused_;
  std::function<void(const QString&)> beforeHangAbort_;
  std::function<void(const QString&)> beforeRenameMove_;
};
