// Test support: a test with a fresh network root and an agent harness over it (agent_harness.h), and
// the root's machines opened by name.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "agent/host/testing/agent_harness.h"
#include "platform/machine/machine.h"
#include "platform/services/services.h"
#include "platform/tests/temp_root.h"

namespace kes::agent::testing {

class AgentRootTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    harness_ = std::make_unique<AgentHarness>(root_);
  }
  void TearDown() override {
    harness_.reset();
    TempRootTest::TearDown();
  }
  machine::Machine Open(std::u16string_view name) {
    machine::Machine m;
    EXPECT_EQ(machine::Machine::open(name, m), 0u);
    return m;
  }
  // The start type of the computer's agent service; 0xFFFFFFFF when it cannot be read.
  DWORD AgentStartType(std::u16string_view computer) {
    services::ServiceManager scm;
    services::Service agent;
    services::ServiceConfig config;
    if (services::ServiceManager::open(computer, SC_MANAGER_ALL_ACCESS, scm) ||
        scm.openService(u"Agentwright", SERVICE_QUERY_CONFIG, agent) || agent.config(config))
      return 0xFFFFFFFFu;
    return config.startType;
  }

  std::unique_ptr<AgentHarness> harness_;
};

}  // namespace kes::agent::testing
