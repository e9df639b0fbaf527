// Node threads: starting them within the limit, what one does with its target, and how an aborted node
// is recorded.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/threadmanager.h"
#include "platform/machine/machine.h"
#include "platform/mfc/exception.h"
#include "platform/sync/coalesced.h"
#include "platform/sync/heap.h"
#include "platform/sync/readingscope.h"
#include "platform/sync/sqlite.h"
#include "scopeaction/engine/record/module.h"
#include "scopeaction/engine/runshared.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

using nsScopeActionData::CKesSA_Database;

namespace {

// Targets taken since the library was loaded; the working set is trimmed as it passes 1, 51, 101 ...
std::atomic<DWORD> gStartedNodes{0};

// Giving the heap back walks every arena and stops every running thread to flush its address translations:
// a few hundred milliseconds in a busy run. Off the run thread, node threads still start on time. Only
// beyond what the heap keeps free anyway: pages given back below that are soon taken and touched again.
// Never destroyed, so no exit waits for a trim or finds its thread gone. Telling how much is free walks
// every free block of every arena, a cost that grows with the heap: in a long run it would be paid every
// fifty targets, so it is paid at most every ten seconds.
constexpr std::chrono::seconds kHeapCheckEvery{10};

void TrimHeap() {
  static auto* const trimmer = new kes::sync::CoalescedWork([] {
    // Also run on a caller's thread when no thread could be made: the last check is taken, not just read.
    static std::atomic<std::int64_t> checkedMs{-1};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = checkedMs.load();
    do {
      if (last >= 0 && now - last < std::chrono::milliseconds(kHeapCheckEvery).count()) return;
    } while (!checkedMs.compare_exchange_weak(last, now));
    if (mallinfo2().fordblks > static_cast<std::size_t>(kes::sync::kHeapKeptFree)) kes::sync::trimHeap();
  });
  trimmer->ask();
}

using W = CoreObjects::TextChars;

// A credential registered for a computer for the length of one node. The store holds one credential a
// computer, and nodes of one computer overlap (a stress load's copies, runs side by side): the computer
// keeps a running node's credential until the last of them ends, and only then gets back the one that
// stood before the first.
class NodeCredentials {
 public:
  NodeCredentials(const QString& computer, const KesCredentials::KESCREDENTIALS& credentials)
      : computer_(computer), key_(computer.trimmed().toUpper()), credentials_(credentials) {
    std::lock_guard lock(Lock());
    Holding& holding = Held()[key_];
    const bool first = holding.nodes.empty();
    if (first)
      for (const KesCredentials::KESCREDENTIALS& held : KesCredentials::CKesAlternateCredentials::GetCredentials())
        if (held.csTarget.compare(key_, Qt::CaseInsensitive) == 0) holding.displaced.push_back(held);
    if (first || !(holding.nodes.back()->credentials_ == credentials_)) result_ = Register(credentials_, 0);
    if (FAILED(result_)) {
      if (first) Held().erase(key_);
      return;
    }
    holding.nodes.push_back(this);
  }
  ~NodeCredentials() {
    if (FAILED(result_)) return;
    std::lock_guard lock(Lock());
    const auto found = Held().find(key_);
    if (found == Held().end()) return;
    std::vector<const NodeCredentials*>& nodes = found->second.nodes;
    const bool current = !nodes.empty() && nodes.back() == this;
    std::erase(nodes, this);
    if (!nodes.empty()) {
      if (current && !(nodes.back()->credentials_ == credentials_)) Register(nodes.back()->credentials_, 0);
      return;
    }
    // The store file is never touched: a saved credential it still keeps stands again by itself, and one
    // this process had only registered for itself is put back. Should the file not read, what stood
    // before is put back for this process from what was set aside.
    const bool fileRead = SUCCEEDED(KesCredentials::CKesAlternateCredentials::ForgetProcessCredential(computer_));
    for (const KesCredentials::KESCREDENTIALS& held : found->second.displaced)
      if (!held.iPersisted || !fileRead) Register(held, 0);
    Held().erase(found);
  }
  NodeCredentials(const NodeCredentials&) = delete;
  NodeCredentials& operator=(const NodeCredentials&) = delete;

  HRESULT result() const { return result_; }

 private:
  // The running nodes of a computer, the one whose credential stands last, and what stood before them.
  struct Holding {
    std::vector<const NodeCredentials*> nodes;
    std::vector<KesCredentials::KESCREDENTIALS> displaced;
  };
  // Never destroyed: a node thread may still end as the process goes.
  static std::mutex& Lock() {
    static auto* const lock = new std::mutex;
    return *lock;
  }
  static std::map<QString, Holding>& Held() {
    static auto* const held = new std::map<QString, Holding>;
    return *held;
  }

  HRESULT Register(const KesCredentials::KESCREDENTIALS& credentials, BOOL persist) const {
    KesCredentials::KESCRED_REALM realm;
    realm.csComputer = computer_;
    return KesCredentials::CKesAlternateCredentials::AddCredential(realm, credentials, persist);
  }

