// Test support: a fixture with a fresh network root, an AgentHarness over it, and the journal of its
// computers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"

namespace kes::agent::testing {

class AgentHarnessTest : public kes::testing::TempRootTest {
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
  std::int64_t LastSeq(const machine::Machine& m) {
    std::int64_t seq = 0;
    EXPECT_EQ(m.journal().lastSeq(seq), 0u);
    return seq;
  }
  // The journal's entries after seq; of one facility when it is given.
  std::vector<machine::JournalEntry> Since(const machine::Machine& m, std::int64_t seq,
                                           std::u16string_view facility = {}) {
    std::vector<machine::JournalEntry> all, out;
    EXPECT_EQ(m.journal().entries(seq, all), 0u);
    for (auto& e : all)
      if (facility.empty() || e.facility == facility) out.push_back(e);
    return out;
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
