// After a run: the history, the report conversion, the post-execution command, and the readers and
// clean-up of the last run's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "collectors/launch.h"
#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/fs/swap.h"
#include "platform/shell/shell.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/record/module.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/reports/generator.h"

using nsScopeActionData::CKesSA_Database;
using nsScopeActionReportGenerator::CKesSA_ReportGenerator;
using nsScopeActionReportGenerator::OSAReportParams;

namespace {

using W = CoreObjects::TextChars;

// What each report format is: its display name, the generator's report type (-1: none) and the
// sub-folder of the last output folder its files go to.
struct ConvertFormat {
  SAO_CONVERTYPE type;
  const char16_t* displayName;
  int reportType;
  const char16_t* subFolder;
};
constexpr ConvertFormat kFormats[] = {
    {SCVT_NONE, u"None", -1, nullptr},
    {SCVT_HTML_DATASHEET, u"HTML (Data Sheet)", 0, u"Html_DataSheet_Format"},
    {SCVT_HTML_REPORT, u"HTML (Report)", 1, u"Html_Report_Format"},
    {SCVT_TEXT, u"Text", 3, u"Text_Format"},
    {SCVT_EXCEL, u"Open with Microsoft\u00AE Excel", 2, u"Excel_Format"},
    {SCVT_TEXT_BARE, u"Text", 4, u"Text_Format"},
};

const ConvertFormat* FormatOf(SAO_CONVERTYPE type) {
  for (const ConvertFormat& format : kFormats)
    if (format.type == type) return &format;
  return nullptr;
}

// The code of a run's list of objects when it holds none.
constexpr DWORD kNoObjects = 4306;

DWORD PostRunCodeOf(const retcode& rc) {
  return static_cast<DWORD>(rc.GetKind() == RCK_HRESULT ? (rc.GetCode() & 0xFFFF) : rc.GetCode());
}

// Opens a file of this computer with the shell's "open".
void ShellOpen(const QString& path) {
  std::filesystem::path file;
  if (Uxfiles::ResolvePath(path, file) == ERROR_SUCCESS) kes::shell::openFile(file);
}

// The result-object file's name: the name trimmed in its file-safe form, inner blanks as "_".
QString ResultObjectFileName(const QString& name) {
  return Uxfiles::NormalizeNameForFile(name.trimmed()).replace(u' ', u'_') + QStringLiteral("_OutObj.txt");
}

// An exporter's claim on its aside folder "<folder>.writing.<pid>-<n>": the lock file "<aside>.lock" beside
// it, made before the folder and removed after it, which the exporter holds locked all the while. A folder
// whose lock no one holds, or that has none, was left by a writer that ended, whatever its pid and host.
class AsideClaim {
 public:
  AsideClaim() = default;
  AsideClaim(const AsideClaim&) = delete;
  AsideClaim& operator=(const AsideClaim&) = delete;
  ~AsideClaim() {
    if (fd_ < 0) return;
    ::unlink(lock_.c_str());
    ::close(fd_);
  }

  // Claims a name no other exporter holds beside the report folder `place`; its suffix in `name`.
  DWORD Take(const std::filesystem::path& place, std::string& name) {
    static std::atomic<unsigned> taken{0};
    for (int tries = 0; tries < 64; ++tries) {
      name = std::to_string(::getpid()) + "-" + std::to_string(++taken);
      std::filesystem::path lock = place;
      lock += ".writing." + name + ".lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // another host's process of this pid, or one that ended
        return kes::win32::errnoToWin32(errno);
      }
      // A clearer that took the fresh file for an abandoned one removes it: then another name is taken.
      if (HoldLock(fd) && Names(fd, lock)) {
        fd_ = fd;
        lock_ = std::move(lock);
        return ERROR_SUCCESS;
      }
      ::close(fd);
    }
    return ERROR_ALREADY_EXISTS;
  }

  // The write lock of the open lock file, without waiting; the open file description holds it, so threads
  // of one process exclude each other as processes do.
  static bool HoldLock(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
  }
  // The lock file is still the one at its name.
  static bool Names(int fd, const std::filesystem::path& lock) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  }

 private:
  int fd_ = -1;
  std::filesystem::path lock_;
};

// Where the report a swap took out of place waits when the file system cannot swap in one step: beside the
// aside folder, a name of its claim.
constexpr char kReplacedSuffix[] = ".replaced";

