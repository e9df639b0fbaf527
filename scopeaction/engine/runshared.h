// What the run driver shares with its node threads. Internal to the engine; the fields are set before a
// node thread starts and only read afterwards, except `result`, which is atomic.
#pragma once

#include <QString>
#include <atomic>
#include <memory>

#include "outside/kesbase/objects/credentials.h"
#include "outside/kesdog/locks.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/model/action.h"
#include "scopeaction/objects/baseobject.h"

struct KesRunShared {
  SAO_ActionModules modules;  // the run's own copy: a node may outlive the document
  SAO_RunPlans plans;         // of these modules, which stay as they are for the run
  SAOEXEC_PARAM param;
  std::shared_ptr<nsScopeActionData::CKesSA_Database> store;
  std::shared_ptr<CStringListMutex> processing;  // keys of the objects being processed
  std::shared_ptr<const std::atomic<LONG>> cancelled;  // the run's cancel, as its nodes see it
};

struct tagKSANODE {
  std::unique_ptr<SA_baseObject> pObject;
  std::shared_ptr<KesRunShared> shared;
  KesCredentials::KESCREDENTIALS credentials;
  int bStressLoad = 0;
  std::atomic<int> result{SAEXEC_GOOD};
  std::atomic<bool> ended{false};  // its thread is done with the target
  std::atomic<bool> settled{false};  // `result` is the one its thread claimed, or its thread claimed none
  // Who records how the node ended: its thread, or the run giving it up (CKesSA_Database::WriterOutcome).
  std::atomic<int> outcome{nsScopeActionData::CKesSA_Database::WO_OPEN};
  // Read by the driver while the node runs, so copied before it starts.
  QString name;
  QString key;
  QString typeName;
  QString bindString;
  // The node thread's own share, which it takes over when it starts.
  std::shared_ptr<tagKSANODE> self;
};

namespace kes::scopeaction {

// The class a scope object is made of, for a new object of the same kind: "SA_UserDomainObject",
// "SA_ComputerObject", "SA_GroupDomainObject", else null.
const char16_t* ScopeClassOf(const SA_baseObject* object);
// A new, unbound object of a registered class; null when the class is not registered.
std::unique_ptr<SA_baseObject> NewScopeObject(const char16_t* className);
// The key of the duplicate guard: a computer's network name, else the bind string; lower case.
QString NodeKey(SA_baseObject* object);

}  // namespace kes::scopeaction
