// The demo's low-disk clean-up run by kesconsole, as its own process, on a network from make-network whose
// low computer's temporary folder was tampered with: whatever that folder holds, the run deletes nothing
// outside it, neither elsewhere on the computer's drive nor outside the network root.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit = -1;
  std::string out;
};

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

  // A program run to its end with the network's environment, its output and errors together.
  Outcome Start(const std::string& program, const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRAVA_ROOT"), QString::fromStdString(network_.string()));
    env.insert(QStringLiteral("KESTRAVA_COMPUTERNAME"), QStringLiteral("TESTHOST"));
    env.insert(QStringLiteral("KESTRAVA_USER"), QStringLiteral("KESDEMO\\demoadmin"));
    env.remove(QStringLiteral("KESTRAVA_PROGRAM_DIR"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(program), args);
    Outcome outcome;
    if (!process.waitForFinished(180000)) {
      process.kill();
      process.waitForFinished();
      outcome.out = "(did not end) ";
    } else if (process.exitStatus() == QProcess::NormalExit) {
      outcome.exit = process.exitCode();
    }
    outcome.out += process.readAll().toStdString();
    return outcome;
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

}  // namespace
