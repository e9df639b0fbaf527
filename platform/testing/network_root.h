// Test support: the fixture network (platform/tests/network: directory.ldif, addresses and the machine
// roots under hosts/ with their seed folders), copied into a fresh network root for each test.
#pragma once

#include <filesystem>

#include "platform/testing/temp_root.h"

namespace kes::testing {

inline std::filesystem::path networkFixture() { return KES_TEST_NETWORK; }

// Copies the fixture network into an existing network root, replacing files of the same name.
inline void copyNetworkFixture(const std::filesystem::path& root) {
  std::filesystem::copy(networkFixture(), root,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

class NetworkRootTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    copyNetworkFixture(root_);
  }
};

}  // namespace kes::testing
