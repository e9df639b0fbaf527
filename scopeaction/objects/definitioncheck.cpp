#include "scopeaction/objects/definitioncheck.h"

#include <memory>
#include <vector>

#include "core/textchars.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/extendedhelper.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/resolver.h"
#include "scopeaction/objects/wmiobjects.h"

namespace {

using W = CoreObjects::TextChars;

// As deep as a member path may go.
constexpr int kMaxDepth = 32;

QString Quoted(const QString& text) { return u'"' + text + u'"'; }

QString TypeWords(int type) {
  switch (type) {
    case SDT_BYTE: case SDT_INT32: case SDT_INT64: case SDT_UINT32: case SDT_UINT64: case SDT_FLOAT: case SDT_DOUBLE:
      return QStringLiteral("number (%1)").arg(type);
    case SDT_TEXT: return QStringLiteral("text (8)");
    case SDT_BOOLEAN: return QStringLiteral("boolean (9)");
    case SDT_DATETIME: return QStringLiteral("date (10)");
    case SDT_TIMESPAN: return QStringLiteral("interval (11)");
    default: return QStringLiteral("data type %1").arg(type);
  }
}

QString KindWords(int kind) {
  switch (kind) {
    case SMT_ATTRIBUTE: return QStringLiteral("property");
    case SMT_ATTRIBUTE_SET: return QStringLiteral("property set");
    case SMT_METHOD: return QStringLiteral("method");
    default: return QStringLiteral("member of kind %1").arg(kind);
  }
}

// The kind of object that takes an item from `object`, as the executor hands it on: the object itself
// when the item's RootOwner is its type, else the child object its locator reaches next, made into
// `made`. Null with the reason when none does.
SA_baseObject* Claiming(SA_baseObject* object, const SAO_MEMBER& item, QString* why,
                        std::vector<std::unique_ptr<SA_baseObject>>& made, int depth = 0) {
  const QString type = object->m_csObjectType;
  if (item.rootOwner == type) return object;
  if (depth >= kMaxDepth) {
    *why = QStringLiteral("its Locator goes deeper than %1 objects").arg(kMaxDepth);
    return nullptr;
  }
  const W root(type);
  const QString child = item.GetObjectRootChildObject(root);
  if (child.isEmpty()) {
    *why = item.rootOwner.isEmpty() ? QStringLiteral("it has no RootOwner and its Locator reaches no child of %1")
                                          .arg(Quoted(type))
                                    : QStringLiteral("its RootOwner %1 is no object its Locator %2 reaches from %3")
                                          .arg(Quoted(item.rootOwner), Quoted(item.locator), Quoted(type));
    return nullptr;
  }
  std::unique_ptr<SA_baseObject> next;
  const int row = object->getObjectChildObjectIndex(W(child));
  if (row >= 0 && object->m_pObjectDef) {
    const SAO_RUNTIME_CLASS* cls = SA_baseObject::getObjectClass(object->m_pObjectDef->childObjects[row].className);
    std::unique_ptr<SAO_RuntimeObject> created = cls && cls->CreateObject ? cls->CreateObject() : nullptr;
    if (auto* kind = dynamic_cast<SA_baseObject*>(created.get())) {
      created.release();
      next.reset(kind);
    }
  } else if (const auto* path = dynamic_cast<const SA_AccessiblePathObject*>(object);
             path && child == item.rootOwner && !item.runtimeParams.isEmpty()) {
    next = path->NewPathKind(item.runtimeParams);
    if (!next) {
      *why = QStringLiteral("its path definition %1 cannot be read").arg(Quoted(item.runtimeParams));
      return nullptr;
    }
  }
  if (!next) {
    *why = QStringLiteral("%1 has no child object %2 (its RootOwner %3, its Locator %4)")
               .arg(Quoted(type), Quoted(child), Quoted(item.rootOwner), Quoted(item.locator));
    return nullptr;
  }
  SA_baseObject* kind = made.emplace_back(std::move(next)).get();
  return Claiming(kind, item, why, made, depth + 1);
}

// Kinds whose members are known only once an object is read: the run records them per object.
bool AnsweredPerObject(const SA_baseObject& kind, const SAO_MEMBER& member) {
  if (dynamic_cast<const SA_ComputerWMI*>(&kind)) return true;
  return member.uID >= SA_EXTENDED_MEMBER_BASE && member.type == SMT_ATTRIBUTE;
}

// Why the member is not one the kind declares for the use, else empty; the method's row through `method`.
QString Declared(SA_baseObject& kind, const SAO_MEMBER& member, int use, const OBJECT_METHOD_DEF** method) {
  if (AnsweredPerObject(kind, member)) return {};
  const OBJECT_DEF* def = kind.m_pObjectDef;
  const int row = def ? kind.getOwnMemberIndex(&member) : -1;
  const QString what = QStringLiteral("%1 has no %2 %3").arg(Quoted(kind.m_csObjectType), KindWords(member.type),
                                                             Quoted(member.name));
  switch (member.type) {
    case SMT_ATTRIBUTE:
      if (use == SAIT_EXECUTE) return QStringLiteral("a property is not a method to run");
      if (row < 0 || row >= def->attributeCount) return what + QStringLiteral(" of ") + TypeWords(member.propType);
      if (use == SAIT_REPORT && !def->attributes[row].readable) return Quoted(member.name) + QStringLiteral(" cannot be read");
      if (use == SAIT_SET && !def->attributes[row].settable) return Quoted(member.name) + QStringLiteral(" cannot be set");
      return {};
    case SMT_ATTRIBUTE_SET:
      if (use != SAIT_REPORT) return QStringLiteral("a property set can only be reported");
      return row < 0 || row >= def->attributeSetCount ? what : QString();
    case SMT_METHOD:
      if (use != SAIT_EXECUTE) return QStringLiteral("a method can only be run by an execute item");
      if (row < 0 || row >= def->methodCount) return what;
      if (method) *method = &def->methods[row];
      return {};
    default:
      return QStringLiteral("its member Type %1 is not a property (2), property set (3) or method (4)").arg(member.type);
  }
}

// A value is there to compare or pass: set and not empty, or computed per object. A dynamic value that
// refers to no member is not computed at all: only a value it carries is there.
bool HasValue(const SAO_DATATYPE_BASE& value) {
  if (value.IsDynamic() && !value.GetDynaCtrl()->GetMemberList().empty()) return true;
  return value.IsValueInitialized() && value.value.vt != VT_EMPTY && value.value.vt != VT_NULL;
}

// Why a value does not serve its member, else empty.
QString ValueFault(const SAO_DATATYPE_BASE& value, const QString& owner) {
  if (value.GetDynaCtrl()->IsUnreadable())
    return QStringLiteral("the dynamic value of %1 cannot be read (its text, a member's key or its nesting)")
        .arg(Quoted(owner));
  if (value.HasUnconvertedValue())
    return QStringLiteral("the value of %1 does not convert to %2").arg(Quoted(owner), TypeWords(value.propType));
  return {};
}

// Why a condition's operator, scope or value does not serve its member, else empty.
QString ConditionFault(const SAO_CONDITION_ITEM& item) {
  const int op = item.conditionType;
  if (op < SCT_EQUAL || op > SCT_NOT_DEFINED)
    return QStringLiteral("its operator (Type %1) is none of 0 to 13").arg(op);
  if (item.objectScope != CS_ALL_INSTANCES && item.objectScope != CS_ANY_INSTANCE)
    return QStringLiteral("its ObjectScope %1 is neither 0 (every instance) nor 1 (any instance)").arg(item.objectScope);
  const int type = item.propType;
  if ((op == SCT_LESS || op == SCT_GREATER) &&
      (type == SDT_TEXT || type == SDT_BOOLEAN || type == SDT_OBJECT || type == SDT_NONE))
    return QStringLiteral("operator %1 (less or greater) does not compare %2").arg(op).arg(TypeWords(type));
  if (op >= SCT_BEGINS_WITH && op <= SCT_CONTAINS_ALL && type != SDT_TEXT)
    return QStringLiteral("operator %1 applies to text only, not to %2").arg(op).arg(TypeWords(type));
  if (op == SCT_DEFINED || op == SCT_NOT_DEFINED) return {};
  if (QString fault = ValueFault(item, item.name); !fault.isEmpty()) return fault;
  if (op != SCT_EQUAL && op != SCT_NOT_EQUAL && !HasValue(item))
    return QStringLiteral("operator %1 has no value to compare with").arg(op);
  return {};
}

class Checker {
 public:
  Checker(SCOPE_TYPE scopeType, QStringList* faults) : scopeType_(scopeType), faults_(faults) {}

