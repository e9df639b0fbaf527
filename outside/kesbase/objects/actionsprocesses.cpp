// The computer's process and software actions: programs started (real processes on the Linux host's
// root, process-table rows elsewhere) and ended, scripts run, and products installed, repaired, upgraded
// and removed through the installer.
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"

using namespace kescomputer;
namespace op = Services::KCoS::Operator;

namespace {

constexpr const char16_t* kDefaultPackageFolder = u"%windir%\\Downloaded Installations";

std::u16string processWide(const char16_t* value) { return value ? std::u16string(value) : std::u16string(); }

// The text after what a file of this computer holds, in the file's own encoding; the file made when
// missing.
HRESULT appendToHostFile(std::u16string_view path, const std::u16string& text) {
  const std::shared_ptr<ComputerLink> self = ThisComputerLink();
  if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  std::u16string expanded;
  std::filesystem::path file;
  if (const HRESULT hr = self->HostPath(path, expanded, file); FAILED(hr)) return hr;
  const DWORD rc = Uxfiles::fileAppendToFile(kes::text::toQString(expanded), kes::text::toQString(text),
                                             Uxfiles::TEXT_ENCODING_UTF8);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// The launcher starts a program as this process and leaves the thread so; what the action does after it
// (removing the script, keeping its console) is done as the action's account again.
class KeepActing {
 public:
  KeepActing() : token_(kes::accounts::threadToken()) {}
  ~KeepActing() { kes::accounts::impersonate(token_); }
  KeepActing(const KeepActing&) = delete;
  KeepActing& operator=(const KeepActing&) = delete;

 private:
  kes::accounts::TokenPtr token_;
};

// The run-as choice of the process actions as the launcher names it: 0 the local system, 1 the console
// user, 2 the account given ("DOMAIN\user", or the user and its domain apart).
struct RunAs {
  std::u16string mode, domain, password;
};

bool runAsOf(int type, std::u16string user, std::u16string domain, std::u16string password, RunAs& out) {
  switch (type) {
    case 0:
      out = {u"AS_LOCAL_SYSTEM", {}, {}};
      return true;
    case 1:
      out = {u"AS_REMOTE_USER", {}, {}};
      return true;
    case 2: {
      if (const std::size_t cut = user.find(u'\\'); cut != std::u16string::npos) {
        if (domain.empty()) domain = user.substr(0, cut);
        user = user.substr(cut + 1);
      }
      // The launcher reads these names as choices 0 and 1, which no password opens: an account given
      // by name is never one of them.
      if (user.empty() || kes::text::equalsNoCase(user, u"AS_LOCAL_SYSTEM") ||
          kes::text::equalsNoCase(user, u"AS_REMOTE_USER"))
        return false;
      out = {std::move(user), std::move(domain), std::move(password)};
      return true;
    }
    default:
      return false;
  }
}

std::u16string fileName(std::u16string_view path) {
  const std::size_t cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

std::u16string folderOf(std::u16string_view path) {
  const std::size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, cut));
}

// Copies a file of this computer (or its whole folder) into a folder of the target; `copied` is the
// file's path there.
HRESULT stageFile(ComputerLink& target, std::u16string_view source, std::u16string_view folder, bool wholeFolder,
                  CoreObjects::OSignal* cancel, std::u16string& copied) {
  copied.clear();
  if (source.empty() || folder.empty()) return E_INVALIDARG;
  std::u16string destination;
  std::filesystem::path ignored;
  if (const HRESULT hr = target.HostPath(folder, destination, ignored); FAILED(hr)) return hr;
  copied = destination + u"\\" + fileName(source);
  const std::shared_ptr<ComputerLink> self = ThisComputerLink();
  if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  if (const HRESULT hr = target.MakeFolder(destination); FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
    return hr;
  std::u16string from;
  std::filesystem::path file;
  if (const HRESULT hr = self->HostPath(source, from, file); FAILED(hr)) return hr;
  if (wholeFolder) {
    // The folder's files go next to the script or package, without the folders below.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
      if (!entry.is_regular_file(ec)) continue;
      const std::u16string name = kes::text::toUtf16(entry.path().filename().string());
      if (!kes::fs::isFileName(name)) continue;  // joined to the folders, it would name another file
      if (const HRESULT hr = CopyFileBetween(*self, folderOf(from) + u"\\" + name, target, destination + u"\\" + name,
                                             true, {}, cancel);
          FAILED(hr))
        return hr;
    }
    return S_OK;
  }
  return CopyFileBetween(*self, from, target, copied, true, {}, cancel);
}

}  // namespace

HRESULT CKesComputer::exec_Process_StartNew(const char16_t* program, const char16_t* arguments, int runAsType,
                                            const char16_t* user, const char16_t* password, const char16_t* domain,
                                            int wait, int timeoutSeconds, int killOnTimeout, QString* output, int hide,
                                            int) {
  if (output) output->clear();
  RunAs runAs;
  const std::u16string path = processWide(program);
  if (path.empty() || !runAsOf(runAsType, processWide(user), processWide(domain), processWide(password), runAs))
    return LeaveAction(E_INVALIDARG);
  const DWORD timeoutMs = timeoutSeconds < 0 ? INFINITE : WaitMs(timeoutSeconds, 1000);
  return Act(M_exec_Process_StartNew,
             {{u"program", path},
              {u"arguments", processWide(arguments)},
              {u"runAs", ArgNumber(runAsType)},
              {u"user", processWide(user)},
              {u"password", processWide(password)},
              {u"wait", ArgNumber(wait != 0)}},
             [&](ComputerLink& link) {
               const KeepActing acting;
               return link.RunProgram(path, processWide(arguments), runAs.mode, runAs.domain, runAs.password, wait != 0,
                                      timeoutMs, killOnTimeout != 0, hide != 0, nullptr);
             });
}

