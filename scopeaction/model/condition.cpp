#include "scopeaction/model/condition.h"


#include "outside/kesdog/kesdog.h"
#include "scopeaction/model/itemlist.h"
#include "scopeaction/model/locator.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::Q;
using kes::scopeaction::ReachesChildObject;
using kes::scopeaction::W;

namespace {

bool IsDefined(const SAO_MEMBER& member) {
  const VARIANT& value = member.value;
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return false;
  return !(value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0);
}

}  // namespace

// --- SAO_CONDITION_ITEM ----------------------------------------------------------------------

void SAO_CONDITION_ITEM::Reset() {
  SAO_MEMBER::Reset();
  conditionType = SCT_NONE;
  objectScope = CS_ANY_INSTANCE;
}

int SAO_CONDITION_ITEM::Execute(const SAO_MEMBER& actual) const {
  const SAO_MEMBER& expected = *this;
  switch (conditionType) {
    case SCT_EQUAL: return actual == expected ? 1 : 0;
    case SCT_NOT_EQUAL: return actual == expected ? 0 : 1;
    case SCT_LESS: return actual < expected ? 1 : 0;
    case SCT_GREATER: return actual > expected ? 1 : 0;
    case SCT_DEFINED: return IsDefined(actual) ? 1 : 0;
    case SCT_NOT_DEFINED: return IsDefined(actual) ? 0 : 1;
    case SCT_BEGINS_WITH:
    case SCT_NOT_BEGINS_WITH:
    case SCT_ENDS_WITH:
    case SCT_NOT_ENDS_WITH:
    case SCT_CONTAINS:
    case SCT_NOT_CONTAINS:
    case SCT_CONTAINS_ANY:
    case SCT_CONTAINS_ALL: break;
    default: return 0;
  }
  if (actual.propType != SDT_TEXT) return 0;
  QString text = actual.GetValueAsString();
  QString wanted = expected.GetValueAsString();
  const bool fits = text.size() >= wanted.size();
  switch (conditionType) {
    case SCT_BEGINS_WITH: return fits && text.left(wanted.size()).compare(wanted, Qt::CaseInsensitive) == 0;
    case SCT_NOT_BEGINS_WITH: return !fits || text.left(wanted.size()).compare(wanted, Qt::CaseInsensitive) != 0;
    case SCT_ENDS_WITH: return fits && text.right(wanted.size()).compare(wanted, Qt::CaseInsensitive) == 0;
    case SCT_NOT_ENDS_WITH: return !fits || text.right(wanted.size()).compare(wanted, Qt::CaseInsensitive) != 0;
    default: break;
  }
  text = text.toLower();
  wanted = wanted.toLower();
  if (conditionType == SCT_CONTAINS) return text.contains(wanted) ? 1 : 0;
  if (conditionType == SCT_NOT_CONTAINS) return text.contains(wanted) ? 0 : 1;
  QStringList items;
  ParseCSVValue(W(wanted), &items, nullptr);
  if (items.isEmpty()) return 0;
  for (const QString& item : items) {
    const bool found = text.contains(item.trimmed());
    if (conditionType == SCT_CONTAINS_ANY && found) return 1;
    if (conditionType == SCT_CONTAINS_ALL && !found) return 0;
  }
  return conditionType == SCT_CONTAINS_ALL ? 1 : 0;
}

int SAO_CONDITION_ITEM::ParseCSVValue(const char16_t* source, QStringList* items, const char16_t* pair) {
  QStringList found;
  const QString text = Q(source ? source : u"");
  const qsizetype n = text.size();
  const char16_t opening = pair ? pair[0] : 0;
  const char16_t closing = pair && pair[0] ? pair[1] : 0;
  bool inDouble = false, inSingle = false;
  int depth = 0;
  QString item;
  auto add = [&] {
    const QString trimmed = item.trimmed();
    if (!trimmed.isEmpty()) found.append(trimmed);
    item.clear();
  };
  // A quote at either end of the text or beside a comma only delimits.
  auto delimits = [&](qsizetype i) {
    return depth == 0 && (i == 0 || i == n - 1 || text[i - 1] == u',' || text[i + 1] == u',');
  };
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text[i].unicode();
    if (c == u',' && !inDouble && !inSingle && depth == 0) {
      add();
    } else if (c == u'"') {
      inDouble = !inDouble;
      if (!delimits(i)) item.append(text[i]);
    } else if (c == u'\'') {
      inSingle = !inSingle;
      if (!delimits(i)) item.append(text[i]);
    } else if (opening && c == opening) {
      ++depth;
      item.append(text[i]);
    } else if (closing && c == closing) {
      if (depth > 0) --depth;
      item.append(text[i]);
    } else {
      item.append(text[i]);
    }
  }
  add();
  if (items) *items = std::move(found);
  return inSingle ? 0 : 1;
}

// --- SAO_Condition ---------------------------------------------------------------------------

void SAO_Condition::Copy(const SAO_Condition* other) {
  if (other && other != this) items_ = other->items_;
}

void SAO_Condition::FromHandle(const SAO_CONDITION_LIST& items) {
  if (&items != &items_) items_ = items;
}

