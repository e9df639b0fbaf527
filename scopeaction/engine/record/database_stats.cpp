// The run statistics history in the log's "Statistics" section: one "RunStat" per run, oldest first.
#include "core/textchars.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/record/names.h"

namespace nsScopeActionData {

using namespace record_names;

namespace {

using W = CoreObjects::TextChars;

// An account text as the log carries it: what XML cannot carry replaced, rather than the text left out.
std::u16string Carriable(const QString& text) {
  return KesDOG::CarriableText({reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size())});
}

}  // namespace

void CKesSA_Database::_readRunStatistics(LONG runStat, SA_EXEC_RUNSTAT& record) {
  record.Reset();
  QString text;
  LONG number = 0;
  if (log_->GetProperty(runStat, u"RunOperator", &text)) record.sRunOperator = text;
  if (log_->GetProperty(runStat, u"AltCredentials", &text)) record.sAltCredentials = text;
  if (log_->GetProperty(runStat, kExecutionMode, &number)) record.execMode = static_cast<KSAS_DATAMODE>(number);
  if (log_->GetProperty(runStat, u"Scheduled", &number)) record.bScheduled = number;
  if (log_->GetProperty(runStat, u"Duration", &text)) record.tsDuration.SetString(W(text));
  if (log_->GetProperty(runStat, u"RunTime", &text)) record.tsRunTime.SetString(W(text));
  const struct {
    const char16_t* name;
    DWORD* field;
  } counts[] = {{u"ScopeNodeGrandCount", &record.dwScopeNodeGrandCount},
                {u"ScopeProcessedNodes", &record.dwScopeProcessedNodes},
                {u"GoodNodesCount", &record.dwGoodNodesCount},
                {u"PartialNodesCount", &record.dwPartialNodesCount},
                {u"BadNodesCount", &record.dwBadNodesCount}};
  for (const auto& count : counts)
    if (log_->GetProperty(runStat, count.name, &number)) *count.field = static_cast<DWORD>(number);
  if (log_->GetProperty(runStat, kNamedNodes, &number)) record.bNamedNodes = number != 0;
  // An answer the log holds but no one can read is no success.
  LONG error = 0;
  if (!log_->GetProperty(runStat, kError, &error) && log_->GetProperty(runStat, kError, &text))
    error = static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  record.rcError = retcode::FromHRESULT(error);
}

void CKesSA_Database::_writeRunStatistics(LONG runStat, const SA_EXEC_RUNSTAT& record) {
  log_->SetProperty(runStat, u"RunOperator", Carriable(record.sRunOperator).c_str());
  log_->SetProperty(runStat, u"AltCredentials", Carriable(record.sAltCredentials).c_str());
  log_->SetProperty(runStat, kExecutionMode, static_cast<LONG>(record.execMode));
  log_->SetProperty(runStat, u"Scheduled", static_cast<LONG>(record.bScheduled));
  log_->SetProperty(runStat, u"Duration", record.tsDuration);
  log_->SetProperty(runStat, u"RunTime", record.tsRunTime);
  log_->SetProperty(runStat, u"ScopeNodeGrandCount", static_cast<LONG>(record.dwScopeNodeGrandCount));
  log_->SetProperty(runStat, u"ScopeProcessedNodes", static_cast<LONG>(record.dwScopeProcessedNodes));
  log_->SetProperty(runStat, u"GoodNodesCount", static_cast<LONG>(record.dwGoodNodesCount));
  log_->SetProperty(runStat, u"PartialNodesCount", static_cast<LONG>(record.dwPartialNodesCount));
  log_->SetProperty(runStat, u"BadNodesCount", static_cast<LONG>(record.dwBadNodesCount));
  log_->SetProperty(runStat, kError, static_cast<LONG>(record.rcError.ToHRESULT()));
  // Only a run on named nodes carries the mark, so every other run's entry stays as it always was.
  if (record.bNamedNodes) log_->SetProperty(runStat, kNamedNodes, LONG{1});
}

void CKesSA_Database::get_RunStatistics(SA_EXEC_RUNSTATS& list) {
  list.clear();
  if (!log_ || !hStatistics_) return;
  std::vector<LONG> handles;
  log_->GetObjects(&handles, kRunStat, hStatistics_, 0);
  for (LONG handle : handles) {
    SA_EXEC_RUNSTAT record;
    _readRunStatistics(handle, record);
    list.push_back(record);
  }
  log_->CloseHandles(handles);
}

