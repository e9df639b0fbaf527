// The "scope objects" start-up step: loads the row tables (checked against the descriptors, so it runs
// after the "descriptors" step), registers the scope-object classes of this library under their class
// names and the scope resolver with the scope definition; shutdown removes them again. Containers and users
// list computers only when KesBase's computer-objects step runs too.
#pragma once

#include "core/startup.h"

LibraryStartup::Step SAO_ScopeObjectsStep();
