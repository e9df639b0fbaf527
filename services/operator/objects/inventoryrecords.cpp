#include "services/operator/objects/inventoryrecords.h"

namespace Services::KCoS::Operator {
namespace {

// Sum of count(array) over the arrays of "MemArrays", in 64 bits: the counts come from the computer.
template <typename Count>
std::int64_t SumOverArrays(const OMacMemoryInfo& info, Count count) {
  const CoreObjects::ODataObjectList arrays = info.GetMemArrays();
  std::int64_t sum = 0;
  for (int position = arrays.GetHeadPosition(); position != 0;) sum += count(OMacMemoryArray(arrays.GetNext(position)));
  return sum;
}

}  // namespace

std::int64_t OMacMemoryInfo::GetTotalSlotCount() const {
  return SumOverArrays(*this, [](const OMacMemoryArray& array) { return std::int64_t{array.GetSlotCount()}; });
}

std::int64_t OMacMemoryInfo::GetFreeSlotCount() const {
  return SumOverArrays(*this, [](const OMacMemoryArray& array) {
    return std::int64_t{array.GetSlotCount()} - array.GetMemDevs().GetCount();
  });
}

OKesAgentInfo::OKesAgentInfo() { SetvCurrent(kCurrentVersion); }

OKesAgentInfo::OKesAgentInfo(CoreObjects::ODataObject bag) : OInventoryData(std::move(bag)) {
  SetvCurrent(kCurrentVersion);
}

}  // namespace Services::KCoS::Operator
