// The process monitor's wire forms: archive vectors at the length and count escapes, golden item blobs
// (normal and light), snapshot and refresh blobs of three processes read back, deltas taken over, and the
// counters text both ways, with tables of malformed input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/operations/processtree.h"
#include "agent/protocol/processblob.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::agent;
using kes::agent::operations::FormatCounters;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ProcessBlob, TextLengthsAtTheEscapes) {
  struct Case {
    std::size_t length;
    std::string header;  // marker and length, before the code units
  } const cases[] = {
      {0, "fffeff00"},
      {254, "fffefffe"},
      {255, "fffeffff" "ff00"},
      {0xFFFD, "fffeffff" "fdff"},
      {0xFFFE, "fffeffff" "ffff" "feff0000"},
  };
  for (const Case& c : cases) {
    ArchiveWriter out;
    const std::u16string text(c.length, u'\x263A');
    out.Text(text);
    const std::vector<std::uint8_t>& data = out.Data();
    const std::size_t headerBytes = c.header.size() / 2;
    ASSERT_EQ(data.size(), headerBytes + 2 * c.length) << c.length;
    EXPECT_EQ(Hex({data.begin(), data.begin() + static_cast<long>(headerBytes)}), c.header) << c.length;
    if (c.length) {
      EXPECT_EQ(data[headerBytes], 0x3A);
    }
    ArchiveReader in(data.data(), data.size());
    std::u16string back;
    ASSERT_TRUE(in.Text(back)) << c.length;
    EXPECT_EQ(back, text);
    EXPECT_TRUE(in.AtEnd());
  }
}

TEST(ProcessBlob, CountsAtTheEscapes) {
  struct Case {
    std::uint32_t value;
    std::string bytes;
  } const cases[] = {
      {0, "0000"}, {0xFFFE, "feff"}, {0xFFFF, "ffff" "ffff0000"}, {0x10000, "ffff" "00000100"},
  };
  for (const Case& c : cases) {
    ArchiveWriter out;
    out.Count(c.value);
    EXPECT_EQ(Hex(out.Data()), c.bytes) << c.value;
    ArchiveReader in(out.Data().data(), out.Data().size());
    std::uint32_t back = 0;
    ASSERT_TRUE(in.Count(back));
    EXPECT_EQ(back, c.value);
  }
}

TEST(ProcessBlob, MalformedArchiveValuesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"empty", ""},
      {"no unicode marker", "ff3412" "01" "4100"},
      {"ansi length", "05" "4142434445"},
      {"length past the end", "fffeff05" "4100"},
      {"u16 length past the end", "fffeffff" "0001" "4100"},
      {"reserved u16 length", "fffeffff" "feff"},
      {"u32 length past the end", "fffeffff" "ffff" "ffffffff" "4100"},
      {"cut marker", "fffe"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> data = Bytes(c.bytes);
    ArchiveReader in(data.data(), data.size());
    std::u16string text;
    EXPECT_FALSE(in.Text(text)) << c.name;
    // A failed reader reads nothing more.
    std::uint8_t byte = 0;
    EXPECT_FALSE(in.U8(byte)) << c.name;
  }
}

ProcessItemData SampleItem() {
  ProcessItemData item;
  item.processId = 0x11223344;
  item.parentProcessId = 4;
  item.owner = u"A";
  item.sessionId = 1;
  item.name = u"n.exe";
  item.fileDescription = u"D";
  item.fileVersion = u"1";
  item.productVersion = u"2";
  item.creationTime = 0x0102030405060708ULL;
  item.priority = 8;
  item.cpuPercent = 3;
  item.cpuTime = 0x100000002ULL;
  item.handleCount = 5;
  item.ioReadKB = 6;
  item.ioWrittenKB = 7;
  item.pageFaults = 9;
  item.workingSetKB = 10;
  item.threadCount = 11;
  item.iconIndex = 2;
  return item;
}

