// The hold on a run record's folder: one host and one run of this process share it, anything more is
// refused, another holder's lock refuses this process with its process id, and letting go removes the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "outside/kesbase/uxfiles.h"
#include "scopeaction/engine/record/runlock.h"
#include "scopeaction/engine/record/tests/record_fixture.h"

namespace kes::testing {
namespace {

using nsScopeActionData::CKesSA_RunLock;

TEST_F(RecordTest, TheRunLockHoldsAFolderForOneHostAndOneRunOfThisProcess) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(Folder()));
  const std::filesystem::path file = FolderPath() / "Run.lock";
  const DWORD self = static_cast<DWORD>(::getpid());
  CKesSA_RunLock host, run, secondRun, secondHost;
  DWORD holder = 0;
  ASSERT_EQ(host.Acquire(Folder(), CKesSA_RunLock::RLH_HOST), 0u);
  EXPECT_EQ(ReadAll(file), std::to_string(self) + "\n");
  EXPECT_EQ(run.Acquire(Folder(), CKesSA_RunLock::RLH_RUN), 0u);
  EXPECT_EQ(secondRun.Acquire(Folder(), CKesSA_RunLock::RLH_RUN, &holder), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(holder, self);
  EXPECT_EQ(secondHost.Acquire(Folder(), CKesSA_RunLock::RLH_HOST), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(secondRun.IsHeld());

  // The host's hold outlives its first run and serves the next.
  run.Release();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(secondRun.Acquire(Folder(), CKesSA_RunLock::RLH_RUN), 0u);
  host.Release();
  secondRun.Release();
  EXPECT_FALSE(std::filesystem::exists(file));

  // Another holder's lock, as another process would take it, and the file it leaves when it dies.
  const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "4242\n", 5), 5);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &whole), 0);
  EXPECT_EQ(host.Acquire(Folder(), CKesSA_RunLock::RLH_HOST, &holder), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(holder, 4242u);
  EXPECT_EQ(CKesSA_RunLock::BusyText(QStringLiteral("Disk Audit"), holder, Folder()),
            QStringLiteral("The scope action \"Disk Audit\" is already running (process 4242); its run record in "
                           "C:\\Output\\Disk Audit is left to that run."));
  ::close(other);
  EXPECT_EQ(run.Acquire(Folder(), CKesSA_RunLock::RLH_RUN), 0u);
  EXPECT_EQ(ReadAll(file), std::to_string(self) + "\n");
  run.Release();
  EXPECT_FALSE(std::filesystem::exists(file));

  // Nothing to hold where there is no folder.
  EXPECT_NE(run.Acquire(QStringLiteral("C:\\Missing\\Folder"), CKesSA_RunLock::RLH_RUN), 0u);
  EXPECT_NE(run.Acquire(QStringLiteral("\\Disk Audit"), CKesSA_RunLock::RLH_RUN), 0u);
  EXPECT_FALSE(run.IsHeld());
}

}  // namespace
}  // namespace kes::testing