// Removes what exporters that ended while they wrote a report left beside `place`: every name of a claim
// whose lock no one holds (its aside folder, the report it was replacing), then the claim's lock file.
void ClearAbandonedReports(const std::filesystem::path& place) {
  const std::string prefix = place.filename().string() + ".writing.";
  std::set<std::string> claims;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(place.parent_path(), failure)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // A claim's names are "<prefix><pid>-<n>" and that followed by a suffix of its own.
    claims.insert(name.substr(0, name.find('.', prefix.size())));
  }
  for (const std::string& claim : claims) {
    const std::filesystem::path aside = place.parent_path() / claim;
    std::filesystem::path lock = aside, replaced = aside;
    lock += ".lock";
    replaced += kReplacedSuffix;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) continue;
    if (fd >= 0 && !(AsideClaim::HoldLock(fd) && AsideClaim::Names(fd, lock))) {
      ::close(fd);
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
    std::filesystem::remove_all(replaced, ignored);
    if (fd >= 0) {
      ::unlink(lock.c_str());
      ::close(fd);
    }
  }
}

// Puts a report written in the aside folder in place: an HTML report's folder whole, swapped in one step
// for the one there (which the aside folder then holds, for its writer to remove), so a reader always
// finds a whole report at its place; a file report's one file into its folder, beside the other files
// there. *path becomes its place.
DWORD PutReportInPlace(const QString& aside, const QString& folder, bool wholeFolder, QString* path) {
  std::filesystem::path from, to;
  if (const DWORD error = Uxfiles::ResolvePath(aside, from)) return error;
  if (const DWORD error = Uxfiles::ResolvePath(folder, to)) return error;
  if (!path->startsWith(aside, Qt::CaseInsensitive)) return ERROR_INVALID_PARAMETER;
  const QString within = path->mid(aside.size());
  const auto failed = [&](const std::error_code& failure, const char16_t* what) {
    const DWORD error = kes::win32::errnoToWin32(failure.value());
    SendConsoleMessage(MB_ICONERROR, u"Kestrava Report Generator: Couldn't %s the output directory %s.\n%s", what,
                       W(folder).c_str(), W(Uxwin32::GetErrorString(static_cast<HRESULT>(error), 0)).c_str());
    return error;
  };
  std::error_code failure;
  if (wholeFolder) {
    std::filesystem::path spare = from;
    spare += kReplacedSuffix;
    const int error = kes::fs::swapFolderIntoPlace(from, to, spare);
    if (error) return failed(std::error_code(error, std::generic_category()), u"replace");
  } else {
    const std::filesystem::path file = from / std::filesystem::path(within.mid(1).toStdU16String());
    if (!std::filesystem::create_directories(to, failure) && !std::filesystem::is_directory(to))
      return failed(failure ? failure : std::make_error_code(std::errc::not_a_directory), u"create");
    std::filesystem::rename(file, to / file.filename(), failure);
    if (failure) return failed(failure, u"write into");
  }
  *path = folder + within;
  return 0;
}

}  // namespace

QString KesScopeAction::GetConvertFormatString(SAO_CONVERTYPE type) {
  const ConvertFormat* format = FormatOf(type);
  return kes::text::toQString(format ? format->displayName : u"Unknown");
}

QString KesScopeAction::GetMSExcelPath() { return Uxfiles::GetOfficeAppPath(1); }

SAO_CONVERTYPE KesScopeAction::RunConvertType() const {
  return m_bScheduled ? m_Schedule.GetConvertType() : m_Output.GetConvertType();
}

void KesScopeAction::UpdateHistory(LONG result, const char16_t* statusText, DWORD nodeCount, DWORD failedCount) {
  // The scope resolution of this run set the grand total, and the host may have set the console log's
  // path; a reset must not lose them.
  const DWORD grandTotal = m_History.GetLastGrandTotalNodeCount();
  const QString console = m_History.GetConsoleFilePath();
  m_History.Reset();
  m_History.SetLastRunExecStatus(result, statusText);
  m_History.SetLastOutputFolder(W(getSAO_OutputDBPath()));
  m_History.SetLastExecuted(m_EndTime);
  const QString account = Uxwin32::GetUserNameW(1);
  m_History.SetLastExecutionAccount(W(account));
  m_History.SetLastDuration(W(GetDurationString()));
  const KesCredentials::KESCREDENTIALS credentials = m_Scope.GetScopeCredentials();
  m_History.SetExecCredentialUsed(W(KesCredentials::IsCredentialsPresent(credentials)
                                        ? KesCredentials::GetCredentialsHistoryAccount(credentials)
                                        : account));
  m_History.SetNodeCounts(grandTotal, nodeCount, failedCount);
  m_History.SetLastExecMode(m_DataMode);
  m_History.SetConsoleFilePath(W(console));
}

