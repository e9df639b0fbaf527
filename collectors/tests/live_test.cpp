// The collectors on the Linux host's own root: its console user is found as any session user is, through
// the process list that holds /proc, and the free space of its C: is that of the file system under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "platform/fs/root.h"
#include "platform/live/host.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/tests/host_root.h"
#include "platform/volumes/volumes.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

class HostCollectorTest : public kes::testing::HostRootTest {};

TEST_F(HostCollectorTest, TheConsoleUserIsFoundThroughTheProcessList) {
  std::vector<kes::processes::ProcessRecord> all;
  ASSERT_EQ(kes::processes::Processes(host_).list(all), 0u);
  const DWORD self = static_cast<DWORD>(::getpid());
  ASSERT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.real && p.pid == self; }));

  DWORD console = 0;
  ASSERT_TRUE(GetActiveConsoleSessionId(host_, console, false));
  kes::accounts::TokenPtr token;
  ASSERT_EQ(OpenSessionUserToken(host_, token, console), 0u);
  const std::u16string linuxUser = kes::fs::userName();
  const std::u16string expected = kes::fs::computerName() + u"\\" + linuxUser.substr(linuxUser.rfind(u'\\') + 1);
  EXPECT_EQ(token->domain() + u"\\" + token->name(), expected);
  std::u16string name;
  ASSERT_EQ(GetLoggedOnUser(host_, name, console), 0u);
  EXPECT_EQ(name, expected);
  // This test process runs in the services' session, where nobody is logged on.
  DWORD session = 7;
  ASSERT_EQ(GetProcessSessionId(host_, self, session), 0u);
  EXPECT_EQ(session, 0u);
  ASSERT_EQ(GetLoggedOnUser(host_, name, static_cast<DWORD>(-1)), 0u);
  EXPECT_EQ(name, u"");
}

TEST_F(HostCollectorTest, FreeSpaceOfCAgreesWithStatvfs) {
  const kes::volumes::Volumes volumes(host_);
  const auto statvfs = kes::live::readVolumeSpace(host_.folder() / "drive_c");
  ASSERT_TRUE(statvfs);
  // Other processes write meanwhile: free space agrees within a few megabytes.
  constexpr double kSlack = 64.0 * 1024 * 1024;
  const std::u16string paths[] = {u"C:", u"C:\\Windows", u"\\\\" + host_.name() + u"\\C$\\"};
  for (const std::u16string& path : paths) {
    kes::volumes::DiskSpace space;
    ASSERT_EQ(volumes.diskFreeSpace(path, space), 0u);
    EXPECT_EQ(space.totalBytes, statvfs->total);
    EXPECT_NEAR(static_cast<double>(space.totalFreeBytes), static_cast<double>(statvfs->free), kSlack);
    EXPECT_NEAR(static_cast<double>(space.freeBytesAvailable), static_cast<double>(statvfs->available), kSlack);
  }
}

}  // namespace
