// Writes through the directory's writer on a 10,000-entry directory.ldif (each locks, reads the file
// again, changes one value, checks that the result loads, and replaces the file through a synced
// temporary file) beside rewriting the same bytes alone (write, fsync, rename).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/janitor.h"
#include "platform/directory/writer.h"

namespace {

constexpr int kEntries = 10000;

struct BenchFolder {
  BenchFolder() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::u16string userDn(int i) {
  const std::string number = std::to_string(i);
  return u"CN=User " + std::u16string(number.begin(), number.end()) + u",OU=Staff,DC=bench,DC=test";
}

// A domain, one OU and users filling it up to kEntries entries.
std::string directoryText() {
  std::ostringstream out;
  out << "version: 1\n\ndn: DC=bench,DC=test\nobjectClass: top\nobjectClass: domainDNS\ndc: bench\nnETBIOSName: BENCH\n\n"
      << "dn: OU=Staff,DC=bench,DC=test\nobjectClass: top\nobjectClass: organizationalUnit\nou: Staff\n\n";
  for (int i = 0; i < kEntries - 2; ++i)
    out << "dn: CN=User " << i << ",OU=Staff,DC=bench,DC=test\nobjectClass: top\nobjectClass: user\ncn: User " << i
        << "\nsAMAccountName: user" << i << "\ndescription: Staff member number " << i << "\n\n";
  return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void BM_DirectoryWriterPut(benchmark::State& state) {
  const BenchFolder folder;
  const std::filesystem::path file = folder.path / "directory.ldif";
  writeFile(file, directoryText());
  const kes::directory::DirectoryWriter writer(file);
  int n = 0;
  for (auto _ : state) {
    const int i = n++;
    if (const DWORD error = writer.put(userDn(i * 7 % (kEntries - 2)), u"description", {"changed " + std::to_string(i)})) {
      state.SkipWithError(("write failed: " + std::to_string(error)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file, ec));
}
BENCHMARK(BM_DirectoryWriterPut)->Unit(benchmark::kMillisecond);

void BM_RewriteSameBytes(benchmark::State& state) {
  const BenchFolder folder;
  const std::filesystem::path file = folder.path / "directory.ldif";
  const std::filesystem::path next = folder.path / "directory.ldif.new";
  const std::string text = directoryText();
  writeFile(file, text);
  for (auto _ : state) {
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
    if (std::rename(next.c_str(), file.c_str()) != 0) state.SkipWithError("rename failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RewriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
