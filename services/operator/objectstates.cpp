#include "services/operator/objectstates.h"

#include "outside/kesbase/widetext.h"
#include "platform/win32/types.h"

namespace Services::KCoS::Operator {

namespace {

// Destroys the object and the state; the caller holds the state's lock or is its only user.
void FreeState(CKesObjectState* state) { delete state; }

bool BindFailed(HRESULT hr) { return !retcode::FromHRESULT(hr).IsSuccess(); }

}  // namespace

CKesComputer* CKesObjectState::Computer() const {
  return object && object->kind() == KES_OTYPE_COMPUTER ? dynamic_cast<CKesComputer*>(object.get()) : nullptr;
}

const Datastore::NETOBJ_INFO& CKesObjectState::ComputerNode() {
  std::call_once(nodeTaken_, [this] {
    const CKesComputer& computer = *Computer();
    node_ = {ONetworkObjectHandle::kComputer, kesbase::ToWide(computer.get_Bindstring()),
             kesbase::ToWide(computer.get_DisplayName())};
  });
  return node_;
}

CKesObjectStateMap::~CKesObjectStateMap() { FreeAllObjectStates(); }

std::uint32_t CKesObjectStateMap::KeyOf(const ONetworkObjectHandle& handle) {
  return static_cast<std::uint32_t>(handle.Getid() & 0xFFFFFFFFu);
}

void CKesObjectStateMap::RegisterObjectState(const ONetworkObjectHandle& handle, std::unique_ptr<CKesObjectState> state) {
  std::lock_guard lock(lock_);
  CKesObjectState*& slot = map_[KeyOf(handle)];
  if (slot && slot != state.get()) {
    // The replaced state may still be in use: it waits on the deferred list like a closed one.
    deferred_.push_back(slot);
    SweepLocked(false);
  }
  slot = state.release();
}

CKesObjectState* CKesObjectStateMap::FindObjectState(const ONetworkObjectHandle& handle) {
  std::lock_guard lock(lock_);
  const auto it = map_.find(KeyOf(handle));
  return it == map_.end() ? nullptr : it->second;
}

CKesObjectState* CKesObjectStateMap::AcquireComputerState(const ONetworkObjectHandle& handle) {
  return Acquire(handle, true);
}

CKesObjectState* CKesObjectStateMap::AcquireObjectState(const ONetworkObjectHandle& handle) {
  return Acquire(handle, false);
}

CKesObjectState* CKesObjectStateMap::Acquire(const ONetworkObjectHandle& handle, bool computersOnly) {
  {
    std::lock_guard lock(lock_);
    const auto it = map_.find(KeyOf(handle));
    if (it != map_.end()) {
      CKesObjectState* state = it->second;
      // A user is never handed to a computer operation, not even through a new binding.
      if (computersOnly && !state->Computer()) return nullptr;
      if (state->lock.Lock(kAcquireWaitMs)) {
        ++state->inUse;
        state->temporary = false;
        state->lock.Unlock();
        return state;
      }
    }
  }
  auto state = std::make_unique<CKesObjectState>(std::make_unique<CKesComputer>());
  const std::u16string bindString = handle.GetBindString().GetWString();
  if (BindFailed(state->object->Bind(bindString.c_str())) || !state->Computer()) return nullptr;
  state->lock.Lock(INFINITE);
  ++state->inUse;
  state->temporary = true;
  state->lock.Unlock();
  return state.release();
}

void CKesObjectStateMap::ReleaseObjectState(CKesObjectState* state) {
  if (!state) return;
  if (state->temporary) {
    FreeState(state);  // nobody else knows of it
    return;
  }
  // Under the map's lock, as every close and sweep: once the count is down one of them may free the
  // state, so nothing here may touch it after that, not even to give back its lock.
  std::lock_guard lock(lock_);
  --state->inUse;
}

void CKesObjectStateMap::CloseObjectState(const ONetworkObjectHandle& handle) {
  std::lock_guard lock(lock_);
  const auto it = map_.find(KeyOf(handle));
  if (it == map_.end()) return;
  CKesObjectState* state = it->second;
  map_.erase(it);
  bool freed = false;
  if (state->lock.Lock(kCloseWaitMs)) {
    freed = state->inUse == 0;
    if (freed)
      FreeState(state);
    else
      state->lock.Unlock();
  }
  if (!freed) deferred_.push_back(state);
  // Every close also frees the states closed earlier that are no longer in use.
  SweepLocked(false);
}

void CKesObjectStateMap::SweepDeferredStates(bool force) {
  std::lock_guard lock(lock_);
  SweepLocked(force);
}

void CKesObjectStateMap::SweepLocked(bool force) {
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    CKesObjectState* state = *it;
    if (!force) {
      if (!state->lock.Lock(kCloseWaitMs)) {
        ++it;
        continue;
      }
      if (state->inUse != 0) {
        state->lock.Unlock();
        ++it;
        continue;
      }
    }
    FreeState(state);
    it = deferred_.erase(it);
  }
}

void CKesObjectStateMap::FreeAllObjectStates() {
  std::lock_guard lock(lock_);
  for (auto& [key, state] : map_) {
    if (state->lock.Lock(kCloseWaitMs)) {
      if (state->inUse == 0) {
        FreeState(state);
        continue;
      }
      state->lock.Unlock();
    }
    deferred_.push_back(state);
  }
  map_.clear();
  SweepLocked(true);
}

std::size_t CKesObjectStateMap::MappedCount() {
  std::lock_guard lock(lock_);
  return map_.size();
}

std::size_t CKesObjectStateMap::DeferredCount() {
  std::lock_guard lock(lock_);
  return deferred_.size();
}

}  // namespace Services::KCoS::Operator
