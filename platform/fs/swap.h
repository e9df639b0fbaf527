// Renames that lose nothing standing at the target: a move onto a free name only, and a folder put in place
// of another so that a reader of the place finds one whole folder or the other.
#pragma once

#include <filesystem>
#include <functional>

namespace kes::fs {

// One rename of renameat2 (flags RENAME_EXCHANGE, RENAME_NOREPLACE or 0): 0, or the errno it failed with.
using RenameCall = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;
int systemRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);

// Gives the file or folder `from` the name `to` unless something stands there, however late it came: 0,
// EEXIST for a name taken, else the errno of the step that failed. Where the file system knows no
// RENAME_NOREPLACE, a file gets the new name as a second link first, which no taken name takes, and a
// folder's new name is claimed by making it, which the rename replaces only while it is still empty.
int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameCall& rename = systemRename);

// Puts the folder `from` at `to`; the folder that stood there ends at `from` (nothing does when the place
// was free). Where the file system swaps two names, this is one step. Where it cannot (NFS and other
// network file systems refuse RENAME_EXCHANGE), the old folder is first moved to `spare` (a name the caller
// owns, beside `to`), leaving a moment with no folder at the place, and is put back when the new one cannot
// go in. 0, or the errno of the step that failed; on failure `to` holds what it held, or the folder another
// writer put there meanwhile (the old one, superseded, is then left at `spare` for its owner to clear).
int swapFolderIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::filesystem::path& spare, const RenameCall& rename = systemRename);

}  // namespace kes::fs
