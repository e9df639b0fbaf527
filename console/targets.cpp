#include "console/targets.h"

#include <QSet>
#include <memory>

#include "scopeaction/objects/baseobject.h"

namespace kesconsole {

namespace {

// Resolves the scope and hands the objects' names and bind strings, lower-cased, to `keep`.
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

std::vector<std::string> TargetsOutsideScope(KesScopeAction& action, const std::vector<std::string>& targets) {
  if (targets.empty()) return {};
  QSet<QString> names, bindStrings;
  Resolve(*action.GetScope(), [&](const SA_baseObject& object) {
    for (const QString& name : {object.m_csObjectName, object.m_csDisplayName})
      if (!name.isEmpty()) names.insert(name.toLower());
    bindStrings.insert(Key(object.GetBindstring()));
  });
  std::vector<std::string> outside;
  for (const std::string& target : targets) {
    const QString text = QString::fromStdString(target);
    if (names.contains(text.trimmed().toLower()) || bindStrings.contains(Key(text))) continue;
    // Another spelling of a member (a bind string for a name, or the reverse) resolves to one of its
    // bind strings.
    SAO_Scope alone;
    alone.SetScopeType(action.GetScopeType());
    SAO_SCP_OBJECT entry;
    entry.Type = SOT_BINDSTRING;
    entry.object.BindString = text;
    alone.AddScopeObject(entry, u"Target");
    bool any = false, all = true;
    Resolve(alone, [&](const SA_baseObject& object) {
      any = true;
      all = all && bindStrings.contains(Key(object.GetBindstring()));
    });
    if (!any || !all) outside.push_back(target);
  }
  return outside;
}

}  // namespace kesconsole
