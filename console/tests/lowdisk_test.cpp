// The demo's definitions run by kesconsole, as its own process, on a network from make-network. The
// low-disk clean-up, with the low computer's temporary folder tampered with: whatever that folder holds,
// the run deletes nothing outside it, neither elsewhere on the computer's drive nor outside the network
// root; run again, it fails the computers it cleaned, as the README says. The inventory does not wait for
// the node it aborted at the hang limit; the spooler action through an agent link no agent answers says so,
// and its report shows the state it found, as the README says.
#include <gtest/gtest.h>

#include <QStringList>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "console/tests/demo_run.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

using Outcome = kes::testing::DemoOutcome;

// Every regular file below a folder (links not followed) with its content.
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), folder).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The README's text from the first words up to the next, blanks and line ends as one blank; empty when
// the first words are missing.
std::string ReadmeBetween(const std::string& first, const std::string& next) {
  std::ifstream in(KES_README, std::ios::binary);
  const std::string readme =
      std::regex_replace(std::string(std::istreambuf_iterator<char>(in), {}), std::regex("\\s+"), " ");
  const std::size_t at = readme.find(first);
  return at == std::string::npos ? std::string() : readme.substr(at, readme.find(next, at) - at);
}

// The Windows files of the computer's own temporary folder, taken out of a listing; how many there were.
std::size_t TakeTemporaryFiles(std::map<std::string, std::string>& files) {
  return std::erase_if(files, [](const auto& file) { return file.first.starts_with("Temp/~DF"); });
}

class LowDiskTamperTest : public kes::testing::TempRootTest {
 protected:
  // A network of its own in a folder of the test's root, with its outside folder beside it.
  void MakeNetwork(const std::string& folder) {
    network_ = root_ / folder / "network";
    outside_ = root_ / folder / "outside";
    const Outcome made = Start(MAKE_NETWORK_PROGRAM, {"--computers", "10", "--admin-computer", "TESTHOST",
                                                      "--admin-user", "demoadmin", network_.c_str()});
    ASSERT_EQ(made.exit, 0) << made.out;
    const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
    fs::create_directories(demo);
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Low Disk.ksa", demo / "Demo Low Disk.ksa");
    // The low computer's system drive, and a folder of this host's that no run may touch.
    drive_ = network_ / "hosts/ACC-WS01/drive_c";
    ASSERT_FALSE(Files(drive_ / "Temp").empty());
    Write(outside_ / "precious.doc", "precious");
    Write(outside_ / "~DF0001.tmp", "not the computer's");
    Write(outside_ / "Sub/deep.txt", "deep");
  }

  // A program run to its end with the network's environment; killed when it has not ended within the limit.
  Outcome Start(const std::string& program, const QStringList& args, int limitMs = 180000,
                const QString& link = QString()) {
    return kes::testing::RunOnDemoNetwork(network_, program, args, {limitMs, link});
  }

  fs::path network_, outside_, drive_;
};