void KesScopeAction::KeepReports(const SAO_History& from) {
  for (const SAO_CONVERTYPE type : {SCVT_HTML_DATASHEET, SCVT_HTML_REPORT, SCVT_TEXT, SCVT_EXCEL}) {
    const QString path = from.GetGeneratedReportFilePath(type);
    if (!path.isEmpty() && Uxfiles::FileExists(path)) m_History.SetGeneratedReportFilePath(type, W(path));
  }
  // Setting a slot made its format the last one; the last format stays what it was.
  const SAO_CONVERTYPE last = from.GetLastReportFormat();
  if (const QString path = m_History.GetGeneratedReportFilePath(last); !path.isEmpty())
    m_History.SetGeneratedReportFilePath(last, W(path));
}

void KesScopeAction::postAct_ProcessConvert() {
  if (Cancelled()) return;
  const SAO_CONVERTYPE type = RunConvertType();
  if (type == SCVT_NONE) return;
  const QString display = GetConvertFormatString(type);
  StatusText(u"Converting output data to %s", W(display).c_str());
  if (m_pStatusInfo && m_pStatusInfo->dwProgressPercent != 0) Update_SetGenericProgress(0, nullptr, 1);
  Update_SetPhase(KSAS_PHASE_CONVERTING);
  QString path;
  const DWORD code = ExportReport(type, &path, &convertAbort_, 1, &KesScopeAction::postAct_ConvertProgress,
                                  reinterpret_cast<long>(this), nullptr);
  if (code == ERROR_CANCELLED) {
    SendConsoleMessage(MB_ICONWARNING, u"The %s report was not written: the run was cancelled while writing it.",
                       W(display).c_str());
  } else if (code != 0) {
    SendConsoleMessage(MB_ICONWARNING, u"Failed to convert output data to %s. %s", W(display).c_str(),
                       W(Uxwin32::GetErrorString(static_cast<HRESULT>(code), 0)).c_str());
  } else if (!m_bScheduled && m_Output.IsAutoOpen()) {
    ShellOpen(path);
  }
}

QString KesScopeAction::ConvertProgressLine(const QString& text) const {
  return QStringLiteral("Converting output data to %1 (%2)").arg(GetConvertFormatString(RunConvertType()), text);
}

void KesScopeAction::postAct_ConvertProgress(int percent, const char16_t* text, long data) {
  auto* self = reinterpret_cast<KesScopeAction*>(data);
  if (!self) return;
  self->Update_SetGenericProgress(static_cast<DWORD>(percent), W(self->ConvertProgressLine(kes::text::toQString(text ? text : u""))), 0);
}

