// The per-object executor: modules, conditions, the four action steps and the run-record context.
#include <QStringList>

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/machine/addresses.h"
#include "platform/text/qstring.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/definitioncheck.h"
#include "scopeaction/objects/runstate.h"

using nsScopeActionData::CKesSA_Database;
using namespace nsScopeActionData;

namespace {

using W = CoreObjects::TextChars;

std::u16string U(const QString& text) { return text.toStdU16String(); }

QString ErrorText(HRESULT hr) { return Uxwin32::GetErrorString(hr, 0); }

constexpr std::int64_t kRejected = -1;  // kind 3, every bit set

retcode Passed() { return retcode::FromHRESULT(S_OK); }
retcode Rejected() { return retcode::Make(RCK_LIBRARY, kRejected); }
bool Low32Set(const retcode& rc) { return (static_cast<std::uint64_t>(rc.GetCode()) & 0xFFFFFFFFu) == 0xFFFFFFFFu; }
bool Low32Zero(const retcode& rc) { return (static_cast<std::uint64_t>(rc.GetCode()) & 0xFFFFFFFFu) == 0; }

// Runs the closing steps of an execution however it ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// The record a context writes to: its top-level execution's, else the current one (for an object
// queried outside any execution).
CKesSA_Database* StoreOf(const SAO_LOG_CONTEXT* context) {
  while (context && context->parent) context = context->parent;
  return context && context->store ? context->store : SAO_RunState::CurrentStore();
}

bool Usable(const CKesSA_Database* store, const SAO_LOG_CONTEXT* context) {
  return store && context && !context->typeName.isEmpty() && !context->objectName.isEmpty();
}

QString NodeName(const SAO_LOG_CONTEXT& context) {
  const QString name =
      context.typeQualifier.isEmpty() ? context.typeName : context.typeName + u' ' + context.typeQualifier;
  return CKesSA_Database::normalize_StringToNodeName(name);
}

LONG EnsureErrorNode(CKesSA_Database* store, SAO_LOG_CONTEXT* context) {
  if (!Usable(store, context)) return 0;
  if (context->hError) return context->hError;
  LONG parentNode = 0;
  const SAO_LOG_CONTEXT* naming = context;
  if (context->parent) {
    parentNode = EnsureErrorNode(store, context->parent);
    if (!CKesSA_Database::SA_IsRootObject(context->typeName)) naming = context->parent;
  }
  context->hError = store->log_AddErrorNode(CKesSA_Database::_objType(naming->typeName), naming->objectName, parentNode);
  return context->hError;
}

LONG EnsureDataNode(CKesSA_Database* store, SAO_LOG_CONTEXT* context) {
  if (!Usable(store, context)) return 0;
  if (context->hData) return context->hData;
  const LONG parentNode = context->parent ? EnsureDataNode(store, context->parent) : 0;
  context->hData = store->data_AddNode(NodeName(*context), context->objectName, parentNode, &context->reduced);
  return context->hData;
}

// The caller holds the run's critical section.
LONG EnsureMetadataNodeLocked(CKesSA_Database* store, SAO_LOG_CONTEXT* context) {
  if (!Usable(store, context)) return 0;
  if (context->hMetadata) return context->hMetadata;
  const QString name = NodeName(*context);
  // Through the store, which finds or adds the class without putting in the values it holds.
  if (context->parent) {
    const LONG parentNode = EnsureMetadataNodeLocked(store, context->parent);
    context->hMetadata = store->metadata_AddNode(name, parentNode);
    context->metadataPath = context->parent->metadataPath + u'.' + name;
  } else {
    context->hMetadata = store->metadata_AddNode(name, 0);
    context->metadataPath = name;
  }
  return context->hMetadata;
}

}  // namespace

void SAO_CopyLogContext(const SAO_LOG_CONTEXT& from, SAO_LOG_CONTEXT* to) {
  if (to) *to = from;
}

