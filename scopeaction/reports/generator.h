// CKesSA_ReportGenerator: turns the run record of one scope action into a report of one of six types
// (HTML data sheets, HTML tables, an Excel workbook, text with or without a heading, XML) and writes the
// execution report beside the HTML pages. One generator serves one request at a time on the caller's
// thread; with a progress callback a thread of its own delivers progress for the length of the request,
// and the abort flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/refobject.h"
#include "core/retcode.h"
#include "core/timestamp.h"
#include "platform/sync/thread.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/reports/category.h"
#include "scopeaction/reports/datatable.h"
#include "scopeaction/reports/reportparams.h"

namespace xlsbook {
class Sheet;
}

namespace nsScopeActionReportGenerator {

class CSAExcelGenerator;

using KesReportType = std::int32_t;
// Progress: a percentage (-1 before the first), the status text and the caller's value.
using SA_REPORT_FEEDBACK = void (*)(int percent, const char16_t* text, long data);

class CKesSA_ReportGenerator {
 public:
  using REPORT_HEADER = nsScopeActionData::REPORT_HEADER_RECORD;
  using TextTable = std::vector<QStringList>;

  CKesSA_ReportGenerator();
  // Stops the progress thread and waits for it.
  ~CKesSA_ReportGenerator();
  CKesSA_ReportGenerator(const CKesSA_ReportGenerator&) = delete;
  CKesSA_ReportGenerator& operator=(const CKesSA_ReportGenerator&) = delete;

  // The report of the run by "_type". abortFlag may be null; while it holds a non-zero value the long
  // loops stop early and what was built is written. The callback, when given, runs on the progress
  // thread, outside any lock. *outputFile gets the main output file (unchanged when the record cannot be
  // read or the folder not made).
  retcode GenerateReport(OSAReportParams params, QString* outputFile, LONG* abortFlag, SA_REPORT_FEEDBACK callback,
                         long data);
  // Only the execution report, read from the log document alone.
  retcode GenerateExecutionReport(OSAReportParams params, QString* outputFile, LONG* abortFlag);
  // Replaced by GenerateReport's own arguments.
  void RegisterForFeedback(SA_REPORT_FEEDBACK callback, long data);
  // Called on the request's own thread with each progress text as it is set, before the request goes on
  // (the progress thread delivers some of them later, merged): a caller that acts at a stage of the report.
  void SetStageCallback(std::function<void(const QString& text)> callback) { stage_ = std::move(callback); }

  static SA_CATEGORY GetCategory(const char16_t* text);
  // Short date form ("1/7/2013 10:00 AM"), long date form; an interval as its span text.
  static QString NormalizeDateForHtml(const KESTIMESTAMP& stamp);
  static QString NormalizeDateForExcel(const KESTIMESTAMP& stamp) { return NormalizeDateForHtml(stamp); }
  static QString NormalizeDateForText(const KESTIMESTAMP& stamp);

  // "<span class='rhist_Partial'>text</span>" when partial, else the text.
  static QString applyPartialStyle(const QString& text, int partial);

  // The sub-folders an HTML report gets when it would otherwise land in its run record's folder.
  static constexpr char16_t kDataSheetFolder[] = u"Html_DataSheet_Format";
  static constexpr char16_t kTableFolder[] = u"Html_Report_Format";

 protected:
  struct FEEDBACK_INFO {
    std::int32_t nPercent = -1;
    std::int32_t nSubtaskPercent = -1;
    QString strStatus;
    CoreObjects::OSignal sigLock;  // only its block's lock: guards the three fields above
    CoreObjects::OSignal sigStop;
    CoreObjects::OSignal sigDataReady;
  };

  retcode createReportOutStructure(KesReportType type, const char16_t* outDir);

  // --- progress ---
  void feedbackStartSystem();
  void feedbackStopSystem();
  void feedbackSetTotalObjectCount(long total) { m_lTotalObjectCount = total; }
  void feedbackSetSubtaskPercent(long part, long whole);
  void feedbackSetSubtaskPercent(long percent);
  void feedbackSet(long index, const char16_t* format, ...);
  static void feedbackThread(CKesSA_ReportGenerator* self);
  // The text the progress thread gives for the block's fields; under the block's lock.
  static QString feedbackText(const FEEDBACK_INFO& block);
  // The stage callback with the text the block now holds; outside the block's lock.
  void feedbackStage();