bool CKesSA_Database::get_RunStatisticsLast(SA_EXEC_RUNSTAT& record) {
  SA_EXEC_RUNSTATS list;
  get_RunStatistics(list);
  if (list.empty()) return false;
  record = list.back();
  return true;
}

void CKesSA_Database::set_RunStatistics(const SA_EXEC_RUNSTATS& list) {
  if (!Writable()) return;
  log_->RemoveAllChilds(hStatistics_);
  for (const SA_EXEC_RUNSTAT& record : list) {
    const LONG runStat = log_->InsertObject(kRunStat, hStatistics_);
    if (!runStat) continue;
    _writeRunStatistics(runStat, record);
    log_->CloseHandle(runStat);
  }
}

void CKesSA_Database::add_RunStatistics(SA_EXEC_RUNSTAT& record) {
  SA_EXEC_RUNSTATS list;
  get_RunStatistics(list);
  const DWORD grand0 = list.empty() ? 0 : list.back().dwScopeNodeGrandCount;
  const DWORD processed0 = list.empty() ? 0 : list.back().dwScopeProcessedNodes;
  const DWORD good = record.dwGoodNodesCount;
  const DWORD all = good + record.dwPartialNodesCount + record.dwBadNodesCount;
  switch (record.execMode) {
    case KSAS_RERUN_FAILED:
      record.dwScopeNodeGrandCount = std::max(grand0, all);
      record.dwScopeProcessedNodes = processed0 + good;
      break;
    case KSAS_RERUN_MERGE:
      record.dwScopeNodeGrandCount = std::max(grand0, all);
      record.dwScopeProcessedNodes = std::max(record.dwScopeProcessedNodes, good);
      break;
    default:
      record.dwScopeNodeGrandCount = all;
      record.dwScopeProcessedNodes = good;
      break;
  }
  list.push_back(record);
  set_RunStatistics(list);
}

void CKesSA_Database::replace_LastRunStatistics(const SA_EXEC_RUNSTAT& record) {
  SA_EXEC_RUNSTATS list;
  get_RunStatistics(list);
  if (!list.empty()) list.pop_back();
  list.push_back(record);
  set_RunStatistics(list);
}

retcode CKesSA_Database::MarkLastRunCancelled(const QString& outputFolder, const QString& name) {
  const QString path = LogPath(outputFolder, name);
  KesDOG kept;
  if (const DWORD error = kept.InitializeReadXML(W(path).c_str(), 0)) return retcode(error);
  // The log is written again whole, through KesDOG's temporary file, so a failure leaves it as it was.
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = path;
  kept.GetPrologName(&init.prologName);
  kept.GetPrologDescription(&init.prologDescription);
  KesDOG log;
  if (const DWORD error = log.InitializeWrite(init)) return retcode(error);
  std::vector<LONG> sections;
  kept.GetObjects(&sections, nullptr, 0, 0);
  for (const LONG section : sections) log.CloseHandle(log.InsertObjectCopy(&kept, section, 0));
  kept.CloseHandles(sections);
  LONG statistics = 0;
  std::vector<LONG> runs;
  if (log.GetObjectW(&statistics, kStatistics, 0, 0)) log.GetObjects(&runs, kRunStat, statistics, 0);
  if (runs.empty()) {
    log.CloseHandle(statistics);
    return retcode(static_cast<DWORD>(ERROR_NOT_FOUND));
  }
  log.SetProperty(runs.back(), kError, static_cast<LONG>(0x80004004));
  log.CloseHandles(runs);
  log.CloseHandle(statistics);
  if (const DWORD error = log.WriteError()) return retcode(error);
  return retcode(log.Close());
}

void CKesSA_Database::import_Statistics(const QString& logPath) {
  SA_EXEC_RUNSTATS list;
  {
    CKesSA_Database earlier;
    if (!earlier._initializeReadLog(logPath, name_).IsSuccess()) return;
    earlier.get_RunStatistics(list);
  }
  SA_EXEC_RUNSTAT last;
  if (get_RunStatisticsLast(last)) list.push_back(last);
  set_RunStatistics(list);
}

void CKesSA_Database::reset_Statistics() {
  if (Writable()) log_->RemoveAllChilds(hStatistics_);
}

}  // namespace nsScopeActionData
