// The execution status of a scope-action run: KSAS_STATUSINFO, the block a calling program owns and
// watches, and KesScopeActionStatus, which writes it from the run thread and measures the run's time.
// The run thread is the only writer of the block's counters, lists, phase and flags; the consumer resets
// the event and clears the flags from its own thread. Scalars are atomic and published by setting the
// event after them; the text and the lists guard themselves. Pause and resume may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <QString>
#include <QStringList>

#include "core/timestamp.h"
#include "outside/kesdog/locks.h"
#include "platform/sync/event.h"
#include "platform/win32/types.h"

// Where a run stands. 4 is never written.
enum KSAS_EXEC_PHASE : std::int32_t {
  KSAS_PHASE_NONE = 0,
  KSAS_PHASE_STARTED = 1,     // preparing the output folder and building the node list
  KSAS_PHASE_PROCESSING = 2,  // node threads run
  KSAS_PHASE_FINALIZING = 3,  // finishing the run record
  KSAS_PHASE_CONVERTING = 5,  // converting the output after the run
};

// Bits of dwUpdateFlags during a run, and the values that replace the field at its end.
enum : DWORD {
  KSAS_UPDATE_STATUS = 1,   // text, progress, phase or total
  KSAS_UPDATE_NODES = 2,    // a node started
  KSAS_UPDATE_NODE_DONE = 3,
  KSAS_UPDATE_COMPLETED = 4,
  KSAS_UPDATE_CANCELLED = 8,
  KSAS_UPDATE_FAILED = 16,
};

// Built by the caller, attached by InitializeStatus, released by ReleaseStatus after the run has ended.
struct KSAS_STATUSINFO {
  kes::sync::Event hUpdateEvent;  // set after every change; the consumer resets it once it has taken it
  std::atomic<DWORD> dwUpdateFlags{0};
  std::atomic<std::int32_t> ExecPhase{KSAS_PHASE_NONE};
  std::atomic<DWORD> bPaused{0};
  MUTEX_STRING StatusText;
  std::atomic<DWORD> dwStatusTextKind{0};  // 1: a status line
  std::atomic<DWORD> dwNodeCountTotal{0};
  std::atomic<DWORD> dwNodeCountComplete{0};
  std::atomic<DWORD> dwNodeCountFailed{0};  // partial, hung and cancelled nodes included
  CStringListMutex NodesInProgress;
  CStringListMutex NodesComplete;
  CStringListMutex NodesFailed;
  std::atomic<DWORD> dwFinalNodeFailed{0};
  std::atomic<DWORD> dwProgressPercent{0};
};

class KesScopeActionStatus {
 public:
  // ownerText: the owner's definition-file path; kept, never read here.
  explicit KesScopeActionStatus(const QString* ownerText = nullptr);
  virtual ~KesScopeActionStatus();
  KesScopeActionStatus(const KesScopeActionStatus&) = delete;
  KesScopeActionStatus& operator=(const KesScopeActionStatus&) = delete;

  // Attaches the block (null: the run goes unobserved) and starts a new record of times; the run's
  // execution id, unique in the process and counted from 1.
  DWORD InitializeStatus(KSAS_STATUSINFO* block);
  // Closes the block's event and empties its text and lists.
  void ReleaseStatus(KSAS_STATUSINFO* block);

  void GetStatusMaxSimultNodes(DWORD* count) const;
  void SetStatusMaxSimultNodes(DWORD count);

  void MarkStartExecution();
  void MarkPauseExecution();
  void MarkResumeExecution();
  void MarkEndExecution();
  void MarkClosingExecution() {}
  void MarkScopeActionReady() {}

  // The run's time without its pauses, as an interval and as words ("1 hour 1 minute 1 second").
  KESTIMESTAMP GetDuration() const;
  QString GetDurationString() const;
  QString GetStartTime() const;
  QString GetEndTime() const;

  // A status line: formatted printf-style, cut to 254 characters; an empty one changes nothing. Waits
  // until the consumer has reset the event, or a cancel is pending.
  void Update_GlobalStatusText(const char16_t* format, ...);
  // The same with a text that is shown as it is, never read as a format.
  void Update_GlobalStatusTextVerbatim(const QString& text);
  void Update_SetGenericProgress(DWORD percent, const char16_t* text, int textKind);
  void Update_SetPhase(KSAS_EXEC_PHASE phase);
  void Update_NodeCountTotal(DWORD count);
  void Update_AddNewNode(const QString& node);
  void Update_NodeFailed(const QString& node);
  void Update_NodeComplete(const QString& node, int failed);
  void Update_FinalNodeFailed(DWORD count);
  void Update_SetCompleted(int cancelled);
  void Update_SetFailed();

  // Called with each text the run gives its status line (a status line, a report's progress) on the thread
  // that gives it, before that thread goes on: a host or test that acts at a stage of the run. One run a
  // process: process-wide; empty for none.
  using StageHook = std::function<void(const QString& text)>;
  static void SetStageHook(StageHook hook);
  static void ReachStage(const QString& text);

  std::atomic<LONG> m_bCancel{0};
  DWORD m_dwExecutionID = 0;
  std::atomic<DWORD> m_dwAbortHangedNodesMs{0};
  std::atomic<DWORD> m_dwMaxSimultNodes{0};
  KSAS_STATUSINFO* m_pStatusInfo = nullptr;
  QStringList m_CompletedNodes;  // completed without failure during the current run
  // Milliseconds of the machines' steady clock: the start (moved forward by every pause), end and the
  // start of the current pause.
  std::atomic<ULONGLONG> m_StartTicks{0};
  std::atomic<ULONGLONG> m_EndTicks{0};
  std::atomic<ULONGLONG> m_PauseTicks{0};
  KESTIMESTAMP m_StartTime;
  KESTIMESTAMP m_EndTime;
  const QString* m_pOwnerText = nullptr;

  static std::atomic<DWORD> m_sdwNextExecutionID;

 private:
  void PostStatusLine(QString text);
  void Changed(DWORD flags);
};
