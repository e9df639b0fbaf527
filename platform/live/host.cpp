#include "platform/live/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kes::live {
namespace {

// /proc and /sys files are small; anything larger than this is no file of theirs.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

constexpr unsigned kArphrdLoopback = 772;
constexpr unsigned kIffLoopback = 0x8;

constexpr const char* kDmiFiles[] = {
    "bios_vendor",  "bios_version", "bios_date",   "board_vendor", "board_name",     "board_version",
    "board_serial", "sys_vendor",   "product_name", "product_version", "product_serial", "product_uuid",
    "product_sku",  "chassis_type", "chassis_vendor", "chassis_serial",
};

bool numeric(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> readUnsigned(const std::filesystem::path& file) {
  const auto text = readText(file);
  return text ? parseUnsigned(*text) : std::nullopt;
}

// A small /proc file in one go, without a stream's cost: a process list reads two per process.
bool readSmall(const std::string& file, std::string& out) {
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<LiveProcess> readProcessIn(const std::string& dir, std::string& buffer) {
  if (!readSmall(dir + "/stat", buffer)) return std::nullopt;
  auto stat = parsePidStat(buffer);
  if (!stat) return std::nullopt;
  LiveProcess p{std::move(*stat), {}};
  if (readSmall(dir + "/cmdline", buffer)) p.args = parseCmdline(buffer);
  return p;
}

}  // namespace

std::vector<LiveProcess> readProcesses(const Sources& s) {
  std::vector<LiveProcess> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(s.proc, ec);
  if (ec) return out;
  std::string buffer;
  const std::string proc = s.proc.string() + "/";
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!numeric(name)) continue;
    if (auto p = readProcessIn(proc + name, buffer)) out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(), [](const LiveProcess& a, const LiveProcess& b) { return a.stat.pid < b.stat.pid; });
  return out;
}

std::optional<LiveProcess> readProcess(std::uint32_t pid, const Sources& s) {
  std::string buffer;
  auto p = readProcessIn(s.proc.string() + "/" + std::to_string(pid), buffer);
  if (p && p->stat.pid != pid) return std::nullopt;
  return p;
}

PidIo readProcessIo(std::uint32_t pid, const Sources& s) {
  std::string buffer;
  if (!readSmall(s.proc.string() + "/" + std::to_string(pid) + "/io", buffer)) return {};
  return parsePidIo(buffer);
}

std::optional<unsigned> readExecutableClass(std::uint32_t pid, const Sources& s) {
  const std::string file = s.proc.string() + "/" + std::to_string(pid) + "/exe";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char header[5];
  ssize_t n = 0;
  do {
    n = ::pread(fd, header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  return elfClass(std::string_view(header, sizeof header));
}

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > kMaxFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

MemInfo readMeminfo(const Sources& s) {
  const auto text = readText(s.proc / "meminfo");
  return text ? parseMeminfo(*text) : MemInfo{};
}

ProcStat readStat(const Sources& s) {
  const auto text = readText(s.proc / "stat");
  return text ? parseStat(*text) : ProcStat{};
}

std::vector<DiskStats> readDiskstats(const Sources& s) {
  const auto text = readText(s.proc / "diskstats");
  return text ? parseDiskstats(*text) : std::vector<DiskStats>{};
}

std::optional<FileNr> readFileNr(const Sources& s) {
  const auto text = readText(s.proc / "sys" / "fs" / "file-nr");
  return text ? parseFileNr(*text) : std::nullopt;
}

std::vector<CpuInfoEntry> readCpuinfo(const Sources& s) {
  const auto text = readText(s.proc / "cpuinfo");
  return text ? parseCpuinfo(*text) : std::vector<CpuInfoEntry>{};
}

std::optional<std::uint64_t> countProcesses(const Sources& s) {
  std::error_code ec;
  std::filesystem::directory_iterator it(s.proc, ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& entry : it)
    if (numeric(entry.path().filename().string())) ++count;
  return count;
}

std::optional<std::uint64_t> countThreads(const Sources& s) {
  const auto text = readText(s.proc / "loadavg");
  return text ? parseLoadavgThreads(*text) : std::nullopt;
}

std::vector<NetInterface> readInterfaces(const Sources& s) {
  std::vector<NetInterface> out;
  std::error_code ec;
  const std::filesystem::path net = s.sys / "class" / "net";
  for (const auto& entry : std::filesystem::directory_iterator(net, ec)) {
    const std::filesystem::path dir = entry.path();
    NetInterface i;
    i.name = dir.filename().string();
    const auto type = readUnsigned(dir / "type");
    const auto flagsText = readText(dir / "flags");
    std::uint64_t flags = 0;
    if (flagsText) {
      const std::string f = trimmedLine(*flagsText);
      if (f.starts_with("0x")) flags = std::strtoull(f.c_str() + 2, nullptr, 16);
    }
    i.loopback = (type && *type == kArphrdLoopback) || (flags & kIffLoopback);
    i.rxBytes = readUnsigned(dir / "statistics" / "rx_bytes");
    i.txBytes = readUnsigned(dir / "statistics" / "tx_bytes");
    i.speedMbps = readUnsigned(dir / "speed");
    if (const auto address = readText(dir / "address")) i.address = trimmedLine(*address);
    out.push_back(std::move(i));
  }
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  return out;
}

std::optional<VolumeSpace> readVolumeSpace(const std::filesystem::path& folder) {
  struct statvfs v{};
  if (::statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  const std::uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(v.f_blocks) * unit, static_cast<std::uint64_t>(v.f_bfree) * unit,
                     static_cast<std::uint64_t>(v.f_bavail) * unit};
}

std::optional<std::string> blockDeviceOf(const std::filesystem::path& folder, const Sources& s) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  const std::string id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(s.sys / "dev" / "block" / id, ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

std::map<std::string, std::string> readDmi(const Sources& s) {
  std::map<std::string, std::string> out;
  for (const char* name : kDmiFiles)
    if (const auto text = readText(s.sys / "class" / "dmi" / "id" / name)) {
      std::string value = trimmedLine(*text);
      if (!value.empty()) out.emplace(name, std::move(value));
    }
  return out;
}

}  // namespace kes::live
