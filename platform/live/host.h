// The Linux host's own facts, read from /proc, /sys and statvfs for the machine root of the host itself:
// memory, processor times, disks, open handles, processes and threads, network interfaces, the
// processors and the firmware's identity. Read-only; a missing file or field leaves its value out,
// never a crash. Every call reads afresh; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/live/procfs.h"

namespace kes::live {

// Where the host's facts are read; tests point these at folders of their own.
struct Sources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readText(const std::filesystem::path& file);

MemInfo readMeminfo(const Sources& s = {});
ProcStat readStat(const Sources& s = {});
std::vector<DiskStats> readDiskstats(const Sources& s = {});
std::optional<FileNr> readFileNr(const Sources& s = {});
std::vector<CpuInfoEntry> readCpuinfo(const Sources& s = {});
// Running processes (the numbered folders of /proc) and threads (/proc/loadavg).
std::optional<std::uint64_t> countProcesses(const Sources& s = {});
std::optional<std::uint64_t> countThreads(const Sources& s = {});

// One process of /proc: its stat line and its arguments (empty for kernel threads and for processes whose
// arguments cannot be read).
struct LiveProcess {
  PidStat stat;
  std::vector<std::string> args;
};
// Every process that can be read, in pid order; one that ends while being read is left out.
std::vector<LiveProcess> readProcesses(const Sources& s = {});
std::optional<LiveProcess> readProcess(std::uint32_t pid, const Sources& s = {});
// A process's I/O counters and the class of its executable; empty when this process may not read them.
PidIo readProcessIo(std::uint32_t pid, const Sources& s = {});
std::optional<unsigned> readExecutableClass(std::uint32_t pid, const Sources& s = {});

// One entry of /sys/class/net.
struct NetInterface {
  std::string name;
  bool loopback = false;  // type 772, or the loopback flag
  std::optional<std::uint64_t> rxBytes;
  std::optional<std::uint64_t> txBytes;
  std::optional<std::uint64_t> speedMbps;  // unreadable or -1 for virtual links: empty
  std::string address;                     // "52:54:00:12:34:56"
};
// In name order.
std::vector<NetInterface> readInterfaces(const Sources& s = {});

// statvfs of a folder, in bytes.
struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;       // for the super-user
  std::uint64_t available = 0;  // for this process
};
std::optional<VolumeSpace> readVolumeSpace(const std::filesystem::path& folder);

// The /proc/diskstats name of the block device that holds a folder (found through /sys/dev/block).
std::optional<std::string> blockDeviceOf(const std::filesystem::path& folder, const Sources& s = {});

// The readable files of /sys/class/dmi/id (bios_vendor, board_name, product_uuid ...), trimmed; files
// that need privileges or do not exist are left out.
std::map<std::string, std::string> readDmi(const Sources& s = {});

}  // namespace kes::live
