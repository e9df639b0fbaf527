// Test support for the HTML reports: a fresh network root with this computer TESTHOST, a program folder
// of the test's own holding a small template folder, and console messages collected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "core/console.h"
#include "platform/testing/network_root.h"

namespace kes::testing {

class ReportFolderTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    program_ = root_ / "program";
    templates_ = program_ / "htmlTemplate";
    std::filesystem::create_directories(templates_ / "img");
    WriteAll(templates_ / "report_master.html", "<title>[*PAGETITLE*]</title>[*REPORT_BOBY*]");
    WriteAll(templates_ / "style.css", ".cat_color{}");
    WriteAll(templates_ / "img" / "noImage.png", "png");
    programEnv_.emplace("KESTRAVA_PROGRAM_DIR", program_.string());
    SetConsoleReceiver([this](UINT level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({level, text});
    });
  }
  void TearDown() override {
    SetConsoleReceiver({});
    NetworkRootTest::TearDown();
  }

  // The Linux folder of this computer's drive C:.
  std::filesystem::path Drive() const { return root_ / "hosts" / "TESTHOST" / "drive_c"; }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  struct Message {
    UINT level;
    std::string text;
  };
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  std::filesystem::path program_;
  std::filesystem::path templates_;

 private:
  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  std::optional<ScopedEnv> programEnv_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace kes::testing