constexpr char kItemHead[] =
    "44332211" "04000000" "fffeff01" "4100" "01000000" "fffeff05" "6e002e00650078006500"
    "fffeff00" "fffeff00" "fffeff00" "fffeff00";
constexpr char kItemTail[] =
    "0807060504030201" "08000000" "03000000" "0200000001000000" "05000000" "06000000" "07000000" "00000000"
    "00000000" "09000000" "0a000000" "0b000000";

TEST(ProcessBlob, GoldenItemBlobs) {
  const ProcessItemData item = SampleItem();
  // company, description, file version, product name, product version; icon index; two zero counts
  const std::string normal = std::string(kItemHead) + "fffeff01" "4400" "fffeff01" "3100" "fffeff00" "fffeff01" "3200" +
                             kItemTail + "02000000" + "0000" "0000";
  const std::string light = std::string(kItemHead) + "fffeff00" "fffeff00" "fffeff00" "fffeff00" + kItemTail +
                            "ffffffff" + "0000" "0000";
  EXPECT_EQ(Hex(SerializeProcessItem(item, false)), normal);
  EXPECT_EQ(Hex(SerializeProcessItem(item, true)), light);

  ProcessItemData back;
  const std::vector<std::uint8_t> blob = SerializeProcessItem(item, false);
  ASSERT_TRUE(ReadProcessItem(blob.data(), blob.size(), back));
  EXPECT_EQ(back, item);
  // One byte more or less is no item.
  std::vector<std::uint8_t> longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(ReadProcessItem(longer.data(), longer.size(), back));
  EXPECT_FALSE(ReadProcessItem(blob.data(), blob.size() - 1, back));
}

TEST(ProcessBlob, IconsTravelAsTwoBitmaps) {
  ProcessItemData item = SampleItem();
  item.hasIcon = true;
  item.icon.color.info.assign(40, 1);
  item.icon.color.bits.assign(16 * 16 * 4, 2);
  item.icon.mask.info.clear();  // a mask that could not be read: one count 0
  const std::vector<std::uint8_t> blob = SerializeProcessItem(item, false);
  ProcessItemData back;
  ASSERT_TRUE(ReadProcessItem(blob.data(), blob.size(), back));
  EXPECT_EQ(back, item);
  // The light form drops it.
  const std::vector<std::uint8_t> light = SerializeProcessItem(item, true);
  ASSERT_TRUE(ReadProcessItem(light.data(), light.size(), back));
  EXPECT_FALSE(back.hasIcon);
  EXPECT_EQ(back.iconIndex, -1);
}

std::vector<ProcessItemData> ThreeProcesses() {
  std::vector<ProcessItemData> items(3);
  items[0].name = u"System Idle Process";
  items[0].priority = 0xFFFFFFFFu;
  items[1].processId = 4;
  items[1].name = u"System";
  items[1].threadCount = 96;
  items[2].processId = 2210;
  items[2].parentProcessId = 1900;
  items[2].name = u"notepad.exe";
  items[2].owner = u"PC01\\pat";
  items[2].arguments = u" C:\\Users\\pat\\todo.txt";
  items[2].windowTitles = u"todo.txt - Notepad<wndt>";
  return items;
}

TEST(ProcessBlob, SnapshotBlobOfThreeProcesses) {
  const auto items = ThreeProcesses();
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& item : items) blobs.push_back(SerializeProcessItem(item, false));
  ArchiveWriter out;
  WriteSnapshotBlob(out, u"3|100|2000|1,2|3,4|0|0|0", blobs, {});

  // The framing: counters text, the item count, each item as a byte run, an empty icon list.
  ArchiveWriter expected;
  expected.Text(u"3|100|2000|1,2|3,4|0|0|0");
  expected.Count(3);
  for (const auto& blob : blobs) expected.Bytes(blob.data(), blob.size());
  expected.U32(0);
  EXPECT_EQ(Hex(out.Data()), Hex(expected.Data()));

  ProcessSnapshotBlob back;
  ASSERT_TRUE(ReadSnapshotBlob(out.Data().data(), out.Data().size(), back));
  EXPECT_EQ(back.counters, u"3|100|2000|1,2|3,4|0|0|0");
  EXPECT_EQ(back.items, items);
  EXPECT_TRUE(back.icons.empty());
  // Every cut of the blob is refused.
  for (std::size_t n = 0; n < out.Data().size(); ++n)
    EXPECT_FALSE(ReadSnapshotBlob(out.Data().data(), n, back)) << n;
}