  void Module(const SAO_ActionModule& module) {
    module_ = module.GetName();
    SAO_CONDITION_LIST conditions;
    module.GetConditions()->GetAllConditions(&conditions);
    int index = 0;
    for (const SAO_CONDITION_ITEM& item : conditions) {
      const QString where = QStringLiteral("condition %1 %2").arg(++index).arg(Quoted(item.locator));
      if (QString fault = ConditionFault(item); !fault.isEmpty()) Fault(where, fault);
      Item(item, SAIT_REPORT, where, true);
    }
    SAO_ACTION_LIST actions;
    module.GetActions()->GetActionList(&actions);
    index = 0;
    for (SAO_ACTION_ITEM item : actions) {
      const QString where = QStringLiteral("action %1 %2").arg(++index).arg(Quoted(item.locator));
      if (item.actionType < SAIT_REPORT || item.actionType > SAIT_EXECUTE) {
        Fault(where, QStringLiteral("its Type %1 is none of 0 (report), 1 (set) or 2 (execute)").arg(item.actionType));
        continue;
      }
      if (item.actionType == SAIT_SET) {
        if (QString fault = ValueFault(item, item.name); !fault.isEmpty()) Fault(where, fault);
        // Without one the object would be set to what an unset value reads as, an empty text or 0.
        else if (!HasValue(item)) Fault(where, Quoted(item.name) + QStringLiteral(" has no value to set"));
      }
      Item(item, item.actionType, where, false);
    }
  }

 private:
  std::unique_ptr<SA_baseObject> Root() const { return SA_NewScopeObject(scopeType_); }

