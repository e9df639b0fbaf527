// What a service writes after its callers have returned (the inventory, through its queue's worker): a run
// that exists to write it waits for it before it ends, and learns what was not written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/centralservices.h"

namespace Services::KCoS {

// A write the service gave up on: for which node (its bind string and name, as the service was given them)
// and why, in words.
struct UnwrittenWrite {
  std::u16string bindString;
  std::u16string name;
  std::u16string reason;
};

class IQueuedWrites {
 public:
  // Where the service's account of unwritten writes stands now.
  virtual std::uint64_t QueuedWritesMark() = 0;
  // Waits until every write queued before the call has been processed; the writes given up on since the
  // mark, oldest first.
  virtual std::vector<UnwrittenWrite> SettleQueuedWrites(std::uint64_t since) = 0;

 protected:
  ~IQueuedWrites() = default;
};

// The session's inventory queue when the service was made, else null: nothing was queued then.
inline IQueuedWrites* SessionQueuedWrites() {
  IKCoS* record = GetGlobalIKCoS();
  return record ? dynamic_cast<IQueuedWrites*>(record->PeekService(ServiceKind::Inventory)) : nullptr;
}

}  // namespace Services::KCoS
