#include "records/networkhandle.h"

#include <atomic>
#include <ctime>

namespace Services::KCoS::Operator {

std::uint64_t ONetworkObjectHandle::NewId() {
  static std::atomic<std::uint64_t> counter{0};
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t n = counter.fetch_add(1) + 1;
  const std::clock_t ticks = std::clock();  // -1 when the clock is unavailable
  const std::uint64_t proposed = (ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0) + n;
  // Clock plus counter alone can repeat when two threads read the clock between each other's
  // increments; never hand out an id at or below the last one.
  std::uint64_t previous = last.load();
  std::uint64_t id;
  do {
    id = proposed > previous ? proposed : previous + 1;
  } while (!last.compare_exchange_weak(previous, id));
  return id;
}

ONetworkObjectHandle::ONetworkObjectHandle() { Setid(NewId()); }

}  // namespace Services::KCoS::Operator
