// The scope-action bench's baseline: the same reads and action through KesBase, one computer after another.
#pragma once

#include <cstddef>

#include "core/startup.h"
#include "demo/network.h"

// KesBase's computer objects for listed computers.
LibraryStartup::Step BenchComputerObjectsStep();
// Binds each computer, reads its memory and, when it has any, its operating system, and updates its group
// policies; the number of updates that succeeded.
std::size_t BenchKesBaseLoop(const kes::demo::Network& network);
