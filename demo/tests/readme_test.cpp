// The README's kesconsole lines, run as written from a folder laid out as the repository's after
// scripts/demo (build/bin, build/demo/network), on the 10-computer demo network of these tests.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "demo/definitions.h"
#include "demo/network.h"
#include "platform/tests/temp_root.h"

namespace {

namespace fs = std::filesystem;
using kes::testing::ScopedEnv;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of the README's code blocks that set the demo's network root or call kesconsole, in order.
std::string ReadmeLines() {
  std::istringstream readme(ReadFile(KES_README));
  std::string script, line;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("```")) {
      inBlock = !inBlock;
    } else if (inBlock && (line.starts_with("build/bin/kesconsole ") || line.starts_with("export KESTRAVA_ROOT="))) {
      script += line + "\n";
    }
  }
  return script;
}

class ReadmeTest : public kes::testing::TempRootTest {};

TEST_F(ReadmeTest, TheKesconsoleLinesRunAsWrittenOnTheDemoNetwork) {
  const std::string lines = ReadmeLines();
  ASSERT_NE(lines.find("export KESTRAVA_ROOT=build/demo/network\n"), std::string::npos) << lines;
  ASSERT_NE(lines.find("build/bin/kesconsole run "), std::string::npos) << lines;

  // As scripts/demo makes it: this host is the admin's computer and the definitions are in its C:\Demo.
  const ScopedEnv computer("KESTRAVA_COMPUTERNAME", std::nullopt);
  const ScopedEnv user("KESTRAVA_USER", std::nullopt);
  const fs::path network = root_ / "build" / "demo" / "network";
  fs::create_directories(network);
  kes::demo::NetworkOptions options;
  options.description = KES_DEMO_DESCRIPTION;
  options.root = network;
  options.computers = 10;
  kes::demo::Network made;
  std::string error;
  ASSERT_EQ(kes::demo::makeNetwork(options, made, error), 0u) << error;
  const fs::path demo = network / "hosts" / made.adminComputer / "drive_c" / "Demo";
  fs::create_directories(demo);
  for (const QString& file : kes::demo::definitionFiles())
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / file.toStdString(), demo / file.toStdString());
  fs::create_directory_symlink(fs::path(KESCONSOLE_PROGRAM).parent_path(), root_ / "build" / "bin");

  const fs::path script = root_ / "readme.sh", output = root_ / "readme.out";
  std::ofstream(script) << "set -e\n" << lines;
  const std::string command = "cd '" + root_.string() +
                              "' && env -u KESTRAVA_ROOT -u KESTRAVA_PROGRAM_DIR -u KESTRAVA_NOW bash readme.sh >'" +
                              output.string() + "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string out = ReadFile(output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Completed: "), std::string::npos) << out;
  EXPECT_NE(out.find("usage:\n  kesconsole run FILE.ksa"), std::string::npos) << out;
}

}  // namespace
