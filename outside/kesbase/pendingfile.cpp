#include "outside/kesbase/pendingfile.h"

#include <sys/stat.h>

#include "platform/win32/errors.h"

namespace kesbase {

namespace stdfs = std::filesystem;

DWORD PendingFile::Open(const stdfs::path& target, bool ownerOnly) {
  Discard();
  DWORD rc = file_.open(target, ownerOnly ? 0600 : 0644, !ownerOnly);
  // A folder in the target's place is refused behind a link too; only then is the path looked up again.
  struct stat st {};
  if (rc == ERROR_SUCCESS && file_.replacesLink() && kes::fs::statHostPath(target, st) == ERROR_SUCCESS &&
      S_ISDIR(st.st_mode)) {
    file_.discard();
    rc = ERROR_ACCESS_DENIED;
  }
  open_ = rc == ERROR_SUCCESS;
  return rc;
}

DWORD PendingFile::Write(std::string_view bytes) {
  if (!open_) return ERROR_INVALID_HANDLE;
  return file_.write(bytes);
}

DWORD PendingFile::Commit(bool replace, kes::fs::FileReplacement::Sync sync) {
  if (!open_) return ERROR_INVALID_HANDLE;
  open_ = false;
  return file_.commit(replace, ERROR_SUCCESS, sync);
}

void PendingFile::Discard() {
  file_.discard();
  open_ = false;
}

DWORD WriteWholeFile(const stdfs::path& target, std::string_view bytes, bool replace, bool ownerOnly) {
  struct stat st {};
  if (!replace && kes::fs::statHostPath(target, st, kes::fs::LastLink::Name) == ERROR_SUCCESS) return ERROR_FILE_EXISTS;
  PendingFile file;
  if (const DWORD rc = file.Open(target, ownerOnly); rc != ERROR_SUCCESS) return rc;
  file.Write(bytes);
  return file.Commit(replace);
}

}  // namespace kesbase