TEST(ProcessBlob, RefreshBlobOfThreeProcesses) {
  const auto items = ThreeProcesses();
  const std::vector<std::vector<std::uint8_t>> added = {SerializeProcessItem(items[2], true)};
  const std::vector<std::uint32_t> ended = {1640, 1312};
  const std::vector<ProcessChanges> changed = {
      {4, {{kDeltaPriority, u"13"}, {kDeltaCpuPercent, u"25"}, {kDeltaCpuTime, u"1|5"}, {kDeltaWorkingSet, u"4096"}}},
      {0, {{kDeltaWindowTitles, u""}}},
  };
  ArchiveWriter out;
  WriteRefreshBlob(out, u"3|100|2000|1,2|0||", added, ended, changed);

  ArchiveWriter expected;
  expected.Text(u"3|100|2000|1,2|0||");
  expected.Count(1);
  expected.Bytes(added[0].data(), added[0].size());
  expected.Count(2);
  expected.U32(1640);
  expected.U32(1312);
  expected.Count(2);
  expected.U32(4);
  expected.Count(4);
  for (const auto& d : changed[0].deltas) {
    expected.U32(d.id);
    expected.Text(d.text);
  }
  expected.U32(0);
  expected.Count(1);
  expected.U32(0);
  expected.Text(u"");
  EXPECT_EQ(Hex(out.Data()), Hex(expected.Data()));

  ProcessRefreshBlob back;
  ASSERT_TRUE(ReadRefreshBlob(out.Data().data(), out.Data().size(), back));
  ASSERT_EQ(back.added.size(), 1u);
  EXPECT_EQ(back.added[0].name, u"notepad.exe");
  EXPECT_EQ(back.ended, ended);
  ASSERT_EQ(back.changed.size(), 2u);
  EXPECT_EQ(back.changed[0].deltas, changed[0].deltas);

  ProcessItemData system = items[1];
  for (const GP_DELTA& delta : back.changed[0].deltas) ASSERT_TRUE(ApplyProcessDelta(system, delta));
  EXPECT_EQ(system.priority, 13u);
  EXPECT_EQ(system.cpuPercent, 25u);
  EXPECT_EQ(system.cpuTime, 0x100000005ULL);
  EXPECT_EQ(system.workingSetKB, 4096u);
  for (std::size_t n = 0; n < out.Data().size(); ++n)
    EXPECT_FALSE(ReadRefreshBlob(out.Data().data(), n, back)) << n;
}

TEST(ProcessBlob, DeltasThatDoNotApply) {
  ProcessItemData item;
  const GP_DELTA bad[] = {{12, u"1"}, {kDeltaCpuTime, u"1"}, {kDeltaCpuTime, u"x|1"}, {kDeltaHandles, u"-1"},
                          {kDeltaHandles, u"4294967296"}, {kDeltaThreads, u""}};
  for (const GP_DELTA& delta : bad) EXPECT_FALSE(ApplyProcessDelta(item, delta)) << delta.id;
}

