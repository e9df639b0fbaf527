#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/shell.h"
#include "platform/tests/temp_root.h"

namespace {

class ShellOpenTest : public kes::testing::TempRootTest {
 protected:
  void TearDown() override {
    kes::shell::setOpenHook(nullptr);
    TempRootTest::TearDown();
  }
};

TEST_F(ShellOpenTest, MissingFilesNeverReachTheOpener) {
  int calls = 0;
  kes::shell::setOpenHook([&](const std::filesystem::path&) -> std::intptr_t {
    ++calls;
    return kes::shell::kOpenStarted;
  });
  EXPECT_EQ(kes::shell::openFile(root_ / "missing.txt"), kes::shell::SE_ERR_FNF);
  EXPECT_EQ(calls, 0);

  const std::filesystem::path file = root_ / "report.txt";
  std::ofstream(file) << "report";
  EXPECT_EQ(kes::shell::openFile(file), kes::shell::kOpenStarted);
  EXPECT_EQ(calls, 1);
}

TEST_F(ShellOpenTest, WithoutAnOpenerOnThePathTheFileHasNoAssociation) {
  const std::filesystem::path file = root_ / "report.txt";
  std::ofstream(file) << "report";
  kes::testing::ScopedEnv path("PATH", (root_ / "empty").string());
  EXPECT_EQ(kes::shell::openFile(file), kes::shell::SE_ERR_NOASSOC);
}

}  // namespace
