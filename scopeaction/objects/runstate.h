// The state one scope-action run shares between its node threads: the run record being written, the
// properties already described in its metadata, the lock that guards them together with the scope
// objects' bind-string cache, and the run's abort signal. The run driver resets it before a run's first
// node starts and sets the abort signal when the run is cancelled. Thread-safe.
#pragma once

#include <QString>
#include <mutex>

#include "platform/sync/event.h"

namespace nsScopeActionData {
class CKesSA_Database;
}

class SAO_RunState {
 public:
  // No current store, no described property, an empty bind-string cache and the abort signal clear.
  static void ResetRun();

  // The store every record writer uses; null until the first top-level execution sets it.
  static void SetCurrentStore(nsScopeActionData::CKesSA_Database* store);
  static nsScopeActionData::CKesSA_Database* CurrentStore();

  // The lock of the described properties, the metadata nodes and the bind-string cache: the start-up's
  // bind-string cache lock, or a lock of this module's own outside start-up. Not recursive.
  static std::mutex& CriticalSection();
  // Adds "<metadata path>.<member name>" to the described properties; true when it was not there. The
  // caller holds CriticalSection().
  static bool RegisterPropertyLocked(const QString& key);

  // Set by the run driver's cancel; waits without a time limit wait on it too.
  static kes::sync::Event AbortSignal();
  static void Abort();
  static bool IsAborted();
};
