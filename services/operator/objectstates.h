// The bound objects behind the Operator service's handles. A CKesObjectState holds one KesBase computer
// or user object, the number of server halves using it and a short-wait lock. CKesObjectStateMap keys
// the states by the low 32 bits of a handle's "id", hands them out with their use count raised, binds
// a temporary computer object when a state is busy, and frees a closed state once nobody uses it.
// Thread-safe: the map, the deferred list and the use counts are guarded by one lock; a state's own lock,
// held, marks it busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/refobject.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/rootobject.h"
#include "records/networkhandle.h"
#include "services/inventory/inventorytypes.h"

namespace Services::KCoS::Operator {

struct CKesObjectState {
  explicit CKesObjectState(std::unique_ptr<CKesRootObject> bound) : object(std::move(bound)) {}

  // The computer when the object is one, else null.
  CKesComputer* Computer() const;
  // The computer's inventory node: its bind string and display name, each a directory look-up, taken at
  // the first query and kept for the handle's queries after it.
  const Datastore::NETOBJ_INFO& ComputerNode();

  std::unique_ptr<CKesRootObject> object;
  std::atomic<std::int32_t> inUse{0};
  std::atomic<bool> temporary{false};
  CoreObjects::ULock lock;

 private:
  std::once_flag nodeTaken_;
  Datastore::NETOBJ_INFO node_;
};

class CKesObjectStateMap {
 public:
  static constexpr DWORD kAcquireWaitMs = 5;
  static constexpr DWORD kCloseWaitMs = 10;

  CKesObjectStateMap() = default;
  CKesObjectStateMap(const CKesObjectStateMap&) = delete;
  CKesObjectStateMap& operator=(const CKesObjectStateMap&) = delete;
  ~CKesObjectStateMap();

  static std::uint32_t KeyOf(const ONetworkObjectHandle& handle);

  // Takes ownership; replaces (and frees) a state under the same key.
  void RegisterObjectState(const ONetworkObjectHandle& handle, std::unique_ptr<CKesObjectState> state);
  CKesObjectState* FindObjectState(const ONetworkObjectHandle& handle);
  // A computer bound to the handle's object with its use count raised: the mapped state, or a temporary
  // one bound from "BindString" when the mapped one stays busy; null when the handle's object is not a
  // computer or cannot be bound.
  CKesObjectState* AcquireComputerState(const ONetworkObjectHandle& handle);
  // The mapped state whatever its object (a user too), else a temporary computer as above.
  CKesObjectState* AcquireObjectState(const ONetworkObjectHandle& handle);
  void ReleaseObjectState(CKesObjectState* state);
  // Takes the state out of the map; frees it now, or later once it is no longer in use.
  void CloseObjectState(const ONetworkObjectHandle& handle);
  void SweepDeferredStates(bool force);
  void FreeAllObjectStates();

  std::size_t MappedCount();
  std::size_t DeferredCount();

 private:
  CKesObjectState* Acquire(const ONetworkObjectHandle& handle, bool computersOnly);
  // Under the map lock.
  void SweepLocked(bool force);

  std::mutex lock_;
  std::unordered_map<std::uint32_t, CKesObjectState*> map_;
  std::list<CKesObjectState*> deferred_;
};

}  // namespace Services::KCoS::Operator
