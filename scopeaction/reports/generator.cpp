#include "scopeaction/reports/reporttext.h"
#include "scopeaction/reports/generator.h"

#include <QPair>
#include <QSet>
#include <cstdarg>

#include "core/console.h"
#include "core/textutil.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "outside/kesdog/locks.h"
#include "outside/kesdog/threadmanager.h"
#include "platform/win32/errors.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {


constexpr DWORD kFeedbackLockMs = 500;
constexpr DWORD kFeedbackCloseMs = 200;
// Changes posted quicker than this are delivered merged: a report of a thousand computers posts several
// a computer, and a wake-up of the feedback thread for each cost more than the page it tells of.
constexpr DWORD kFeedbackIntervalMs = 50;

bool IsFileReport(KesReportType type) { return type >= 2 && type <= 5; }

QString WithoutTrailingBackslash(QString folder) {
  if (folder.endsWith(u'\\')) folder.chop(1);
  return folder;
}

// Folders compared as Windows compares them: without case, "/" as "\", trailing separators ignored.
bool SameFolder(QString a, QString b) {
  a.replace(u'/', u'\\');
  b.replace(u'/', u'\\');
  while (a.endsWith(u'\\')) a.chop(1);
  while (b.endsWith(u'\\')) b.chop(1);
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// "_OutDir" filled for the request: an empty one takes the record's folder, and an HTML report, which
// empties its folder, goes to a sub-folder of its own instead of the record's folder.
void PrepareOutDir(OSAReportParams& params) {
  const QString source = Q(params.GetDataSrc());
  QString out = Q(params.GetOutDir());
  const KesReportType type = params.GetType();
  if (!IsFileReport(type) && (out.isEmpty() || SameFolder(out, source))) {
    out = WithoutTrailingBackslash(source) + u'\\' +
          Q(type == 0 ? CKesSA_ReportGenerator::kDataSheetFolder : CKesSA_ReportGenerator::kTableFolder);
  } else if (out.isEmpty()) {
    out = source;
  } else {
    return;
  }
  params.SetStringW(OSAReportParams::kOutDir, W(out).c_str());
}

}  // namespace

CKesSA_ReportGenerator::CKesSA_ReportGenerator() = default;

CKesSA_ReportGenerator::~CKesSA_ReportGenerator() { feedbackStopSystem(); }

void CKesSA_ReportGenerator::RegisterForFeedback(SA_REPORT_FEEDBACK callback, long data) {
  m_pfnFeedback = callback;
  m_lFeedbackData = data;
}

SA_CATEGORY CKesSA_ReportGenerator::GetCategory(const char16_t* text) {
  return nsScopeActionReportGenerator::GetCategory(text);
}

QString CKesSA_ReportGenerator::NormalizeDateForHtml(const KESTIMESTAMP& stamp) {
  return Q(stamp.GetDisplayString(true));
}

QString CKesSA_ReportGenerator::NormalizeDateForText(const KESTIMESTAMP& stamp) {
  return Q(stamp.GetDisplayString(false));
}

QString CKesSA_ReportGenerator::applyPartialStyle(const QString& text, int partial) {
  if (!partial) return text;
  return QStringLiteral("<span class='rhist_Partial'>") + text + QStringLiteral("</span>");
}

bool CKesSA_ReportGenerator::Aborted() const {
  return m_pAbortFlag && std::atomic_ref<LONG>(*m_pAbortFlag).load(std::memory_order_relaxed) != 0;
}

QString CKesSA_ReportGenerator::ReportFileName() const {
  return Uxfiles::NormalizeNameForFile(Q(m_Params.GetRName()));
}

QString CKesSA_ReportGenerator::PageFilePath(const QString& folder, const QString& type, const QString& name,
                                             unsigned long number) const {
  const QString file = QStringLiteral("%1_%2_%3.html")
                           .arg(CKesSA_Database::normalize_NodeNameToString(type, 0),
                                CKesSA_Database::normalize_NodeNameToString(name, 0), QString::number(number));
  return folder + u'\\' + Uxfiles::NormalizeNameForFile(file);
}

