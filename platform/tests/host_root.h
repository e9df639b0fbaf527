// Test support: a fresh network root in which this process is the Linux host's own computer, whose root
// answers from live data.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/temp_root.h"

namespace kes::testing {

// MemTotal of /proc/meminfo in KB; 0 when it cannot be read.
inline std::uint64_t MemTotalKb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  while (meminfo >> key >> value) {
    if (key == "MemTotal:") return value;
    meminfo.ignore(256, '\n');
  }
  return 0;
}

class HostRootTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    self_.emplace("KESTRAVA_COMPUTERNAME", std::string(name));
    ASSERT_EQ(machine::Machine::open(u"", host_), 0u);
    ASSERT_TRUE(host_.live());
  }
  std::optional<ScopedEnv> self_;
  machine::Machine host_;
};

}  // namespace kes::testing
