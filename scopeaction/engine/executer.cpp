#include "scopeaction/engine/executer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/textchars.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesdog/kesdog.h"
#include "platform/shell/shell.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/reports/generator.h"

using nsScopeActionData::CKesSA_Database;
using nsScopeActionReportGenerator::CKesSA_ReportGenerator;
using nsScopeActionReportGenerator::OSAReportParams;

namespace {

constexpr DWORD kExecAborted = 995;  // ERROR_OPERATION_ABORTED
constexpr DWORD kExecStillActive = 259;
constexpr DWORD kPollMs = 100;

using W = CoreObjects::TextChars;

SAO_SCP_OBJECT TargetEntry(const QString& target) {
  SAO_SCP_OBJECT entry;
  entry.Type = SOT_BINDSTRING;
  entry.object.BindString = target;
  entry.object.IsGroup = 0;
  return entry;
}

// A new empty folder of the temporary folder, for report files that are read and deleted at once.
QString NewTemporaryFolder(DWORD* error) {
  const QString file = Uxfiles::GetTemporaryFilePath(QStringLiteral("ksr"));
  if (file.isEmpty()) {
    *error = kes::win32::getLastError();
    return {};
  }
  Uxfiles::DeleteFileW(file);
  if (!Uxfiles::MakeDirectory(file)) {
    *error = kes::win32::getLastError();
    return {};
  }
  *error = 0;
  return file;
}

OSAReportParams Request(const QString& recordFolder, const QString& name, std::int32_t type, const QString& outDir) {
  OSAReportParams params;
  params.SetStringW(OSAReportParams::kDataSrc, W(recordFolder));
  params.SetStringW(OSAReportParams::kRName, W(name));
  params.SetInt32(OSAReportParams::kType, type);
  if (!outDir.isEmpty()) params.SetStringW(OSAReportParams::kOutDir, W(outDir));
  return params;
}

// The generator's report type of a text conversion, else -1.
int TextReportType(SAO_CONVERTYPE type) {
  switch (type) {
    case SCVT_NONE: return 5;
    case SCVT_TEXT: return 3;
    case SCVT_TEXT_BARE: return 4;
    default: return -1;
  }
}

retcode GenerateText(const QString& recordFolder, const QString& name, SAO_CONVERTYPE type, const QString& outDir,
                     QString* path) {
  path->clear();
  const int reportType = TextReportType(type);
  if (reportType < 0) return retcode::Make(RCK_HRESULT, ERROR_INVALID_DATA);
  CKesSA_ReportGenerator generator;
  return generator.GenerateReport(Request(recordFolder, name, reportType, outDir), path, nullptr, nullptr, 0);
}

// Reads the file a report step wrote into a temporary folder, then removes the folder.
retcode ReadAndRemove(const retcode& generated, const QString& path, const QString& folder, QString* text) {
  retcode result = generated;
  if (generated.IsSuccess()) result = retcode(Uxfiles::fileReadFile(path, text, Uxfiles::TEXT_ENCODING_ANSI));
  if (!result.IsSuccess()) text->clear();
  Uxfiles::DeleteDirectory(folder, 0);
  return result;
}

}  // namespace

KesScopeActionExecuter::KesScopeActionExecuter() : action_(static_cast<const char16_t*>(nullptr)) {}

KesScopeActionExecuter::~KesScopeActionExecuter() = default;

KesScopeActionExecuter& KesScopeActionExecuter::operator=(const KesScopeActionExecuter& other) {
  action_.Copy(&other.action_);
  return *this;
}

void KesScopeActionExecuter::LoadScopeAction(const KesScopeAction* action) { action_.Copy(action); }

DWORD KesScopeActionExecuter::LoadScopeAction(const char16_t* definitionPath) {
  return action_.LoadReportObject(definitionPath, 1, 1, 0);
}

void KesScopeActionExecuter::SetScopeTarget(const char16_t* target, SCOPE_TYPE) {
  SAO_Scope* scope = action_.GetScope();
  scope->RemoveAllScopeObject();
  scope->AddScopeObject(TargetEntry(kes::text::toQString(target ? target : u"")), u"Current Scope");
}

void KesScopeActionExecuter::SetScopeTargets(const QStringList* targets, SCOPE_TYPE) {
  SAO_Scope* scope = action_.GetScope();
  scope->RemoveAllScopeObject();
  if (!targets) return;
  for (const QString& target : *targets) scope->AddScopeObject(TargetEntry(target), u"Current Scope");
}

BOOL KesScopeActionExecuter::HasReportItems() const {
  return const_cast<KesScopeAction&>(action_).GetActionModules()->GetReportCount() != 0;
}
BOOL KesScopeActionExecuter::HasExecItems() const {
  return const_cast<KesScopeAction&>(action_).GetActionModules()->GetExecuteCount() != 0;
}
BOOL KesScopeActionExecuter::HasSetItems() const {
  return const_cast<KesScopeAction&>(action_).GetActionModules()->GetSetCount() != 0;
}

QString KesScopeActionExecuter::GetOutputFolderFinal() const {
  return const_cast<KesScopeAction&>(action_).GetHistory()->GetLastOutputFolder();
}

DWORD KesScopeActionExecuter::SetOutputFolder(const char16_t* folderText, int reset) {
  const QString folder = kes::text::toQString(folderText ? folderText : u"");
  if (!Uxfiles::FileExists(folder) && !Uxfiles::MakeDirectory(folder)) return kes::win32::getLastError();
  action_.GetOutput()->SetOutputFolder(W(folder));
  if (reset) action_.ResetExecutionHistory();
  return 0;
}

