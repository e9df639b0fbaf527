// The computer's file actions: copies, moves and deletes on the target under the run-as choice, and the
// transfers between this computer and the target.
#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "outside/kesbase/objects/computer.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

using namespace kescomputer;
namespace col = kes::collectors;
namespace op = Services::KCoS::Operator;

namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800703E3u);  // ERROR_OPERATION_ABORTED
constexpr std::size_t kChunk = 64 * 1024;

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

// A folder of one computer to another: its files, and with subFolders every folder below.
HRESULT copyFolderBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to,
                          std::u16string_view toPath, bool overwrite, bool subFolders,
                          const CKesComputer::FileProgress& progress, CoreObjects::OSignal* cancel) {
  std::u16string source, destination;
  std::filesystem::path folder, ignored;
  if (const HRESULT hr = from.HostPath(fromPath, source, folder); FAILED(hr)) return hr;
  if (const HRESULT hr = to.HostPath(toPath, destination, ignored); FAILED(hr)) return hr;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (const HRESULT hr = to.MakeFolder(destination); FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
    return hr;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) entries.push_back(entry);
  if (ec) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::u16string name = kes::text::toUtf16(entry.path().filename().string());
    const std::u16string fromEntry = source + u"\\" + name, toEntry = destination + u"\\" + name;
    HRESULT hr = S_OK;
    if (entry.is_directory(ec)) {
      if (subFolders) hr = copyFolderBetween(from, fromEntry, to, toEntry, overwrite, true, progress, cancel);
    } else {
      hr = CopyFileBetween(from, fromEntry, to, toEntry, overwrite, progress, cancel);
      // A file that is there already and may stay is no failure.
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) hr = S_OK;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT kescomputer::CopyFileBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to,
                                     std::u16string_view toPath, bool overwrite, const FileProgressFn& progress,
                                     CoreObjects::OSignal* cancel) {
  if (cancel && cancel->IsSet()) return kCancelled;
  std::u16string expanded;
  std::filesystem::path file;
  if (const HRESULT hr = from.HostPath(fromPath, expanded, file); FAILED(hr)) return hr;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::uint64_t total = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (!in) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  // The destination's folder is made as a copy of a file makes it.
  std::u16string target;
  std::filesystem::path ignored;
  if (const HRESULT hr = to.HostPath(toPath, target, ignored); FAILED(hr)) return hr;
  if (const std::size_t cut = target.find_last_of(u'\\'); cut != std::u16string::npos && cut > 2) {
    const HRESULT hr = to.MakeFolder(target.substr(0, cut));
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) return hr;
  }
  col::FileWriteHandle handle;
  std::u16string setAside;
  if (const HRESULT hr = to.OpenForSafeWrite(toPath, overwrite, handle, setAside); FAILED(hr)) return hr;
  HRESULT hr = S_OK;
  std::vector<BYTE> chunk(kChunk);
  std::uint64_t done = 0;
  while (SUCCEEDED(hr)) {
    if (cancel && cancel->IsSet()) {
      hr = kCancelled;
      break;
    }
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) {
      if (in.bad()) hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
      break;
    }
    if (const DWORD err = handle.Write(std::span<const BYTE>(chunk.data(), got))) hr = HRESULT_FROM_WIN32(err);
    done += got;
    if (SUCCEEDED(hr) && progress) progress(done, total);
  }
  if (const DWORD err = handle.Close(); err && SUCCEEDED(hr)) hr = HRESULT_FROM_WIN32(err);
  to.FinishSafeWrite(toPath, setAside, SUCCEEDED(hr));
  return hr;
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
               return copyFolderBetween(*self, fileWide(source), link, fileWide(destination), overwrite != 0, subFolders != 0,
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
