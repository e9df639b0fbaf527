#include "services/inventorystores/tests/storedb.h"

#include <cstring>
#include <map>

namespace Services::KCoS::Datastore::testing {

namespace {

struct Record {
  std::uint8_t type;
  std::string name;
  std::string value;
};

// The records of a bag in order, read from its serialised form.
std::vector<Record> Records(const ODataObject& bag) {
  const CoreObjects::OMemObject bytes = bag.Serialize();
  const std::uint8_t* data = bytes.Bytes();
  const std::uint64_t size = bytes.GetSize();
  std::vector<Record> records;
  for (std::uint64_t at = 0; at + 2 <= size;) {
    const std::uint8_t type = data[at];
    const std::uint8_t nameLength = data[at + 1];
    if (at + 2 + nameLength + 4 > size) break;
    std::uint32_t valueLength = 0;
    std::memcpy(&valueLength, data + at + 2 + nameLength, 4);
    const std::uint64_t value = at + 6 + nameLength;
    if (value + valueLength > size) break;
    records.push_back({type, std::string(reinterpret_cast<const char*>(data + at + 2), nameLength),
                       std::string(reinterpret_cast<const char*>(data + value), valueLength)});
    at = value + valueLength;
  }
  return records;
}

}  // namespace

NETOBJ_INFO Node(std::int32_t type, const std::u16string& bindString) {
  NETOBJ_INFO node;
  node.oType = type;
  node.sBindstring = bindString;
  return node;
}

::testing::AssertionResult ListHolds(const ODataObjectList& expected, const ODataObjectList& actual) {
  if (expected.GetCount() != actual.GetCount())
    return ::testing::AssertionFailure() << expected.GetCount() << " elements expected, " << actual.GetCount()
                                         << " read";
  for (int position = 1; position <= expected.GetCount(); ++position) {
    if (auto held = Holds(expected.GetAt(position), actual.GetAt(position)); !held)
      return held << " (element " << position << ")";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Holds(const ODataObject& expected, const ODataObject& actual) {
  std::map<std::string, int> occurrence;
  for (const Record& record : Records(expected)) {
    const int n = occurrence[record.name]++;
    const char* name = record.name.c_str();
    if (actual.CountProperty(name) <= n) return ::testing::AssertionFailure() << "no \"" << record.name << "\"";
    if (record.type == CoreObjects::DT_LIST) {
      ODataObjectList want, got;
      expected.ReadList(name, want, n);
      actual.ReadList(name, got, n);
      if (auto held = ListHolds(want, got); !held) return held << " in \"" << record.name << "\"";
      continue;
    }
    if (record.type == CoreObjects::DT_OBJECT) {
      const ODataObject want = expected.GetObject(name, n), got = actual.GetObject(name, n);
      auto held = Holds(want, got);
      if (held) held = Holds(got, want);
      if (!held) return held << " in \"" << record.name << "\"";
      continue;
    }
    std::string value(record.value.size() + 1, '\0');
    std::uint64_t size = value.size();
    if (!actual.GetProperty(name, value.data(), size, n) || value.substr(0, size) != record.value)
      return ::testing::AssertionFailure() << "\"" << record.name << "\" differs";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace Services::KCoS::Datastore::testing