int KesScopeActionExecuter::ProcessAppMessages(int escCancels, int discardInput) {
  return pump_ ? pump_(escCancels, discardInput) : 1;
}

DWORD KesScopeActionExecuter::Execute(LONG* abortFlag, int autoInstallAgents, int autoUpdateAgents,
                                      int promptWhenNotAutomatic, int promptAltCredentials, int escCancels) {
  const LONG started = action_.Execute(16, autoInstallAgents, autoUpdateAgents, promptWhenNotAutomatic,
                                       promptAltCredentials, nullptr, nullptr, 0, 0, KSAS_NORMAL);
  if (started != 0) return static_cast<DWORD>(started);
  for (;;) {
    DWORD code = 0;
    if (!action_.GetExecutionExitCode(&code) || code != kExecStillActive) return 0;
    const bool aborted = abortFlag && std::atomic_ref<LONG>(*abortFlag).load() != 0;
    if (aborted || ProcessAppMessages(escCancels, 1) == 0) {
      action_.Cancel(true);
      return kExecAborted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

DWORD KesScopeActionExecuter::ShowReport(SAO_CONVERTYPE type, void*) {
  LONG abort = 0;
  QString path;
  const DWORD code = action_.ExportReport(type, &path, &abort, 1, nullptr, 0, nullptr);
  if (code == 0) {
    std::filesystem::path file;
    if (Uxfiles::ResolvePath(path, file) == ERROR_SUCCESS) kes::shell::openFile(file);
  }
  return code;
}

BOOL KesScopeActionExecuter::IsReportEmpty() {
  CKesSA_Database record;
  if (!record.initializeReadReport(action_.getSAO_OutputRecordPath(), action_.getSAO_Name(), nullptr).IsSuccess())
    return 1;
  return record.read_HasReportData() ? 0 : 1;
}

retcode KesScopeActionExecuter::HasError(int* hasError) {
  *hasError = 0;
  CKesSA_Database record;
  const retcode opened = record.initializeReadLog(action_.getSAO_OutputRecordPath(), action_.getSAO_Name(), nullptr);
  if (opened.IsSuccess()) *hasError = record.read_HasError() ? 1 : 0;
  return opened;
}

retcode KesScopeActionExecuter::CompileExecutionReport(QString* text) {
  return CompileExecutionReport(action_.getSAO_OutputRecordPath(), action_.getSAO_Name(), text);
}

retcode KesScopeActionExecuter::CompileReportString(SAO_CONVERTYPE type, QString* text) {
  return CompileReportString(action_.getSAO_OutputRecordPath(), action_.getSAO_Name(), type, text);
}

retcode KesScopeActionExecuter::CompileExecutionReportAsFile(const QString& recordFolder, const QString& name,
                                                             QString* path) {
  path->clear();
  CKesSA_ReportGenerator generator;
  return generator.GenerateExecutionReport(Request(recordFolder, name, 3, recordFolder), path, nullptr);
}

retcode KesScopeActionExecuter::CompileExecutionReport(const QString& recordFolder, const QString& name, QString* text) {
  text->clear();
  DWORD error = 0;
  const QString folder = NewTemporaryFolder(&error);
  if (folder.isEmpty()) return retcode(error);
  QString path;
  CKesSA_ReportGenerator generator;
  const retcode generated = generator.GenerateExecutionReport(Request(recordFolder, name, 3, folder), &path, nullptr);
  return ReadAndRemove(generated, path, folder, text);
}

retcode KesScopeActionExecuter::CompileReportAsTxtFile(const QString& recordFolder, const QString& name, QString* path,
                                                       SAO_CONVERTYPE type) {
  // A folder of its own: the XML export is named as the run record's data document is.
  return GenerateText(recordFolder, name, type, recordFolder + QStringLiteral("\\Text_Format"), path);
}

retcode KesScopeActionExecuter::CompileReportString(const QString& recordFolder, const QString& name,
                                                    SAO_CONVERTYPE type, QString* text) {
  text->clear();
  if (TextReportType(type) < 0) return retcode::Make(RCK_HRESULT, ERROR_INVALID_DATA);
  DWORD error = 0;
  const QString folder = NewTemporaryFolder(&error);
  if (folder.isEmpty()) return retcode(error);
  QString path;
  const retcode generated = GenerateText(recordFolder, name, type, folder, &path);
  return ReadAndRemove(generated, path, folder, text);
}

DWORD KesScopeActionExecuter::getSAXMLfileBody(const char16_t* definitionPath, QString* body) {
  body->clear();
  KesDOG document;
  if (const DWORD error = document.InitializeReadXML(definitionPath, 1)) return error;
  // The container of the scope modules, as the definition writers name it.
  LONG section = 0, scope = 0;
  const bool found = document.GetObjectW(&section, u"Scope", 0, 1) && document.GetObjectW(&scope, u"scopeModules", section, 1);
  if (section) document.CloseHandle(section);
  if (!found) {
    document.Close();
    return 0;
  }
  DWORD result = 0;
  std::vector<LONG> children;
  if (!document.GetObjects(&children, nullptr, scope, 1)) result = ERROR_INVALID_DATA;
  int appended = 0;
  for (const LONG child : children) {
    QString name, text;
    KesDOGAttributes attributes;
    bool hasChildren = false;
    document.GetObjectValues(child, &name, &text, &attributes, &hasChildren);
    if (hasChildren) {
      *body += document.GetXMLstring(child, 0);
      ++appended;
    }
    document.CloseHandle(child);
  }
  document.CloseHandle(scope);
  document.Close();
  if (appended > 1) *body = QStringLiteral("<KESTRAVA>%1</KESTRAVA>").arg(*body);
  return result;
}