void CKesSA_ReportGenerator::ReadHeaderAndStatistics() {
  m_Database.read_Header(m_Header);
  m_RunStat = SA_EXEC_RUNSTAT();
  m_RunStat.Reset();
  hasRunStatistics_ = m_Database.get_RunStatisticsLast(m_RunStat);
  DATA_SCOPE_OBJECTS failed;
  m_Database.read_ErrorNodes(failed, 0);
  m_Database.read_GoodNodes(goodNodes_, GNQ_ALL);
  QSet<QPair<QString, QString>> nodes;
  for (const DATA_SCOPE_OBJECT& node : failed) nodes.insert({node.sName, node.sSource});
  for (const DATA_SCOPE_OBJECT& node : goodNodes_)
    if (node.bPartial) nodes.insert({node.sName, node.sSource});
  m_NodesWithErrors = static_cast<unsigned>(nodes.size());
}

QString CKesSA_ReportGenerator::StatsSummary() const {
  if (m_RunStat.dwScopeNodeGrandCount == 0) return QString();
  const float completion = static_cast<float>(m_RunStat.dwScopeProcessedNodes) /
                           static_cast<float>(m_RunStat.dwScopeNodeGrandCount) * 100.0f;
  QStringList pieces{
      QStringLiteral("Executed on: %1").arg(NormalizeDateForHtml(m_RunStat.tsRunTime)),
      QStringLiteral("By: %1").arg(CSAHtmlTemplate::EscapeStringForHTML(m_RunStat.sRunOperator, -1)),
      QStringLiteral("Completion Status: %1 %").arg(static_cast<unsigned>(completion)),
      QStringLiteral("Objects with some errors: %1").arg(m_NodesWithErrors)};
  if (!m_strExecReportFile.isEmpty()) {
    const QString target = QStringLiteral(".\\") + Uxfiles::GetFilenameFromString(m_strExecReportFile);
    pieces.append(QStringLiteral("<a href='%1'>View Execution Log</a>")
                      .arg(CSAHtmlTemplate::NormalizeFilepathForHTML(W(target).c_str())));
  }
  return pieces.join(QStringLiteral("<br/>"));
}

retcode CKesSA_ReportGenerator::GenerateReport(OSAReportParams params, QString* outputFile, LONG* abortFlag,
                                               SA_REPORT_FEEDBACK callback, long data) {
  retcode result;
  QString errorText;
  m_Params = params;
  m_slInstanceID = 0;
  LONG ownFlag = 0;
  m_pAbortFlag = abortFlag ? abortFlag : &ownFlag;
  m_pfnFeedback = callback;
  m_lFeedbackData = data;
  lastStage_.clear();
  if (callback) feedbackStartSystem();

  PrepareOutDir(m_Params);
  const KesReportType type = m_Params.GetType();
  const QString source = Q(m_Params.GetDataSrc());
  const QString name = Q(m_Params.GetRName());

  EDO_FEEDBACK feedback;
  feedback.abortFlag = m_pAbortFlag;
  result = m_Database.initializeRead(source, name, &feedback);
  dataOpen_ = result.IsSuccess();
  if (result.IsSuccess()) {
    ReadHeaderAndStatistics();
    m_strOutDir = WithoutTrailingBackslash(Q(m_Params.GetOutDir()));
    feedbackSet(5, u"Initializing...");
    result = createReportOutStructure(type, W(m_strOutDir).c_str());
    if (result.IsSuccess()) {
      const QString fileName = ReportFileName();
      switch (type) {
        case 2:
          if (m_Database.read_HasReportData()) {
            m_strOutputFile = QStringLiteral("%1\\%2.xls").arg(m_strOutDir, fileName);
            if (!generateExcelReport(m_strOutputFile, &errorText)) result = retcode::FromHRESULT(1627);
          } else {
            result = retcode::FromHRESULT(232);
          }
          break;
        case 3:
        case 4:
          if (m_Database.read_HasReportData()) {
            // The bare text is a file of its own beside the text report, not written over it.
            m_strOutputFile = QStringLiteral("%1\\%2%3.txt").arg(m_strOutDir, fileName, type == 4 ? QStringLiteral("_Bare") : QString());
            result = retcode(generateTextReport(type == 4, m_strOutputFile, &errorText));
          } else {
            result = generateExecutionReport(&m_strExecReportFile, m_Params, nullptr);
            m_strOutputFile = m_strExecReportFile;
          }
          break;
        case 5:
          feedbackSet(-1, u"Generating output data, please wait...");
          m_strOutputFile = QStringLiteral("%1\\%2.xml").arg(m_strOutDir, fileName);
          result = m_Database.export_ReportAsXML(m_strOutputFile, 1);
          break;
        default: {
          m_strOutputFile = m_strOutDir + QStringLiteral("\\index.htm");
          const QString consoleLog = Q(m_Params.GetClog());
          if (!consoleLog.isEmpty()) {
            m_strExecLogFile = m_strOutDir + QStringLiteral("\\execLog.txt");
            Uxfiles::CopyFileW(consoleLog, m_strExecLogFile, 1, 1, 0);
          }
          if (m_Database.read_HasReportData()) {
            feedbackSet(-1, u"Generating execution report...");
            generateExecutionReport(&m_strExecReportFile, m_Params, W(m_strOutputFile).c_str());
            OSAHTML_PageData page;
            page.SetStringW(OSAHTML_PageData::kTitle, W(CSAHtmlTemplate::EscapeStringForHTML(m_Header.sName, -1)).c_str());
            page.SetStringW(OSAHTML_PageData::kSTitle,
                            W(CSAHtmlTemplate::EscapeStringForHTML(m_Header.sDescription, -1)).c_str());
            page.SetStringW(OSAHTML_PageData::kStats, W(StatsSummary()).c_str());
            if (type == 0) {
              result = generateDatasheetReport(page, W(m_strOutputFile).c_str());
            } else if (type == 1) {
              result = generateTableReport(W(CKesSA_Database::_objType(m_Header.scopeType)).c_str(), page,
                                           W(m_strOutputFile).c_str());
            }
          } else {
            // Without report data the execution report is the report.
            result = generateExecutionReport(&m_strExecReportFile, m_Params, nullptr);
            m_strOutputFile = m_strExecReportFile;
          }
        }
      }
      if (outputFile) *outputFile = m_strOutputFile;
    }
    dataOpen_ = false;
    m_Database.complete();
  }

  if (!result.IsSuccess()) {
    if (!errorText.isEmpty()) {
      SendConsoleMessage(MB_ICONERROR, u"Failed to convert XML data.\n%s", W(errorText).c_str());
    } else {
      RetcodeMessage message(result);
      SendConsoleMessage(MB_ICONERROR, u"Failed to convert XML data.\n%s", message.GetText());
    }
  }
  feedbackStopSystem();
  m_pAbortFlag = nullptr;
  return result;
}