// --- run-record context --------------------------------------------------------------------------

SAO_LOG_CONTEXT* SA_baseObject::LogContext() { return passThroughContext_ ? passThroughContext_ : &m_LogContext; }

QString SA_baseObject::PropertyText(const SAO_MEMBER& member) {
  const SAO_LOG_CONTEXT* context = LogContext();
  if (CKesSA_Database::SA_IsRootObject(context->typeName)) return member.name;
  return member.name + QStringLiteral(" [") + context->typeName + QStringLiteral(" > ") + context->objectName +
         u']';
}

void SA_baseObject::InsertLog(int type, const QString* property, const QString& error) {
  CKesSA_Database* store = StoreOf(LogContext());
  const LONG node = EnsureErrorNode(store, LogContext());
  if (!node) return;
  store->log_RegisterError(node, static_cast<EDO_ACTION_TYPE>(type), property ? W(*property).c_str() : nullptr, W(error).c_str());
}

void SA_baseObject::InsertLog_CriticalError(const QString& error) {
  const QString empty;
  InsertLog(EDO_CRITICAL, &empty, error);
}
void SA_baseObject::InsertLog_ConditionError(const QString* property, const QString& error) {
  InsertLog(EDO_CONDITION, property, error);
}
void SA_baseObject::InsertLog_ReportError(const QString& property, const QString& error) {
  InsertLog(EDO_REPORT, &property, error);
}
void SA_baseObject::InsertLog_SetError(const QString* property, const QString& error) {
  InsertLog(EDO_SET, property, error);
}
void SA_baseObject::InsertLog_ExecError(const QString& property, const QString& error) {
  InsertLog(EDO_EXECUTE, &property, error);
}
void SA_baseObject::InsertLog_ChildObjectError(const QString& property, const QString& error) {
  InsertLog(EDO_QUERY_OBJECTS, &property, error);
}

void SA_baseObject::RegisterReportedValue(const SAO_MEMBER& member) {
  SAO_LOG_CONTEXT* context = LogContext();
  CKesSA_Database* store = StoreOf(context);
  const LONG dataNode = EnsureDataNode(store, context);
  if (!dataNode) return;
  {
    std::lock_guard lock(SAO_RunState::CriticalSection());
    const LONG metadataNode = EnsureMetadataNodeLocked(store, context);
    if (metadataNode && SAO_RunState::RegisterPropertyLocked(context->metadataPath + u'.' + member.name))
      store->metadata_AddProperty(metadataNode, member);
  }
  store->data_RegisterProperty(dataNode, member);
}

void SA_baseObject::CloseLogContext() {
  CKesSA_Database* store = StoreOf(&m_LogContext);
  if (store) {
    store->CloseHandleLog(m_LogContext.hError);
    store->CloseHandleReport(m_LogContext.hData);
    store->CloseHandleReport(m_LogContext.hMetadata);
  }
  m_LogContext.hError = m_LogContext.hData = m_LogContext.hMetadata = 0;
  m_LogContext.metadataPath.clear();
}

// --- execution -----------------------------------------------------------------------------------

