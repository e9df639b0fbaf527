// A real agentwright killed in the middle of an upload (command 84): the target is the old file or the
// new one, never a part, and no file beside it can be taken for either.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/harness_test.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/frame.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a file of the folder that the process holds open has reached `size` bytes.
bool HoldsFileOfSize(pid_t pid, const fs::path& folder, std::uintmax_t size) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat facts {};
    if (fs::read_symlink(fd.path(), ec).parent_path() == folder && ::stat(fd.path().c_str(), &facts) == 0 &&
        S_ISREG(facts.st_mode) && static_cast<std::uintmax_t>(facts.st_size) == size)
      return true;
  }
  return false;
}

class AgentUploadTest : public AgentHarnessTest {};

}  // namespace

TEST_F(AgentUploadTest, AnAgentKilledMidUploadLeavesTheOldFileAndTheNextUploadTheNewOne) {
  const fs::path folder = root_ / "hosts" / "PC01" / "drive_c" / "Reports";
  fs::create_directories(folder);
  const std::string before(4 << 20, 'o'), after(4 << 20, 'n');
  std::ofstream(folder / "report.bin", std::ios::binary) << before;
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  {
    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    KesCSFrame upload;
    upload.ID = 84;
    upload.AddDataString(std::u16string_view(u"C:\\Reports\\report.bin"));
    ASSERT_EQ(admin.SendFrame(upload), 0u);
    ASSERT_TRUE(SendChunks(admin, std::string_view(after).substr(0, 2 << 20)));
    // Killed once the agent holds half of the new file.
    bool half = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !(half = HoldsFileOfSize(pid, fs::canonical(folder), 2 << 20)) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(half);
    ASSERT_TRUE(harness_->Signal(u"PC01", SIGKILL));
    harness_->WaitExit(u"PC01", 10000);
  }
  const std::string kept = ReadAll(folder / "report.bin");
  EXPECT_TRUE(kept == before) << "the target holds " << kept.size() << " bytes, not the old file";
  EXPECT_EQ(Names(folder), std::vector<std::string>{"report.bin"});

  // The agent back, a whole upload replaces the file and leaves nothing beside it.
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  KesCSFrame answer;
  ASSERT_EQ(Upload(admin, u"C:\\Reports\\report.bin", after, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0u);
  EXPECT_TRUE(ReadAll(folder / "report.bin") == after) << "the target is not the new file";
  EXPECT_EQ(Names(folder), std::vector<std::string>{"report.bin"});
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}
