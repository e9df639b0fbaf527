// Test support: a fresh network root with PC01's machine open and a harness for its agent, which a test
// starts as it needs; the agent is stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "agent/host/testing/harness_test.h"
#include "platform/machine/machine.h"

namespace kes::agent::testing {

class Pc01AgentTest : public AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    ASSERT_EQ(machine::Machine::open(u"PC01", pc_), 0u);
  }
  void TearDown() override {
    if (harness_ && harness_->Running(u"PC01")) {
      EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
    }
    AgentHarnessTest::TearDown();
  }

  machine::Machine pc_;
};

}  // namespace kes::agent::testing
