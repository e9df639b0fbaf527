// KesBase's file helpers: names made safe for files. Stateless; any thread.
#pragma once

#include <QString>

namespace Uxfiles {

// A text as the name of one file in a folder: \ / : * ? " < > | and control characters become "_",
// trailing dots and blanks are dropped, and a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an
// extension), "." and ".." get a "_" in front. The result is never empty and never leaves its folder;
// applying it twice changes nothing.
QString NormalizeNameForFile(const QString& name);

}  // namespace Uxfiles
