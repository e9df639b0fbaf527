#include "scopeaction/engine/record/status.h"

#include <chrono>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/kesdog/threadmanager.h"
#include "platform/machine/clock.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "scopeaction/engine/record/runrecords.h"

namespace {

constexpr qsizetype kMaxStatusLine = 254;

ULONGLONG Ticks() { return kes::machine::steadyNowMs(); }

// The run's seconds, without pauses; 0 before the run has ended.
std::int64_t RunSeconds(ULONGLONG start, ULONGLONG end) {
  return end > start ? static_cast<std::int64_t>((end - start) / 1000) : 0;
}

std::mutex gStageLock;
std::shared_ptr<const KesScopeActionStatus::StageHook> gStageHook;

}  // namespace

void KesScopeActionStatus::SetStageHook(StageHook hook) {
  std::lock_guard guard(gStageLock);
  gStageHook = hook ? std::make_shared<const StageHook>(std::move(hook)) : nullptr;
}

void KesScopeActionStatus::ReachStage(const QString& text) {
  std::shared_ptr<const StageHook> hook;
  {
    std::lock_guard guard(gStageLock);
    hook = gStageHook;
  }
  if (hook) (*hook)(text);
}

std::atomic<DWORD> KesScopeActionStatus::m_sdwNextExecutionID{1};

KesScopeActionStatus::KesScopeActionStatus(const QString* ownerText) : m_pOwnerText(ownerText) {}

KesScopeActionStatus::~KesScopeActionStatus() = default;

DWORD KesScopeActionStatus::InitializeStatus(KSAS_STATUSINFO* block) {
  m_pStatusInfo = block;
  m_dwExecutionID = m_sdwNextExecutionID.fetch_add(1);
  m_StartTicks = m_EndTicks = m_PauseTicks = 0;
  m_StartTime = KESTIMESTAMP();
  m_EndTime = KESTIMESTAMP();
  if (!block) return m_dwExecutionID;
  block->dwNodeCountTotal = 0;
  block->dwNodeCountComplete = 0;
  block->dwNodeCountFailed = 0;
  block->dwFinalNodeFailed = 0;
  block->ExecPhase = KSAS_PHASE_NONE;
  block->dwProgressPercent = 0;
  block->dwStatusTextKind = 1;
  block->StatusText.Create();
  block->StatusText.Set(QStringLiteral("Initializing..."));
  block->NodesInProgress.Create();
  block->NodesComplete.Create();
  block->NodesFailed.Create();
  block->hUpdateEvent = KesThreadManager::GetUniqueEvent(0, nullptr, 1);
  block->hUpdateEvent.set();
  // Written last: a consumer already waiting finds the flags non-zero only once the block is ready.
  block->dwUpdateFlags = KSAS_UPDATE_STATUS;
  return m_dwExecutionID;
}

void KesScopeActionStatus::ReleaseStatus(KSAS_STATUSINFO* block) {
  if (!block) return;
  if (block->hUpdateEvent) block->hUpdateEvent = kes::sync::Event();
  block->NodesInProgress.Release();
  block->NodesComplete.Release();
  block->NodesFailed.Release();
  block->StatusText.Release();
}

void KesScopeActionStatus::GetStatusMaxSimultNodes(DWORD* count) const {
  if (count) *count = m_dwMaxSimultNodes;
}

void KesScopeActionStatus::SetStatusMaxSimultNodes(DWORD count) { m_dwMaxSimultNodes = count; }

void KesScopeActionStatus::MarkStartExecution() {
  m_StartTicks = Ticks();
  m_StartTime = nsScopeActionData::NowStamp();
  m_CompletedNodes.clear();
  if (m_pStatusInfo) {
    m_pStatusInfo->bPaused = 0;
    m_pStatusInfo->ExecPhase = KSAS_PHASE_STARTED;
  }
}

void KesScopeActionStatus::MarkPauseExecution() {
  m_PauseTicks = Ticks();
  if (m_pStatusInfo) m_pStatusInfo->bPaused = 1;
}

void KesScopeActionStatus::MarkResumeExecution() {
  m_StartTicks += Ticks() - m_PauseTicks;
  if (m_pStatusInfo) m_pStatusInfo->bPaused = 0;
}

void KesScopeActionStatus::MarkEndExecution() {
  m_EndTicks = Ticks();
  m_EndTime = nsScopeActionData::NowStamp();
}

KESTIMESTAMP KesScopeActionStatus::GetDuration() const {
  KESTIMESTAMP duration;
  duration.SetTimeSpan(RunSeconds(m_StartTicks, m_EndTicks));
  return duration;
}

QString KesScopeActionStatus::GetDurationString() const {
  const std::int64_t s = RunSeconds(m_StartTicks, m_EndTicks);
  const struct {
    std::int64_t count;
    const char* one;
    const char* many;
  } units[] = {{s / 86400, " day ", " days "}, {(s / 3600) % 24, " hour ", " hours "}, {(s / 60) % 60, " minute ", " minutes "}};
  QString text;
  for (const auto& unit : units)
    if (unit.count > 0) text += QString::number(unit.count) + QLatin1StringView(unit.count == 1 ? unit.one : unit.many);
  const std::int64_t seconds = s % 60;
  return text + QString::number(seconds) + QLatin1StringView(seconds > 1 ? " seconds" : " second");
}

