// A file written beside its target under a temporary name and put in its place only when complete, so a
// failure at any step leaves the old file (or no file) as it was; on a machine root's drive, in a folder
// opened beneath it. Internal to KesBase; one object per writer, not shared between threads.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fs/beneath.h"
#include "platform/win32/types.h"

namespace kesbase {

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { Discard(); }

  // Makes the temporary file in the target's folder, with the target's permissions when it exists (with
  // ownerOnly, readable and writable by its owner alone whatever they were). ERROR_PATH_NOT_FOUND when the
  // folder is missing, ERROR_ACCESS_DENIED when the target is a folder.
  DWORD Open(const std::filesystem::path& target, bool ownerOnly = false);
  DWORD Write(std::string_view bytes);
  // Flushes (unless the caller syncs, as FileReplacement::Sync tells) and renames the file over the target;
  // without replace an existing target is kept and the result is ERROR_FILE_EXISTS. The temporary file is
  // gone afterwards, whatever the result.
  DWORD Commit(bool replace, kes::fs::FileReplacement::Sync sync = kes::fs::FileReplacement::Sync::Now);
  void Discard();
  bool IsOpen() const { return open_; }
  int Descriptor() const { return file_.descriptor(); }

 private:
  kes::fs::FileReplacement file_;  // keeps the first failed write for Commit
  bool open_ = false;
};

// Writes bytes to a file through a PendingFile.
DWORD WriteWholeFile(const std::filesystem::path& target, std::string_view bytes, bool replace,
                     bool ownerOnly = false);

}  // namespace kesbase
