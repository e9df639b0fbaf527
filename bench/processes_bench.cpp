// The Linux host's process list through the process table (the simulated rows and shells of its root, then
// /proc read and converted into records) beside a raw /proc scan of the same fields (stat and cmdline of
// every process), in the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "platform/processes/processes.h"

namespace {

struct BenchRoot {
  BenchRoot() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::abort();
    ::setenv("KESTRAVA_COMPUTERNAME", host, 1);
    path = pattern;
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& benchRoot() {
  static const BenchRoot root;
  return root.path;
}

void BM_ProcessTable(benchmark::State& state) {
  benchRoot();
  kes::processes::Processes host;
  if (kes::processes::Processes::open(u"", host) || !host.machine().live()) {
    state.SkipWithError("no live root");
    return;
  }
  std::vector<kes::processes::ProcessRecord> rows;
  for (auto _ : state) {
    if (host.list(rows)) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["processes"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_ProcessTable);

struct RawRow {
  unsigned pid = 0, ppid = 0;
  char comm[64] = {};
  unsigned long utime = 0, stime = 0, threads = 0, start = 0;
  long nice = 0, rss = 0;
  std::string cmdline;
};

bool readAll(const char* file, char* buffer, std::size_t size, std::size_t& n) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buffer, size - 1);
  ::close(fd);
  if (got < 0) return false;
  n = static_cast<std::size_t>(got);
  buffer[n] = 0;
  return true;
}

void BM_RawProcScan(benchmark::State& state) {
  std::vector<RawRow> rows;
  char buffer[8192];
  char file[300];
  for (auto _ : state) {
    rows.clear();
    DIR* dir = ::opendir("/proc");
    if (!dir) {
      state.SkipWithError("no /proc");
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::size_t n = 0;
      std::snprintf(file, sizeof file, "/proc/%s/stat", e->d_name);
      if (!readAll(file, buffer, sizeof buffer, n)) continue;
      RawRow r;
      const char* open = std::strchr(buffer, '(');
      const char* close = std::strrchr(buffer, ')');
      if (!open || !close) continue;
      r.pid = static_cast<unsigned>(std::strtoul(buffer, nullptr, 10));
      std::memcpy(r.comm, open + 1, std::min<std::size_t>(static_cast<std::size_t>(close - open - 1), 63));
      char st = 0;
      if (std::sscanf(close + 2, "%c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %ld %lu %*d %lu %*u %ld",
                      &st, &r.ppid, &r.utime, &r.stime, &r.nice, &r.threads, &r.start, &r.rss) != 8)
        continue;
      std::snprintf(file, sizeof file, "/proc/%s/cmdline", e->d_name);
      if (readAll(file, buffer, sizeof buffer, n)) r.cmdline.assign(buffer, n);
      rows.push_back(std::move(r));
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["processes"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_RawProcScan);

}  // namespace
