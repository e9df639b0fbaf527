#include "demo/tests/computersstep.h"

#include "outside/kesbase/objects/computer.h"

namespace kes::testing {

LibraryStartup::Step KesBaseComputersStep() { return ComputerObjectsStep(); }

}  // namespace kes::testing
