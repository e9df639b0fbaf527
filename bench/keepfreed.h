// A bench's main whose process keeps the memory it frees, so that every round measures the code and not
// the first touch of fresh pages, which on a virtual machine costs more than the work itself. Set first in
// main: set while statics start, it could come before the stores' own smaller setting
// (platform/sync/sqlite.h) and be overridden by it. Benches only.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace kes::bench {

// Runs the benches the command line names; 1 on an argument it does not take.
inline int runKeepingFreedMemory(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kes::bench
