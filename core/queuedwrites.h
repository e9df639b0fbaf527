// What a service writes after its callers have returned (the inventory, through its queue's worker): a run
// that exists to write it waits for it before it ends, and learns what was not written.
#pragma once

#include <cstdint>
#include <stop_token>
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
  // Waits until every write queued before the call has been processed, or until `stop` is asked (a cancel
  // ends the wait; the writes go on); the writes given up on since the mark so far, oldest first.
  virtual std::vector<UnwrittenWrite> SettleQueuedWrites(std::uint64_t since, std::stop_token stop) = 0;

 protected:
  ~IQueuedWrites() = default;
};

// The session's inventory queue when the service was made, else null: nothing was queued then.
inline IQueuedWrites* SessionQueuedWrites() {
  IKCoS* record = GetGlobalIKCoS();
  return record ? dynamic_cast<IQueuedWrites*>(record->PeekService(ServiceKind::Inventory)) : nullptr;
}

}  // namespace Services::KCoS
