// Arbitrary text as the action modules of a computers scope action, checked as a run checks them before
// it touches any object, then, when the check lets them through, run by the executor on a computer of
// honest scripted objects: each answers only the members its descriptor declares and lists two objects of
// each child object it declares. Whatever the check lets through must resolve on every object it reaches:
// no member a class does not declare is read, no method it does not declare runs, and no method runs with
// arguments other than its declaration's, in its order, each converted. Every fault the check gives names
// its module.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/startup.h"
#include "fuzz/scope_classes.h"
#include "outside/kesdog/kesdog.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/definitioncheck.h"

namespace {

struct Tally {
  int undeclaredReads = 0;
  int undeclaredMethods = 0;
  int unmatchedArguments = 0;
};
Tally tally;

// Answers its declared members with a value of their type, and nothing else.
class HonestObject : public SA_baseObject {
 public:
  explicit HonestObject(const OBJECT_DEF* def) : SA_baseObject(def, 0) {}

  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override {
    member->ResetValue();
    const int row = member->type == SMT_ATTRIBUTE ? getObjectMemberIndex(member) : -1;
    if (row < 0) {
      // Extended directory attributes are known only to the directory.
      if (member->uID < 20480) ++tally.undeclaredReads;
      return SA_E_UNKNOWN_MEMBER;
    }
    if (member->IsTypeText()) member->SetValueAsString(u"C:");
    else if (member->IsTypeNumeric()) member->SetValueAsString(u"10");
    return S_OK;
  }
  HRESULT SetObjectProperty(SAO_MEMBER* member) override {
    return getObjectMemberIndex(member) >= 0 ? S_OK : SA_E_UNKNOWN_MEMBER;
  }
  HRESULT SetObjectPropertiesApply() override { return S_OK; }
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString*) override {
    const int row = member->type == SMT_METHOD ? getObjectMemberIndex(member) : -1;
    if (row < 0 || row >= m_pObjectDef->methodCount) {
      ++tally.undeclaredMethods;
      return SA_E_UNKNOWN_MEMBER;
    }
    const OBJECT_METHOD_DEF& method = m_pObjectDef->methods[row];
    bool matched = member->GetMethodArgCount() == method.argumentCount;
    for (int a = 0; matched && a < method.argumentCount; ++a) {
      const METHOD_ARGUMENT& argument = member->arguments[static_cast<std::size_t>(a)];
      matched = argument.name.compare(kes::text::toQString(method.arguments[a].name), Qt::CaseInsensitive) == 0 &&
                argument.propType == method.arguments[a].type && !argument.HasUnconvertedValue();
    }
    if (!matched) ++tally.unmatchedArguments;
    return S_OK;
  }
  HRESULT InstanciateObjectChildMembers(const char16_t* params, SA_OBJECT_LIST* list) override {
    list->clear();
    const int row = getObjectChildObjectIndex(params);
    if (row < 0) return E_INVALIDARG;
    const SAO_RUNTIME_CLASS* cls = getObjectClass(m_pObjectDef->childObjects[row].className);
    for (int i = 0; cls && i < 2; ++i) {
      std::unique_ptr<SAO_RuntimeObject> made = cls->CreateObject();
      auto* child = dynamic_cast<SA_baseObject*>(made.get());
      if (!child) return E_FAIL;
      made.release();
      child->m_csBindString = QStringLiteral("child%1").arg(i);
      list->emplace_back(child);
    }
    return S_OK;
  }
};

struct Setup {
  LibraryStartup startup;
  kes::fuzzing::RegisteredScopeClasses<HonestObject, 30> classes;

  Setup() {
    startup.Add(SAO_DescriptorsStep());
    startup.Add(SAO_ScopeObjectsStep());
    startup.Start();
    classes.Register();
  }
};

const OBJECT_DEF* ComputerDef() {
  for (const auto& entry : SAO_ObjectDefs())
    if (entry.className == u"SA_ComputerObject") return &entry.def;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  KesDOG document;
  if (document.InitializeReadXMLstring(text.c_str()) != 0) return 0;
  SAO_ActionModules modules;
  modules.Load(&document, 0);

  const QStringList faults = SAO_CheckActionModules(modules, ST_COMPUTERS);
  for (const QString& fault : faults)
    if (!fault.startsWith(QStringLiteral("Module \""))) __builtin_trap();
  if (!faults.isEmpty()) return 0;  // the run is refused: nothing is touched

  tally = Tally();
  HonestObject computer(ComputerDef());
  computer.m_csBindString = computer.m_csObjectName = QStringLiteral("PC");
  SAOEXEC_PARAM param;
  param.modules = &modules;
  computer.ExecuteSAO(&param, -1, nullptr, nullptr);
  if (tally.undeclaredReads || tally.undeclaredMethods || tally.unmatchedArguments) __builtin_trap();
  return 0;
}
