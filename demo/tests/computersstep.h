// Test support: KesBase's computer objects for listed computers, from a source of its own, as KesBase's
// computer headers and the scope-action model's cannot meet in one file.
#pragma once

#include "core/startup.h"

namespace kes::testing {

LibraryStartup::Step KesBaseComputersStep();

}  // namespace kes::testing
