#include "scopeaction/model/output.h"

#include <filesystem>

#include "core/folders.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/kesdog.h"
#include "platform/shell/shell.h"
#include "scopeaction/model/centralclient.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::Q;
using kes::scopeaction::W;

namespace {

constexpr DWORD kOutputSectionMissing = 0x80090005u;
constexpr char16_t kReportsFolder[] = u"Riruz Ivaredu d8\\Reports";

QString OutputText(const char16_t* text) { return Q(text ? text : u""); }

// A stamp from its stored text: empty clears it.
void ReadStamp(KesDOG* document, LONG section, const char16_t* name, KESTIMESTAMP& stamp) {
  QString text;
  if (!document->GetProperty(section, name, &text)) return;
  stamp = KESTIMESTAMP();
  if (!text.isEmpty()) stamp.SetString(W(text));
}

QString StampText(const KESTIMESTAMP& stamp) { return Q(stamp.GetString()); }

template <typename Enum>
void ReadEnum(KesDOG* document, LONG section, const char16_t* name, Enum& field) {
  LONG value = static_cast<LONG>(field);
  if (document->GetProperty(section, name, &value)) field = static_cast<Enum>(value);
}

void ReadCount(KesDOG* document, LONG section, const char16_t* name, DWORD& field) {
  LONG value = static_cast<LONG>(field);
  if (document->GetProperty(section, name, &value)) field = static_cast<DWORD>(value);
}

}  // namespace

// --- SAO_Output ------------------------------------------------------------------------------

void SAO_Output::SetOutputFolder(const char16_t* folder) { outputFolder_ = OutputText(folder); }

void SAO_Output::SetPostExecCmd(const char16_t* command) { postExecCmd_ = OutputText(command); }

QString SAO_Output::GetOutputFolder(int expand, const char16_t* subFolder) const {
  if (!expand) return outputFolder_;
  const QString result = GetOutputFolderPath(subFolder);
  CreateDirectoryPath(result.toStdU16String());
  return result;
}

QString SAO_Output::GetOutputFolderPath(const char16_t* subFolder) const {
  // The scope action's name may hold separators or "..": as one folder of its own it stays inside.
  QString sub = OutputText(subFolder);
  if (!sub.isEmpty()) sub = Uxfiles::NormalizeNameForFile(sub);
  QString folder = outputFolder_;
  if (folder.isEmpty()) folder = SAO_GetCentralClient()->KesAppData_GetOutputDir(Q(kReportsFolder), nullptr);
  QString result = folder + u'\\' + sub;
  // The options' output folder stands in for a client that gave no folder; its path already ends with
  // the sub-folder, so it replaces the result rather than going in front of it.
  const QString options = CKesBaseApp::m_KesBaseOptions().outputFolder;
  if (Uxfiles::GetFilePathFromString(result).isEmpty() && !options.isEmpty())
    result = QStringLiteral("%1\\%2\\%3").arg(options, Q(kReportsFolder), sub);
  return result;
}

DWORD SAO_Output::Save(KesDOG* document) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  const LONG section = document->InsertObject(u"Output", 0);
  if (!section) return 0;
  document->AddProperty(section, u"OutputFolder", W(outputFolder_));
  document->AddProperty(section, u"convertType", static_cast<LONG>(convertType_));
  document->AddProperty(section, u"AutoOpen", LONG{autoOpen_});
  document->AddProperty(section, u"CloseExecWnd", LONG{closeWindow_});
  document->AddProperty(section, u"PostExecCmd", W(postExecCmd_));
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_Output::Load(KesDOG* document) {
  Reset();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"Output", 0, 0)) return kOutputSectionMissing;
  document->GetProperty(section, u"OutputFolder", &outputFolder_);
  ReadEnum(document, section, u"convertType", convertType_);
  ReadEnum(document, section, u"AutoOpen", autoOpen_);
  ReadEnum(document, section, u"CloseExecWnd", closeWindow_);
  document->GetProperty(section, u"PostExecCmd", &postExecCmd_);
  document->CloseHandle(section);
  return 0;
}

