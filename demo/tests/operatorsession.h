// Test support: a session record whose Operator service is the real one, and KesBase's computer objects,
// for tests that run real computer scope objects. A source of its own, as the service's and KesBase's
// headers and the engine's cannot meet in one file.
#pragma once

#include "core/startup.h"

namespace kes::testing {

// Sets the global session record with the Operator service's factory; the stop removes both.
void StartOperatorSession();
void StopOperatorSession();

// The start-up step that makes listed computers KesBase computer objects.
LibraryStartup::Step KesBaseComputersStep();

}  // namespace kes::testing
