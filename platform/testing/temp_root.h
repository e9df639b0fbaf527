// Test support: a fresh network root per test, and environment variables restored after a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kes::testing {

// Sets (or, with nullopt, unsets) one variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An empty folder of its own in the system's temporary folder ("<prefix>-XXXXXX"), removed with all it
// holds when the object goes; empty when none could be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // A thread or child still finishing the test's work may put a file back while the folder goes (a first
  // use of the network root seeds it): the folder is then taken again, so nothing of it stays behind.
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    for (int pass = 0; pass < kRemovals; ++pass) {
      std::filesystem::remove_all(path_, ec);
      if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr int kRemovals = 100;
  std::filesystem::path path_;
};

// Points KESTRAVA_ROOT at an empty folder of its own, so tests can run in parallel.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("kes-root");
    ASSERT_FALSE(folder_->path().empty());
    root_ = folder_->path();
    env_.emplace("KESTRAVA_ROOT", root_.string());
  }
  void TearDown() override {
    env_.reset();
    folder_.reset();
  }

  std::filesystem::path root_;

 private:
  std::optional<TempFolder> folder_;
  std::optional<ScopedEnv> env_;
};

}  // namespace kes::testing
