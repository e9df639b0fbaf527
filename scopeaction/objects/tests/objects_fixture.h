// Test support for the scope objects: the library start-up with the descriptors, and a scripted scope
// object registered under each of the thirty class names. A script (shared by every scripted object while
// it is installed) gives member values and failures by "<bind string>|<member name>", method and apply
// results, and child lists by "<bind string>|<child parameters>", and counts the calls made.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "core/startup.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/objectdef.h"

namespace kes::testing {

inline const std::array<const char16_t*, 30> kScopeClasses = {
    u"SA_ComputerDevice",         u"SA_ComputerBoardDevice",   u"SA_ComputerDrive",     u"SA_ComputerEnvVariableSys",
    u"SA_ComputerEnvVariableUsr", u"SA_ComputerFileSys",       u"SA_ComputerNetAdapter", u"SA_ComputerNetworkMap",
    u"SA_ComputerObject",         u"SA_ComputerPrinter",       u"SA_ComputerProcess",   u"SA_ComputerStartupProgram",
    u"SA_ComputerProcessor",      u"SA_ComputerProgram",       u"SA_ComputerRegistry",  u"SA_ComputerServiceSrv",
    u"SA_ComputerServiceDvc",     u"SA_ComputerShare",         u"SA_ComputerVideoOutput", u"SA_ComputerWMI",
    u"SA_ComputerWusHistory",     u"SA_ComputerWusUpdate",     u"SA_GroupMemberObject", u"SA_GroupDomainObject",
    u"SA_GroupLocalObject",       u"SA_LoginHistoryUser",      u"SA_LoginHistoryComp",  u"SA_RMCSessionsHistory",
    u"SA_UserDomainObject",       u"SA_UserLocalObject",
};

struct ScriptedChild {
  const char16_t* className;
  QString bind;
  QString name;  // empty: the child takes its parent's
  int passThrough = 0;
  int noOwnValues = 0;
};

struct Script {
  std::map<QString, QString> values;
  std::map<QString, HRESULT> failures;  // query, set and method results by "<bind>|<member>"
  std::map<QString, QString> methodErrors;
  std::map<QString, HRESULT> applyResults;  // by bind string
  std::map<QString, std::vector<ScriptedChild>> children;
  std::map<QString, HRESULT> listingFailures;
  std::map<QString, HRESULT> bindFailures;  // by bind string
  std::map<QString, QString> setValues;  // what each set was given
  std::atomic<int> listings{0};
  std::atomic<int> queries{0};
  std::mutex lock;
  QStringList calls;  // "query|set|exec|apply|list <bind>|<name>"

  void Called(const QString& call) {
    std::lock_guard guard(lock);
    calls << call;
  }
};

inline Script*& CurrentScript() {
  static Script* script = nullptr;
  return script;
}

class ScriptedObject : public SA_baseObject {
 public:
  explicit ScriptedObject(const char16_t* className, int noDeclare = 0)
      : SA_baseObject(SAO_GetObjectDef(className), noDeclare), className_(className) {}

  const char16_t* className() const { return className_; }