  QString computer_;
  QString key_;
  KesCredentials::KESCREDENTIALS credentials_;
  HRESULT result_ = S_OK;
};

}  // namespace

namespace kes::scopeaction {

const char16_t* ScopeClassOf(const SA_baseObject* object) {
  if (!object || !object->m_pObjectDef) return nullptr;
  for (const char16_t* name : {u"SA_UserDomainObject", u"SA_ComputerObject", u"SA_GroupDomainObject"})
    if (object->m_pObjectDef == SAO_GetObjectDef(name)) return name;
  return nullptr;
}

std::unique_ptr<SA_baseObject> NewScopeObject(const char16_t* className) {
  const SAO_RUNTIME_CLASS* objectClass = className ? SAO_GetObjectClass(className) : nullptr;
  if (!objectClass || !objectClass->CreateObject) return nullptr;
  std::unique_ptr<SAO_RuntimeObject> made = objectClass->CreateObject();
  auto* object = dynamic_cast<SA_baseObject*>(made.get());
  if (!object) return nullptr;
  made.release();
  return std::unique_ptr<SA_baseObject>(object);
}

// A computer reached under two bind strings is still one computer.
QString NodeKey(SA_baseObject* object) {
  const QString network = SA_ComputerNetworkName(object);
  return (network.isNull() ? object->GetBindstring() : network).toLower();
}

}  // namespace kes::scopeaction

DWORD KesScopeAction::SpawnExecutionThreads(std::vector<std::unique_ptr<SA_baseObject>>* targets, std::size_t* next,
                                            KesThreadManager* manager, const std::shared_ptr<KesRunShared>& shared) {
  if (*next >= targets->size()) return 0;
  const DWORD busy = manager->GetPendingThreadsCount() + manager->GetActiveThreadsCount();
  const DWORD limit = m_dwMaxSimultNodes.load();
  const DWORD free = limit > busy ? limit - busy : 0;
  const KesCredentials::KESCREDENTIALS credentials = m_Scope.GetScopeCredentials();
  const bool alternate = KesCredentials::IsCredentialsPresent(credentials);
  DWORD refused = 0;
  // A target taken that nothing runs has failed, in the record too, so that a re-run on failed nodes takes
  // it up.
  const auto refuse = [&](const QString& name, const QString& typeName, const QString& bindString) {
    ++refused;
    // Out of memory still, the note may fail too; the node stays counted failed without it.
    try {
      const QString reason = QStringLiteral("Failed to spawn a new execution node. %1")
                                 .arg(Uxwin32::GetErrorString(ERROR_NOT_ENOUGH_MEMORY, 0));
      shared->store->log_RegisterNodeFailure(CKesSA_Database::_objType(typeName), bindString, reason);
      // Listed as started first, as every node is, so that its failure takes no running node's place.
      Update_AddNewNode(name);
      Update_NodeFailed(name);
      SendConsoleMessage(MB_ICONERROR, u"%s\n%s", W(name).c_str(), W(reason).c_str());
    } catch (...) {
    }
  };

  for (DWORD taken = 0; taken < free && *next < targets->size(); ++taken) {
    PauseGate();
    if (Cancelled()) break;
    std::unique_ptr<SA_baseObject>& target = (*targets)[(*next)++];
    ++gStartedNodes;

    std::shared_ptr<tagKSANODE> node;
    try {
      node = std::make_shared<tagKSANODE>();
    } catch (const std::bad_alloc&) {
      refuse(target->m_csObjectName, target->m_csObjectType, target->GetBindstring());
      continue;
    }
    node->shared = shared;
    node->name = target->m_csObjectName;
    node->key = kes::scopeaction::NodeKey(target.get());
    node->typeName = target->m_csObjectType;
    node->bindString = target->GetBindstring();
    node->bStressLoad = IsStressLoadTest();
    node->credentials = credentials;
    const char16_t* scopeClass = kes::scopeaction::ScopeClassOf(target.get());
    if (alternate && (!scopeClass || std::u16string_view(scopeClass) != u"SA_ComputerObject")) {
      node->credentials = KesCredentials::KESCREDENTIALS();
      SendConsoleMessage(MB_ICONERROR,
                         u"Alternate credentials can only be used on computers. No alternate credentials will be used");
    }
    node->pObject = std::move(target);
    node->self = node;
    m_Nodes.push_back(node);
    const bool started = !(threadRefused_ && threadRefused_(node->bindString)) &&
                         manager->StartNewThread(&KesScopeAction::ExecuteNodeThread, node.get(), 1, 0, 0);
    if (!started) {
      node->self.reset();
      m_Nodes.pop_back();
      refuse(node->name, node->typeName, node->bindString);
      continue;
    }
    Update_AddNewNode(node->name);
    PaceNodeStart();
  }
  // Long runs over thousands of objects give memory back now and then.
  if (gStartedNodes.load() % 50 == 1) TrimHeap();
  return refused;
}