TEST(ProcessDelta, CpuShareBetweenSamples) {
  struct Case {
    const char* name;
    DWORD ownTick, newTick;
    std::uint64_t ownTime, newTime;
    DWORD ownPercent;
    std::vector<GP_DELTA> deltas;
  } const cases[] = {
      {"a quarter", 1000, 2000, 0, 2500000, 0, {{kDeltaCpuPercent, u"25"}, {kDeltaCpuTime, u"0|2500000"}}},
      {"rounded up", 1000, 4000, 0, 10000, 0, {{kDeltaCpuPercent, u"1"}, {kDeltaCpuTime, u"0|10000"}}},
      {"the same tick twice", 1000, 1000, 0, 10000, 0, {{kDeltaCpuPercent, u"100"}, {kDeltaCpuTime, u"0|10000"}}},
      {"idle again", 1000, 2000, 5, 5, 40, {{kDeltaCpuPercent, u"0"}, {kDeltaCpuTime, u"0|5"}}},
      {"idle still", 1000, 2000, 5, 5, 0, {}},
      {"high half", 1000, 2000, 0, 0x100000000ULL, 0, {{kDeltaCpuPercent, u"42950"}, {kDeltaCpuTime, u"1|0"}}},
      {"no tick", 0, 2000, 0, 2500000, 0, {}},
  };
  for (const Case& c : cases) {
    kes::collectors::CKesProcessItem own, newer;
    own.sampleTick = c.ownTick;
    own.cpuTime = c.ownTime;
    own.cpuPercent = c.ownPercent;
    newer.sampleTick = c.newTick;
    newer.cpuTime = c.newTime;
    std::vector<GP_DELTA> deltas;
    kes::agent::operations::ComputeDelta(own, newer, deltas);
    EXPECT_EQ(deltas, c.deltas) << c.name;
  }
}

TEST(CountersText, CompactFormWithACpuAndFlagsNoneReadBack) {
  kes::collectors::SYSCOUNTER_VALUES values;
  values.processes = 57;
  values.threads = 612;
  values.handles = 18034;
  values.availPhysKB = 1048576;
  values.availCommitKB = 2097152;
  kes::collectors::INSTANCE_COUNTERS cpu{u"Processor_0", u"0", {}};
  cpu.values[kes::collectors::kCounterCpu] = {true, 0, 12.5};
  values.processors.push_back(cpu);
  EXPECT_EQ(FormatCounters(values, true, 7), u"57|612|18034|1048576,2097152|1[1,4=12.50]||");
  EXPECT_EQ(FormatCounters(values, false, 0), u"|||||||");

  CountersText back;
  ASSERT_TRUE(ParseCountersText(u"57|612|18034|1048576,2097152|1[1,4=12.50]||", true, back));
  EXPECT_EQ(back.processes, 57u);
  EXPECT_EQ(back.availCommitKB, 2097152u);
  ASSERT_EQ(back.processors.size(), 1u);
  ASSERT_EQ(back.processors[0].values.size(), 1u);
  EXPECT_DOUBLE_EQ(back.processors[0].values[0].value, 12.5);
  ASSERT_TRUE(ParseCountersText(u"|||||||", false, back));
  EXPECT_FALSE(back.hasTotals);
  EXPECT_FALSE(back.hasMemory);
}