SAEXEC_RESULT SA_baseObject::ExecuteSAO(SAOEXEC_PARAM* param, int module, const char16_t* displayName,
                                        SAO_CACHE* cache) {
  if (!param) return SAEXEC_FAILED;
  std::unique_ptr<SAO_CACHE> ownCache;
  if (!cache) {
    ownCache = std::make_unique<SAO_CACHE>();
    cache = ownCache.get();
  }
  m_csDisplayName = displayName ? kes::text::toQString(displayName) : m_csObjectName;
  KeepAnswers(true);

  // A pass-through object writes into its parent's nodes; without a parent it runs as a top-level object.
  passThroughContext_ = m_bPassThrough ? param->parentContext : nullptr;
  if (!passThroughContext_) {
    m_LogContext = SAO_LOG_CONTEXT();
    m_LogContext.typeName = m_csObjectType;
    m_LogContext.objectName = m_csBindString;
    if (param->parentContext) {
      m_LogContext.typeQualifier = m_csTypeQualifier;
      m_LogContext.parent = param->parentContext;
    } else {
      m_LogContext.store = param->store;
      SAO_RunState::SetCurrentStore(param->store);
    }
  }
  const OnExit closing([&] {
    KeepAnswers(false);
    if (!passThroughContext_) CloseLogContext();
    passThroughContext_ = nullptr;
    if (ownCache) FreeCache(ownCache.get());
  });

  SAEXEC_RESULT result = SAEXEC_GOOD;
  const int count = param->modules ? param->modules->GetCount() : 0;
  if (module != -1) {
    result = ExecuteActionModule(module, param, cache);
  } else if (count == 1) {
    result = ExecuteActionModule(0, param, cache);
  } else if (count > 1) {
    bool good = false, bad = false;
    for (int i = 0; i < count; ++i) {
      (ExecuteActionModule(i, param, cache) == SAEXEC_GOOD ? good : bad) = true;
      result = good && bad ? SAEXEC_PARTIAL : good ? SAEXEC_GOOD : SAEXEC_FAILED;
    }
  }

  if (module == -1 && (result == SAEXEC_GOOD || result == SAEXEC_PARTIAL)) {
    SAO_LOG_CONTEXT* context = LogContext();
    // The good node, and the data released after it, are the node's outcome: a node its run gave up
    // meanwhile stays the aborted node the run recorded.
    if (CKesSA_Database* store = StoreOf(context); store && CKesSA_Database::ClaimWriterOutcome())
      store->log_RegisterGoodNode(CKesSA_Database::_objType(context->typeName), context->objectName,
                                  result == SAEXEC_PARTIAL, &context->reduced);
  }
  return result;
}

SAEXEC_RESULT SA_baseObject::ExecuteActionModule(int index, SAOEXEC_PARAM* param, SAO_CACHE* cache) {
  SAO_ActionModule* module = param->modules ? param->modules->GetAt(index) : nullptr;
  if (!module) return SAEXEC_GOOD;

  SAO_MEMBER_LIST dynamic;
  module->GetRootDynamicMembers(W(m_csObjectType), &dynamic);
  if (!dynamic.empty()) {
    const HRESULT hr = PreQueryObjectDynaValues(&dynamic, cache);
    if (FAILED(hr))
      InsertLog_CriticalError(QStringLiteral("One or more dynamic values failed to be queried in module ") +
                              module->GetName() + QStringLiteral(". ") + ErrorText(hr));
  }

  if (param->evaluateConditions) {
    const retcode assessed = assessObjectConditions(module->GetConditions(), cache);
    if (Low32Set(assessed)) return SAEXEC_GOOD;  // rejected: nothing runs
    // Any failure, whatever its low word: a code such as 0x80040000 is no pass.
    if (!Low32Zero(assessed)) return SAEXEC_FAILED;
  }

  bool failed = false, good = false, partial = false;
  const auto mark = [&](SAEXEC_RESULT step) {
    if (step == SAEXEC_NONE) return;
    if (step == SAEXEC_GOOD) good = true;
    else if (step == SAEXEC_PARTIAL) partial = true;
    else failed = true;
  };
  const SAO_Action* actions = module->GetActions();
  mark(processReportActions(actions));
  mark(processSetActions(actions, cache));
  mark(processExecuteActions(actions, cache));
  mark(processChildObjectActions(index, param, actions, cache));
  if (failed) return good || partial ? SAEXEC_PARTIAL : SAEXEC_FAILED;
  return partial ? SAEXEC_PARTIAL : SAEXEC_GOOD;
}