QString KesScopeActionStatus::GetStartTime() const { return kes::text::toQString(m_StartTime.GetDisplayString(false)); }

QString KesScopeActionStatus::GetEndTime() const { return kes::text::toQString(m_EndTime.GetDisplayString(false)); }

void KesScopeActionStatus::Changed(DWORD flags) {
  m_pStatusInfo->dwUpdateFlags |= flags;
  m_pStatusInfo->hUpdateEvent.set();
}

void KesScopeActionStatus::Update_GlobalStatusText(const char16_t* format, ...) {
  if (!m_pStatusInfo || !format) return;
  va_list args;
  va_start(args, format);
  const std::u16string text = kes::text::vformatW(format, args);
  va_end(args);
  PostStatusLine(kes::text::toQString(text));
}

void KesScopeActionStatus::Update_GlobalStatusTextVerbatim(const QString& text) {
  if (m_pStatusInfo) PostStatusLine(text);
}

void KesScopeActionStatus::PostStatusLine(QString text) {
  // Never half a surrogate pair.
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                  static_cast<std::size_t>(text.size()));
  text.truncate(
      static_cast<qsizetype>(kes::text::wholeCharacters(units, static_cast<std::size_t>(kMaxStatusLine)).size()));
  if (text.isEmpty()) return;
  m_pStatusInfo->dwStatusTextKind = 1;
  m_pStatusInfo->StatusText.Set(text);
  Changed(KSAS_UPDATE_STATUS);
  ReachStage(text);
  // The consumer takes each line before the next: wait for its reset, unless the run is being cancelled.
  while (m_pStatusInfo->hUpdateEvent.isSet() && !m_bCancel) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void KesScopeActionStatus::Update_SetGenericProgress(DWORD percent, const char16_t* text, int textKind) {
  if (!m_pStatusInfo) return;
  const QString newText = kes::text::toQString(text);
  if (percent == m_pStatusInfo->dwProgressPercent && (!text || newText == m_pStatusInfo->StatusText.Get())) return;
  m_pStatusInfo->dwStatusTextKind = static_cast<DWORD>(textKind);
  if (text) m_pStatusInfo->StatusText.Set(newText);
  m_pStatusInfo->dwProgressPercent = percent;
  Changed(KSAS_UPDATE_STATUS);
}

void KesScopeActionStatus::Update_SetPhase(KSAS_EXEC_PHASE phase) {
  if (!m_pStatusInfo || m_pStatusInfo->ExecPhase == phase) return;
  m_pStatusInfo->ExecPhase = phase;
  Changed(KSAS_UPDATE_STATUS);
}

void KesScopeActionStatus::Update_NodeCountTotal(DWORD count) {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->dwNodeCountTotal = count;
  Changed(KSAS_UPDATE_STATUS);
}

void KesScopeActionStatus::Update_AddNewNode(const QString& node) {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->NodesInProgress.AddTail(node);
  Changed(KSAS_UPDATE_NODES);
}

void KesScopeActionStatus::Update_NodeFailed(const QString& node) {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->NodesInProgress.RemoveAt(m_pStatusInfo->NodesInProgress.Find(node));
  m_pStatusInfo->NodesFailed.AddTail(node);
  ++m_pStatusInfo->dwNodeCountFailed;
  Changed(KSAS_UPDATE_NODE_DONE);
}

void KesScopeActionStatus::Update_NodeComplete(const QString& node, int failed) {
  if (!failed) m_CompletedNodes.append(node);
  if (!m_pStatusInfo) return;
  m_pStatusInfo->NodesInProgress.RemoveAt(m_pStatusInfo->NodesInProgress.Find(node));
  if (failed) {
    m_pStatusInfo->NodesFailed.AddTail(node);
    ++m_pStatusInfo->dwNodeCountFailed;
  } else {
    m_pStatusInfo->NodesComplete.AddTail(node);
    ++m_pStatusInfo->dwNodeCountComplete;
  }
  Changed(KSAS_UPDATE_NODE_DONE);
}

void KesScopeActionStatus::Update_FinalNodeFailed(DWORD count) {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->dwFinalNodeFailed = count;
  m_pStatusInfo->hUpdateEvent.set();
}

void KesScopeActionStatus::Update_SetCompleted(int cancelled) {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->dwUpdateFlags = cancelled ? KSAS_UPDATE_CANCELLED : KSAS_UPDATE_COMPLETED;
  m_pStatusInfo->hUpdateEvent.set();
}

void KesScopeActionStatus::Update_SetFailed() {
  if (!m_pStatusInfo) return;
  m_pStatusInfo->dwUpdateFlags = KSAS_UPDATE_FAILED;
  m_pStatusInfo->hUpdateEvent.set();
}
