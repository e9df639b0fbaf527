// Test support for the central client's tests: a fresh network root holding one computer, its
// machine, and registry shortcuts for the policy and product keys the settings are read from.
#pragma once

#include <string>

#include "agent/central/settings.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::agent::central::testing {

class CentralTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    kes::testing::TempRootTest::SetUp();
    ASSERT_EQ(machine::Machine::open({}, computer_), ERROR_SUCCESS);
  }

  registry::Key Create(registry::Hive hive, const std::u16string& path) {
    registry::Registry reg;
    registry::Key key;
    EXPECT_EQ(registry::Registry::open(reg, computer_.name()), ERROR_SUCCESS);
    EXPECT_EQ(reg.createKey(hive, path, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    return key;
  }
  registry::Key Policy(const char16_t* section) {
    return Create(registry::Hive::LocalMachine, text::formatW(u"%s\\%s", kPolicyRoot, section));
  }
  // The product key of the account the test process runs as, or of another one.
  registry::Key Product(const char16_t* section, const std::u16string& sid = OwnAccountSid()) {
    return Create(registry::Hive::Users, text::formatW(kProductKeyFormat, sid.c_str(), section));
  }

  kes::testing::ScopedEnv computerName_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  machine::Machine computer_;
};

}  // namespace kes::agent::central::testing
