// Test support for the collectors: the fixture network with the machines' clock held still, computers
// opened by name, and the golden listings kept beside the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"

namespace kes::testing {

inline std::string CollectorGolden(const std::string& name) {
  std::ifstream file(std::string(KES_COLLECTORS_GOLDEN) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Compares a listing with its golden file; KES_WRITE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  if (const char* write = std::getenv("KES_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream(std::string(KES_COLLECTORS_GOLDEN) + "/" + name, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, CollectorGolden(name)) << name;
}

class CollectorTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<machine::ManualClock>(130020000000000000ULL, 1000);
    machine::setClock(clock_);
  }
  void TearDown() override {
    machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }
  machine::Machine Open(std::u16string_view name) {
    machine::Machine computer;
    EXPECT_EQ(machine::Machine::open(name, computer), 0u);
    return computer;
  }
  std::shared_ptr<machine::ManualClock> clock_;
};

}  // namespace kes::testing
