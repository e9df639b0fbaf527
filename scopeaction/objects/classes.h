// The "scope objects" start-up step: loads the row tables (checked against the descriptors, so it runs
// after the "descriptors" step), registers the scope-object classes of this library under their class
// names and the scope resolver with the scope definition; shutdown removes them again. Containers and users
// list computers only when KesBase's computer-objects step runs too.
#pragma once

#include <QString>

#include "core/startup.h"

class SA_baseObject;

LibraryStartup::Step SAO_ScopeObjectsStep();

// The network name of a computer scope object (SA_ComputerObject::GetNetworkName); a null text for any
// other object.
QString SA_ComputerNetworkName(const SA_baseObject* object);