DWORD KesScopeAction::ExportReport(SAO_CONVERTYPE type, QString* outputPath, LONG* abortFlag, int force,
                                   SA_CONVERT_PROGRESS progress, long progressData, void*) {
  // The run's own conversion: each progress text is a stage of the run, reached as it is set.
  const bool run = abortFlag == &convertAbort_;
  const auto tell = [&](const char16_t* text) {
    if (progress) progress(-1, text, progressData);
    if (run) ReachStage(ConvertProgressLine(kes::text::toQString(text)));
  };
  tell(u"Initializing");
  if (!m_History.GetLastExecDate()->IsValid()) return ERROR_INVALID_DATA;
  // Without a report type the request would land in the run record's own folder: nothing is written.
  const ConvertFormat* format = FormatOf(type);
  if (!format || format->reportType < 0) return ERROR_INVALID_PARAMETER;
  if (m_History.IsGeneratedReportValid(type) && !force) {
    if (outputPath) *outputPath = m_History.GetGeneratedReportFilePath(type);
    return 0;
  }
  const QString lastOutput = m_History.GetLastOutputFolder();
  const QString folder = lastOutput + u'\\' + kes::text::toQString(format->subFolder);
  // Written aside and put in place only once whole: a report cut short or failed leaves the one there.
  // Each export writes beside its own, as reports of one record may be made side by side.
  std::filesystem::path place;
  if (const DWORD error = Uxfiles::ResolvePath(folder, place)) return error;
  ClearAbandonedReports(place);
  AsideClaim claim;
  std::string name;
  if (const DWORD error = claim.Take(place, name)) return error;
  const QString aside = folder + QStringLiteral(".writing.") + QString::fromStdString(name);
  OSAReportParams params;
  params.SetStringW(OSAReportParams::kDataSrc, W(lastOutput));
  params.SetStringW(OSAReportParams::kRName, W(getSAO_Name()));
  const QString console = m_History.GetConsoleFilePath();
  if (!console.isEmpty() && Uxfiles::FileExists(console)) params.SetStringW(OSAReportParams::kClog, W(console));
  params.SetInt32(OSAReportParams::kType, format->reportType);
  params.SetStringW(OSAReportParams::kOutDir, W(aside));
  tell(u"Initializing. Please wait...");

  CKesSA_ReportGenerator generator;
  if (run) generator.SetStageCallback([this](const QString& text) { ReachStage(ConvertProgressLine(text)); });
  QString path;
  DWORD code = PostRunCodeOf(generator.GenerateReport(params, &path, abortFlag, progress, progressData));
  if (abortFlag && std::atomic_ref<LONG>(*abortFlag).load() != 0) {
    Uxfiles::DeleteDirectory(aside, 0);
    return ERROR_CANCELLED;
  }
  if (code == 0) code = PutReportInPlace(aside, folder, format->reportType <= 1, &path);
  Uxfiles::DeleteDirectory(aside, 0);
  if (code == 0) {
    m_History.SetGeneratedReportFilePath(type, W(path));
    if (outputPath) *outputPath = path;
  } else {
    SendConsoleMessage(MB_ICONERROR, u"Couldn't convert the Scope Action Report into the selected format.\n%s",
                       W(Uxwin32::GetErrorString(static_cast<HRESULT>(code), 0)).c_str());
  }
  return code;
}

void KesScopeAction::postAct_ProcessRunCmd() {
  QString command = m_bScheduled ? m_Schedule.GetPostExecCmd() : m_Output.GetPostExecCmd();
  if (Cancelled() || command.isEmpty()) return;
  command = Uxwin32::ExpandEnvVarString(command, 0);
  StatusText(u"Running Post Execution Command: Parsing Input Parameters");
  QString line;
  // A failure is said beside the run's other messages too, not only on the status line that the next
  // one replaces.
  const auto failed = [this](const QString& text) {
    postExecFailure_ = text;
    StatusTextVerbatim(text);
    PostConsoleMessage(MB_ICONWARNING, text);
  };
  if (!postAct_ProcessRunParse(command, &line)) {
    failed(QStringLiteral("Post Execution Command failed because the input parameters could not be compiled."));
    return;
  }
  StatusText(u"Running Post Execution Command: %s", W(line).c_str());
  // Nothing starts once the run is cancelled, whenever the cancel came.
  if (Cancelled()) return;
  // Split as Windows programs split their command line, then started without a shell.
  const std::vector<std::u16string> arguments = kes::collectors::SplitWindowsArguments(line.toStdU16String());
  DWORD code = ERROR_INVALID_PARAMETER;
  if (!arguments.empty()) {
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i) rest << kes::text::toQString(kes::collectors::WindowsArgument(arguments[i]));
    kes::machine::Machine computer;
    code = kes::machine::Machine::open(u"", computer);
    if (code == 0) {
      kes::collectors::LaunchOptions options;
      options.show = true;
      DWORD exitCode = 0;
      code = kes::collectors::StartProcessAndWait(computer, arguments[0], rest.join(u' ').toStdU16String(), options,
                                                  exitCode);
    }
  }
  if (code != 0)
    failed(QStringLiteral("Post Execution Command failed with error %1").arg(Uxwin32::GetErrorString(static_cast<HRESULT>(code), 0)));
  else
    StatusText(u"Post Execution Command Success");
}

