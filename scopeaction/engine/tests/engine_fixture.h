// Test support for the engine: a fresh fixture network (this computer TESTHOST, the machines' clock held
// still), the scope objects' start-up with scripted objects whose nodes can be slow, failing or hanging
// by bind string, a scope resolver that turns bind-string entries into those objects, a status consumer
// that takes every status line, and the console's messages.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "core/console.h"
#include "core/profile.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/threadmanager.h"
#include "scopeaction/engine/record/tests/record_fixture.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/objects/runstate.h"
#include "scopeaction/objects/tests/objects_fixture.h"

namespace kes::testing {

// How a scripted node behaves, by bind string.
struct NodeBehaviour {
  int delayMs = 0;
  bool hang = false;  // until its cancel token or the run's abort signal is set
  bool held = false;  // until the script releases its nodes, deaf to any token or signal; then it ends well
  bool heldAtEnd = false;  // ends well, then its object, as it goes, waits until the script releases its nodes
  // Its good node written, its execution waits for its cancel token before it hands in its result.
  bool lingers = false;
};

struct NodeScript {
  std::mutex lock;
  std::map<QString, NodeBehaviour> behaviours;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::atomic<int> executed{0};
  std::atomic<int> stoppedByToken{0};
  std::atomic<bool> released{false};  // held nodes go on
  std::atomic<int> heldAtEnd{0};       // objects waiting at their end
  QStringList order;  // bind strings as their nodes started
  std::set<QString> throwsAt;  // "<bind>|<member>" whose query throws, as a scope object's fault does

  bool Throws(const QString& bind, const QString& member) {
    std::lock_guard guard(lock);
    return throwsAt.count(bind + u'|' + member) != 0;
  }

