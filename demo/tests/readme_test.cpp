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

  // Each line runs as written; a marker after it gives its exit code.
  std::string script;
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);) script += line + "\necho \"[exit $?]\"\n";
  const fs::path file = root_ / "readme.sh", output = root_ / "readme.out";
  std::ofstream(file) << script;
  const std::string command = "cd '" + root_.string() +
                              "' && env -u KESTRAVA_ROOT -u KESTRAVA_PROGRAM_DIR -u KESTRAVA_NOW bash readme.sh >'" +
                              output.string() + "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string out = ReadFile(output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Completed: "), std::string::npos) << out;
  EXPECT_NE(out.find("usage:\n  kesconsole run FILE.ksa"), std::string::npos) << out;

  // Every line ends with 0, but a run with failed nodes, which ends with 1 after naming them.
  std::istringstream commands(lines);
  std::size_t from = 0;
  for (std::string line; std::getline(commands, line);) {
    if (line.starts_with("export ")) {
      from = out.find("[exit ", from);
      ASSERT_NE(from, std::string::npos) << out;
      from = out.find('\n', from) + 1;
      continue;
    }
    const std::size_t marker = out.find("[exit ", from);
    ASSERT_NE(marker, std::string::npos) << line << "\n" << out;
    const std::string shown = out.substr(from, marker - from);
    const int code = std::atoi(out.c_str() + marker + 6);
    if (line.starts_with("build/bin/kesconsole run ") && shown.find(" failed:\n") != std::string::npos)
      EXPECT_EQ(code, 1) << line << "\n" << shown;
    else
      EXPECT_EQ(code, 0) << line << "\n" << shown;
    from = out.find('\n', marker) + 1;
  }

  // A few nodes run again (--on) leave the others in the report: the workbook (its path relative to the
  // folder the lines ran in) names every node the first run processed.
  const std::string log = ReadFile(demo / "Reports" / "Demo Inventory" / "Demo Inventory_log.xml");
  const std::size_t excelAt = out.find(".xls\n");
  ASSERT_NE(excelAt, std::string::npos) << out;
  const std::size_t excelFrom = out.rfind('\n', excelAt) + 1;
  const fs::path cells = root_ / "workbook.txt";
  const std::string read = "cd '" + root_.string() + "' && /usr/bin/python3 -c 'import sys, xlrd\n"
                           "for s in xlrd.open_workbook(sys.argv[1]).sheets():\n"
                           "    for r in range(s.nrows): print(*s.row_values(r))' '" +
                           out.substr(excelFrom, excelAt + 4 - excelFrom) + "' >'" + cells.string() + "'";
  ASSERT_EQ(std::system(read.c_str()), 0) << read;
  const std::string workbook = ReadFile(cells);
  std::size_t processed = 0;
  for (const std::string name : {"ACC-WS01", "ACC-WS02", "ENG-WS01", "ENG-WS03", "LT01"}) {
    if (log.find("<Computer Name=\"" + name + "\"") == std::string::npos) continue;
    ++processed;
    EXPECT_NE(workbook.find(" " + name + " "), std::string::npos) << name << "\n" << workbook;
  }
  EXPECT_GE(processed, 3u) << log;
}

}  // namespace
