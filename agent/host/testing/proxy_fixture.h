// Test support: a copy of the fixture network served in this process as PC01 (the agent's identity is
// the computer's SYSTEM) with a real helper proxy, whose helpers are the programs of this build (the
// including test target defines KES_PROGRAM_DIR, the folder of kessrvui and kestarms).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "agent/helpers/proxy.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"

namespace kes::agent::testing {

class HelperProxyTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    programs_.emplace("KESTRAVA_PROGRAM_DIR", KES_PROGRAM_DIR);
    computerName_.emplace("KESTRAVA_COMPUTERNAME", "PC01");
    accounts::setServiceProcess(true);
    ASSERT_EQ(machine::Machine::open(u"PC01", pc_), 0u);
    proxy_ = std::make_unique<helpers::KesServerUIProxy>(pc_);
  }
  void TearDown() override {
    proxy_.reset();
    accounts::setServiceProcess(false);
    programs_.reset();
    computerName_.reset();
    NetworkRootTest::TearDown();
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }

  machine::Machine pc_;
  std::unique_ptr<helpers::KesServerUIProxy> proxy_;

 private:
  std::optional<kes::testing::ScopedEnv> programs_, computerName_;
};

}  // namespace kes::agent::testing