// --- SAO_History -----------------------------------------------------------------------------

void SAO_History::Reset() {
  const QString keep = lastOutputFolder_;
  *this = SAO_History();
  lastOutputFolder_ = keep;
}

QString SAO_History::GetLastExecDateStr(const char16_t* format) const { return Q(lastExecuted_.Format(format)); }

QString SAO_History::GetLastStatusStr() const {
  return lastStatusText_.isEmpty() ? Uxwin32::GetErrorString(static_cast<HRESULT>(lastStatus_)) : lastStatusText_;
}

void SAO_History::SetLastRunExecStatus(LONG status, const char16_t* text) {
  lastStatus_ = status;
  lastStatusText_ = text && *text ? Q(text) : Uxwin32::GetErrorString(static_cast<HRESULT>(status));
}

void SAO_History::SetExecCredentialUsed(const char16_t* account) { credentialUsed_ = OutputText(account); }
void SAO_History::SetLastOutputFolder(const char16_t* folder) { lastOutputFolder_ = OutputText(folder); }
void SAO_History::SetConsoleFilePath(const char16_t* path) { consoleFilePath_ = OutputText(path); }
void SAO_History::SetLastDuration(const char16_t* text) { duration_ = OutputText(text); }
void SAO_History::SetLastExecutionAccount(const char16_t* account) { executionAccount_ = OutputText(account); }

void SAO_History::SetNodeCounts(DWORD grandTotal, DWORD processed, DWORD failed) {
  grandTotalNodes_ = grandTotal;
  processedNodes_ = processed;
  failedNodes_ = failed;
}