int KesScopeAction::postAct_ProcessRunParse(const QString& commandText, QString* result) {
  QString command = commandText;
  if (command.contains(QStringLiteral("/SA_OUTDATA/"))) {
    if (!IsExecutionDataAvailable()) {
      SendConsoleMessage(MB_ICONWARNING, u"Run Program: Failed to generate parameter string. No report output file found.");
      return 0;
    }
    command.replace(QStringLiteral("/SA_OUTDATA/"), u'"' + m_History.GetLastOutputFolder() + u'"');
  }
  if (command.contains(QStringLiteral("/SA_OUTDATA_CONVERTED/"))) {
    const QString converted = m_History.GetGeneratedReportFilePath(SCVT_NONE);
    if (converted.isEmpty()) {
      SendConsoleMessage(MB_ICONWARNING,
                         u"Run Program: Failed to generate parameter string. No converted report output file found.");
      return 0;
    }
    command.replace(QStringLiteral("/SA_OUTDATA_CONVERTED/"), u'"' + converted + u'"');
  }
  if (command.contains(QStringLiteral("/SA_RESULT_OBJ/"))) {
    QString path;
    const DWORD code = postAct_CreateResultObjFile(&path, 1);
    if (code != 0) {
      SendConsoleMessage(MB_ICONWARNING, u"Run Program: Failed to generate output object list. %s",
                         W(Uxwin32::GetErrorString(static_cast<HRESULT>(code), 0)).c_str());
      return 0;
    }
    command.replace(QStringLiteral("/SA_RESULT_OBJ/"), u'"' + path + u'"');
  }
  command.replace(QStringLiteral("/SA_NAME/"), getSAO_Name());
  *result = command;
  return 1;
}

DWORD KesScopeAction::postAct_CreateResultObjFile(QString* path, int toUNC) {
  QStringList objects;
  const DWORD code = PostRunCodeOf(GetScopeResultingObjects(&objects));
  path->clear();
  if (code != 0) return code;
  *path = QStringLiteral("%1\\%2").arg(m_History.GetLastOutputFolder(), ResultObjectFileName(getSAO_Name()));
  QString text;
  int written = 0;
  const int n = static_cast<int>(objects.size());
  for (int i = 1; i <= n; ++i) {
    const QString& bindString = objects[i - 1];
    QString line = bindString;
    if (toUNC) {
      const HRESULT hr = CKesRootObject::bindstring_toUNC(bindString, line);
      if (FAILED(hr)) {
        line.clear();
        SendConsoleMessage(MB_ICONWARNING, u"Failed to convert '%s' to a UNC format. %s", W(bindString).c_str(),
                           W(Uxwin32::GetErrorString(hr, 0)).c_str());
      }
    }
    if (!line.isEmpty()) {
      text += line + QStringLiteral("\r\n");
      ++written;
    }
    const auto percent = static_cast<DWORD>(static_cast<float>(i) / static_cast<float>(n) * 100.0f);
    const QString progress = QStringLiteral("Run Program: Generating Input File (%1 / %2)").arg(i).arg(n);
    Update_SetGenericProgress(percent, W(progress), 0);
    ReachStage(progress);
  }
  if (const DWORD error = Uxfiles::fileWriteFile(*path, text, Uxfiles::TEXT_ENCODING_UTF8, 1)) {
    SendConsoleMessage(MB_ICONERROR, u"Failed to create output file: %s.\n%s", W(*path).c_str(),
                       W(Uxwin32::GetErrorString(static_cast<HRESULT>(error), 0)).c_str());
    path->clear();
    return error;
  }
  return written ? 0 : kNoObjects;
}

retcode KesScopeAction::GetScopeResultingObjects(QStringList* objects) {
  retcode result = retcode::FromHRESULT(0);
  if (IsExecutionDataAvailable()) {
    CKesSA_Database log;
    result = log.initializeReadLog(m_History.GetLastOutputFolder(), getSAO_Name(), nullptr);
    if (result.IsSuccess()) {
      nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
      log.read_GoodNodes(nodes, nsScopeActionData::GNQ_NOT_PARTIAL);
      for (const nsScopeActionData::DATA_SCOPE_OBJECT& node : nodes) objects->append(node.sBindstring);
    }
  }
  if (objects->isEmpty()) result = retcode::FromHRESULT(kNoObjects);
  return result;
}

int KesScopeAction::IsExecutionDataAvailable() const {
  const QString folder = getSAO_OutputDBPath();
  return !folder.isEmpty() && CKesSA_Database::IsDataAvailable(folder, getSAO_Name()) ? 1 : 0;
}

int KesScopeAction::get_RunStatisticsLast(nsScopeActionData::SA_EXEC_RUNSTAT* stat) {
  stat->Reset();
  const QString folder = m_History.GetLastOutputFolder();
  if (folder.isEmpty() || !CKesSA_Database::IsDataAvailable(folder, getSAO_Name())) return 0;
  CKesSA_Database log;
  if (!log.initializeReadLog(folder, getSAO_Name(), nullptr).IsSuccess()) return 0;
  return log.get_RunStatisticsLast(*stat) ? 1 : 0;
}