DWORD KesScopeAction::ExecuteNodeThread(void* parameter) {
  std::shared_ptr<tagKSANODE> node = std::move(static_cast<tagKSANODE*>(parameter)->self);
  if (!node) return 0;
  KesRunShared& shared = *node->shared;
  // The thread serves other nodes after this one, which are not given up.
  CKesSA_Database::SetWriterOutcome(&node->outcome, shared.cancelled.get());
  const struct Reset {
    ~Reset() { CKesSA_Database::SetWriterOutcome(nullptr); }
  } reset;
  POSITION position = 0;
  int result = SAEXEC_GOOD;
  bool failed = false;
  QString fault;
  try {
    if (node->bStressLoad) {
      position = shared.processing->AddTail(node->key);
    } else {
      bool added = false;
      position = shared.processing->FindOrAddTail(node->key, &added);
      if (!added) {
        SendConsoleMessage(MB_ICONINFORMATION, u"%s is already being processed. This instance will be ignored...",
                           W(node->name).c_str());
        if (CKesSA_Database::ClaimWriterOutcome()) node->result = SAEXEC_GOOD;
        node->settled = true;
        node->ended = true;
        return 0;
      }
    }
    std::unique_ptr<NodeCredentials> registered;
    if (KesCredentials::IsCredentialsPresent(node->credentials)) {
      registered = std::make_unique<NodeCredentials>(node->name, node->credentials);
      if (FAILED(registered->result())) {
        SendConsoleMessage(MB_ICONERROR, u"Failed to register the local credentials '%s' on machine '%s'.\n%s",
                           W(KesCredentials::GetCredentialsNodeAccount(node->credentials)).c_str(), W(node->name).c_str(),
                           W(Uxwin32::GetErrorString(registered->result(), 0)).c_str());
        registered.reset();
      }
    }
    // The node's many reads of its computer's stores share a snapshot while nothing writes there, rather
    // than each call beginning and ending a transaction of its own.
    const kes::sync::ReadingScope reading;
    result = node->pObject->ExecuteSAO(&shared.param, -1, nullptr, nullptr);
  } catch (const std::exception& error) {
    // A scope object's exception (an invalid argument of a method, for one) fails the node, not the run.
    failed = true;
    try {
      fault = QString::fromUtf8(error.what());
    } catch (...) {
    }
  } catch (...) {
    failed = true;
  }
  // A node the run gave up before it had an outcome is the aborted node the run recorded, whatever it found.
  const bool own = CKesSA_Database::ClaimWriterOutcome();
  if (own && !failed) node->result = result;
  if (own && failed) {
    // Whatever the object wrote before it gave up, the node is a failed one in the record too.
    node->result = SAEXEC_FAILED;
    // Out of memory still, the note may fail too; the node stays failed without it.
    try {
      const QString reason = QStringLiteral("The processing of the node stopped on an unexpected error: %1.")
                                 .arg(fault.isNull() ? QStringLiteral("unknown") : fault);
      shared.store->log_RegisterNodeFailure(CKesSA_Database::_objType(node->typeName), node->bindString, reason);
      SendConsoleMessage(MB_ICONERROR, u"%s\n%s", W(node->name).c_str(), W(reason).c_str());
    } catch (...) {
    }
  }
  node->settled = true;
  shared.processing->RemoveAt(position);
  const char16_t* scopeClass = kes::scopeaction::ScopeClassOf(node->pObject.get());
  const bool computer = scopeClass && std::u16string_view(scopeClass) == u"SA_ComputerObject";
  // Freed by the thread that filled it, while it is still in this processor's cache and the allocator's
  // arena is this thread's own, rather than by the run thread when it collects the node.
  node->pObject.reset();
  // The run is done with the computer (a stress load's other nodes hold their own handles): its stores close
  // here too, for the same reason, rather than when later computers' opens push them out of those kept open.
  if (computer) kes::machine::Machine::letGo(W(node->name).c_str());
  node->ended = true;
  return 0;
}

void KesScopeAction::RegisterNodeAsAborted(CKesSA_Database* record, SA_baseObject* object, int automatic) {
  if (object) RegisterNodeAsAborted(record, object->m_csObjectType, object->GetBindstring(), automatic);
}

void KesScopeAction::RegisterNodeAsAborted(CKesSA_Database* record, const QString& typeName, const QString& bindString,
                                           int automatic) {
  if (!record || bindString.isEmpty()) return;
  // A node that noted errors before it was given up has an error node already: the abort joins it, so
  // that the node is counted, and run again, once.
  record->log_RegisterNodeFailure(CKesSA_Database::_objType(typeName), bindString,
                                  automatic ? QStringLiteral("Operation aborted (automatic)...")
                                            : QStringLiteral("Operation aborted..."));
}

void KesScopeAction::ReleaseNode(tagKSANODE* node) {
  m_Nodes.erase(std::remove_if(m_Nodes.begin(), m_Nodes.end(),
                               [node](const std::shared_ptr<tagKSANODE>& held) { return held.get() == node; }),
                m_Nodes.end());
}