retcode SA_baseObject::assessObjectConditions(const SAO_Condition* conditions, SAO_CACHE* cache) {
  if (m_bNoOwnValues || !conditions) return Passed();

  SAO_CONDITION_LIST items;
  conditions->GetObjectRootConditions(W(m_csObjectType), &items);
  if (!items.empty()) {
    SAO_MEMBER_LIST queried;
    for (const SAO_CONDITION_ITEM& item : items) {
      SAO_MEMBER found;
      if (!SAO_Condition::FindProperty(item, queried, found)) queried.push_back(item);
    }
    HRESULT failure = S_OK;
    for (SAO_CONDITION_ITEM& item : items) {
      if (!item.IsDynamic()) continue;
      const HRESULT hr = QueryObjectDynaValue(&item, cache);
      if (FAILED(hr)) {
        SendConsoleMessage(MB_ICONERROR, u"Failed to compile dynamic value - %s", U(ErrorText(hr)).c_str());
        failure = hr;
        break;
      }
    }
    if (SUCCEEDED(failure)) {
      const HRESULT hr = QueryObjectProperties(&queried);
      if (FAILED(hr)) failure = hr;
    }
    if (FAILED(failure)) {
      InsertLog_ConditionError(nullptr,
                               QStringLiteral("One or more conditions could not be asserted. The object has been rejected."));
      for (const SAO_MEMBER& member : queried) {
        const Services::KCoS::Operator::OQryResult status = member.GetObjectStatus();
        const retcode live = status.GetListRetcode();
        if (status.Succeeded() || live.IsSuccess()) continue;
        RetcodeMessage message(live);
        InsertLog_ConditionError(&member.name, kes::text::toQString(message.GetText()));
      }
      return retcode::FromHRESULT(failure);
    }
    if (!SAO_Condition::ExecuteObjectConditions(items, queried)) return Rejected();
  }

  SAO_MEMBER_LIST dependencies;
  conditions->GetObjectRootChildDependencies(W(m_csObjectType), &dependencies);
  for (const SAO_MEMBER& dependency : dependencies) {
    const QString child = dependency.GetObjectRootChildObject(W(m_csObjectType));
    SAO_Condition everyChild, anyChild;
    conditions->GetChildObjectsSAO_Condition(W(child), CS_ALL_INSTANCES, &everyChild);
    conditions->GetChildObjectsSAO_Condition(W(child), CS_ANY_INSTANCE, &anyChild);
    const QString params = dependency.GetObjectRootChildObjectParam(W(m_csObjectType));

    SA_OBJECT_LIST* objects = nullptr;
    const HRESULT hr = QueryChildObjects(params, &objects, cache);
    if (FAILED(hr)) {
      QString reason = ObjectErrorText(hr);
      if (!reason.endsWith(u'.')) reason += u'.';
      InsertLog_ConditionError(&child, QStringLiteral("One or more child conditions could not be asserted. The "
                                                      "object has been rejected. ") +
                                           reason);
      return retcode::FromHRESULT(hr);
    }
    bool anySatisfied = false;
    if (objects)
      for (const std::unique_ptr<SA_baseObject>& object : *objects) {
        // A class listed beside its instances has no values to test: it would pass every condition.
        if (object->m_bNoOwnValues) continue;
        object->m_LogContext = SAO_LOG_CONTEXT();
        object->m_LogContext.typeName = object->m_csObjectType;
        object->m_LogContext.objectName = object->m_csBindString;
        object->m_LogContext.parent = LogContext();
        const retcode every = object->assessObjectConditions(&everyChild, cache);
        if (!Low32Zero(every)) return every;  // a rejected child rejects the parent
        if (anyChild.GetConditionCount() > 0 && Low32Zero(object->assessObjectConditions(&anyChild, cache)))
          anySatisfied = true;
      }
    if (anyChild.GetConditionCount() > 0 && !anySatisfied) return Rejected();
  }
  return Passed();
}