TEST_F(LowDiskTamperTest, NothingOutsideTheTemporaryFolderIsDeleted) {
  const struct Case {
    const char* what;
    std::function<void(const fs::path& temp)> tamper;
  } cases[] = {
      {"C:\\Temp a link to a folder outside the network root",
       [this](const fs::path& temp) {
         fs::remove_all(temp);
         fs::create_directory_symlink(outside_, temp);
       }},
      {"C:\\Temp holding names of files elsewhere on the drive",
       [this](const fs::path& temp) {
         Write(drive_ / "victim.txt", "victim");
         Write(drive_ / "Users/Public/report.docx", "report");
         Write(temp / "..\\victim.txt", "");
         Write(temp / "..\\Users\\Public\\report.docx", "");
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNetwork("case" + std::to_string(++index));
    if (HasFatalFailure()) return;
    c.tamper(drive_ / "Temp");
    std::map<std::string, std::string> before = Files(drive_);
    const std::map<std::string, std::string> outside = Files(outside_);
    TakeTemporaryFiles(before);

    const fs::path definition = network_ / "hosts/TESTHOST/drive_c/Demo/Demo Low Disk.ksa";
    const Outcome run = Start(KESCONSOLE_PROGRAM, {QStringLiteral("run"), QString::fromStdString(definition.string())});
    // The network's slow and switched-off computers fail their nodes.
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_NE(run.out.find("Completed: 9 nodes"), std::string::npos) << run.out;

    EXPECT_EQ(Files(outside_), outside);
    std::map<std::string, std::string> after = Files(drive_);
    EXPECT_EQ(TakeTemporaryFiles(after), 0u) << "the computer's own temporary files go as usual";
    EXPECT_EQ(after, before);
  }
}

// A node aborted at the hang limit is not waited for: once the summary is out the run quits, saying it does
// not wait for that node's request. Here the request lasts five minutes.
TEST_F(LowDiskTamperTest, ARunQuitsWithoutWaitingForANodeAbortedAtTheHangLimit) {
  MakeNetwork("hang");
  if (HasFatalFailure()) return;
  // The slow computer answers after five minutes, far past the network's hang limit of a few seconds.
  const fs::path faults = network_ / "hosts/LT02/seed/faults.json";
  std::ifstream in(faults, std::ios::binary);
  const std::string slow(std::istreambuf_iterator<char>(in), {});
  const std::string slower = std::regex_replace(slow, std::regex("(\"delayMs\": *)\\d+"), "${1}300000");
  ASSERT_NE(slower, slow);
  Write(faults, slower);
  const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
  fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Inventory.ksa", demo / "Demo Inventory.ksa");

  // A hang guard only, ten times the run's usual length; a run that waited for the request would pass it.
  const Outcome run = Start(KESCONSOLE_PROGRAM,
                            {QStringLiteral("run"), QString::fromStdString((demo / "Demo Inventory.ksa").string())}, 60000);
  EXPECT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.out.find("  LT02: Operation aborted"), std::string::npos) << run.out;
  const std::size_t summary = run.out.find("Completed: ");
  ASSERT_NE(summary, std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("Quit without waiting for the requests of the aborted nodes\n")) << run.out;
}

// Through the agent link with no agent started, every node that fails says whose agent does not answer and
// where it was looked for, its conditions' errors as much as its reads'.
TEST_F(LowDiskTamperTest, ANodeWhoseAgentDoesNotAnswerSaysSoInWords) {
  MakeNetwork("noagent");
  if (HasFatalFailure()) return;
  const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
  fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Spooler.ksa", demo / "Demo Spooler.ksa");
  const QStringList spooler{QStringLiteral("run"), QString::fromStdString((demo / "Demo Spooler.ksa").string())};
  const Outcome run = Start(KESCONSOLE_PROGRAM, spooler, 180000, QStringLiteral("agent"));
  EXPECT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.out.find("  ACC-WS01: No agent of ACC-WS01 answers: the network's addresses have no line of it "
                         "(start its agent)."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("actively refused"), std::string::npos) << run.out;
}

// A query that finds nothing fails its node by the engine's rule: run again, the clean-up fails the
// computer it cleaned the first time, saying why, and the README says so where it describes the action.
TEST_F(LowDiskTamperTest, ARunAgainFailsTheComputersItCleanedAsTheReadmeSays) {
  MakeNetwork("again");
  if (HasFatalFailure()) return;
  const fs::path definition = network_ / "hosts/TESTHOST/drive_c/Demo/Demo Low Disk.ksa";
  const QStringList run{QStringLiteral("run"), QString::fromStdString(definition.string())};
  const Outcome first = Start(KESCONSOLE_PROGRAM, run);
  EXPECT_EQ(first.out.find("  ACC-WS01: "), std::string::npos) << first.out;
  std::map<std::string, std::string> left = Files(drive_);
  EXPECT_EQ(TakeTemporaryFiles(left), 0u) << first.out;

  const Outcome again = Start(KESCONSOLE_PROGRAM, run);
  EXPECT_EQ(again.exit, 1) << again.out;
  EXPECT_NE(again.out.find("  ACC-WS01: No object was found."), std::string::npos) << again.out;

  const std::string item = ReadmeBetween("2. a low-disk action", "3. a spooler action");
  ASSERT_NE(item, "");
  for (const char* said : {"fails its node with \"No object was found.\"",
                           "running the action again fails the computers it already cleaned"})
    EXPECT_NE(item.find(said), std::string::npos) << said << "\n" << item;
}

// A module's report values are read before its execute actions run: the spooler's report lists the service
// it started as it found it, "Stopped", and the README says so where it describes the action; the service
// was started all the same, as a second run that no longer finds it stopped shows.
TEST_F(LowDiskTamperTest, TheSpoolerReportShowsTheStateTheActionFoundAsTheReadmeSays) {
  MakeNetwork("spooler");
  if (HasFatalFailure()) return;
  const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
  fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Spooler.ksa", demo / "Demo Spooler.ksa");
  const QString definition = QString::fromStdString((demo / "Demo Spooler.ksa").string());
  const auto spoolerOf = [&](const char* computer) {
    const Outcome report = Start(KESCONSOLE_PROGRAM, {QStringLiteral("report"), definition, QStringLiteral("--format"),
                                                      QStringLiteral("text")});
    EXPECT_EQ(report.exit, 0) << report.out;
    std::string path = report.out.substr(0, report.out.size() - 1);
    path = path.substr(path.rfind('\n') + 1);
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const std::size_t at = text.find(std::string("/") + computer + " :");
    if (at == std::string::npos) return std::string("(no row)");
    const std::size_t status = text.find("Status : ", at);
    if (status == std::string::npos) return std::string("(no status)");
    return text.substr(status + 9, text.find_first_of("\r\n", status) - status - 9);
  };

  const Outcome first = Start(KESCONSOLE_PROGRAM, {QStringLiteral("run"), definition});
  EXPECT_EQ(first.out.find("  ACC-WS01: "), std::string::npos) << first.out;
  EXPECT_EQ(spoolerOf("ACC-WS01"), "Stopped");
  Start(KESCONSOLE_PROGRAM, {QStringLiteral("run"), definition});
  EXPECT_EQ(spoolerOf("ACC-WS01"), "(no row)");

  const std::string item = ReadmeBetween("3. a spooler action", "and schedules the inventory");
  ASSERT_NE(item, "");
  EXPECT_NE(item.find("reads an action module's report values before it runs the module's execute actions"),
            std::string::npos)
      << item;
}

}  // namespace