HRESULT CKesComputer::exec_Process_Kill(const char16_t* processName, int withChildren) {
  const std::u16string name = processWide(processName);
  if (name.empty()) return LeaveAction(E_INVALIDARG);
  return Act(M_exec_Process_Kill, {{u"name", name}, {u"withChildren", ArgNumber(withChildren != 0)}},
             [&](ComputerLink& link) { return link.KillProcesses(name, withChildren != 0); });
}

HRESULT CKesComputer::exec_Batch(op::ORunBatch batch) {
  const std::u16string script = batch.GetScriptPath().GetWString();
  const op::ORunAsMode mode = batch.GetRunAsMode();
  RunAs runAs;
  if (script.empty() ||
      !runAsOf(mode.GetRunAsType(), mode.GetRunAsUser().GetWString(), {}, mode.GetRunAsPassword().GetWString(), runAs))
    return LeaveAction(E_INVALIDARG);
  const std::int32_t timeoutSeconds = batch.GetTimeoutSeconds();
  const bool wait = timeoutSeconds >= 0;
  const std::u16string outputFile = batch.GetOutputFile().GetWString();
  return Act(
      M_exec_Batch,
      {{u"script", script},
       {u"runAs", ArgNumber(mode.GetRunAsType())},
       {u"user", mode.GetRunAsUser().GetWString()},
       {u"credp", mode.GetRunAsPassword().GetWString()}},
      [&](ComputerLink& link) {
        std::u16string program = script;
        if (batch.GetTransfer()) {
          if (const HRESULT hr = stageFile(link, script, batch.GetTransferPath().GetWString(),
                                           batch.GetTransferFolder(), nullptr, program);
              FAILED(hr))
            return hr;
        }
        std::u16string output;
        HRESULT hr = S_OK;
        {
          const KeepActing acting;
          hr = link.RunProgram(program, {}, runAs.mode, runAs.domain, runAs.password, wait,
                               WaitMs(timeoutSeconds, 1000), batch.GetKillOnTimeout(),
                               batch.GetHideWindow(), outputFile.empty() ? nullptr : &output);
        }
        // A script still running keeps its files.
        if (batch.GetTransfer() && batch.GetDeleteAfterTransfer() && wait && hr != HRESULT_FROM_WIN32(ERROR_TIMEOUT))
          link.RemoveFile(program);
        if (!outputFile.empty() && !output.empty()) {
          // The console goes to a file of this computer, after what it holds; a run whose console could
          // not be kept there did not do all it was asked.
          const HRESULT kept = appendToHostFile(outputFile, output);
          if (SUCCEEDED(hr) && FAILED(kept)) return kept;
        }
        return hr;
      });
}

bool CKesComputer::exec_SoftwareInstall(op::OAppPackageInfo package, int runFromSource, int transferParentFolder,
                                        const char16_t* localFolder, CoreObjects::OSignal* cancel) {
  const std::u16string source = package.GetPath().GetWString();
  if (source.empty()) return SUCCEEDED(LeaveAction(E_INVALIDARG));
  const std::u16string folder = localFolder && *localFolder ? std::u16string(localFolder) : kDefaultPackageFolder;
  return SUCCEEDED(Act(
      M_exec_SoftwareInstall,
      {{u"package", source},
       {u"options", package.GetCommandLine().GetWString()},
       {u"runFromSource", ArgNumber(runFromSource != 0)}},
      [&](ComputerLink& link) {
        op::OAppPackageInfo install(package.Clone());
        if (!runFromSource) {
          std::u16string copied;
          if (const HRESULT hr = stageFile(link, source, folder, transferParentFolder != 0, cancel, copied); FAILED(hr))
            return hr;
          install.SetPath(copied);
        }
        return link.InstallPackage(install);
      }));
}

bool CKesComputer::exec_SoftwareReinstall(const char16_t* name, const char16_t* productCode, const char16_t* version,
                                          CoreObjects::OSignal*) {
  return SUCCEEDED(
      Act(M_exec_SoftwareReinstall,
          {{u"name", processWide(name)}, {u"productCode", processWide(productCode)}, {u"version", processWide(version)}},
          [&](ComputerLink& link) { return link.RepairProduct(processWide(name), processWide(productCode), processWide(version)); }));
}

bool CKesComputer::exec_SoftwareUpgrade(const char16_t* name, const char16_t* productCode, const char16_t* version,
                                        const char16_t* packagePath, const char16_t* options, CoreObjects::OSignal*) {
  return SUCCEEDED(Act(M_exec_SoftwareUpgrade,
                       {{u"name", processWide(name)},
                        {u"productCode", processWide(productCode)},
                        {u"version", processWide(version)},
                        {u"package", processWide(packagePath)},
                        {u"options", processWide(options)}},
                       [&](ComputerLink& link) {
                         return link.UpgradeProduct(processWide(name), processWide(productCode), processWide(version), processWide(packagePath),
                                                    processWide(options));
                       }));
}

bool CKesComputer::exec_SoftwareUninstall(const char16_t* name, const char16_t* productCode, const char16_t* version,
                                          CoreObjects::OSignal*) {
  return SUCCEEDED(
      Act(M_exec_SoftwareUninstall,
          {{u"name", processWide(name)}, {u"productCode", processWide(productCode)}, {u"version", processWide(version)}},
          [&](ComputerLink& link) { return link.UninstallProduct(processWide(name), processWide(productCode), processWide(version)); }));
}
