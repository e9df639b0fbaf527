// Parsers of the Linux host's /proc and /sys texts that the live facts come from: meminfo, stat,
// diskstats, file-nr, loadavg, cpuinfo and single-number sysfs files. They take any text: a line or field
// they cannot read is left out, never guessed. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::live {

// /proc/meminfo, in bytes.
struct MemInfo {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> free;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> swapTotal;
  std::optional<std::uint64_t> swapFree;
  std::optional<std::uint64_t> commitLimit;
  std::optional<std::uint64_t> committed;  // Committed_AS
};
MemInfo parseMeminfo(std::string_view text);

// One "cpu" or "cpuN" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::string name;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  std::uint64_t total() const;
  // Everything but idle and iowait.
  std::uint64_t busy() const;
};

struct ProcStat {
  std::optional<CpuTimes> all;
  std::vector<CpuTimes> cpus;  // cpu0, cpu1 ... in the order listed
  std::optional<std::uint64_t> bootTime;  // btime, seconds since 1970
};
ProcStat parseStat(std::string_view text);

// One line of /proc/diskstats.
struct DiskStats {
  unsigned major = 0;
  unsigned minor = 0;
  std::string name;
  std::uint64_t reads = 0, sectorsRead = 0, msReading = 0;
  std::uint64_t writes = 0, sectorsWritten = 0, msWriting = 0;
  std::uint64_t msDoingIo = 0;
};
std::vector<DiskStats> parseDiskstats(std::string_view text);

// /proc/sys/fs/file-nr: open file handles.
struct FileNr {
  std::uint64_t allocated = 0;
  std::uint64_t unused = 0;
  std::uint64_t maximum = 0;
};
std::optional<FileNr> parseFileNr(std::string_view text);

// The number of threads (scheduling entities) from /proc/loadavg ("0.1 0.2 0.3 2/345 6789" gives 345).
std::optional<std::uint64_t> parseLoadavgThreads(std::string_view text);

// One logical processor of /proc/cpuinfo; fields the text lacks stay empty.
struct CpuInfoEntry {
  std::optional<unsigned> processor;
  std::string vendor;
  std::string modelName;
  std::optional<unsigned> family, model, stepping;
  std::optional<double> mhz;
  std::optional<std::uint64_t> cacheKb;
  std::optional<unsigned> physicalId, coreId, cores, siblings;
  std::optional<unsigned> addressBits;  // virtual address width
  bool longMode = false;  // the "lm" flag: a 64-bit processor
};
std::vector<CpuInfoEntry> parseCpuinfo(std::string_view text);

// /proc/<pid>/stat: the fields after the command, which is in parentheses and may hold anything, blanks
// and ")" included (the last ")" ends it). Times are in clock ticks, rss in pages.
struct PidStat {
  std::uint32_t pid = 0;
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0, stime = 0;
  std::int64_t priority = 0, nice = 0;
  std::uint64_t threads = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot
  std::uint64_t rssPages = 0;
  std::uint64_t minorFaults = 0, majorFaults = 0;
};
std::optional<PidStat> parsePidStat(std::string_view text);

// /proc/<pid>/io: the bytes the process read and wrote through any call (rchar, wchar); a missing field
// is left out.
struct PidIo {
  std::optional<std::uint64_t> readBytes;
  std::optional<std::uint64_t> writtenBytes;
};
PidIo parsePidIo(std::string_view text);

// The class of an ELF file from its first bytes: 32 or 64, nothing for another format.
std::optional<unsigned> elfClass(std::string_view header);

// /proc/<pid>/cmdline: the arguments, each ended by a zero byte (a last one may lack it).
std::vector<std::string> parseCmdline(std::string_view bytes);

// A sysfs file holding one unsigned decimal number (surrounding blanks and a line end allowed);
// nothing for a negative or malformed one.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// A sysfs text value without its line end and surrounding blanks.
std::string trimmedLine(std::string_view text);

}  // namespace kes::live
