// Test support for KesBase's file code: a fresh copy of the fixture network with this computer TESTHOST,
// a program folder of the test's own, file helpers, and a failing write made on purpose.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <QString>

#include "platform/testing/network_root.h"
#include "platform/text/qstring.h"

namespace kes::testing {

inline QString Q(const char16_t* text) { return kes::text::toQString(text); }

class KesBaseFilesTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    program_ = root_ / "program";
    std::filesystem::create_directories(program_);
    programEnv_.emplace("KESTRAVA_PROGRAM_DIR", program_.string());
  }

  // The Linux folder of a computer's drive C:.
  std::filesystem::path Drive(const char* computer = "TESTHOST") const { return root_ / "hosts" / computer / "drive_c"; }

  static QString Text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The names in a folder, temporary files included.
  static std::set<std::string> Names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  std::filesystem::path program_;

 private:
  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
  std::optional<ScopedEnv> programEnv_;
};

// Writes past `bytes` fail with EFBIG while this lives (the process's file-size limit; works for root
// too, where permissions would not stop a write).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

}  // namespace kes::testing
