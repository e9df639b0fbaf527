// Test support: a fresh network root whose directory.ldif is the test network's directory
// (platform/tests/network/directory.ldif), or a text the test writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/testing/temp_root.h"

namespace kes::testing {

inline std::filesystem::path directoryFixture() { return std::filesystem::path(KES_TEST_NETWORK) / "directory.ldif"; }

class DirectoryRootTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::copy_file(directoryFixture(), root_ / "directory.ldif");
  }

  // Replaces the file whole, as the directory's writers do.
  void writeDirectory(std::string_view ldif) {
    const std::filesystem::path next = root_ / "directory.ldif.new";
    std::ofstream(next, std::ios::binary) << ldif;
    std::filesystem::rename(next, root_ / "directory.ldif");
  }
};

}  // namespace kes::testing
