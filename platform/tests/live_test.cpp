#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/live/host.h"
#include "platform/live/procfs.h"
#include "platform/testing/temp_root.h"

using namespace kes::live;

namespace {

TEST(ProcfsTest, MeminfoReadsKilobytesAsBytesAndLeavesOutWhatItCannotRead) {
  const MemInfo m = parseMeminfo(
      "MemTotal:        8000000 kB\n"
      "MemFree:         1000 kB\n"
      "MemAvailable:    oops kB\n"
      "SwapTotal:       2048 MB\n"
      "SwapFree:\n"
      "CommitLimit:     4 kB\n"
      "Committed_AS:    99999999999999999999 kB\n");
  EXPECT_EQ(m.total, 8000000ULL * 1024);
  EXPECT_EQ(m.free, 1000ULL * 1024);
  EXPECT_FALSE(m.available);
  EXPECT_FALSE(m.swapTotal);
  EXPECT_FALSE(m.swapFree);
  EXPECT_EQ(m.commitLimit, 4096u);
  EXPECT_FALSE(m.committed);
}

TEST(ProcfsTest, StatGivesEachProcessorAndTheBootTime) {
  const ProcStat s = parseStat(
      "cpu  10 0 20 70 0 0 0 0 0 0\n"
      "cpu0 5 0 10 35 0 0 0 0\n"
      "cpu1 5 0 10 35\n"
      "cpuX 1 2 3 4\n"
      "cpu2 1 2 x 4\n"
      "intr 1 2 3\n"
      "btime 1357543800\n");
  ASSERT_TRUE(s.all);
  EXPECT_EQ(s.all->total(), 100u);
  EXPECT_EQ(s.all->busy(), 30u);
  ASSERT_EQ(s.cpus.size(), 2u);
  EXPECT_EQ(s.cpus[1].name, "cpu1");
  EXPECT_EQ(s.cpus[1].idle, 35u);
  EXPECT_EQ(s.bootTime, 1357543800u);
}

TEST(ProcfsTest, MalformedTextsGiveNothingRatherThanGuesses) {
  struct Case {
    const char* text;
  };
  const Case cases[] = {{""}, {"\n\n"}, {"cpu"}, {"::::"}, {"7 0 sda 1 2 3"}, {"a b c d"}, {"1/2/3"}, {"-1"},
                        {"18446744073709551616"}, {"0x10"}, {"\xff\xfe garbage"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(parseStat(c.text).all);
    EXPECT_TRUE(parseDiskstats(c.text).empty());
    EXPECT_FALSE(parseFileNr(c.text));
    EXPECT_FALSE(parseLoadavgThreads(c.text));
    EXPECT_FALSE(parseUnsigned(c.text));
    EXPECT_FALSE(parseMeminfo(c.text).total);
  }
}

TEST(ProcfsTest, DiskstatsFileNrLoadavgAndNumbers) {
  const auto disks = parseDiskstats(
      "   8       0 sda 100 5 2000 30 50 2 800 40 0 70 110 0 0 0 0\n"
      "   8       1 sda1 1 2 3\n");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sda");
  EXPECT_EQ(disks[0].sectorsRead, 2000u);
  EXPECT_EQ(disks[0].sectorsWritten, 800u);
  EXPECT_EQ(disks[0].msDoingIo, 70u);
  const auto nr = parseFileNr("1778\t0\t2465735\n");
  ASSERT_TRUE(nr);
  EXPECT_EQ(nr->allocated, 1778u);
  EXPECT_EQ(parseLoadavgThreads("13.10 11.62 9.17 18/264 19427\n"), 264u);
  EXPECT_EQ(parseUnsigned(" 1000\n"), 1000u);
}

TEST(ProcfsTest, CpuinfoGivesOneEntryPerLogicalProcessor) {
  const auto cpus = parseCpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 58\nmodel name\t: Intel(R) Core(TM) "
      "i5-3470 CPU @ 3.20GHz\nstepping\t: 9\ncpu MHz\t\t: 3192.614\ncache size\t: 6144 KB\nphysical id\t: 0\n"
      "siblings\t: 4\ncore id\t\t: 0\ncpu cores\t: 4\nflags\t\t: fpu lm sse\naddress sizes\t: 36 bits physical, 48 "
      "bits virtual\n\nprocessor\t: 1\nphysical id\t: 0\ncpu MHz\t\t: fast\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].vendor, "GenuineIntel");
  EXPECT_EQ(cpus[0].family, 6u);
  EXPECT_EQ(cpus[0].stepping, 9u);
  EXPECT_EQ(cpus[0].cacheKb, 6144u);
  EXPECT_EQ(cpus[0].cores, 4u);
  EXPECT_EQ(cpus[0].addressBits, 48u);
  EXPECT_TRUE(cpus[0].longMode);
  ASSERT_TRUE(cpus[0].mhz);
  EXPECT_NEAR(*cpus[0].mhz, 3192.614, 1e-9);
  EXPECT_EQ(cpus[1].processor, 1u);
  EXPECT_FALSE(cpus[1].mhz);
  EXPECT_TRUE(cpus[1].vendor.empty());
}

class LiveSourcesTest : public kes::testing::TempRootTest {};

TEST_F(LiveSourcesTest, MissingFilesLeaveEveryValueOut) {
  const Sources empty{root_ / "proc", root_ / "sys"};
  EXPECT_FALSE(readMeminfo(empty).total);
  EXPECT_FALSE(readStat(empty).all);
  EXPECT_TRUE(readDiskstats(empty).empty());
  EXPECT_FALSE(readFileNr(empty));
  EXPECT_TRUE(readCpuinfo(empty).empty());
  EXPECT_FALSE(countProcesses(empty));
  EXPECT_FALSE(countThreads(empty));
  EXPECT_TRUE(readInterfaces(empty).empty());
  EXPECT_TRUE(readDmi(empty).empty());
  EXPECT_FALSE(readVolumeSpace(root_ / "nowhere"));
}

TEST_F(LiveSourcesTest, InterfacesFromSysfsFilesLeaveOutWhatIsUnreadable) {
  const auto net = root_ / "sys" / "class" / "net";
  auto write = [](const std::filesystem::path& file, const char* text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  write(net / "lo" / "type", "772\n");
  write(net / "lo" / "statistics" / "rx_bytes", "10\n");
  write(net / "eth0" / "type", "1\n");
  write(net / "eth0" / "speed", "-1\n");
  write(net / "eth0" / "statistics" / "rx_bytes", "123456\n");
  write(net / "eth0" / "address", "52:54:00:12:34:56\n");
  write(net / "wlan0" / "type", "1\n");
  write(net / "wlan0" / "flags", "0x1003\n");
  write(net / "wlan0" / "speed", "1000\n");
  const auto interfaces = readInterfaces({root_ / "proc", root_ / "sys"});
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0].name, "eth0");
  EXPECT_FALSE(interfaces[0].loopback);
  EXPECT_FALSE(interfaces[0].speedMbps);
  EXPECT_EQ(interfaces[0].rxBytes, 123456u);
  EXPECT_FALSE(interfaces[0].txBytes);
  EXPECT_EQ(interfaces[0].address, "52:54:00:12:34:56");
  EXPECT_TRUE(interfaces[1].loopback);
  EXPECT_EQ(interfaces[2].speedMbps, 1000u);
}

TEST(ProcfsTest, PidStatTakesTheCommandUpToItsLastParenthesis) {
  const std::string line =
      "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 100 0 0 0 25 7 0 0 20 5 3 0 123456 1000000 300 18446744073709551615";
  const auto s = parsePidStat(line);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242u);
  EXPECT_EQ(s->comm, "my (odd) prog");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1u);
  EXPECT_EQ(s->utime, 25u);
  EXPECT_EQ(s->stime, 7u);
  EXPECT_EQ(s->nice, 5);
  EXPECT_EQ(s->threads, 3u);
  EXPECT_EQ(s->startTime, 123456u);
  EXPECT_EQ(s->rssPages, 300u);
  EXPECT_EQ(s->minorFaults, 100u);
  EXPECT_EQ(s->majorFaults, 0u);
  for (const char* bad : {"", "4242 (prog S 1", "x (prog) S 1 2 3", "4242 (prog) S 1 2 3",
                          "4242 (prog) SS 1 4242 4242 0 -1 0 0 0 0 0 25 7 0 0 20 0 1 0 1 1 1",
                          "4242 (prog) S -1 4242 4242 0 -1 0 0 0 0 0 25 7 0 0 20 0 1 0 1 1 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePidStat(bad));
  }
  EXPECT_EQ(parseCmdline(std::string("/bin/sleep\0" "100\0", 15)), (std::vector<std::string>{"/bin/sleep", "100"}));
  EXPECT_EQ(parseCmdline(std::string("a\0b", 3)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parseCmdline("").empty());
}

TEST(ProcfsTest, PidIoAndTheExecutablesClass) {
  const PidIo io = parsePidIo("rchar: 4096\nwchar: 2048\nsyscr: 10\nread_bytes: 512\n");
  EXPECT_EQ(io.readBytes, 4096u);
  EXPECT_EQ(io.writtenBytes, 2048u);
  for (const char* bad : {"", "rchar 4096\nwchar:", "rchar: -1\nwchar: x\n", "rchar:\n"}) {
    SCOPED_TRACE(bad);
    const PidIo none = parsePidIo(bad);
    EXPECT_FALSE(none.readBytes);
    EXPECT_FALSE(none.writtenBytes);
  }
  EXPECT_EQ(elfClass(std::string_view("\x7F" "ELF\x01\x01", 6)), 32u);
  EXPECT_EQ(elfClass(std::string_view("\x7F" "ELF\x02\x01", 6)), 64u);
  for (std::string_view bad : {std::string_view(""), std::string_view("\x7F" "ELF", 4), std::string_view("MZ\x90\0\x03", 5),
                               std::string_view("\x7F" "ELF\x03", 5)})
    EXPECT_FALSE(elfClass(bad));
}

TEST(LiveHostTest, TheHostAnswersItsOwnFacts) {
  EXPECT_TRUE(readMeminfo().total);
  EXPECT_TRUE(readStat().all);
  EXPECT_FALSE(readCpuinfo().empty());
  EXPECT_GT(countProcesses().value_or(0), 0u);
  EXPECT_GT(countThreads().value_or(0), 0u);
  const auto self = readProcess(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->stat.ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(self->args.empty());
  EXPECT_GT(self->stat.minorFaults, 0u);
  EXPECT_GT(readProcessIo(static_cast<std::uint32_t>(::getpid())).readBytes.value_or(0), 0u);
  EXPECT_EQ(readExecutableClass(static_cast<std::uint32_t>(::getpid())), sizeof(void*) * 8);
  EXPECT_FALSE(readProcesses().empty());
  const auto space = readVolumeSpace(std::filesystem::temp_directory_path());
  ASSERT_TRUE(space);
  EXPECT_GE(space->total, space->free);
  EXPECT_GE(space->free, space->available);
}

}  // namespace