TEST(CountersText, FullFormOrdersValuesAndEscapesBrackets) {
  kes::collectors::SYSCOUNTER_VALUES values;
  values.totalPhysKB = 4;
  values.commitLimitKB = 8;
  kes::collectors::INSTANCE_COUNTERS disk{u"LogicalDisk_C:", u"C:[sys],a", {}};
  disk.values[kes::collectors::kCounterDiskWrite] = {false, 4, 0};
  disk.values[kes::collectors::kCounterDiskTime] = {false, 3, 0};
  disk.values[kes::collectors::kCounterDiskRead] = {false, 2, 0};
  disk.values[kes::collectors::kCounterDiskFree] = {false, 1, 0};
  values.disks.push_back(disk);
  kes::collectors::INSTANCE_COUNTERS net{u"Network Interface_eth0", u"eth0", {}};
  net.values[kes::collectors::kCounterNetBandwidth] = {false, 12207, 0};
  net.values[kes::collectors::kCounterNetReceived] = {false, 0, 0};
  net.values[kes::collectors::kCounterNetSent] = {false, 0, 0};
  values.networks.push_back(net);
  const std::u16string text = FormatCounters(values, false, 0xFFF);
  EXPECT_EQ(text, u"0|0|0|0,0|4,8|0|1[C:{sys},a,4,16=1,64=2,32=3,128=4]|1[eth0,3,512=0,1024=0,256=12207]");

  CountersText back;
  ASSERT_TRUE(ParseCountersText(text, false, back));
  EXPECT_EQ(back.totalPhysKB, 4u);
  ASSERT_EQ(back.disks.size(), 1u);
  EXPECT_EQ(back.disks[0].name, u"C:{sys},a");
  ASSERT_EQ(back.disks[0].values.size(), 4u);
  EXPECT_EQ(back.disks[0].values[1].flag, 64u);
  ASSERT_EQ(back.networks.size(), 1u);
  EXPECT_EQ(back.networks[0].values[2].value, 12207);
}

TEST(CountersText, MalformedTextsAreRefused) {
  struct Case {
    const char16_t* text;
    bool compact;
  } const cases[] = {
      {u"", true},
      {u"1|2", true},
      {u"1|2|x|||||", false},
      {u"1|2|3|4|1[1,4=1]||", true},           // one memory number
      {u"1|2|3|4,5|2[1,4=1.00]||", true},      // fewer instances than counted
      {u"1|2|3|4,5|1[2,4=1.00]||", true},      // fewer values than counted
      {u"1|2|3|4,5|1[1,4=1.00||", true},       // open bracket
      {u"1|2|3|4,5|1[1,4=x]||", true},         // no number
      {u"1|2|3|4,5||||extra", true},           // a part too many
      {u"1|2|3|4,5|6,7|||1[eth0,5,1=1]", false},
  };
  for (const Case& c : cases) {
    CountersText out;
    EXPECT_FALSE(ParseCountersText(c.text, c.compact, out)) << kes::text::toUtf8(c.text);
  }
}

}  // namespace

namespace {

std::vector<std::uint8_t> ReadSeed(const char* name) {
  std::ifstream in(std::string(KES_FUZZ_CORPUS) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fuzz targets start from blobs that read: each seed past its selector byte.
TEST(ProcessBlob, TheFuzzSeedsRead) {
  ProcessSnapshotBlob snapshot;
  std::vector<std::uint8_t> seed = ReadSeed("process_blob/snapshot");
  ASSERT_GT(seed.size(), 1u);
  ASSERT_TRUE(ReadSnapshotBlob(seed.data() + 1, seed.size() - 1, snapshot));
  EXPECT_EQ(snapshot.items.size(), 3u);
  EXPECT_EQ(snapshot.icons.size(), 1u);
  ProcessRefreshBlob refresh;
  seed = ReadSeed("process_blob/refresh");
  ASSERT_TRUE(ReadRefreshBlob(seed.data() + 1, seed.size() - 1, refresh));
  EXPECT_EQ(refresh.changed.size(), 2u);
  ProcessItemData item;
  for (const char* name : {"process_blob/item", "process_blob/long-text"}) {
    seed = ReadSeed(name);
    EXPECT_TRUE(ReadProcessItem(seed.data() + 1, seed.size() - 1, item)) << name;
  }
  for (const char* name : {"counters_text/full", "counters_text/compact", "counters_text/empty-full", "counters_text/names"}) {
    seed = ReadSeed(name);
    std::u16string text;
    for (std::size_t i = 1; i + 1 < seed.size(); i += 2) text.push_back(static_cast<char16_t>(seed[i] | seed[i + 1] << 8));
    CountersText counters;
    EXPECT_TRUE(ParseCountersText(text, seed[0] & 1, counters)) << name;
  }
}

}  // namespace
