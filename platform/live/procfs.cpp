#include "platform/live/procfs.h"

#include <charconv>
#include <limits>

namespace kes::live {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn(line) for every line of the text.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view s) {
  // from_chars for double is not in every standard library this builds with; digits and one point only.
  std::uint64_t whole = 0, fraction = 0, scale = 1;
  std::size_t i = 0;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) {
    if (whole > std::numeric_limits<std::uint64_t>::max() / 10 - 10) return std::nullopt;
    whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true)
      if (scale < 1000000000000ULL) {
        fraction = fraction * 10 + static_cast<unsigned>(s[i] - '0');
        scale *= 10;
      }
  }
  if (!digits || i != s.size()) return std::nullopt;
  return static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale);
}

// "Name:  1234 kB" as bytes.
std::optional<std::uint64_t> kilobytes(std::string_view value) {
  const auto parts = words(value);
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  const auto n = number<std::uint64_t>(parts[0]);
  if (!n) return std::nullopt;
  if (parts.size() == 1) return n;
  if (parts[1] != "kB" || *n > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *n * 1024;
}

}  // namespace

std::uint64_t CpuTimes::total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }

std::uint64_t CpuTimes::busy() const { return user + nice + system + irq + softirq + steal; }

MemInfo parseMeminfo(std::string_view text) {
  MemInfo out;
  struct Field {
    std::string_view name;
    std::optional<std::uint64_t> MemInfo::*member;
  };
  static constexpr Field kFields[] = {
      {"MemTotal", &MemInfo::total},         {"MemFree", &MemInfo::free},
      {"MemAvailable", &MemInfo::available}, {"SwapTotal", &MemInfo::swapTotal},
      {"SwapFree", &MemInfo::swapFree},      {"CommitLimit", &MemInfo::commitLimit},
      {"Committed_AS", &MemInfo::committed},
  };
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    for (const Field& f : kFields)
      if (f.name == name && !(out.*f.member)) out.*f.member = kilobytes(line.substr(colon + 1));
  });
  return out;
}

ProcStat parseStat(std::string_view text) {
  ProcStat out;
  forEachLine(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "btime" && w.size() == 2) {
      if (!out.bootTime) out.bootTime = number<std::uint64_t>(w[1]);
      return;
    }
    if (!w[0].starts_with("cpu") || w.size() < 5) return;
    const std::string_view suffix = w[0].substr(3);
    if (!suffix.empty() && !number<unsigned>(suffix)) return;
    CpuTimes t;
    t.name = std::string(w[0]);
    std::uint64_t* fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
    for (std::size_t i = 0; i < std::size(fields) && i + 1 < w.size(); ++i) {
      const auto v = number<std::uint64_t>(w[i + 1]);
      if (!v) return;
      *fields[i] = *v;
    }
    if (t.total() < t.idle) return;  // the sum wrapped: no readable line
    if (suffix.empty()) {
      if (!out.all) out.all = t;
    } else {
      out.cpus.push_back(std::move(t));
    }
  });
  return out;
}

std::vector<DiskStats> parseDiskstats(std::string_view text) {
  std::vector<DiskStats> out;
  forEachLine(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.size() < 14) return;
    DiskStats d;
    const auto major = number<unsigned>(w[0]), minor = number<unsigned>(w[1]);
    if (!major || !minor) return;
    d.major = *major;
    d.minor = *minor;
    d.name = std::string(w[2]);
    std::uint64_t* fields[] = {&d.reads,          nullptr,     &d.sectorsRead, &d.msReading, &d.writes, nullptr,
                               &d.sectorsWritten, &d.msWriting, nullptr,        &d.msDoingIo};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      const auto v = number<std::uint64_t>(w[3 + i]);
      if (!v) return;
      if (fields[i]) *fields[i] = *v;
    }
    out.push_back(std::move(d));
  });
  return out;
}

std::optional<FileNr> parseFileNr(std::string_view text) {
  const auto w = words(text);
  if (w.size() != 3) return std::nullopt;
  const auto a = number<std::uint64_t>(w[0]), u = number<std::uint64_t>(w[1]), m = number<std::uint64_t>(w[2]);
  if (!a || !u || !m) return std::nullopt;
  return FileNr{*a, *u, *m};
}

std::optional<std::uint64_t> parseLoadavgThreads(std::string_view text) {
  const auto w = words(text);
  if (w.size() < 4) return std::nullopt;
  const std::size_t slash = w[3].find('/');
  if (slash == std::string_view::npos || !number<std::uint64_t>(w[3].substr(0, slash))) return std::nullopt;
  return number<std::uint64_t>(w[3].substr(slash + 1));
}

