// The targets that "run --on" names, checked against the definition's scope before a run touches anything.
#pragma once

#include <string>
#include <vector>

#include "scopeaction/engine/scopeaction.h"

namespace kesconsole {

// The targets (names or bind strings) that the definition's resolved scope does not hold; empty when
// every one is a member of it.
std::vector<std::string> TargetsOutsideScope(KesScopeAction& action, const std::vector<std::string>& targets);

}  // namespace kesconsole
