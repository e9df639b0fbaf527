#include "records/inventoryrecords.h"

#include <cstring>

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

// The bag's serialised form with one text key set empty; the bag itself keeps its value.
CoreObjects::OMemObject SerializeWithEmptyText(const CoreObjects::ODataObject& bag, const char* key) {
  CoreObjects::ODataObject copy;
  copy.Deserialize(bag.CoreObjects::ODataObject::Serialize());
  copy.SetStringW(key, u"");
  return copy.Serialize();
}

}  // namespace

std::vector<std::u16string> OMacService::GetDependsNames() const {
  const CoreObjects::ODataObject depends = GetDepends();
  std::vector<std::u16string> names;
  for (int n = 0; depends.GetPropertyType("depends", n) != 0; ++n) {
    CoreObjects::OMemObject bytes;
    depends.ReadBinary("depends", bytes, n);
    std::u16string name(static_cast<std::size_t>(bytes.GetSize() / 2), u'\0');
    if (!name.empty()) std::memcpy(name.data(), bytes.GetData(), name.size() * 2);
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

void OMacService::SetDependsNames(const std::vector<std::u16string>& names) {
  CoreObjects::ODataObject depends;
  for (const std::u16string& name : names) depends.AddStringW("depends", name);
  SetDepends(depends);
}

void OMacShare::SetShareTypeFlags(std::uint32_t flags) {
  SetTFlags(static_cast<std::int32_t>(flags));
  SetType(static_cast<std::int32_t>(flags & 0xFF));
  SetIsSpecl((flags & 0xFF000000u) == 0x80000000u);
}

void OMacShare::SetShareType(std::int32_t type, bool special) {
  SetType(type);
  SetIsSpecl(special);
  SetTFlags(static_cast<std::int32_t>(static_cast<std::uint32_t>(type) + (special ? 0x80000000u : 0u)));
}

CoreObjects::OMemObject ORegistryObject::Serialize() const { return SerializeWithEmptyText(*this, "Path"); }

CoreObjects::OMemObject OFileSystemObject::Serialize() const { return SerializeWithEmptyText(*this, "ObjPath"); }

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
