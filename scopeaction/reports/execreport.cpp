// The execution report: the last run's statistics, the history of the recorded runs, the processed
// and the failed nodes, as one HTML page or as a text file.
#include <algorithm>

#include "scopeaction/reports/reporttext.h"
#include "outside/kesbase/reportgenerator.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {


struct HistoryColumn {
  const char16_t* text;
  const char16_t* html;
};
constexpr HistoryColumn kHistoryColumns[] = {
    {u"Date", u"Date"},
    {u"Execution Mode", u"Execution<BR/>Mode"},
    {u"Operator", u"Operator"},
    {u"Scheduled", u"Scheduled"},
    {u"Scope Total Nodes", u"Scope<BR/>Total Nodes"},
    {u"Scope Processed Nodes", u"Scope<BR/>Processed Nodes"},
    {u"Scope Completion Rate", u"Scope<BR/>Completion Rate"},
    {u"Run Total Nodes", u"Run<BR/>Total Nodes"},
    {u"Run Processed Nodes", u"Run<BR/>Processed Nodes"},
    {u"Run Partial Nodes", u"Run<BR/>Partial Nodes"},
    {u"Run Failed Nodes", u"Run<BR/>Failed Nodes"},
    {u"Run Completion Rate", u"Run<BR/>Completion Rate"},
    {u"Execution Duration", u"Execution<BR/>Time"},
};
constexpr int kTextHistoryColumns = 4;  // the rest are numbers and times

float Rate(DWORD part, DWORD whole) {
  return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// The record's nodes with values answered from history (the stored inventory of a computer not read
// live): "N" alone, or "N: A, B". Read from the data document: the one open is given, else (an execution
// report alone opens the log only) it is opened here.
QString HistoricalNodesText(const OSAReportParams& params, CKesSA_Database* open) {
  DATA_SCOPE_OBJECTS historical;
  if (open) {
    open->read_HistoricalObjects(historical);
  } else {
    CKesSA_Database data;
    if (data.initializeReadReport(Q(params.GetDataSrc()), Q(params.GetRName()), nullptr)
            .IsSuccess())
      data.read_HistoricalObjects(historical);
  }
  QStringList names;
  for (const DATA_SCOPE_OBJECT& object : historical) names << object.sName;
  return names.isEmpty() ? QStringLiteral("0")
                         : QStringLiteral("%1: %2").arg(names.size()).arg(names.join(QStringLiteral(", ")));
}

// A run's duration in words; the words of a whole second and more leave a shorter run without any.
QString Duration(const KESTIMESTAMP& duration) {
  if (duration.IsValid() && duration.IsInterval() && duration.GetIntervalSeconds() == 0)
    return QStringLiteral("under 1 second");
  return CKesSA_ReportGenerator::NormalizeDateForHtml(duration);
}

// The cells of one run's history row; counts by the caller's form.
QStringList HistoryRow(const SA_EXEC_RUNSTAT& run, QString (*count)(DWORD)) {
  const DWORD runTotal = run.dwGoodNodesCount + run.dwPartialNodesCount + run.dwBadNodesCount;
  const QString operatorCell = run.sAltCredentials.isEmpty() && run.sAltCredentials != run.sRunOperator
                                   ? run.sRunOperator
                                   : QStringLiteral("%1 (as %2)").arg(run.sRunOperator, run.sAltCredentials);
  return {CKesSA_ReportGenerator::NormalizeDateForHtml(run.tsRunTime),
          run.Cancelled() ? run.GetExecutionModeName() + QStringLiteral(", cancelled") : run.GetExecutionModeName(),
          operatorCell,
          run.bScheduled ? QStringLiteral("Yes") : QStringLiteral("No"),
          count(run.dwScopeNodeGrandCount),
          count(run.dwScopeProcessedNodes),
          ReportGenerator::SFormat(Rate(run.dwScopeProcessedNodes, run.dwScopeNodeGrandCount), 0) + u'%',
          count(runTotal),
          count(run.dwGoodNodesCount),
          count(run.dwPartialNodesCount),
          count(run.dwBadNodesCount),
          ReportGenerator::SFormat(Rate(run.dwGoodNodesCount, runTotal), 0) + u'%',
          Duration(run.tsDuration)};
}

// The processed nodes of the record that have errors too: what the "Has Errors" column of their table
// says, whichever run processed them.
unsigned PartialNodes(const DATA_SCOPE_OBJECTS& good) {
  return static_cast<unsigned>(
      std::count_if(good.begin(), good.end(), [](const DATA_SCOPE_OBJECT& node) { return node.bPartial; }));
}

QString TextCount(DWORD value) { return ReportGenerator::SFormat(static_cast<std::uint64_t>(value)); }
QString HtmlCount(DWORD value) { return QString::number(static_cast<int>(value)); }

}  // namespace