  void Fault(const QString& where, const QString& reason) {
    *faults_ << QStringLiteral("Module %1, %2: %3").arg(Quoted(module_), where, reason);
  }

  // The item's member on the kind that takes it, then its dynamic values from there.
  void Item(const SAO_MEMBER& item, int use, const QString& where, bool condition) {
    std::unique_ptr<SA_baseObject> root = Root();
    if (!root) {
      Fault(where, QStringLiteral("the scope's Type %1 holds no kind of object").arg(scopeType_));
      return;
    }
    if (condition && item.type != SMT_ATTRIBUTE) {
      Fault(where, QStringLiteral("a condition tests a property (member Type 2), not a %1").arg(KindWords(item.type)));
      return;
    }
    QString why;
    std::vector<std::unique_ptr<SA_baseObject>> made;
    SA_baseObject* kind = Claiming(root.get(), item, &why, made);
    if (!kind) {
      Fault(where, QStringLiteral("no object of the scope takes it: ") + why);
      return;
    }
    const OBJECT_METHOD_DEF* method = nullptr;
    if (QString fault = Declared(*kind, item, use, &method); !fault.isEmpty()) {
      Fault(where, fault);
      return;
    }
    Dynamic(*kind, item, where, item.name);
    if (!method) return;
    SAO_MEMBER matched = item;
    if (QString fault = SAO_MatchMethodArguments(*method, &matched); !fault.isEmpty()) Fault(where, fault);
    for (const METHOD_ARGUMENT& argument : matched.arguments) Dynamic(*kind, argument, where, argument.name);
  }

  // The members a dynamic value needs, each found from the kind that evaluates it, as the run queries them.
  void Dynamic(SA_baseObject& kind, const SAO_DATATYPE_BASE& value, const QString& where, const QString& owner) {
    if (!value.IsDynamic()) return;
    SAO_MEMBER_LIST needed;
    value.GetDynaRequiredMembers(&needed);
    for (const SAO_MEMBER& member : needed) {
      if (member.IsPredefinedValue()) continue;
      QString why;
      std::vector<std::unique_ptr<SA_baseObject>> made;
      SA_baseObject* answering = Claiming(&kind, member, &why, made);
      const QString fault = answering ? Declared(*answering, member, SAIT_REPORT, nullptr) : why;
      if (!fault.isEmpty())
        Fault(where, QStringLiteral("the dynamic value of %1 needs %2, which does not resolve: %3")
                         .arg(Quoted(owner), Quoted(member.locator), fault));
    }
  }

  SCOPE_TYPE scopeType_;
  QStringList* faults_;
  QString module_;
};

}  // namespace

QString SAO_MatchMethodArguments(const OBJECT_METHOD_DEF& declared, SAO_MEMBER* item) {
  if (!item) return {};
  std::vector<METHOD_ARGUMENT> given = item->arguments;
  std::vector<bool> taken(given.size(), false);
  std::vector<METHOD_ARGUMENT> ordered;
  for (int a = 0; a < declared.argumentCount; ++a) {
    const OBJECT_METHOD_ARG_DEF& arg = declared.arguments[a];
    const QString name = kes::text::toQString(arg.name ? arg.name : u"");
    int found = -1;
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (given[i].name.compare(name, Qt::CaseInsensitive) != 0) continue;
      if (found >= 0) return QStringLiteral("the argument %1 is given twice").arg(Quoted(name));
      found = static_cast<int>(i);
    }
    if (found < 0) {
      if (arg.Required) return QStringLiteral("the required argument %1 is not given").arg(Quoted(name));
      SAO_MEMBER defaults;
      defaults.AddMethodArgument(arg.name, arg.description, arg.type, arg.subType, arg.isArray, arg.uiDisplay,
                                 arg.Required, arg.defaultValue, nullptr);
      ordered.push_back(defaults.arguments.front());
      continue;
    }
    taken[static_cast<std::size_t>(found)] = true;
    const METHOD_ARGUMENT& argument = given[static_cast<std::size_t>(found)];
    if (argument.propType != arg.type)
      return QStringLiteral("the argument %1 is of %2, declared %3").arg(Quoted(name), TypeWords(argument.propType),
                                                                          TypeWords(arg.type));
    if (QString fault = ValueFault(argument, name); !fault.isEmpty()) return fault;
    if (arg.Required && !HasValue(argument))
      return QStringLiteral("the required argument %1 has no value").arg(Quoted(name));
    ordered.push_back(argument);
  }
  for (std::size_t i = 0; i < given.size(); ++i)
    if (!taken[i])
      return QStringLiteral("the argument %1 is not one of %2's").arg(Quoted(given[i].name), Quoted(item->name));
  item->arguments = std::move(ordered);
  return {};
}

QStringList SAO_CheckActionModules(const SAO_ActionModules& modules, SCOPE_TYPE scopeType) {
  QStringList faults = modules.LoadFaults();
  Checker checker(scopeType, &faults);
  for (int i = 0; i < modules.GetCount(); ++i)
    if (const SAO_ActionModule* module = modules.GetAt(i)) checker.Module(*module);
  return faults;
}
