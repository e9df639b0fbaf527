// Which file a path names at this moment: its device and inode. A file removed and made anew under the
// same path has another identity, so a holder of the old file can tell that it no longer is the path's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kes::fs {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the path names no file (or it cannot be looked at).
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

}  // namespace kes::fs
