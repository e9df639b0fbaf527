// The computer's file actions: copies, moves and deletes on the target under the run-as choice, and the
// transfers between this computer and the target.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "outside/kesbase/objects/computer.h"
#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

using namespace kescomputer;
namespace col = kes::collectors;
namespace op = Services::KCoS::Operator;

namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800703E3u);  // ERROR_OPERATION_ABORTED

// Folders a directory delete leaves alone unless told otherwise: the Windows folder, the program folders
// and the folders the user profiles live in, by variable and by their usual place.
constexpr const char16_t* kProtectedFolders[] = {
    u"%SystemRoot%",
    u"%windir%",
    u"%ProgramFiles%",
    u"%ProgramFiles(x86)%",
    u"%ProgramW6432%",
    u"%ProgramData%",
    u"%SystemDrive%\\Users",
    u"%SystemDrive%\\Documents and Settings",
    u"C:\\Windows",
    u"C:\\Program Files",
    u"C:\\Program Files (x86)",
    u"C:\\ProgramData",
    u"C:\\Users",
    u"C:\\Documents and Settings",
};

std::u16string fileWide(const char16_t* value) { return value ? std::u16string(value) : std::u16string(); }

// Runs fn as the run-as choice's account (types 0 to 3; 2 is the account already acting).
HRESULT asRunAs(ComputerLink& link, const op::ORunAsMode& mode, const std::function<HRESULT()>& fn) {
  const std::int32_t type = mode.GetRunAsType();
  if (type < 0 || type > 3) return E_INVALIDARG;
  kes::accounts::TokenPtr token;
  if (const HRESULT hr = link.RunAsToken(mode, token); FAILED(hr)) return hr;
  std::optional<kes::accounts::ScopedImpersonation> impersonation;
  if (token) impersonation.emplace(token);
  return fn();
}