retcode CKesSA_ReportGenerator::generateExecutionReport(QString* outputFile, OSAReportParams params,
                                                        const char16_t* homeLink) {
  if (outputFile) outputFile->clear();
  const KesReportType type = params.GetType();
  const bool text = type == 3 || type == 4;
  if (!text && type != 0 && type != 1) return retcode::FromHRESULT(50);
  // Without a run there is nothing to report on.
  if (!hasRunStatistics_) return retcode(DWORD{ERROR_INVALID_DATA});
  const QString path = QStringLiteral("%1\\%2_Execution_Report.%3")
                           .arg(m_strOutDir, ReportFileName(), text ? QStringLiteral("txt") : QStringLiteral("html"));
  if (outputFile) *outputFile = path;
  // Written alone, the report may be the first file of its folder; its tables go to data files.
  Uxfiles::MakeDirectory(m_strOutDir);
  if (!text) Uxfiles::MakeDirectory(m_strOutDir + QStringLiteral("\\Data"));
  const retcode written =
      text ? generateExecutionReportTxt(W(path).c_str()) : generateExecutionReportHtml(W(path).c_str(), homeLink);
  // A report that could not be written is a failure, and no path leads to what it left.
  if (!written.IsSuccess() && outputFile) outputFile->clear();
  return written;
}

retcode CKesSA_ReportGenerator::generateExecutionReportTxt(const char16_t* path) {
  if (!hasRunStatistics_) return retcode(DWORD{ERROR_INVALID_DATA});
  const DATA_SCOPE_OBJECTS& good = goodNodes_;
  EDO_NODE_ERRORS errors;
  m_Database.read_Errors(errors, 0);
  SA_EXEC_RUNSTATS runs;
  m_Database.get_RunStatistics(runs);
  const QString typeName = CKesSA_Database::normalize_NodeNameToString(CKesSA_Database::_objType(m_Header.scopeType), 0);

  ReportGenerator report(0);
  report.InsertReportTitle(m_Header.sName, m_Header.sDescription);
  report.InsertLine(u"Executed by %s on %s\r\n", W(m_Header.sCreatorOwner).c_str(),
                    W(NormalizeDateForHtml(m_Header.tsTimeStamp)).c_str());
  for (int i = 0; i < 3; ++i) report.InsertLine(u"");
  report.InsertMainTitle(QStringLiteral("Execution Statistics"));
  report.InsertLine(u"Scope Object Count: %u\r\nObjects with some errors: %u\r\n", m_RunStat.dwScopeNodeGrandCount,
                    m_NodesWithErrors);
  report.InsertLine(u"");
  TextTable table;
  if (runs.size() > 1) {
    table.assign(runs.size() + 1, QStringList());
    for (const HistoryColumn& column : kHistoryColumns) table[0].append(Q(column.text));
    for (std::size_t i = 0; i < runs.size() && !Aborted(); ++i) table[i + 1] = HistoryRow(runs[i], &TextCount);
    report.InsertTable(QStringLiteral("Execution History"), table);
  }
  for (int i = 0; i < 3; ++i) report.InsertLine(u"");
  report.InsertMainTitle(QStringLiteral("Processed Nodes"));
  report.InsertLine(u"%u Processed %s Nodes", static_cast<unsigned>(good.size()), W(typeName).c_str());
  report.InsertLine(u"Nodes with some errors: %u", PartialNodes(good));
  report.InsertLine(u"Nodes answered from history (stored inventory, not read live): %s",
                    W(HistoricalNodesText(m_Params, dataOpen_ ? &m_Database : nullptr)).c_str());
  if (!good.empty()) {
    dataMakeTable(good, &table);
    report.InsertTable(QString(), table);
  }
  for (int i = 0; i < 3; ++i) report.InsertLine(u"");
  report.InsertMainTitle(QStringLiteral("Failed Nodes"));
  report.InsertLine(u"%u %s nodes reported one or more errors.", m_NodesWithErrors, W(typeName).c_str());
  if (!errors.empty()) {
    dataMakeTable(errors, &table);
    report.InsertTable(QString(), table);
  }
  return retcode(static_cast<int>(report.Create(Q(path), 0)));
}

