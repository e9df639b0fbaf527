#include "console/targets.h"

#include <QHash>
#include <algorithm>
#include <memory>

#include "console/host.h"
#include "scopeaction/objects/baseobject.h"

namespace kesconsole {

namespace {

// Resolves the scope and hands each object to `keep`.
template <typename Keep>
void Resolve(SAO_Scope& scope, Keep keep) {
  SAO_SCOPE_OBJECT_LIST found;
  scope.GetScopeObjects(found, nullptr);
  for (SA_baseObject* object : found) {
    const std::unique_ptr<SA_baseObject> owned(object);
    if (object) keep(*object);
  }
}

QString Key(const QString& text) { return SA_baseObject::NormalizeBindString(text.trimmed()).toLower(); }

}  // namespace

ScopeTargets ResolveTargets(KesScopeAction& action, const std::vector<std::string>& targets) {
  ScopeTargets result;
  if (targets.empty()) return result;
  // Lower-cased names of the members, each to the bind strings of every member having it; bind strings,
  // each to the member's own.
  QHash<QString, QStringList> names;
  QHash<QString, QString> bindStrings;
  Resolve(*action.GetScope(), [&](const SA_baseObject& object) {
    const QString bindString = object.GetBindstring();
    const QString key = Key(bindString);
    for (const QString& name : {object.m_csObjectName, object.m_csDisplayName}) {
      if (name.isEmpty()) continue;
      QStringList& members = names[name.toLower()];
      if (std::none_of(members.cbegin(), members.cend(), [&](const QString& member) { return Key(member) == key; }))
        members << bindString;
    }
    bindStrings.insert(key, bindString);
  });
  const auto take = [&](const QString& bindString) {
    if (!result.members.contains(bindString)) result.members << bindString;
  };
  for (const std::string& target : targets) {
    const QString text = QString::fromStdString(target);
    if (const auto named = names.constFind(text.trimmed().toLower()); named != names.constEnd()) {
      // A name two members share would run one of them, maybe not the one meant.
      if (named->size() > 1)
        result.ambiguous.push_back({target, *named});
      else
        take(named->front());
      continue;
    }
    if (const auto bound = bindStrings.constFind(Key(text)); bound != bindStrings.constEnd()) {
      take(*bound);
      continue;
    }
    // Another spelling of a member (a bind string for a name, or the reverse) resolves to one of its
    // bind strings.
    SAO_Scope alone;
    alone.SetScopeType(action.GetScopeType());
    SAO_SCP_OBJECT entry;
    entry.Type = SOT_BINDSTRING;
    entry.object.BindString = text;
    alone.AddScopeObject(entry, u"Target");
    QStringList found;
    bool all = true;
    // A name that binds to nothing is refused below, in one line of our own.
    const ConsoleLog::Muted quiet;
    Resolve(alone, [&](const SA_baseObject& object) {
      const auto member = bindStrings.constFind(Key(object.GetBindstring()));
      if (member == bindStrings.constEnd())
        all = false;
      else
        found << *member;
    });
    if (found.isEmpty() || !all) {
      result.outside.push_back(target);
      continue;
    }
    for (const QString& bindString : found) take(bindString);
  }
  return result;
}

}  // namespace kesconsole
