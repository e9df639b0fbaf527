// The targets that "run --on" names, checked against the definition's scope before a run touches anything.
#pragma once

#include <QStringList>
#include <string>
#include <utility>
#include <vector>

#include "scopeaction/engine/scopeaction.h"

namespace kesconsole {

struct ScopeTargets {
  // The bind strings of the named members, spelt as the scope resolves them and each once, in the
  // order named: a re-run's nodes then match the last run's by name and source.
  QStringList members;
  // The targets (names or bind strings) that the resolved scope does not hold.
  std::vector<std::string> outside;
  // The names that more than one member has, each with those members' bind strings.
  std::vector<std::pair<std::string, QStringList>> ambiguous;
};

// The targets matched against the definition's resolved scope, names without regard to case.
ScopeTargets ResolveTargets(KesScopeAction& action, const std::vector<std::string>& targets);

}  // namespace kesconsole