retcode CKesSA_ReportGenerator::generateExecutionReportHtml(const char16_t* path, const char16_t* homeLink) {
  if (!hasRunStatistics_) return retcode(DWORD{ERROR_INVALID_DATA});
  const QString folder = Uxfiles::GetFilePathFromString(Q(path));
  const QString typeName = CKesSA_Database::normalize_NodeNameToString(CKesSA_Database::_objType(m_Header.scopeType), 0);
  const DATA_SCOPE_OBJECTS& good = goodNodes_;
  EDO_NODE_ERRORS errors;
  m_Database.read_Errors(errors, 0);
  SA_EXEC_RUNSTATS runs;
  m_Database.get_RunStatistics(runs);

  QString historyCell;
  if (runs.size() > 1) {
    CDataTable graphData;
    graphData.addColumn(u"Date");
    for (const char16_t* name : {u"Total Nodes", u"Processed Nodes", u"Partial Nodes"}) {
      graphData.addColumn(name, CDataTable::ALIGN_CENTER, SDT_INT32);
    }
    int row = 0;
    for (auto run = runs.rbegin(); run != runs.rend() && !Aborted(); ++run, ++row) {
      graphData.addRowData(row, 0, NormalizeDateForHtml(run->tsRunTime));
      graphData.addRowData(row, 1, static_cast<long>(static_cast<int>(run->dwScopeNodeGrandCount)));
      graphData.addRowData(row, 2, static_cast<long>(static_cast<int>(run->dwScopeProcessedNodes)));
      graphData.addRowData(row, 3, static_cast<long>(static_cast<int>(run->dwPartialNodesCount)));
    }
    CSAHtmlTemplate::GLINE_OPTIONS lines;
    lines.aSeries = {{QStringLiteral("#0090ff"), 3}, {QStringLiteral("#79b672"), 1}, {QStringLiteral("#ff9e00"), 1}};
    const int width = std::clamp(40 * static_cast<int>(runs.size()) + 100, 600, 1000);
    const QString graph =
        CSAHtmlTemplate::htmlMakeGraphLine(u"RunHistory", u"Execution History", &graphData, {width, 200}, &lines);

    CDataTable history;
    int column = 0;
    for (const HistoryColumn& c : kHistoryColumns) {
      if (column++ < kTextHistoryColumns) {
        history.addColumn(c.html, CDataTable::ALIGN_LEFT, SDT_TEXT, CDataTable::CONTENT_MARKUP);
      } else {
        history.addColumn(c.html, CDataTable::ALIGN_CENTER, SDT_INT32, CDataTable::CONTENT_MARKUP);
      }
    }
    row = 0;
    for (auto run = runs.begin(); run != runs.end() && !Aborted(); ++run, ++row) {
      const QStringList cells = HistoryRow(*run, &HtmlCount);
      for (int c = 0; c < cells.size(); ++c) history.addRowData(row, c, cells[c]);
    }
    const QString table = CSAHtmlTemplate::htmlTable(u"RunHistories", &history,
                                                     CSAHtmlTemplate::TABLE_OPTIONS{1, u"rhist_table", 300}, nullptr);
    // Tab contents are markup: a table without quoting.
    CDataTable tabs(0);
    tabs.addColumn(u"Run History Graph");
    tabs.addColumn(u"Run History Detail");
    tabs.addRowData(0, 0, graph);
    tabs.addRowData(0, 1, table);
    historyCell = QStringLiteral("<td align='center'>%1</td>")
                      .arg(CSAHtmlTemplate::htmlTab(u"RunHistTab", &tabs, u"rhist_tab"));
  }
  const QString pieCell = QStringLiteral("<td align='center' width='400px'>%1</td>").arg(dataMakeProgressPie(1, 0));
  QString body = QStringLiteral("<table class='SARun_Statistics'><tr>%1\n%2\n</tr></table>").arg(historyCell, pieCell);

  CDataTable nodes;
  dataMakeTable(good, &nodes);
  const QString goodTitle = QStringLiteral("%1 Processed %2 Nodes")
                                .arg(static_cast<unsigned>(good.size()))
                                .arg(CSAHtmlTemplate::EscapeStringForHTML(typeName, -1));
  const QString goodSubtitle =
      QStringLiteral("Nodes with some errors: %1<br/>Nodes answered from history (stored inventory, not read live): %2")
          .arg(PartialNodes(good))
          .arg(CSAHtmlTemplate::EscapeStringForHTML(HistoricalNodesText(m_Params, dataOpen_ ? &m_Database : nullptr),
                                                    -1));
  body += CSAHtmlTemplate::htmlDataSection(u"REPORT_GOODNODES", W(goodTitle).c_str(), W(goodSubtitle).c_str(), u"",
                                           &nodes, W(folder).c_str());
  if (!errors.empty()) {
    CDataTable failed;
    dataMakeTable(errors, &failed);
    const QString type = CSAHtmlTemplate::EscapeStringForHTML(typeName, -1);
    const QString title = QStringLiteral("Failed %1 Nodes").arg(type);
    const QString subtitle =
        QStringLiteral("%1 %2 nodes reported one or more errors.").arg(m_NodesWithErrors).arg(type);
    body += CSAHtmlTemplate::htmlDataSection(u"REPORT_BADNODES", W(title).c_str(), W(subtitle).c_str(), u"", &failed,
                                             W(folder).c_str());
  }

  OSAHTML_PageData page;
  page.SetStringW(OSAHTML_PageData::kTitle,
                  W(CSAHtmlTemplate::EscapeStringForHTML(m_Header.sName, -1) + QStringLiteral(" - Execution Report")).c_str());
  page.SetStringW(OSAHTML_PageData::kSTitle, W(CSAHtmlTemplate::EscapeStringForHTML(m_Header.sDescription, -1)).c_str());
  if (homeLink) {
    page.SetStringW(OSAHTML_PageData::kNav,
                    W(QStringLiteral("<a href='%1'>Report Home</a>").arg(CSAHtmlTemplate::NormalizeFilepathForHTML(homeLink)))
                        .c_str());
  }
  page.SetStringW(OSAHTML_PageData::kReport, W(body).c_str());
  page.SetStringW(OSAHTML_PageData::kStats, W(dataMakeProgressPie(0, 1)).c_str());
  return CSAHtmlTemplate::createReport(path, page);
}