QString SA_baseObject::ObjectErrorText(HRESULT hr) const {
  if (hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT))
    return QStringLiteral("The registry store of %1 is damaged (its registry.db cannot be read).").arg(m_csObjectName);
  if (hr == HRESULT_FROM_WIN32(ERROR_DATABASE_FAILURE))
    return QStringLiteral("The machine store of %1 is damaged (its machine.db cannot be read).").arg(m_csObjectName);
  // Through the agent link a refusal means no agent listens: which agent, and where it was looked for.
  if (hr == kescomputer::kAgentRefused) {
    kes::machine::AddressEntry entry;
    if (kes::machine::findAddress(m_csObjectName.toStdU16String(), entry) != ERROR_SUCCESS)
      return QStringLiteral("No agent of %1 answers: the network's addresses have no line of it (start its agent).")
          .arg(m_csObjectName);
    const QString host = QString::fromStdString(entry.host);
    return QStringLiteral("No agent of %1 answers at %2:%3 (start its agent).")
        .arg(m_csObjectName, host.contains(u':') ? u'[' + host + u']' : host)
        .arg(entry.port);
  }
  return ErrorText(hr);
}

SAEXEC_RESULT SA_baseObject::processReportActions(const SAO_Action* actions) {
  if (passThroughContext_ || m_bNoOwnValues || !actions) return SAEXEC_NONE;
  std::vector<const SAO_ACTION_ITEM*> items;
  actions->GetObjectRootReportActions(W(m_csObjectType), &items);
  if (items.empty()) return SAEXEC_NONE;

  bool queried = false, good = false, failed = false;
  const auto report = [&](SAO_MEMBER& member, const char16_t* before, const char16_t* after) {
    queried = true;
    if (m_bTracingMode) traceAdd(before, U(member.locator).c_str());
    const HRESULT hr = QueryObjectProperty(&member);
    if (m_bTracingMode) traceAdd(after, U(member.locator).c_str(), hr);
    if (FAILED(hr)) {
      failed = true;
      InsertLog_ReportError(PropertyText(member), ObjectErrorText(hr));
      return;
    }
    good = true;
    if (member.IsValueInitialized()) RegisterReportedValue(member);
  };
  for (const SAO_ACTION_ITEM* each : items) {
    const SAO_ACTION_ITEM& item = *each;
    if (item.type == SMT_ATTRIBUTE) {
      SAO_MEMBER member = item;
      report(member, u"processReportAction(RIT_SINGLEATTRIBUTE:%s)",
             u"processReportAction(RIT_SINGLEATTRIBUTE:%s) returned %x");
    } else if (item.type == SMT_ATTRIBUTE_SET && (!m_pObjectDef || getOwnMemberIndex(&item) >= 0)) {
      SAO_MEMBER_LIST members;
      GetAttributeSetProperties(W(item.name), &members);
      for (SAO_MEMBER& member : members)
        report(member, u"QueryObjectProperty(RIT_SINGLEATTRIBUTE:%s)",
               u"QueryObjectProperty(RIT_SINGLEATTRIBUTE:%s) returned %x");
    } else {
      // A set the class does not declare, or no property at all, would leave its column out unseen.
      queried = failed = true;
      InsertLog_ReportError(PropertyText(item), ErrorText(SA_E_UNKNOWN_MEMBER));
    }
  }
  // A set without members queried nothing: the step did not apply.
  if (!queried) return SAEXEC_NONE;
  if (!good) return SAEXEC_FAILED;
  return failed ? SAEXEC_PARTIAL : SAEXEC_GOOD;
}

