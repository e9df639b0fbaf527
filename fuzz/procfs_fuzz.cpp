// The /proc and /sys parsers on arbitrary contents: every parser reads the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/live/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kes::live;
  (void)parseMeminfo(text);
  const ProcStat s = parseStat(text);
  for (const auto& cpu : s.cpus) (void)(cpu.total() - cpu.busy());
  (void)parseDiskstats(text);
  (void)parseFileNr(text);
  (void)parseLoadavgThreads(text);
  (void)parseCpuinfo(text);
  (void)parseUnsigned(text);
  (void)trimmedLine(text);
  (void)parsePidStat(text);
  (void)parseCmdline(text);
  (void)parsePidIo(text);
  (void)elfClass(text);
  return 0;
}
