// The accessible paths (definition strings "path|display|recurse") through which the demo's low-disk action
// reaches each drive's temporary folder: make-network puts them in the demo user's profile, and the
// definitions name their members by the display names.
#pragma once

namespace kes::demo {

inline constexpr const char* kTemporaryFolderPaths[] = {"C:\\\\Temp|Temporary files (C:)|0",
                                                        "D:\\\\Temp|Temporary files (D:)|0"};

}  // namespace kes::demo