bool isSameOrBelow(std::u16string_view path, std::u16string_view folder) {
  if (path.size() < folder.size() || !kes::text::equalsNoCase(path.substr(0, folder.size()), folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == u'\\' || folder.ends_with(u'\\');
}

std::u16string withoutTrailingBackslashes(std::u16string_view path) {
  std::u16string out(path);
  while (out.size() > 3 && out.back() == u'\\') out.pop_back();
  return out;
}

// A name in a folder; a drive root keeps its one backslash.
std::u16string below(const std::u16string& folder, const std::u16string& name) {
  return folder + (folder.ends_with(u'\\') ? u"" : u"\\") + name;
}

// One described file of one computer to another.
HRESULT copyDescribedFile(ComputerLink& from, std::u16string_view fromPath, const TransferFacts& facts,
                          ComputerLink& to, std::u16string_view toPath, bool overwrite, const FileProgressFn& progress,
                          CoreObjects::OSignal* cancel) {
  if (cancel && cancel->IsSet()) return kCancelled;
  if (facts.folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (const HRESULT hr = to.PrepareFileWrite(toPath, facts, overwrite); FAILED(hr)) {
    // With overwrite, a destination that is the same file is left as done.
    return overwrite && hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) ? S_OK : hr;
  }
  int fd = -1;
  if (const HRESULT hr = from.OpenFileToSend(fromPath, facts.size, fd, cancel); FAILED(hr)) return hr;
  const HRESULT hr = to.WriteFileFrom(toPath, facts, fd, progress, cancel);
  ::close(fd);
  return hr;
}

}  // namespace

HRESULT kescomputer::CopyFolderBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to,
                                       std::u16string_view toPath, bool overwrite, bool subFolders,
                                       const FileProgressFn& progress, CoreObjects::OSignal* cancel) {
  const std::u16string source = withoutTrailingBackslashes(fromPath),
                       destination = withoutTrailingBackslashes(toPath);
  TransferFacts folder;
  if (const HRESULT hr = from.DescribeFile(source, folder);
      FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return hr;
  if (!folder.folder) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Joined to both folders, an entry that is no name would reach outside the destination, or copy a
  // folder into itself without end.
  if (!std::all_of(folder.entries.begin(), folder.entries.end(), kes::fs::isFileName))
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (const HRESULT hr = to.MakeFolder(destination); FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
    return hr;
  std::sort(folder.entries.begin(), folder.entries.end());
  for (const std::u16string& name : folder.entries) {
    const std::u16string fromEntry = below(source, name), toEntry = below(destination, name);
    TransferFacts entry;
    HRESULT hr = from.DescribeFile(fromEntry, entry);
    if (SUCCEEDED(hr) && entry.folder) {
      if (subFolders) hr = CopyFolderBetween(from, fromEntry, to, toEntry, overwrite, true, progress, cancel);
    } else if (SUCCEEDED(hr)) {
      hr = copyDescribedFile(from, fromEntry, entry, to, toEntry, overwrite, progress, cancel);
      // A file that is there already and may stay is no failure.
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) hr = S_OK;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT kescomputer::CopyFileBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to,
                                     std::u16string_view toPath, bool overwrite, const FileProgressFn& progress,
                                     CoreObjects::OSignal* cancel) {
  if (cancel && cancel->IsSet()) return kCancelled;
  TransferFacts facts;
  if (const HRESULT hr = from.DescribeFile(fromPath, facts); FAILED(hr)) return hr;
  return copyDescribedFile(from, fromPath, facts, to, toPath, overwrite, progress, cancel);
}

HRESULT CKesComputer::exec_fileCopyFile(const char16_t* source, const char16_t* destination, int overwrite,
                                        int deleteSource, op::ORunAsMode runAs) {
  return Act(M_exec_fileCopyFile,
             {{u"source", fileWide(source)},
              {u"destination", fileWide(destination)},
              {u"overwrite", ArgNumber(overwrite != 0)},
              {u"deleteSource", ArgNumber(deleteSource != 0)},
              {u"runAs", ArgNumber(runAs.GetRunAsType())}},
             [&](ComputerLink& link) {
               return asRunAs(link, runAs, [&] {
                 return link.CopyFile(fileWide(source), fileWide(destination), overwrite != 0, deleteSource != 0);
               });
             });
}

HRESULT CKesComputer::exec_fileRemoveFile(const char16_t* path, op::ORunAsMode runAs) {
  return Act(M_exec_fileRemoveFile, {{u"path", fileWide(path)}, {u"runAs", ArgNumber(runAs.GetRunAsType())}},
             [&](ComputerLink& link) { return asRunAs(link, runAs, [&] { return link.RemoveFile(fileWide(path)); }); });
}

HRESULT CKesComputer::exec_fileCopyDir(const char16_t* source, const char16_t* destination, int overwrite,
                                       int deleteSource, int subFolders, int continueOnFailure, op::ORunAsMode runAs,
                                       int* failedFiles) {
  if (failedFiles) *failedFiles = 0;
  return Act(M_exec_fileCopyDir,
             {{u"source", fileWide(source)},
              {u"destination", fileWide(destination)},
              {u"overwrite", ArgNumber(overwrite != 0)},
              {u"deleteSource", ArgNumber(deleteSource != 0)},
              {u"subFolders", ArgNumber(subFolders != 0)},
              {u"continueOnFailure", ArgNumber(continueOnFailure != 0)},
              {u"runAs", ArgNumber(runAs.GetRunAsType())}},
             [&](ComputerLink& link) {
               std::u16string from, to;
               std::filesystem::path ignored;
               if (const HRESULT hr = link.HostPath(fileWide(source), from, ignored); FAILED(hr)) return hr;
               if (const HRESULT hr = link.HostPath(fileWide(destination), to, ignored); FAILED(hr)) return hr;
               // A copy into its own tree would never end.
               if (isSameOrBelow(to, from)) return E_INVALIDARG;
               DWORD failures = 0;
               const HRESULT hr = asRunAs(link, runAs, [&] {
                 return link.CopyFolder(from, to, overwrite != 0, deleteSource != 0, subFolders != 0,
                                        continueOnFailure != 0, failures);
               });
               if (failedFiles) *failedFiles = static_cast<int>(failures);
               return hr;
             });
}

HRESULT CKesComputer::exec_fileMakeDirectory(const char16_t* path, op::ORunAsMode runAs) {
  return Act(M_exec_fileMakeDirectory, {{u"path", fileWide(path)}, {u"runAs", ArgNumber(runAs.GetRunAsType())}},
             [&](ComputerLink& link) { return asRunAs(link, runAs, [&] { return link.MakeFolder(fileWide(path)); }); });
}

HRESULT CKesComputer::exec_fileRemoveDirectory(const char16_t* path, int failIfNotEmpty, int allowSystem,
                                               op::ORunAsMode runAs) {
  return Act(M_exec_fileRemoveDirectory,
             {{u"path", fileWide(path)},
              {u"failIfNotEmpty", ArgNumber(failIfNotEmpty != 0)},
              {u"allowSystem", ArgNumber(allowSystem != 0)},
              {u"runAs", ArgNumber(runAs.GetRunAsType())}},
             [&](ComputerLink& link) {
               std::u16string folder;
               std::filesystem::path ignored;
               if (const HRESULT hr = link.HostPath(fileWide(path), folder, ignored); FAILED(hr)) return hr;
               if (!allowSystem) {
                 if (col::IsDriveRoot(folder) || folder.size() <= 3) return E_ACCESSDENIED;
                 for (const char16_t* protectedFolder : kProtectedFolders) {
                   std::u16string expanded;
                   if (SUCCEEDED(link.HostPath(protectedFolder, expanded, ignored)) &&
                       kes::text::equalsNoCase(expanded, folder))
                     return E_ACCESSDENIED;
                 }
               }
               return asRunAs(link, runAs,
                              [&] { return link.RemoveFolder(folder, failIfNotEmpty != 0, allowSystem != 0); });
             });
}

HRESULT CKesComputer::exec_fileTransferFile(const char16_t* source, const char16_t* destination, int overwrite,
                                            const char16_t*, const char16_t*, FileProgress progress,
                                            CoreObjects::OSignal* cancel) {
  return Act(
      M_exec_fileTransferFile,
      {{u"source", fileWide(source)}, {u"destination", fileWide(destination)}, {u"overwrite", ArgNumber(overwrite != 0)}},
      [&](ComputerLink& link) {
        const std::shared_ptr<ComputerLink> self = ThisComputerLink();
        if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
        return CopyFileBetween(*self, fileWide(source), link, fileWide(destination), overwrite != 0, progress, cancel);
      });
}

HRESULT CKesComputer::exec_fileTransferDir(const char16_t* source, const char16_t* destination, int overwrite,
                                           int subFolders, const char16_t*, const char16_t*, FileProgress progress,
                                           CoreObjects::OSignal* cancel) {
  return Act(M_exec_fileTransferDir,
             {{u"source", fileWide(source)},
              {u"destination", fileWide(destination)},
              {u"overwrite", ArgNumber(overwrite != 0)},
              {u"subFolders", ArgNumber(subFolders != 0)}},
             [&](ComputerLink& link) {
               const std::shared_ptr<ComputerLink> self = ThisComputerLink();
               if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
               return CopyFolderBetween(*self, fileWide(source), link, fileWide(destination), overwrite != 0, subFolders != 0,
                                        progress, cancel);
             });
}

HRESULT CKesComputer::exec_fileReceiveFile(const char16_t* remotePath, const char16_t* localPath, int overwrite,
                                           const char16_t*, CoreObjects::OSignal cancel) {
  return Act(
      M_exec_fileReceiveFile,
      {{u"source", fileWide(remotePath)}, {u"destination", fileWide(localPath)}, {u"overwrite", ArgNumber(overwrite != 0)}},
      [&](ComputerLink& link) {
        const std::shared_ptr<ComputerLink> self = ThisComputerLink();
        if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
        return CopyFileBetween(link, fileWide(remotePath), *self, fileWide(localPath), overwrite != 0, {}, &cancel);
      });
}