  long GetSessionUniqueID() { return ++m_slInstanceID; }
  bool Aborted() const;
  // Moves the records whose element name is `key` (with case) from source to extracted, in order.
  void dataExtractListObjects(const char16_t* key, nsScopeActionData::DATA_SCOPE_OBJECTS* source,
                              nsScopeActionData::DATA_SCOPE_OBJECTS* extracted);
  // "<folder>\<type>_<name>_<n>.html", the file name made file-safe after underscores became blanks.
  QString PageFilePath(const QString& folder, const QString& type, const QString& name, unsigned long number) const;
  QString ReportFileName() const;

  // --- execution report ---
  retcode generateExecutionReport(QString* outputFile, OSAReportParams params, const char16_t* homeLink);
  retcode generateExecutionReportTxt(const char16_t* path);
  retcode generateExecutionReportHtml(const char16_t* path, const char16_t* homeLink);
  QString dataMakeProgressPie(int breakdown, int small);

  // --- text report ---
  int generateTextReport(int bare, const QString& path, QString* errorText);

  // --- table pages ---
  retcode generateTableReport(const char16_t* scopeTypeName, OSAHTML_PageData pageData, const char16_t* indexPath);
  retcode generateTableReportObjectPage(nsScopeActionData::DATA_SCOPE_OBJECTS* objects, OSAHTML_PageData pageData,
                                        const char16_t* pagePath, nsScopeActionData::HMETADATAOBJ meta,
                                        const char16_t* typeName, const char16_t* breadcrumb);
  static QString getDataModelDescription(const char16_t* typeName, const char16_t* categoryName,
                                         const nsScopeActionData::OReportObjPropertyList& properties);

  // --- data-sheet pages and the tables of every format ---
  retcode generateDatasheetReport(OSAHTML_PageData pageData, const char16_t* indexPath);
  retcode generateDatasheetObjectPage(nsScopeActionData::DATA_SCOPE_OBJECT* object, OSAHTML_PageData pageData,
                                      const char16_t* pagePath, const char16_t* navigation);
  void dataMakeTable(const nsScopeActionData::DATA_SCOPE_OBJECTS& objects, TextTable* table);
  void dataMakeTable(const nsScopeActionData::EDO_NODE_ERRORS& errors, TextTable* table);
  void dataMakeTable(const nsScopeActionData::DATA_SCOPE_OBJECTS& objects, CDataTable* table);
  void dataMakeTable(const nsScopeActionData::EDO_NODE_ERRORS& errors, CDataTable* table);
  void dataMakeTable(const nsScopeActionData::DATA_SCOPE_OBJECTS& objects,
                     nsScopeActionData::OReportObjPropertyList properties, CDataTable* table, bool categorisedNames,
                     bool inventoryTag);

  // --- Excel workbook ---
  int generateExcelReport(QString& path, QString* errorText);
  int generateXlsReportSheet(CSAExcelGenerator* writer, xlsbook::Sheet* sheet, nsScopeActionData::DATA_SCOPE_OBJECTS* objects,
                             QString* errorText, nsScopeActionData::HMETADATAOBJ meta, const char16_t* parentName);

  REPORT_HEADER m_Header;
  nsScopeActionData::SA_EXEC_RUNSTAT m_RunStat;
  // The record's nodes with one or more errors (failed, or processed in part), each once: the last run's
  // own, and after a run on named nodes those it kept of the others.
  unsigned m_NodesWithErrors = 0;
  nsScopeActionData::CKesSA_Database m_Database;
  OSAReportParams m_Params;
  FEEDBACK_INFO m_Feedback;
  kes::sync::Thread m_hFeedbackThread;
  std::atomic<long> m_lTotalObjectCount{-1};
  SA_REPORT_FEEDBACK m_pfnFeedback = nullptr;
  long m_lFeedbackData = 0;
  std::function<void(const QString& text)> stage_;
  QString lastStage_;
  QString m_strOutDir;
  QString m_strOutputFile;
  QString m_strExecReportFile;
  QString m_strExecLogFile;
  LONG* m_pAbortFlag = nullptr;
  // The pages of one report number from 1; each generator counts its own.
  std::atomic<long> m_slInstanceID{0};

  // m_Header, m_RunStat, m_NodesWithErrors and the good nodes from the open record; the statistics stay
  // reset for a log without any.
  void ReadHeaderAndStatistics();
  QString StatsSummary() const;

 private:
  bool hasRunStatistics_ = false;
  // The log's good nodes as ReadHeaderAndStatistics read them: the execution report's too.
  nsScopeActionData::DATA_SCOPE_OBJECTS goodNodes_;
  // Whether m_Database holds the request's data document open (GenerateReport), which the execution
  // report then reads the historical nodes from instead of opening it again.
  bool dataOpen_ = false;
};

}  // namespace nsScopeActionReportGenerator
