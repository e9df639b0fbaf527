// The agent's instance lock: held once per computer, and never taken through a link at its name, which
// would truncate and write whatever file the link leads to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/host/instancelock.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using kes::agent::host::AgentInstanceLock;

TEST(AgentInstanceLockTest, OneHolderAndNoLinkFollowed) {
  const kes::testing::TempFolder folder("kes-instancelock");
  ASSERT_FALSE(folder.path().empty());
  const fs::path machine = folder.path() / "PC01";
  {
    AgentInstanceLock first, second;
    pid_t holder = 0;
    ASSERT_EQ(first.Acquire(machine, holder), 0u);
    EXPECT_EQ(second.Acquire(machine, holder), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_EQ(holder, ::getpid());
  }
  EXPECT_FALSE(fs::exists(machine / "run" / "agentwright.pid")) << "a clean end takes the file";

  const fs::path elsewhere = folder.path() / "kept.txt";
  std::ofstream(elsewhere) << "not the agent's";
  fs::create_symlink(elsewhere, machine / "run" / "agentwright.pid");
  AgentInstanceLock linked;
  pid_t holder = 0;
  EXPECT_NE(linked.Acquire(machine, holder), 0u);
  std::ifstream in(elsewhere);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "not the agent's");
}

}  // namespace
