// Parses arbitrary bytes as a request frame's wire text, its items read as nested bags too; a parsed frame
// written again reads back the same, read from a received message (let go of once copied) it parses
// alike, its wire made in place is the copied one, once reset it holds little, and counted before its
// items are made it holds no more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "agent/protocol/frame.h"

namespace {

using kes::agent::KesCSFrame_Base;

struct OneItem : KesCSFrame_Base {
  explicit OneItem(const kes::agent::CSFrameData& item) { items_.push_back(item); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kes::agent::KesCSFrame;
  KesCSFrame frame;
  if (!frame.FromWire(data, size)) return 0;
  for (std::size_t i = 0; i < frame.Items().size(); ++i) {
    const kes::agent::CSFrameData& item = frame.Items()[i];
    std::uint8_t buffer[16];
    const std::size_t read = frame.GetDataBinary(i, buffer, sizeof buffer);
    // A last digit without its pair reads as nothing, never as a value a byte short.
    if (item.value.size() % 2 != 0 && (read != 0 || frame.GetDataBinary(i, nullptr, 0) != 0)) std::abort();
    frame.GetDataInt(i);
    // An item read as a nested bag is whole records all the way down, or not read. By name only the
    // first of a name is reached; a later one is read alone, in a frame of its own.
    CoreObjects::ODataObject object;
    CoreObjects::ODataObjectList list;
    std::optional<OneItem> alone;
    if (frame.FindData(item.name) != static_cast<int>(i)) alone.emplace(item);
    const KesCSFrame_Base& holder = alone ? static_cast<const KesCSFrame_Base&>(*alone) : frame;
    if (holder.GetDataObjectByName(item.name, object)) object.GetInt32("a");
    if (holder.GetDataObjectListByName(item.name, list)) list.GetCount();
  }
  if (frame.version != 1 && frame.version != 2) std::abort();
  const std::vector<std::uint8_t> wire = frame.ToWire();
  KesCSFrame again;
  std::vector<std::uint8_t> message = wire;
  if (!again.FromWire(message, 0) || message.capacity() != 0) std::abort();
  if (again.ID != frame.ID || again.session != frame.session || again.Items().size() != frame.Items().size())
    std::abort();
  // Written text is sanitised, so compare what a second pass writes; made in place it is the same, within
  // the bound known before it is made.
  const std::vector<std::uint8_t> second = again.ToWire();
  if (second != wire) std::abort();
  const std::size_t bound = again.WireBound();
  const std::span<std::uint8_t> made = again.BuildWire();
  if (made.size() > bound || !std::equal(made.begin(), made.end(), second.begin(), second.end())) std::abort();
  again.Reset();
  if (again.Held() > (512u << 10)) std::abort();
  // Counted before they are made, the text and the items hold no more than was counted; refused, none
  // are made.
  for (const bool room : {true, false}) {
    KesCSFrame counted;
    std::size_t asked = 0;
    std::vector<std::uint8_t> bytes(data, data + size);
    const bool parsed = counted.FromWire(bytes, 0, [&](std::size_t need) { return (asked = need), room; });
    const std::size_t own = KesCSFrame::kKeptItems * sizeof(kes::agent::CSFrameData);
    if (parsed && (asked == 0 ? !counted.Items().empty() : counted.Held() > asked + own)) std::abort();
    if (!parsed && !counted.Items().empty()) std::abort();
  }
  return 0;
}
