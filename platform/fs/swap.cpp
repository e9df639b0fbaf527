#include "platform/fs/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kes::fs {

int systemRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

namespace {

// A file system that does not know a flag says EINVAL (or ENOSYS where renameat2 itself is missing).
bool Refused(int error) { return error == EINVAL || error == ENOSYS; }

// The old folder moved to `spare`, the new one moved in, and the old one to `from` for its owner to remove.
int SwapInTwoSteps(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::filesystem::path& spare, const RenameCall& rename) {
  std::error_code ignored;
  std::filesystem::remove_all(spare, ignored);  // left by an exporter of this claim that ended half-way
  if (const int error = rename(to, spare, 0)) return error;
  // A directory renamed onto a directory that is not empty fails: another exporter's report put in
  // meanwhile is not overwritten.
  if (const int error = rename(from, to, 0)) {
    rename(spare, to, 0);
    return error;
  }
  if (rename(spare, from, 0) != 0) std::filesystem::remove_all(spare, ignored);
  return 0;
}

}  // namespace

int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to, const RenameCall& rename) {
  int error = rename(from, to, RENAME_NOREPLACE);
  if (!Refused(error)) return error;
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) return errno;
  if (!S_ISDIR(source.st_mode)) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
    if (::unlink(from.c_str()) == 0) return 0;
    error = errno;
    // Take back only our own link: another may have put a file of its own at the name meanwhile.
    struct stat made {};
    if (::lstat(to.c_str(), &made) == 0 && made.st_dev == source.st_dev && made.st_ino == source.st_ino)
      ::unlink(to.c_str());
    return error;
  }
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  error = rename(from, to, 0);
  // Filled by another after the claim: the name is taken, and what they put there stays theirs.
  if (error == ENOTEMPTY) error = EEXIST;
  if (error) ::rmdir(to.c_str());
  return error;
}

int swapFolderIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::filesystem::path& spare, const RenameCall& rename) {
  // Another exporter may put its report in or take one away in between, so each try looks anew.
  unsigned how = RENAME_EXCHANGE;
  int error = 0;
  for (int tries = 0; tries < 8; ++tries) {
    error = rename(from, to, how);
    if (how == RENAME_EXCHANGE && error == ENOENT) {
      how = RENAME_NOREPLACE;
    } else if (how == RENAME_EXCHANGE && Refused(error)) {
      error = SwapInTwoSteps(from, to, spare, rename);
      if (error != ENOENT) break;
      how = RENAME_NOREPLACE;  // the place emptied before the old folder could be moved aside
    } else if (how == RENAME_NOREPLACE && error == EEXIST) {
      how = RENAME_EXCHANGE;
    } else if (how == RENAME_NOREPLACE && Refused(error)) {
      how = 0;  // a plain rename fails over a folder that is not empty, which is all NOREPLACE kept here
    } else if (how == 0 && (error == EEXIST || error == ENOTEMPTY)) {
      how = RENAME_EXCHANGE;
    } else {
      break;
    }
  }
  return error;
}

}  // namespace kes::fs