std::vector<CpuInfoEntry> parseCpuinfo(std::string_view text) {
  std::vector<CpuInfoEntry> out;
  CpuInfoEntry current;
  bool any = false;
  auto finish = [&] {
    if (any) out.push_back(std::move(current));
    current = CpuInfoEntry{};
    any = false;
  };
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trim(line).empty()) finish();
      return;
    }
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor" && any) finish();
    any = true;
    if (key == "processor") current.processor = number<unsigned>(value);
    else if (key == "vendor_id") current.vendor = std::string(value);
    else if (key == "model name") current.modelName = std::string(value);
    else if (key == "cpu family") current.family = number<unsigned>(value);
    else if (key == "model") current.model = number<unsigned>(value);
    else if (key == "stepping") current.stepping = number<unsigned>(value);
    else if (key == "cpu MHz") current.mhz = decimal(value);
    else if (key == "physical id") current.physicalId = number<unsigned>(value);
    else if (key == "core id") current.coreId = number<unsigned>(value);
    else if (key == "cpu cores") current.cores = number<unsigned>(value);
    else if (key == "siblings") current.siblings = number<unsigned>(value);
    else if (key == "cache size") {
      const auto w = words(value);
      if (w.size() == 2 && w[1] == "KB") current.cacheKb = number<std::uint64_t>(w[0]);
    } else if (key == "flags") {
      for (const auto flag : words(value))
        if (flag == "lm") current.longMode = true;
    } else if (key == "address sizes") {
      // "48 bits physical, 48 bits virtual"
      const auto w = words(value);
      for (std::size_t i = 2; i < w.size(); ++i)
        if (w[i] == "virtual" && w[i - 1] == "bits") current.addressBits = number<unsigned>(w[i - 2]);
    }
  });
  finish();
  return out;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) { return number<std::uint64_t>(trim(text)); }

std::string trimmedLine(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(trim(text.substr(0, end)));
}

std::optional<PidStat> parsePidStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat out;
  const auto pid = number<std::uint32_t>(trim(text.substr(0, open)));
  if (!pid) return std::nullopt;
  out.pid = *pid;
  out.comm = std::string(text.substr(open + 1, close - open - 1));
  // Field 3 (state) is rest[0]; field n is rest[n - 3].
  const std::vector<std::string_view> rest = words(text.substr(close + 1));
  if (rest.size() < 22 || rest[0].size() != 1) return std::nullopt;
  const auto ppid = number<std::uint32_t>(rest[1]);
  const auto utime = number<std::uint64_t>(rest[11]);
  const auto stime = number<std::uint64_t>(rest[12]);
  const auto priority = number<std::int64_t>(rest[15]);
  const auto nice = number<std::int64_t>(rest[16]);
  const auto threads = number<std::uint64_t>(rest[17]);
  const auto start = number<std::uint64_t>(rest[19]);
  const auto rss = number<std::int64_t>(rest[21]);
  const auto minor = number<std::uint64_t>(rest[7]);
  const auto major = number<std::uint64_t>(rest[9]);
  if (!ppid || !utime || !stime || !priority || !nice || !threads || !start || !rss) return std::nullopt;
  out.state = rest[0][0];
  out.ppid = *ppid;
  out.utime = *utime;
  out.stime = *stime;
  out.priority = *priority;
  out.nice = *nice;
  out.threads = *threads;
  out.startTime = *start;
  out.rssPages = *rss < 0 ? 0 : static_cast<std::uint64_t>(*rss);
  out.minorFaults = minor.value_or(0);
  out.majorFaults = major.value_or(0);
  return out;
}

PidIo parsePidIo(std::string_view text) {
  PidIo out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const auto value = number<std::uint64_t>(trim(line.substr(colon + 1)));
    if (!value) continue;
    if (key == "rchar") out.readBytes = value;
    else if (key == "wchar") out.writtenBytes = value;
  }
  return out;
}

std::optional<unsigned> elfClass(std::string_view header) {
  if (header.size() < 5 || header.substr(0, 4) != std::string_view("\x7F" "ELF", 4)) return std::nullopt;
  if (header[4] == 1) return 32u;
  if (header[4] == 2) return 64u;
  return std::nullopt;
}

std::vector<std::string> parseCmdline(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    out.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kes::live