DWORD SAO_History::OpenConsoleFilePath(void*) const {
  if (consoleFilePath_.isEmpty() || !Uxfiles::FileExists(consoleFilePath_)) return ERROR_FILE_NOT_FOUND;
  std::filesystem::path file;
  if (Uxfiles::ResolvePath(consoleFilePath_, file) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  const std::intptr_t value = kes::shell::openFile(file);
  return value >= 32 ? 0 : static_cast<DWORD>(value);
}

const SAO_History::ReportSlot* SAO_History::Slot(SAO_CONVERTYPE format) const {
  if (format == SCVT_NONE) format = lastReportFormat_;
  switch (format) {
    case SCVT_HTML_DATASHEET: return &htmlDataSheet_;
    case SCVT_HTML_REPORT: return &htmlReport_;
    case SCVT_TEXT: return &text_;
    case SCVT_EXCEL: return &excel_;
    default: return nullptr;
  }
}

void SAO_History::SetGeneratedReportFilePath(SAO_CONVERTYPE format, const char16_t* path) {
  lastReportFormat_ = format;
  if (format == SCVT_NONE) return;
  ReportSlot* slot = Slot(format);
  if (!slot) return;
  slot->path = OutputText(path);
  slot->time = KESTIMESTAMP();
  FILETIME created{};
  if (!slot->path.isEmpty() && Uxfiles::GetFileTime(slot->path, &created, nullptr, nullptr) == ERROR_SUCCESS)
    slot->time.SetFileTime(created);
}

QString SAO_History::GetGeneratedReportFilePath(SAO_CONVERTYPE format) const {
  const ReportSlot* slot = Slot(format);
  return slot ? slot->path : QString();
}

KESTIMESTAMP SAO_History::GetGeneratedReportFileTime(SAO_CONVERTYPE format) const {
  const ReportSlot* slot = Slot(format);
  return slot ? slot->time : KESTIMESTAMP();
}

void SAO_History::ResetGeneratedReportFilePath() {
  for (ReportSlot* slot : {&text_, &excel_, &htmlReport_, &htmlDataSheet_}) *slot = ReportSlot();
}

int SAO_History::IsGeneratedReportValid(SAO_CONVERTYPE format) const {
  const ReportSlot* slot = Slot(format);
  return slot && !slot->path.isEmpty() && Uxfiles::FileExists(slot->path) ? 1 : 0;
}

DWORD SAO_History::Save(KesDOG* document) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  const LONG section = document->InsertObject(u"History", 0);
  if (!section) return 0;
  document->AddProperty(section, u"LastStatus", lastStatus_);
  document->AddProperty(section, u"LastStatusStr", W(lastStatusText_));
  document->AddProperty(section, u"LastExecuted", W(StampText(lastExecuted_)));
  document->AddProperty(section, u"ExecutionAccount", W(executionAccount_));
  document->AddProperty(section, u"ExecCredAccount", W(credentialUsed_));
  document->AddProperty(section, u"FailedNodesCount", static_cast<LONG>(failedNodes_));
  document->AddProperty(section, u"ScopeGrandNodesCount", static_cast<LONG>(grandTotalNodes_));
  document->AddProperty(section, u"ScopeNodesCount", static_cast<LONG>(processedNodes_));
  document->AddProperty(section, u"LastExecMode", static_cast<LONG>(lastExecMode_));
  document->AddProperty(section, u"LastConsoleFilePath", W(consoleFilePath_));
  document->AddProperty(section, u"LastOutputFolderPath", W(lastOutputFolder_));
  document->AddProperty(section, u"LastGeneratedReportFormat", static_cast<LONG>(lastReportFormat_));
  document->AddProperty(section, u"TxtReportFilePath", W(text_.path));
  document->AddProperty(section, u"TxtReportFileTime", W(StampText(text_.time)));
  document->AddProperty(section, u"XlsReportFilePath", W(excel_.path));
  document->AddProperty(section, u"ExcelReportFileTime", W(StampText(excel_.time)));
  document->AddProperty(section, u"HtmlReportFtFilePath", W(htmlReport_.path));
  document->AddProperty(section, u"HtmlReportFtFileTime", W(StampText(htmlReport_.time)));
  document->AddProperty(section, u"HtmlDSheetFtFilePath", W(htmlDataSheet_.path));
  document->AddProperty(section, u"HtmlDSheetFtFileTime", W(StampText(htmlDataSheet_.time)));
  document->AddProperty(section, u"DurationString", W(duration_));
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_History::Load(KesDOG* document) {
  Reset();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"History", 0, 0)) return kOutputSectionMissing;
  document->GetProperty(section, u"LastStatus", &lastStatus_);
  document->GetProperty(section, u"LastStatusStr", &lastStatusText_);
  ReadStamp(document, section, u"LastExecuted", lastExecuted_);
  document->GetProperty(section, u"ExecutionAccount", &executionAccount_);
  document->GetProperty(section, u"ExecCredAccount", &credentialUsed_);
  ReadCount(document, section, u"FailedNodesCount", failedNodes_);
  ReadCount(document, section, u"ScopeGrandNodesCount", grandTotalNodes_);
  ReadCount(document, section, u"ScopeNodesCount", processedNodes_);
  ReadEnum(document, section, u"LastExecMode", lastExecMode_);
  document->GetProperty(section, u"LastConsoleFilePath", &consoleFilePath_);
  document->GetProperty(section, u"LastOutputFolderPath", &lastOutputFolder_);
  ReadEnum(document, section, u"LastGeneratedReportFormat", lastReportFormat_);
  document->GetProperty(section, u"TxtReportFilePath", &text_.path);
  ReadStamp(document, section, u"TxtReportFileTime", text_.time);
  document->GetProperty(section, u"XlsReportFilePath", &excel_.path);
  ReadStamp(document, section, u"ExcelReportFileTime", excel_.time);
  document->GetProperty(section, u"HtmlReportFtFilePath", &htmlReport_.path);
  ReadStamp(document, section, u"HtmlReportFtFileTime", htmlReport_.time);
  document->GetProperty(section, u"HtmlDSheetFtFilePath", &htmlDataSheet_.path);
  ReadStamp(document, section, u"HtmlDSheetFtFileTime", htmlDataSheet_.time);
  document->GetProperty(section, u"DurationString", &duration_);
  document->CloseHandle(section);
  return 0;
}