  NodeBehaviour Behaviour(const QString& bind) {
    std::lock_guard guard(lock);
    order << bind;
    const auto found = behaviours.find(bind);
    return found == behaviours.end() ? NodeBehaviour() : found->second;
  }
};

inline NodeScript*& CurrentNodeScript() {
  static NodeScript* script = nullptr;
  return script;
}

// A scripted scope object whose first query plays its node's behaviour.
class NodeObject : public ScriptedObject {
 public:
  explicit NodeObject(const char16_t* className) : ScriptedObject(className, 0) { ++Alive(); }
  ~NodeObject() override {
    if (NodeScript* script = CurrentNodeScript(); script && heldAtEnd_) {
      ++script->heldAtEnd;
      for (int waited = 0; waited < 30000 && !script->released.load(); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    --Alive();
  }

  // Node objects not yet destroyed: a node thread left running still holds its object.
  static std::atomic<int>& Alive() {
    static std::atomic<int> alive{0};
    return alive;
  }

  // Told as the object's execution ends: its outcome is claimed and its good node written by then.
  void KeepAnswers(bool keep) override {
    if (keep || !lingers_) return;
    const kes::sync::Event token = KesThreadManager::GetStopEvent();
    for (int waited = 0; waited < 30000 && !token.isSet(); waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  HRESULT QueryObjectProperty(SAO_MEMBER* member) override {
    if (NodeScript* script = CurrentNodeScript(); script && script->Throws(m_csBindString, member->name))
      throw std::bad_alloc();
    if (NodeScript* script = CurrentNodeScript(); script && !played_) {
      played_ = true;
      ++script->executed;
      const int now = ++script->running;
      for (int most = script->mostRunning.load(); now > most && !script->mostRunning.compare_exchange_weak(most, now);) {
      }
      const NodeBehaviour behaviour = script->Behaviour(m_csBindString);
      heldAtEnd_ = behaviour.heldAtEnd;
      lingers_ = behaviour.lingers;
      if (behaviour.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.delayMs));
      if (behaviour.held) {
        for (int waited = 0; waited < 30000 && !script->released.load(); waited += 5)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --script->running;
        return ScriptedObject::QueryObjectProperty(member);
      }
      if (behaviour.hang) {
        const kes::sync::Event token = KesThreadManager::GetStopEvent();
        const kes::sync::Event abort = SAO_RunState::AbortSignal();
        for (int waited = 0; waited < 30000 && !token.isSet() && !abort.isSet(); waited += 5)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --script->running;
        if (token.isSet() || abort.isSet()) {
          ++script->stoppedByToken;
          return E_ABORT;
        }
        return ScriptedObject::QueryObjectProperty(member);
      }
      --script->running;
    }
    return ScriptedObject::QueryObjectProperty(member);
  }

 private:
  bool played_ = false;
  bool heldAtEnd_ = false;
  bool lingers_ = false;
};

template <int I>
std::unique_ptr<SAO_RuntimeObject> CreateNodeObject() {
  static constexpr const char16_t* kNames[] = {u"SA_UserDomainObject", u"SA_ComputerObject", u"SA_GroupDomainObject"};
  return std::make_unique<NodeObject>(kNames[I]);
}

// Resolves every bind-string entry of the scope into a node object of the scope's type, in entry order.
inline HRESULT ResolveNodeObjects(SAO_Scope& scope, SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus*) {
  static constexpr const char16_t* kNames[] = {u"SA_UserDomainObject", u"SA_ComputerObject", u"SA_GroupDomainObject"};
  SAO_SCP_OBJECT_LIST entries;
  scope.GetScopeObjectList(&entries, nullptr);
  for (const SAO_SCP_OBJECT& entry : entries) {
    auto* object = new NodeObject(kNames[std::clamp<int>(scope.GetScopeType(), 0, 2)]);
    object->Bind(reinterpret_cast<const char16_t*>(entry.object.BindString.utf16()));
    out.push_back(object);
  }
  return S_OK;
}

// Takes every status line of a block on a thread of its own, as a host does.
class StatusConsumer {
 public:
  explicit StatusConsumer(KSAS_STATUSINFO* block) : block_(block), thread_([this] { Run(); }) {}
  ~StatusConsumer() {
    stop_ = true;
    thread_.join();
  }
  StatusConsumer(const StatusConsumer&) = delete;
  StatusConsumer& operator=(const StatusConsumer&) = delete;

  QStringList Lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  bool HasLine(const QString& line) { return Lines().contains(line); }

 private:
  void Run() {
    while (!stop_) {
      // Started before the run: the block is the run's once its flags are set.
      if (block_->dwUpdateFlags.load() != 0 && block_->hUpdateEvent && block_->hUpdateEvent.isSet()) {
        {
          std::lock_guard guard(lock_);
          const QString text = block_->StatusText.Get();
          if (lines_.isEmpty() || lines_.back() != text) lines_ << text;
        }
        block_->hUpdateEvent.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  KSAS_STATUSINFO* block_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  QStringList lines_;
  std::thread thread_;
};

// Every console message while it lives, as "<level> <text>".
class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleReceiver([this](UINT level, const std::string& text) {
      std::lock_guard guard(lock_);
      messages_ << QString::number(level) + u' ' + QString::fromStdString(text);
    });
  }
  ~ConsoleCapture() { SetConsoleReceiver({}); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  QStringList Messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }
  int Count(const QString& message) { return static_cast<int>(Messages().count(message)); }

 private:
  std::mutex lock_;
  QStringList messages_;
};

class EngineTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    runtime_.emplace();
    CurrentNodeScript() = &nodes_;
    RegisterNodeObjects();
    SAO_Scope::SetScopeResolver(&ResolveNodeObjects);
  }
  void TearDown() override {
    // Nodes a test left running end before what they use goes.
    for (int i = 0; i < 4000 && NodeObject::Alive().load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(NodeObject::Alive().load(), 0) << "a node thread outlived its test";
    SAO_Scope::SetScopeResolver(nullptr);
    CurrentNodeScript() = nullptr;
    runtime_.reset();
    RecordTest::TearDown();
  }

  static void RegisterNodeObjects() {
    static const SAO_RUNTIME_CLASS classes[] = {{u"SA_UserDomainObject", &CreateNodeObject<0>},
                                                {u"SA_ComputerObject", &CreateNodeObject<1>},
                                                {u"SA_GroupDomainObject", &CreateNodeObject<2>}};
    for (const SAO_RUNTIME_CLASS& objectClass : classes) SAO_RegisterObjectClass(&objectClass);
  }

  Script& script() { return runtime_->script; }

  static const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

  static SAO_ACTION_ITEM Item(const char16_t* path, SAO_ACTION_ITEM_TYPE type = SAIT_REPORT) {
    ScriptedObject definition(u"SA_ComputerObject");
    SAO_ACTION_ITEM item;
    EXPECT_EQ(definition.Find_Property(path, type, &item), 1);
    item.actionType = type;
    return item;
  }
  static void AddModule(KesScopeAction& action, const QString& name, std::initializer_list<SAO_ACTION_ITEM> items) {
    auto module = std::make_unique<SAO_ActionModule>();
    module->SetName(W(name));
    for (const SAO_ACTION_ITEM& item : items) module->GetActions()->AddAction(&item);
    action.GetActionModules()->AddModule(std::move(module));
  }

  // A computer scope action "Audit" over the targets, with an output folder of its own and one module
  // reporting "Domain Role".
  void MakeAction(KesScopeAction& action, const QStringList& targets, const QString& name = QStringLiteral("Audit")) {
    action.setSAO_DefinitionDir(u"C:\\Definitions");
    action.setSAO_Name(W(name));
    action.SetScopeType(ST_COMPUTERS);
    action.GetOutput()->SetOutputFolder(u"C:\\Output");
    action.GetOutput()->SetConvertType(SCVT_NONE);
    action.GetOutput()->SetAutoOpen(0);
    for (const QString& target : targets) {
      action.GetScope()->AddScopeSecPrincipal(W(target), 0, u"Targets");
      script().values[target + QStringLiteral("|Domain Role")] = QStringLiteral("Member Workstation");
    }
    AddModule(action, QStringLiteral("Report"), {Item(u"Domain Role")});
  }

  static QStringList Targets(int count, const QString& prefix = QStringLiteral("PC")) {
    QStringList targets;
    for (int i = 1; i <= count; ++i) targets << QStringLiteral("%1%2").arg(prefix).arg(i, 2, 10, QChar(u'0'));
    return targets;
  }

  void FailNode(const QString& bind) { script().failures[bind + QStringLiteral("|Domain Role")] = E_FAIL; }

  // Runs and waits for the end: the run's result.
  static DWORD RunToEnd(KesScopeAction& action, KSAS_STATUSINFO* status = nullptr, DWORD maxNodes = 4,
                        KSAS_DATAMODE mode = KSAS_NORMAL, int scheduled = 0) {
    EXPECT_EQ(action.Execute(maxNodes, 0, 0, 0, 0, status, nullptr, 0, scheduled, mode), 0);
    return WaitForEnd(action);
  }
  static DWORD WaitForEnd(KesScopeAction& action) {
    DWORD code = 259;
    for (int i = 0; i < 6000 && action.GetExecutionExitCode(&code) && code == 259; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return code;
  }

  static void SetHangLimitSeconds(DWORD seconds) {
    const kes::registry::Key key = OpenProfileKey(u"Preferences", true, false);
    ASSERT_TRUE(static_cast<bool>(key));
    ASSERT_EQ(Uxwin32::KesRegSetValue(key, QStringLiteral("sa_AbortHangedNodesAfterSecs"), seconds), 0u);
  }

  // The output folder "C:\Output\<name>" on disk.
  std::filesystem::path OutputPath(const char* name = "Audit") const { return Drive() / "Output" / name; }

  // The error entries of the last run's log as "<bind string>: <error>", in node order.
  static QStringList ErrorEntries(const QString& name = QStringLiteral("Audit")) {
    nsScopeActionData::CKesSA_Database log;
    if (!log.initializeReadLog(QStringLiteral("C:\\Output\\") + name, name, nullptr).IsSuccess())
      return {QStringLiteral("<unreadable>")};
    nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
    log.read_ErrorNodes(nodes, 1);
    QStringList entries;
    for (const auto& node : nodes) {
      nsScopeActionData::EDO_NODE_ERRORS errors;
      log.read_Errors(errors, node.hObject);
      for (const auto& error : errors) entries << node.sBindstring + QStringLiteral(": ") + error.sError;
      log.CloseHandleLog(node.hObject);
    }
    return entries;
  }

  NodeScript nodes_;
  std::optional<ScopeObjectsRuntime> runtime_;
};

}  // namespace kes::testing
