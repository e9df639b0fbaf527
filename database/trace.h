// The database layer's debug trace lines. Each line goes to the installed sink; until the system's
// trace log takes them, no sink is installed and lines are dropped. Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace KestravaDL {

// Wide printf-style format (kes::text::formatW).
void DebugTrace(const char16_t* format, ...);

using TraceSink = std::function<void(const std::u16string& line)>;
// Replaces the sink; an empty one drops the lines. Returns the sink it replaced.
TraceSink SetTraceSink(TraceSink sink);

}  // namespace KestravaDL