void KesScopeAction::get_RunStatistics(nsScopeActionData::SA_EXEC_RUNSTATS* list) {
  list->clear();
  const QString folder = m_History.GetLastOutputFolder();
  if (folder.isEmpty() || !CKesSA_Database::IsDataAvailable(folder, getSAO_Name())) return;
  CKesSA_Database log;
  if (log.initializeReadLog(folder, getSAO_Name(), nullptr).IsSuccess()) log.get_RunStatistics(*list);
}

int KesScopeAction::ValidateExecutionOutputData() { return ValidateExecutionOutputData(1); }

int KesScopeAction::ValidateExecutionOutputData(int reloadAllowed) {
  const int reloadable = !m_Scope.IsInitialized() || m_ActionModules.GetCount() == 0;
  bool changed = false, reset = false;
  if (m_History.GetLastExecDate()->IsValid()) {
    const QString lastOutput = m_History.GetLastOutputFolder();
    if (!CKesSA_Database::IsDataAvailable(lastOutput, getSAO_Name())) {
      reset = changed = true;
    } else {
      const QString console = m_History.GetConsoleFilePath();
      if (!console.isEmpty() && !Uxfiles::FileExists(console)) {
        m_History.SetConsoleFilePath(u"");
        changed = true;
      }
      const SAO_CONVERTYPE last = m_History.GetLastReportFormat();
      for (const SAO_CONVERTYPE type : {SCVT_TEXT, SCVT_EXCEL, SCVT_HTML_DATASHEET, SCVT_HTML_REPORT}) {
        const QString path = m_History.GetGeneratedReportFilePath(type);
        if (path.isEmpty() || Uxfiles::FileExists(path)) continue;
        m_History.SetGeneratedReportFilePath(type, u"");
        changed = true;
        if (type != SCVT_HTML_DATASHEET && type != SCVT_HTML_REPORT) continue;
        // Only the report's own sub-folder goes; a page kept anywhere else leaves its folder alone.
        const QString folder = Uxfiles::GetFilePathFromString(path);
        if (Uxfiles::GetFilenameFromString(folder).compare(kes::text::toQString(FormatOf(type)->subFolder),
                                                           Qt::CaseInsensitive) != 0 ||
            !Uxfiles::FileExists(folder))
          continue;
        if (const DWORD error = Uxfiles::DeleteDirectory(folder, 0))
          SendConsoleMessage(MB_ICONWARNING, u"Failed to clean scope action report directory: '%s'.\n%s", W(folder).c_str(),
                             RetcodeMessage(retcode(error)).GetText());
      }
      // Clearing a slot made its format the last one; the last format stays what it was.
      if (m_History.GetLastReportFormat() != last)
        m_History.SetGeneratedReportFilePath(last, W(m_History.GetGeneratedReportFilePath(last)));
    }
  }
  if (reloadable && changed && reloadAllowed) {
    if (LoadReportObject(W(getSAO_DefinitionFilePath()), 1, 1, 0) == 0) return ValidateExecutionOutputData(0);
  }
  if (reset) ResetExecutionHistory();
  if (changed) SaveReportObject();
  return changed ? 1 : 0;
}

void KesScopeAction::ResetExecutionHistory() {
  m_History.Reset();
  const QString folder = getSAO_OutputDBPath();
  if (folder.isEmpty() || !CKesSA_Database::IsDataAvailable(folder, getSAO_Name())) return;
  CKesSA_Database::ResetAllData(folder, getSAO_Name());
  for (const char16_t* sub : {u"Html_DataSheet_Format", u"Html_Report_Format", u"Excel_Format", u"Text_Format"}) {
    const QString path = folder + u'\\' + kes::text::toQString(sub);
    const DWORD error = Uxfiles::DeleteDirectory(path, 0);
    if (error != 0 && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      SendConsoleMessage(MB_ICONWARNING, u"Failed to delete '%s'.\n%s", W(path).c_str(), RetcodeMessage(retcode(error)).GetText());
  }
}

void KesScopeAction::OnPostExecution() {
  postAct_ProcessConvert();
  postAct_ProcessRunCmd();
  if (m_DataMode == KSAS_RERUN_FAILED && m_bScheduled && m_History.GetLastFailedNodeCount() == 0) {
    m_Schedule.EnableToggle();
    SendConsoleMessage(MB_ICONINFORMATION,
                       u"The Schedule of this scope action has been disabled because all objects have been processed...");
  }
}