QString CKesSA_ReportGenerator::dataMakeProgressPie(int breakdown, int small) {
  CDataTable table;
  table.addColumn(u"Type");
  table.addColumn(u"Count", CDataTable::ALIGN_CENTER, SDT_INT32);
  const long grand = static_cast<long>(m_RunStat.dwScopeNodeGrandCount);
  if (breakdown) {
    // The last run's own nodes: a run on named nodes took some of the scope.
    const long partial = static_cast<long>(m_RunStat.dwPartialNodesCount);
    const long bad = static_cast<long>(m_RunStat.dwBadNodesCount);
    table.addRowData(0, 0, u"Processed Nodes");
    table.addRowData(0, 1, static_cast<long>(m_RunStat.dwGoodNodesCount));
    table.addRowData(1, 0, u"Partially Processed Nodes");
    table.addRowData(1, 1, partial);
    table.addRowData(2, 0, u"Failed Nodes");
    table.addRowData(2, 1, bad);
  } else {
    const long processed = static_cast<long>(m_RunStat.dwScopeProcessedNodes);
    table.addRowData(0, 0, u"Completion Status");
    table.addRowData(0, 1, processed);
    table.addRowData(1, 0, u"");
    table.addRowData(1, 1, std::max(0L, grand - processed));
  }
  CSAHtmlTemplate::GPIE_OPTIONS options;
  if (small) {
    options.strBkColor = QStringLiteral("#6c6c6c");
    options.strLegend = QStringLiteral("{position: 'none'}");
    options.b3D = 0;
    options.bSlicePercent = 1;
    options.aSliceColors = {QStringLiteral("#ffffff"), QStringLiteral("rgb(140,140,140)")};
    options.strSliceTextColor = QStringLiteral("#6c6c6c");
    return CSAHtmlTemplate::htmlMakeGraphPie(u"ExecStatH", u"", &table, {200, 95}, &options);
  }
  options.b3D = 1;
  options.aSliceColors = {QStringLiteral("#79b672"), QStringLiteral("#ff9e00"), QStringLiteral("#f15151")};
  return CSAHtmlTemplate::htmlMakeGraphPie(u"ExecStat", u"Last Run Execution Statistics", &table, {400, 200}, &options);
}

}  // namespace nsScopeActionReportGenerator
