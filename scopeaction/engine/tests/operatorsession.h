// Test support: a session record whose Operator service is the real one, for engine tests that run real
// scope objects. A source of its own, as the service's headers and the engine's cannot meet in one file.
#pragma once

namespace kes::testing {

// Sets the global session record with the Operator service's factory; the stop removes both.
void StartOperatorSession();
void StopOperatorSession();

}  // namespace kes::testing
