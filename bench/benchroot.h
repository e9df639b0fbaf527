// A throw-away network root holding this computer's machine root, for benches that need one: made under
// the temporary folder with the computer's identity, removed when the bench ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/janitor.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"

namespace kes::bench {

[[noreturn]] inline void fail(const char* step) {
  std::fprintf(stderr, "bench set-up failed: %s\n", step);
  std::abort();
}

struct BenchRoot {
  BenchRoot() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "KESBENCH", 1);
    path = pattern;
    if (kes::machine::Machine::open(u"", computer)) fail("machine root");
    // The identity comes first: made after other stores on the host's root it fails (31).
    kes::machine::ComputerIdentity identity;
    kes::machine::IdentityRecord record;
    if (kes::machine::ComputerIdentity::open(u"", identity) || identity.read(record)) fail("identity");
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  std::filesystem::path path;
  kes::machine::Machine computer;
};

}  // namespace kes::bench