SAO_CONDITION_ITEM SAO_Condition::Add(const SAO_MEMBER& member, SA_CONDITION_TYPE type, CONDITION_SCOPE scope) {
  SAO_CONDITION_ITEM& item = items_.emplace_back();
  static_cast<SAO_MEMBER&>(item) = member;
  item.conditionType = type;
  item.objectScope = scope;
  return item;
}

void SAO_Condition::Remove(const SAO_CONDITION_ITEM* item) {
  if (!item) return;
  const auto sameType = [](const SAO_CONDITION_ITEM& a, const SAO_CONDITION_ITEM& b) {
    return a.conditionType == b.conditionType;
  };
  kes::scopeaction::RemoveFirstEqual(items_, *item, sameType);
}

int SAO_Condition::GetAllConditions(SAO_CONDITION_LIST* items) const {
  if (!items) return 0;
  *items = items_;
  return static_cast<int>(items->size());
}

int SAO_Condition::GetCondition(SAO_MEMBER* member, SA_CONDITION_TYPE* type) const {
  if (!member) return 0;
  for (const SAO_CONDITION_ITEM& item : items_) {
    if (item.locator != member->locator) continue;
    if (type) *type = item.conditionType;
    *member = item;
    return 1;
  }
  return 0;
}

int SAO_Condition::GetObjectRootConditions(const char16_t* rootType, SAO_CONDITION_LIST* items) const {
  if (!items) return 0;
  items->clear();
  const QString root = Q(rootType ? rootType : u"");
  for (const SAO_CONDITION_ITEM& item : items_)
    if (item.rootOwner == root) items->push_back(item);
  return static_cast<int>(items->size());
}

int SAO_Condition::GetObjectRootChildDependencies(const char16_t* rootType, SAO_MEMBER_LIST* members) const {
  return kes::scopeaction::ChildDependencies(items_, rootType, members);
}

int SAO_Condition::GetChildObjectsSAO_Condition(const char16_t* childObject, CONDITION_SCOPE scope,
                                                SAO_Condition* out) const {
  if (!out) return 0;
  SAO_CONDITION_LIST taken;
  const QString child = Q(childObject ? childObject : u"");
  for (const SAO_CONDITION_ITEM& item : items_) {
    if (!ReachesChildObject(item.locator, child)) continue;
    if (scope == CS_BOTH || item.objectScope == scope) taken.push_back(item);
  }
  out->items_ = std::move(taken);
  return static_cast<int>(out->items_.size());
}

int SAO_Condition::GetObjectRootDynamicMembers(const char16_t*, SAO_MEMBER_LIST* members) const {
  if (!members) return 0;
  members->clear();
  SAO_MEMBER_LIST needed;
  for (const SAO_CONDITION_ITEM& item : items_) {
    if (!item.IsDynamic()) continue;
    item.GetDynaRequiredMembers(&needed);
    members->insert(members->end(), needed.begin(), needed.end());
  }
  return static_cast<int>(members->size());
}

int SAO_Condition::ExecuteCondition(const SAO_CONDITION_ITEM* item, const SAO_MEMBER* actual) {
  return item && actual ? item->Execute(*actual) : 0;
}

int SAO_Condition::FindProperty(const SAO_MEMBER& wanted, const SAO_MEMBER_LIST& queried, SAO_MEMBER& found) {
  for (const SAO_MEMBER& member : queried) {
    if (member.name == wanted.name && member.locator == wanted.locator && member.propType == wanted.propType) {
      found = member;
      return 1;
    }
  }
  return 0;
}

int SAO_Condition::ExecuteObjectConditions(const SAO_CONDITION_LIST& items, const SAO_MEMBER_LIST& queried) {
  SAO_MEMBER actual;
  for (const SAO_CONDITION_ITEM& item : items)
    if (!FindProperty(item, queried, actual) || !item.Execute(actual)) return 0;
  return 1;
}

DWORD SAO_Condition::Save(KesDOG* document, LONG element) const {
  const auto typeAndScope = [](KesDOG& doc, LONG entry, const SAO_CONDITION_ITEM& item) {
    doc.AddProperty(entry, u"Type", static_cast<LONG>(item.conditionType));
    doc.AddProperty(entry, u"ObjectScope", static_cast<LONG>(item.objectScope));
  };
  return kes::scopeaction::SaveItemSection(document, element, u"Conditions", u"Condition", items_, typeAndScope);
}

DWORD SAO_Condition::Load(KesDOG* document, LONG element, int legacyCipher) {
  const auto typeAndScope = [](KesDOG& doc, LONG entry, SAO_CONDITION_ITEM& item) {
    item.Reset();
    LONG number = 0;
    if (doc.GetProperty(entry, u"Type", &number)) item.conditionType = static_cast<SA_CONDITION_TYPE>(number);
    if (doc.GetProperty(entry, u"ObjectScope", &number)) item.objectScope = static_cast<CONDITION_SCOPE>(number);
  };
  return kes::scopeaction::LoadItemSection(document, element, u"Conditions", u"Condition", legacyCipher, items_,
                                           typeAndScope);
}