retcode CKesSA_ReportGenerator::GenerateExecutionReport(OSAReportParams params, QString* outputFile, LONG* abortFlag) {
  LONG ownFlag = 0;
  EDO_FEEDBACK feedback;
  feedback.abortFlag = abortFlag ? abortFlag : &ownFlag;
  if (outputFile) outputFile->clear();
  m_Params = params;
  PrepareOutDir(m_Params);
  m_pAbortFlag = abortFlag ? abortFlag : &ownFlag;
  dataOpen_ = false;
  retcode result = m_Database.initializeReadLog(Q(m_Params.GetDataSrc()), Q(m_Params.GetRName()), &feedback);
  if (result.IsSuccess()) {
    m_strOutDir = WithoutTrailingBackslash(Q(m_Params.GetOutDir()));
    ReadHeaderAndStatistics();
    QString file;
    result = generateExecutionReport(&file, m_Params, nullptr);
    if (outputFile) *outputFile = file;
  }
  m_pAbortFlag = nullptr;
  return result;
}

retcode CKesSA_ReportGenerator::createReportOutStructure(KesReportType type, const char16_t* outDir) {
  if (IsFileReport(type)) {
    if (!Uxfiles::MakeDirectory(Q(outDir))) {
      const retcode rc(kes::win32::getLastError());
      RetcodeMessage message(rc);
      SendConsoleMessage(MB_ICONERROR, u"Kestrava Report Generator: Couldn't create the output directory %s.\n%s",
                         outDir, message.GetText());
      return rc;
    }
    return retcode::FromHRESULT(0);
  }
  return CSAHtmlTemplate::createReportOutStructure(W(m_strOutDir).c_str());
}

// --- progress ------------------------------------------------------------------------------------

void CKesSA_ReportGenerator::feedbackStartSystem() {
  feedbackStopSystem();
  m_Feedback.sigDataReady.Reset();
  m_Feedback.sigStop.Reset();
  m_hFeedbackThread = kes::sync::Thread::start([this] { feedbackThread(this); });
}

