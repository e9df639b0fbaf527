// Runs of one definition at once, as kesconsole processes on a network made by make-network: the
// second is refused and the record keeps the first run's history whole, and a run killed on its way
// leaves the record free for the next.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "console/tests/process.h"
#include "platform/testing/temp_root.h"

namespace kes::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDefinition = "C:\\Demo\\Demo Inventory.ksa";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class RunLockTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    user_.emplace("KESTRAVA_USER", "KESDEMO\\demoadmin");
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
    const Outcome made = Process(logs_,
                                 {"--computers", "12", "--admin-computer", "TESTHOST", "--admin-user", "demoadmin",
                                  root_.string()},
                                 {}, MAKE_NETWORK_PROGRAM)
                             .Wait();
    ASSERT_EQ(made.exit, 0) << made.err;
    fs::create_directories(Drive() / "Demo");
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Inventory.ksa", Drive() / "Demo" / "Demo Inventory.ksa");
  }
  void TearDown() override {
    user_.reset();
    TempRootTest::TearDown();
  }

  fs::path Drive() const { return root_ / "hosts" / "TESTHOST" / "drive_c"; }
  fs::path Output() const { return Drive() / "Demo" / "Reports" / "Demo Inventory"; }
  std::string Log() const { return ReadFile(Output() / "Demo Inventory_log.xml"); }

  Outcome Kesconsole(const std::vector<std::string>& args) { return Process(logs_, args, {}).Wait(); }

  fs::path logs_;

 private:
  std::optional<ScopedEnv> user_;
};

TEST_F(RunLockTest, ASecondRunWhileTheFirstGoesOnIsRefusedAndTheRecordKeepsEveryRun) {
  // The slow laptop keeps the first run going until the hang limit aborts it.
  Process first(logs_, {"run", kDefinition}, {});
  // Its nodes run only once it holds the folder.
  ASSERT_TRUE(WaitFor([&] { return first.Err().find("Processing nodes") != std::string::npos; }, 60s)) << first.Err();

  const Outcome second = Kesconsole({"run", kDefinition});
  EXPECT_NE(second.exit, 0) << second.err;
  EXPECT_NE(second.err.find("\"Demo Inventory\" is already running (process " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Completed"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  // The slow laptop's node was aborted: a run with a failed node ends with 1.
  const Outcome ended = first.Wait();
  ASSERT_EQ(ended.exit, 1) << ended.err;
  EXPECT_NE(ended.err.find("Completed"), std::string::npos) << ended.err;
  EXPECT_EQ(Count(Log(), "<RunStat>"), 1u) << Log();
  EXPECT_TRUE(ReadFile(Output() / "Console - Demo Inventory.txt").starts_with("Name   \t\t>\tDemo Inventory\n"));

  const Outcome third = Kesconsole({"run", kDefinition});
  ASSERT_EQ(third.exit, 1) << third.err;
  EXPECT_NE(third.err.find("Completed"), std::string::npos) << third.err;
  EXPECT_EQ(Count(Log(), "<RunStat>"), 2u) << Log();
  EXPECT_FALSE(fs::exists(Output() / "Run.lock"));
}

TEST_F(RunLockTest, AKilledRunLeavesNoLockBehind) {
  Process killed(logs_, {"run", kDefinition}, {});
  // Killed while its nodes run, holding the folder.
  ASSERT_TRUE(WaitFor([&] { return killed.Err().find("Processing nodes") != std::string::npos; }, 60s)) << killed.Err();
  ASSERT_TRUE(fs::exists(Output() / "Run.lock"));
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.Wait().exit, 128 + SIGKILL);

  const Outcome next = Kesconsole({"run", kDefinition});
  ASSERT_EQ(next.exit, 1) << next.err;
  EXPECT_NE(next.err.find("Completed"), std::string::npos) << next.err;
  EXPECT_EQ(Count(Log(), "<RunStat>"), 1u) << Log();
  EXPECT_FALSE(fs::exists(Output() / "Run.lock"));
}

TEST_F(RunLockTest, AReportDuringARunIsRefusedAndAfterItSharesTheRecord) {
  const Outcome done = Kesconsole({"run", kDefinition});
  ASSERT_EQ(done.exit, 1) << done.err;
  // While a second run writes the record, a report is refused rather than read half of it.
  Process running(logs_, {"run", kDefinition}, {});
  ASSERT_TRUE(WaitFor([&] { return running.Err().find("Processing nodes") != std::string::npos; }, 60s))
      << running.Err();
  const Outcome refused = Kesconsole({"report", kDefinition, "--format", "xml"});
  EXPECT_NE(refused.exit, 0) << refused.err;
  EXPECT_NE(refused.err.find("\"Demo Inventory\" is already running (process " + std::to_string(running.pid()) + ")"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  ASSERT_EQ(running.Wait().exit, 1);

  // Once it has ended, reports share the record and leave no lock behind.
  const Outcome report = Kesconsole({"report", kDefinition, "--format", "xml"});
  ASSERT_EQ(report.exit, 0) << report.err;
  EXPECT_NE(report.out, "");
  EXPECT_FALSE(fs::exists(Output() / "Run.lock"));
}

}  // namespace
}  // namespace kes::testing
