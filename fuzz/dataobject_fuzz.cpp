// Feeds arbitrary bytes to the property bag's readers: every typed getter, the scan, nested bags,
// and the changing operations that rewrite chunks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dataobject.h"

using namespace CoreObjects;

namespace {

void Exercise(const ODataObject& bag, int depth) {
  static const char* const kNames[] = {"a", "b", "x", "n", "_props", "_rt", "o"};
  for (const char* name : kNames) {
    bag.CountProperty(name);
    bag.GetInt32(name, 0);
    bag.GetInt32(name, 1);
    bag.GetBool(name);
    bag.GetInt64(name);
    bag.GetUInt64(name);
    bag.GetFloat(name);
    bag.GetTime(name);
    bag.GetStringW(name);
    bag.GetStringA(name);
    bag.GetOString(name).GetString();
    bag.GetPropertyType(name);
    void* block = nullptr;
    std::uint64_t size = 0;
    if (bag.GetPropertyAlloc(name, block, size)) std::free(block);
    if (depth < 3) {
      std::vector<ODataObject> nested;
      bag.CollectObjects(name, nested);
      for (const ODataObject& inner : nested) Exercise(inner, depth + 1);
    }
  }
  bag.GetPropsBlob();
  bag.Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OMemObject buffer;
  buffer.SetData(data, size);
  ODataObject bag;
  bag.Deserialize(buffer);
  Exercise(bag, 0);

  ODataObject copy = bag.Clone();
  copy.SetInt32("a", 1, 1);
  copy.RemoveProperty("b");
  copy.SetStringW("n", u"x");
  Exercise(copy, 0);
  return 0;
}