void CKesSA_ReportGenerator::feedbackStopSystem() {
  m_Feedback.sigStop.Set();
  if (!m_hFeedbackThread) return;
  CoreObjects::WaitForTwo(m_Feedback.sigDataReady, m_Feedback.sigStop, false);
  // The thread ends at its next wake-up; a callback still running is waited for, never cut short.
  if (KesThreadManager::CloseThread_WaitOrKill(m_hFeedbackThread, kFeedbackCloseMs) != WAIT_OBJECT_0) {
    m_hFeedbackThread.wait(INFINITE);
  }
  m_hFeedbackThread = kes::sync::Thread();
}

void CKesSA_ReportGenerator::feedbackThread(CKesSA_ReportGenerator* self) {
  FEEDBACK_INFO& block = self->m_Feedback;
  for (;;) {
    CoreObjects::WaitForTwo(block.sigDataReady, block.sigStop, false);
    // The last change before a stop is still delivered.
    if (!block.sigDataReady.IsSet()) return;
    block.sigLock.Lock(INFINITE);
    const QString text = feedbackText(block);
    const int percent = block.nPercent;
    block.sigDataReady.Reset();
    block.sigLock.Unlock();
    if (self->m_pfnFeedback) self->m_pfnFeedback(percent, W(text).c_str(), self->m_lFeedbackData);
    // A stop ends this pause at once; the loop then still delivers a change posted before it.
    block.sigStop.Wait(kFeedbackIntervalMs);
  }
}

QString CKesSA_ReportGenerator::feedbackText(const FEEDBACK_INFO& block) {
  // Copied whole: the request's thread replaces strStatus and frees the old text.
  QString text = UnsharedCopy(block.strStatus);
  if (block.nSubtaskPercent != -1) text = QStringLiteral("%1 (%2%)").arg(text).arg(static_cast<unsigned>(block.nSubtaskPercent));
  return text;
}

void CKesSA_ReportGenerator::feedbackStage() {
  if (!stage_ || !m_Feedback.sigLock.Lock(kFeedbackLockMs)) return;
  const QString text = feedbackText(m_Feedback);
  m_Feedback.sigLock.Unlock();
  // A percentage set again unchanged is no new stage.
  if (text == lastStage_) return;
  lastStage_ = text;
  stage_(text);
}

void CKesSA_ReportGenerator::feedbackSet(long index, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  QString text = Q(CoreObjects::FormatWStringV(format, args));
  va_end(args);
  const long total = m_lTotalObjectCount;
  int percent = -1;
  if (index > 0 && total != -1 && total > 0) {
    percent = static_cast<int>(static_cast<double>(index) / static_cast<double>(total) * 100.0);
    text = QStringLiteral("%1 [%2/%3]").arg(text).arg(static_cast<unsigned long>(index)).arg(static_cast<unsigned long>(total));
  }
  if (!m_Feedback.sigLock.Lock(kFeedbackLockMs)) return;
  if (percent != -1) m_Feedback.nPercent = percent;
  m_Feedback.strStatus = text;
  m_Feedback.sigLock.Unlock();
  m_Feedback.sigDataReady.Set();
  feedbackStage();
}

void CKesSA_ReportGenerator::feedbackSetSubtaskPercent(long part, long whole) {
  feedbackSetSubtaskPercent(whole > 0 ? static_cast<long>(static_cast<double>(part) / static_cast<double>(whole) * 100.0)
                                      : 0L);
}

void CKesSA_ReportGenerator::feedbackSetSubtaskPercent(long percent) {
  // A percentage once shown is never taken back to "none".
  if (percent < 0) return;
  if (!m_Feedback.sigLock.Lock(kFeedbackLockMs)) return;
  // Set for every row written, the percentage mostly stays as it was: then there is nothing new to show.
  const bool changed = m_Feedback.nSubtaskPercent != percent;
  m_Feedback.nSubtaskPercent = static_cast<std::int32_t>(percent);
  m_Feedback.sigLock.Unlock();
  if (!changed) return;
  m_Feedback.sigDataReady.Set();
  feedbackStage();
}

void CKesSA_ReportGenerator::dataExtractListObjects(const char16_t* key, DATA_SCOPE_OBJECTS* source,
                                                    DATA_SCOPE_OBJECTS* extracted) {
  extracted->clear();
  const QString wanted = Q(key);
  for (auto it = source->begin(); it != source->end() && !Aborted();) {
    if (it->sType == wanted) {
      extracted->push_back(std::move(*it));
      it = source->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace nsScopeActionReportGenerator
