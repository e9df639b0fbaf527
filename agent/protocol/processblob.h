// The process monitor's blobs as they cross the wire (commands 6 and 8) and the counters text (inside
// them and alone for command 94): the little-endian archive encoding (u32, u64, escaped counts, marked
// UTF-16 texts, byte runs), one process's item blob, the snapshot and refresh blobs with their deltas,
// and the counters text. Writers serve the agent; readers serve every client (Toolwright's task manager)
// and check every length against what is left, reporting corruption instead of reading past the end.
// Plain values and free functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kes::agent {

class ArchiveWriter {
 public:
  void U8(std::uint8_t v) { data_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void U64(std::uint64_t v);
  // A u16 below 0xFFFF, else 0xFFFF and a u32.
  void Count(std::uint32_t v);
  // 0xFF, 0xFFFE, the length (a byte up to 254; 0xFF and a u16 up to 0xFFFD; 0xFF, 0xFFFF and a u32),
  // then the code units.
  void Text(std::u16string_view text);
  // A count, then the bytes.
  void Bytes(const void* bytes, std::size_t size);
  std::vector<std::uint8_t>& Data() { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// Every read answers false, and reads nothing more, once the data runs out or a marker is wrong.
class ArchiveReader {
 public:
  ArchiveReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool U8(std::uint8_t& v);
  bool U16(std::uint16_t& v);
  bool U32(std::uint32_t& v);
  bool I32(std::int32_t& v);
  bool U64(std::uint64_t& v);
  bool Count(std::uint32_t& v);
  bool Text(std::u16string& out);
  bool Bytes(std::vector<std::uint8_t>& out);
  std::size_t Left() const { return static_cast<std::size_t>(end_ - at_); }
  bool AtEnd() const { return at_ == end_; }

 private:
  bool Take(std::size_t n, const std::uint8_t*& out);
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool failed_ = false;
};

// One bitmap of an icon: its header and colour table, then its pixel bits; empty info for none.
struct IconBitmap {
  std::vector<std::uint8_t> info;
  std::vector<std::uint8_t> bits;
};
struct ProcessIcon {
  IconBitmap color, mask;
};

// One process as its item blob carries it.
struct ProcessItemData {
  std::uint32_t processId = 0;
  std::uint32_t parentProcessId = 0;
  std::u16string owner;
  std::uint32_t sessionId = 0;
  std::u16string name, imagePath, arguments, windowTitles;
  std::u16string companyName, fileDescription, fileVersion, productName, productVersion;
  std::uint64_t creationTime = 0;
  std::uint32_t priority = 0;
  std::uint32_t cpuPercent = 0;
  std::uint64_t cpuTime = 0;
  std::uint32_t handleCount = 0;
  std::uint32_t ioReadKB = 0, ioWrittenKB = 0;
  std::uint32_t gdiObjects = 0, userObjects = 0;
  std::uint32_t pageFaults = 0;
  std::uint32_t workingSetKB = 0;
  std::uint32_t threadCount = 0;
  std::int32_t iconIndex = -1;
  bool hasIcon = false;
  ProcessIcon icon;
  bool operator==(const ProcessItemData&) const;
};

// GP_DELTA ids.
enum ProcessDeltaId : std::uint32_t {
  kDeltaWindowTitles = 0,
  kDeltaPriority = 1,
  kDeltaCpuPercent = 2,
  kDeltaCpuTime = 3,  // "%u|%u": high half, then low half
  kDeltaHandles = 4,
  kDeltaIoRead = 5,
  kDeltaIoWritten = 6,
  kDeltaGdiObjects = 7,
  kDeltaUserObjects = 8,
  kDeltaPageFaults = 9,
  kDeltaWorkingSet = 10,
  kDeltaThreads = 11,
};

struct GP_DELTA {
  std::uint32_t id = 0;
  std::u16string text;
  bool operator==(const GP_DELTA&) const = default;
};

struct ProcessChanges {
  std::uint32_t processId = 0;
  std::vector<GP_DELTA> deltas;
};

struct ProcessSnapshotBlob {
  std::u16string counters;  // full form
  std::vector<ProcessItemData> items;
  std::vector<ProcessIcon> icons;
};

struct ProcessRefreshBlob {
  std::u16string counters;  // compact form
  std::vector<ProcessItemData> added;
  std::vector<std::uint32_t> ended;
  std::vector<ProcessChanges> changed;
};

// The item blob; light leaves out the icon (index -1, two zero counts) and the file description, file
// version and product version.
std::vector<std::uint8_t> SerializeProcessItem(const ProcessItemData& item, bool light);
// The whole blob must be one item.
bool ReadProcessItem(const std::uint8_t* data, std::size_t size, ProcessItemData& out);

void WriteSnapshotBlob(ArchiveWriter& out, std::u16string_view counters, const std::vector<std::vector<std::uint8_t>>& items,
                       const std::vector<ProcessIcon>& icons);
void WriteRefreshBlob(ArchiveWriter& out, std::u16string_view counters,
                      const std::vector<std::vector<std::uint8_t>>& added, const std::vector<std::uint32_t>& ended,
                      const std::vector<ProcessChanges>& changed);
bool ReadSnapshotBlob(const std::uint8_t* data, std::size_t size, ProcessSnapshotBlob& out);
bool ReadRefreshBlob(const std::uint8_t* data, std::size_t size, ProcessRefreshBlob& out);

// Takes one delta over into an item; false for an unknown id or a text that is not its number.
bool ApplyProcessDelta(ProcessItemData& item, const GP_DELTA& delta);

// The counters text read back. Values of processors are "%.2f", the others "%u".
struct CounterInstanceText {
  std::u16string name;  // empty in the compact form
  struct Value {
    std::uint32_t flag = 0;
    double value = 0;
  };
  std::vector<Value> values;
};
struct CountersText {
  bool hasTotals = false;
  std::uint32_t processes = 0, threads = 0, handles = 0;
  bool hasMemory = false;
  std::uint32_t availPhysKB = 0, availCommitKB = 0, totalPhysKB = 0, commitLimitKB = 0;  // totals: full form
  std::vector<CounterInstanceText> processors, disks, networks;
};
bool ParseCountersText(std::u16string_view text, bool compact, CountersText& out);

}  // namespace kes::agent
