// Test support for executions: a run record being written in a fresh fixture network, the scripted scope
// objects, members found by path, modules built from items, and the run record's sections read back as
// indented lines ("Name attr=value ... = text", time stamps and sources left out).
#pragma once

#include <optional>
#include <thread>

#include "outside/kesbase/uxwin32.h"
#include "scopeaction/engine/record/tests/record_fixture.h"
#include "scopeaction/objects/runstate.h"
#include "scopeaction/objects/tests/objects_fixture.h"
#include "scopeaction/objects/tests/record_reader.h"

namespace kes::testing {

class ExecutionTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    runtime_.emplace();
    SAO_RunState::ResetRun();
    ASSERT_TRUE(db_.initializeWrite(Folder(), Q(u"Audit"), Q(u"Audit run"), Q(u"op"), ST_COMPUTERS, KSAS_NORMAL, 1, 0)
                    .IsSuccess());
  }
  void TearDown() override {
    if (!completed_) db_.complete();
    runtime_.reset();
    RecordTest::TearDown();
  }

  Script& script() { return runtime_->script; }

  static const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

  // The member a path names on a definition instance of the class.
  static SAO_MEMBER Find(const char16_t* className, const char16_t* path, SAO_ACTION_ITEM_TYPE type) {
    ScriptedObject definition(className);
    SAO_MEMBER member;
    EXPECT_EQ(definition.Find_Property(path, type, &member), 1) << QString::fromUtf16(path).toStdString();
    return member;
  }
  static SAO_ACTION_ITEM Item(const char16_t* path, SAO_ACTION_ITEM_TYPE type, const char16_t* value = nullptr,
                              const char16_t* className = u"SA_ComputerObject") {
    SAO_ACTION_ITEM item;
    static_cast<SAO_MEMBER&>(item) = Find(className, path, type);
    item.actionType = type;
    if (value) item.SetValueAsString(value);
    return item;
  }
  static void AddCondition(SAO_ActionModule* module, const char16_t* path, const char16_t* value,
                           CONDITION_SCOPE scope = CS_ANY_INSTANCE) {
    SAO_MEMBER member = Find(u"SA_ComputerObject", path, SAIT_REPORT);
    member.SetValueAsString(value);
    module->GetConditions()->Add(member, SCT_EQUAL, scope);
  }
  static SAO_ActionModule* AddModule(SAO_ActionModules& modules, const QString& name,
                                     std::initializer_list<SAO_ACTION_ITEM> items = {}) {
    auto module = std::make_unique<SAO_ActionModule>();
    module->SetName(W(name));
    for (const SAO_ACTION_ITEM& item : items) module->GetActions()->AddAction(&item);
    return modules.AddModule(std::move(module));
  }

  static std::unique_ptr<ScriptedObject> Object(const QString& bind, const char16_t* className = u"SA_ComputerObject") {
    auto object = std::make_unique<ScriptedObject>(className, 1);
    object->Bind(W(bind));
    return object;
  }

  SAEXEC_RESULT Run(SA_baseObject& object, SAO_ActionModules& modules, int module = -1,
                    SAO_RunPlans* plans = nullptr) {
    SAOEXEC_PARAM param;
    param.modules = &modules;
    param.store = &db_;
    param.plans = plans;
    return object.ExecuteSAO(&param, module, nullptr, nullptr);
  }

  static QString ErrorText(HRESULT hr) { return Uxwin32::GetErrorString(hr, 0); }

  // Completes the run and reads a section of the log ("Error_Nodes", "Good_Nodes") or of the data
  // document ("Data", "Metadata").
  QStringList Section(const char16_t* section) {
    if (!completed_) {
      EXPECT_TRUE(db_.complete().IsSuccess());
      completed_ = true;
    }
    const bool log = QString::fromUtf16(section).endsWith(QStringLiteral("Nodes"));
    const QString path = log ? nsScopeActionData::CKesSA_Database::LogPath(Folder(), Q(u"Audit"))
                             : nsScopeActionData::CKesSA_Database::DataPath(Folder(), Q(u"Audit"));
    return RecordSection(path, section);
  }

  nsScopeActionData::CKesSA_Database db_;

 private:
  std::optional<ScopeObjectsRuntime> runtime_;
  bool completed_ = false;
};

}  // namespace kes::testing
