#include "scopeaction/objects/runstate.h"

#include <QSet>
#include <atomic>

#include "core/startup.h"

namespace {

std::atomic<nsScopeActionData::CKesSA_Database*> gStore{nullptr};
std::mutex gOwnLock;
QSet<QString>& Described() {
  static QSet<QString> described;
  return described;
}
const kes::sync::Event& AbortEvent() {
  static const kes::sync::Event event = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  return event;
}

}  // namespace

void SAO_RunState::ResetRun() {
  gStore.store(nullptr);
  {
    std::lock_guard lock(CriticalSection());
    Described().clear();
    if (BindStringCache* cache = GetBindStringCache()) cache->list.clear();
  }
  AbortEvent().reset();
}

void SAO_RunState::SetCurrentStore(nsScopeActionData::CKesSA_Database* store) { gStore.store(store); }

nsScopeActionData::CKesSA_Database* SAO_RunState::CurrentStore() { return gStore.load(); }

std::mutex& SAO_RunState::CriticalSection() {
  BindStringCache* cache = GetBindStringCache();
  return cache ? cache->lock : gOwnLock;
}

bool SAO_RunState::RegisterPropertyLocked(const QString& key) {
  QSet<QString>& described = Described();
  if (described.contains(key)) return false;
  described.insert(key);
  return true;
}

kes::sync::Event SAO_RunState::AbortSignal() { return AbortEvent(); }

void SAO_RunState::Abort() { AbortEvent().set(); }

bool SAO_RunState::IsAborted() { return AbortEvent().isSet(); }