  HRESULT SetRuntimeParams(const char16_t* params) override {
    runtimeParams = params ? QString::fromUtf16(params) : QString();
    return S_OK;
  }
  HRESULT Bind(const char16_t* bindString) override {
    m_csBindString = QString::fromUtf16(bindString);
    m_csObjectName = m_csBindString;
    const Script* script = CurrentScript();
    const auto failed = script ? script->bindFailures.find(m_csBindString) : decltype(script->bindFailures)::const_iterator();
    return script && failed != script->bindFailures.end() ? failed->second : S_OK;
  }
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override {
    Script* script = CurrentScript();
    if (!script) return E_FAIL;
    ++script->queries;
    const QString key = m_csBindString + u'|' + member->name;
    script->Called(QStringLiteral("query ") + key);
    if (const auto failed = script->failures.find(key); failed != script->failures.end()) {
      member->SetObjectStatus(failed->second);
      return failed->second;
    }
    Services::KCoS::Operator::OQryResult live;
    live.SetListRetcode(retcode::FromHRESULT(S_OK));
    live.SetInfoLoaded(true);
    member->SetObjectStatus(live);
    if (const auto value = script->values.find(key); value != script->values.end())
      return member->SetValueAsString(reinterpret_cast<const char16_t*>(value->second.utf16()));
    return S_OK;
  }
  HRESULT SetObjectProperty(SAO_MEMBER* member) override {
    if (Script* script = CurrentScript()) {
      std::lock_guard guard(script->lock);
      script->setValues[m_csBindString + u'|' + member->name] = member->GetValueAsString();
    }
    return Result(u"set ", member->name);
  }
  HRESULT SetObjectPropertiesApply() override {
    Script* script = CurrentScript();
    if (!script) return E_FAIL;
    script->Called(QStringLiteral("apply ") + m_csBindString);
    const auto found = script->applyResults.find(m_csBindString);
    return found == script->applyResults.end() ? S_OK : found->second;
  }
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override {
    if (!member->arguments.empty()) lastArgument = GetMethodArgument(*member, 0).GetValueAsString();
    if (member->GetMethodArgCount() < requiredArguments) GetMethodArgument(*member, requiredArguments - 1);
    const HRESULT hr = Result(u"exec ", member->name);
    if (Script* script = CurrentScript(); script && FAILED(hr)) {
      const auto text = script->methodErrors.find(m_csBindString + u'|' + member->name);
      if (text != script->methodErrors.end()) *errorText = text->second;
    }
    return hr;
  }
  HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) override;

  QString runtimeParams;
  QString lastArgument;
  int requiredArguments = 0;

 private:
  HRESULT Result(const char16_t* verb, const QString& name) {
    Script* script = CurrentScript();
    if (!script) return E_FAIL;
    const QString key = m_csBindString + u'|' + name;
    script->Called(QString::fromUtf16(verb) + key);
    const auto failed = script->failures.find(key);
    return failed == script->failures.end() ? S_OK : failed->second;
  }

  const char16_t* className_;
};

template <std::size_t I>
std::unique_ptr<SAO_RuntimeObject> CreateScripted() {
  return std::make_unique<ScriptedObject>(kScopeClasses[I]);
}

template <std::size_t... I>
std::array<SAO_RUNTIME_CLASS, sizeof...(I)> MakeScriptedClasses(std::index_sequence<I...>) {
  return {SAO_RUNTIME_CLASS{kScopeClasses[I], &CreateScripted<I>}...};
}

inline const std::array<SAO_RUNTIME_CLASS, 30>& ScriptedClasses() {
  static const auto classes = MakeScriptedClasses(std::make_index_sequence<30>());
  return classes;
}

inline HRESULT ScriptedObject::InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) {
  Script* script = CurrentScript();
  if (!script) return E_FAIL;
  ++script->listings;
  const QString key = m_csBindString + u'|' + QString::fromUtf16(childParams);
  script->Called(QStringLiteral("list ") + key);
  if (const auto failed = script->listingFailures.find(key); failed != script->listingFailures.end())
    return failed->second;
  if (const auto found = script->children.find(key); found != script->children.end())
    for (const ScriptedChild& child : found->second) {
      auto object = std::make_unique<ScriptedObject>(child.className, 1);
      object->Bind(reinterpret_cast<const char16_t*>(child.bind.utf16()));
      object->m_csObjectName = child.name;
      object->m_bPassThrough = child.passThrough;
      object->m_bNoOwnValues = child.noOwnValues;
      list->push_back(std::move(object));
    }
  return S_OK;
}

// The library start-up with the descriptors and the scripted classes registered, while it lives.
class ScopeObjectsRuntime {
 public:
  ScopeObjectsRuntime() {
    startup_.Add(SAO_DescriptorsStep());
    startup_.Start();
    for (const SAO_RUNTIME_CLASS& objectClass : ScriptedClasses()) SAO_RegisterObjectClass(&objectClass);
    CurrentScript() = &script;
  }
  ~ScopeObjectsRuntime() {
    CurrentScript() = nullptr;
    for (const char16_t* name : kScopeClasses) SAO_UnregisterObjectClass(name);
    startup_.Shutdown();
  }
  ScopeObjectsRuntime(const ScopeObjectsRuntime&) = delete;
  ScopeObjectsRuntime& operator=(const ScopeObjectsRuntime&) = delete;

  Script script;

 private:
  LibraryStartup startup_;
};

}  // namespace kes::testing