SAEXEC_RESULT SA_baseObject::processSetActions(const SAO_Action* actions, SAO_CACHE* cache) {
  if (passThroughContext_ || m_bNoOwnValues || !actions) return SAEXEC_NONE;
  SAO_ACTION_LIST items;
  actions->GetObjectRootSetActions(W(m_csObjectType), &items);
  if (items.empty()) return SAEXEC_NONE;

  bool good = false, failed = false;
  for (const SAO_ACTION_ITEM& item : items) {
    SAO_MEMBER member = item;
    traceAdd(u"SetObjectProperty(%s)", U(member.locator).c_str());
    // Classes number attributes and methods apart: a set item from a file that names a method would set the
    // attribute of the method's number.
    HRESULT hr = member.type == SMT_ATTRIBUTE ? S_OK : SA_E_UNKNOWN_MEMBER;
    if (FAILED(hr)) {
      failed = true;
      const QString text = PropertyText(member);
      InsertLog_SetError(&text, ErrorText(hr));
    } else if (member.IsDynamic()) {
      hr = QueryObjectDynaValue(&member, cache);
      if (FAILED(hr)) {
        failed = true;
        const QString text = PropertyText(member);
        InsertLog_SetError(&text, QStringLiteral("Failed to compile dynamic value - ") + ErrorText(hr));
      }
    }
    if (SUCCEEDED(hr)) {
      hr = SetObjectProperty(&member);
      if (FAILED(hr)) {
        failed = true;
        const QString text = PropertyText(member);
        InsertLog_SetError(&text, ObjectErrorText(hr));
      } else {
        good = true;
      }
    }
    traceAdd(u"SetObjectProperty(%s) returned %x", U(member.locator).c_str(), hr);
  }
  const HRESULT applied = SetObjectPropertiesApply();
  if (FAILED(applied)) {
    failed = true;
    InsertLog_SetError(nullptr, ObjectErrorText(applied));
  }
  traceAdd(u"SetObjectProperty(%s):SetObjectPropertiesApply returned %x", U(items.back().locator).c_str(), applied);
  if (!good) return SAEXEC_FAILED;
  return failed ? SAEXEC_PARTIAL : SAEXEC_GOOD;
}

SAEXEC_RESULT SA_baseObject::processExecuteActions(const SAO_Action* actions, SAO_CACHE* cache) {
  if (passThroughContext_ || !actions) return SAEXEC_NONE;
  SAO_ACTION_LIST items;
  actions->GetObjectRootExecuteActions(W(m_csObjectType), &items);
  if (items.empty()) return SAEXEC_NONE;

  bool good = false, failed = false;
  for (const SAO_ACTION_ITEM& item : items) {
    SAO_MEMBER member = item;
    traceAdd(u"processExecuteActions(%s)", U(member.locator).c_str());
    // Likewise an execute item that names an attribute would run the method of the attribute's number.
    HRESULT hr = member.type == SMT_METHOD ? S_OK : SA_E_UNKNOWN_MEMBER;
    if (FAILED(hr)) {
      failed = true;
      InsertLog_ExecError(PropertyText(member), ErrorText(hr));
    } else if (const int row = m_pObjectDef ? getOwnMemberIndex(&member) : -1;
               row >= 0 && row < m_pObjectDef->methodCount) {
      // Classes read arguments by their place in the declaration: none runs with a value not given for it.
      if (const QString fault = SAO_MatchMethodArguments(m_pObjectDef->methods[row], &member); !fault.isEmpty()) {
        hr = E_INVALIDARG;
        failed = true;
        InsertLog_ExecError(PropertyText(member), fault);
      }
    }
    for (METHOD_ARGUMENT& argument : member.arguments) {
      if (FAILED(hr) || !argument.IsDynamic()) continue;
      hr = QueryObjectDynaValue(&argument, cache);
      if (FAILED(hr)) {
        SendConsoleMessage(MB_ICONERROR, u"Failed to compile the dynamic value: %s. %s", U(member.name).c_str(),
                           U(ErrorText(hr)).c_str());
        failed = true;
        InsertLog_ExecError(PropertyText(member), ErrorText(hr));
        break;
      }
    }
    if (SUCCEEDED(hr)) {
      QString errorText;
      hr = ExecObjectMethod(&member, &errorText);
      if (FAILED(hr)) {
        failed = true;
        InsertLog_ExecError(PropertyText(member), errorText.isEmpty() ? ObjectErrorText(hr) : errorText);
      } else {
        good = true;
      }
    }
    traceAdd(u"processExecuteActions(%s) returned %x", U(member.locator).c_str(), hr);
  }
  if (!good) return SAEXEC_FAILED;
  return failed ? SAEXEC_PARTIAL : SAEXEC_GOOD;
}

