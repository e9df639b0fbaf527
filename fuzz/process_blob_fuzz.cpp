// The client's readers of the process monitor's blobs, from arbitrary bytes: the snapshot, the refresh
// and one item must either be refused or read back to what they re-encode to; deltas of a refresh are
// applied to its items. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/protocol/processblob.h"

using namespace kes::agent;

namespace {

// An item that was read writes the same bytes again (the normal form carries every field).
void CheckItem(const ProcessItemData& item) {
  const std::vector<std::uint8_t> again = SerializeProcessItem(item, false);
  ProcessItemData back;
  if (!ReadProcessItem(again.data(), again.size(), back) || !(back == item)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 3;
  ++data;
  --size;
  if (which == 0) {
    ProcessSnapshotBlob snapshot;
    if (ReadSnapshotBlob(data, size, snapshot))
      for (const auto& item : snapshot.items) CheckItem(item);
  } else if (which == 1) {
    ProcessRefreshBlob refresh;
    if (ReadRefreshBlob(data, size, refresh)) {
      for (const auto& item : refresh.added) CheckItem(item);
      ProcessItemData scratch;
      for (const auto& change : refresh.changed)
        for (const auto& delta : change.deltas) ApplyProcessDelta(scratch, delta);
    }
  } else {
    ProcessItemData item;
    if (ReadProcessItem(data, size, item)) CheckItem(item);
  }
  return 0;
}