SAEXEC_RESULT SA_baseObject::processChildObjectActions(int index, SAOEXEC_PARAM* param, const SAO_Action* actions,
                                                       SAO_CACHE* cache) {
  if (!actions) return SAEXEC_NONE;
  SAO_CHILD_PLANS own;
  const SAO_CHILD_PLANS& plans = param->plans ? param->plans->Children(param->modules, m_csObjectType, index)
                                              : (own = SAO_RunPlans::Make(param->modules, m_csObjectType, index));
  if (plans.empty()) return SAEXEC_NONE;

  SAOEXEC_PARAM childParam = *param;
  bool good = false, bad = false;
  for (const std::unique_ptr<SAO_CHILD_PLAN>& plan : plans) {
    const QString& child = plan->name;
    if (m_bTracingMode) traceAdd(u"InstanciateObjectChildMembers(%s)", U(child).c_str());
    SA_OBJECT_LIST* objects = nullptr;
    const HRESULT hr = QueryChildObjects(plan->params, &objects, cache);
    if (m_bTracingMode) traceAdd(u"InstanciateObjectChildMembers(%s) returned %x", U(child).c_str(), hr);
    if (FAILED(hr)) {
      bad = true;
      InsertLog_ChildObjectError(child, ObjectErrorText(hr));
      continue;
    }
    if (!objects || objects->empty()) {
      // Logged, so that the failed object's record says why.
      bad = true;
      InsertLog_ChildObjectError(child, QStringLiteral("No object was found."));
      continue;
    }
    if (!passThroughContext_) {
      childParam.parentContext = &m_LogContext;
      childParam.evaluateConditions = 1;
    }
    // The child's actions are the same for each object of the list, and running one leaves them as they were.
    childParam.modules = &plan->modules;
    for (const std::unique_ptr<SA_baseObject>& object : *objects) {
      if (object->m_csObjectName.isEmpty()) object->m_csObjectName = m_csObjectName;
      (object->ExecuteSAO(&childParam, index, W(m_csDisplayName), cache) == SAEXEC_GOOD ? good : bad) = true;
    }
  }
  if (!good) return SAEXEC_FAILED;
  return bad ? SAEXEC_PARTIAL : SAEXEC_GOOD;
}

// --- run plans -----------------------------------------------------------------------------------

SAO_CHILD_PLANS SAO_RunPlans::Make(const SAO_ActionModules* modules, const QString& type, int index) {
  SAO_CHILD_PLANS plans;
  const SAO_ActionModule* module = modules ? modules->GetAt(index) : nullptr;
  if (!module) return plans;
  const W root(type);
  SAO_MEMBER_LIST dependencies;
  module->GetActions()->GetObjectRootChildDependencies(root, &dependencies);
  for (const SAO_MEMBER& dependency : dependencies) {
    SAO_CHILD_PLAN& plan = *plans.emplace_back(std::make_unique<SAO_CHILD_PLAN>());
    plan.name = dependency.GetObjectRootChildObject(root);
    plan.params = dependency.GetObjectRootChildObjectParam(root);
    modules->GetChildObjectsSAO_Actions(W(plan.name), index, &plan.modules);
  }
  return plans;
}

const SAO_CHILD_PLANS& SAO_RunPlans::Children(const SAO_ActionModules* modules, const QString& type, int index) {
  const std::lock_guard hold(lock_);
  auto key = std::make_tuple(modules, type, index);
  auto found = plans_.find(key);
  if (found == plans_.end()) found = plans_.emplace(std::move(key), Make(modules, type, index)).first;
  return found->second;
}
