// The README's kesconsole lines, and its agent lines, run as written from a folder laid out as the
// repository's after scripts/demo (build/bin, build/demo/network, build/demo/ntlm-users), on the 10-computer
// demo network of these tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/ntlmusers.h"
#include "demo/definitions.h"
#include "demo/network.h"
#include "platform/network/names.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using kes::testing::ScopedEnv;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The README's section of that title, up to the next one.
std::string Section(const std::string& title) {
  const std::string readme = ReadFile(KES_README);
  const std::size_t begin = readme.find("\n## " + title + "\n");
  if (begin == std::string::npos) return {};
  const std::size_t end = readme.find("\n## ", begin + 1);
  return readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The lines of a section's code blocks that set the demo's network root or call kesconsole (on a clock of
// its own too), in order.
std::string ReadmeLines(const std::string& title = "kesconsole on the demo network") {
  std::istringstream section(Section(title));
  std::string script, line;
  bool inBlock = false;
  while (std::getline(section, line)) {
    if (line.starts_with("```")) {
      inBlock = !inBlock;
    } else if (inBlock && (line.starts_with("build/bin/kesconsole ") || line.starts_with("export KESTRAVA_ROOT=") ||
                           (line.starts_with("KESTRAVA_NOW=") && line.find(" build/bin/kesconsole ") != std::string::npos))) {
      script += line + "\n";
    }
  }
  return script;
}

// The text of a section's first code block in that language.
std::string Block(const std::string& title, const std::string& language) {
  const std::string section = Section(title);
  const std::size_t open = section.find("```" + language + "\n");
  const std::size_t close = open == std::string::npos ? open : section.find("```\n", open + 4 + language.size());
  return close == std::string::npos ? std::string() : section.substr(open + 4 + language.size(), close - open - 4 - language.size());
}

// The lines of the first code block of the README's agent section.
std::string AgentLines() {
  const std::string readme = ReadFile(KES_README);
  const std::size_t section = readme.find("\n## The agent\n");
  if (section == std::string::npos) return {};
  const std::size_t open = readme.find("```sh\n", section);
  const std::size_t close = open == std::string::npos ? open : readme.find("```\n", open + 6);
  return close == std::string::npos ? std::string() : readme.substr(open + 6, close - open - 6);
}

class ReadmeTest : public kes::testing::TempRootTest {
 protected:
  // The demo network as scripts/demo makes it, in build/demo/network, with the administrator's password
  // in build/demo/ntlm-users; this host is the admin's computer, the test's user none of its own.
  void MakeDemoNetwork(const std::string& password, kes::demo::Network& made) {
    hostComputer_.emplace("KESTRAVA_COMPUTERNAME", std::nullopt);
    hostUser_.emplace("KESTRAVA_USER", std::nullopt);
    const fs::path network = root_ / "build" / "demo" / "network";
    fs::create_directories(network);
    kes::demo::NetworkOptions options;
    options.description = KES_DEMO_DESCRIPTION;
    options.root = network;
    options.computers = 10;
    options.adminPassword = password;
    std::string error;
    ASSERT_EQ(kes::demo::makeNetwork(options, made, error), 0u) << error;
    if (!password.empty()) {
      std::vector<kes::agent::NtlmUser> users = kes::agent::CollectNtlmUsers(network);
      users.push_back({made.netbios, made.adminUser, password});
      kes::agent::AddDirectoryRids(network, users);
      ASSERT_EQ(kes::agent::WriteNtlmUsers(root_ / "build" / "demo" / "ntlm-users", users), 0u);
    }
    fs::create_directory_symlink(fs::path(KESCONSOLE_PROGRAM).parent_path(), root_ / "build" / "bin");
  }
  // The admin's C:\Demo, made, where scripts/demo puts the definitions.
  fs::path DemoFolder(const kes::demo::Network& made) {
    const fs::path demo = root_ / "build" / "demo" / "network" / "hosts" / made.adminComputer / "drive_c" / "Demo";
    fs::create_directories(demo);
    return demo;
  }

 private:
  std::optional<ScopedEnv> hostComputer_, hostUser_;
};

TEST_F(ReadmeTest, TheKesconsoleLinesRunAsWrittenOnTheDemoNetwork) {
  const std::string lines = ReadmeLines();
  ASSERT_NE(lines.find("export KESTRAVA_ROOT=build/demo/network\n"), std::string::npos) << lines;
  ASSERT_NE(lines.find("build/bin/kesconsole run "), std::string::npos) << lines;

  // As scripts/demo makes it: this host is the admin's computer and the definitions are in its C:\Demo.
  kes::demo::Network made;
  ASSERT_NO_FATAL_FAILURE(MakeDemoNetwork({}, made));
  const fs::path demo = DemoFolder(made);
  for (const QString& file : kes::demo::definitionFiles())
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / file.toStdString(), demo / file.toStdString());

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
  std::string wholeRun, onRun;  // what the inventory's run of the whole scope, and then on two nodes, showed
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
    if (line == "build/bin/kesconsole run 'C:\\Demo\\Demo Inventory.ksa'" && wholeRun.empty()) wholeRun = shown;
    if (line.starts_with("build/bin/kesconsole run 'C:\\Demo\\Demo Inventory.ksa' --on ")) onRun = shown;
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

  // ENG-WS02 is switched off and yields no row: after the run on it, the workbook holds every other node's
  // rows and the execution report every failure of the whole scope's run.
  const auto switchedOff = std::find_if(made.computers.begin(), made.computers.end(),
                                        [](const kes::demo::NetworkComputer& c) { return c.name == "ENG-WS02"; });
  ASSERT_TRUE(switchedOff != made.computers.end() && !switchedOff->on) << "the README's node is on this network";
  const std::string data = ReadFile(demo / "Reports" / "Demo Inventory" / "Demo Inventory.xml");
  const std::regex row("<Computer Name=\"([^\"]+)\"");
  std::set<std::string> rows;
  for (auto at = std::sregex_iterator(data.begin(), data.end(), row); at != std::sregex_iterator(); ++at)
    rows.insert((*at)[1].str());
  EXPECT_FALSE(rows.contains("ENG-WS02"));
  EXPECT_GE(rows.size(), 5u) << data;
  for (const std::string& name : rows) EXPECT_NE(workbook.find(" " + name + " "), std::string::npos) << name << "\n" << workbook;
  ASSERT_TRUE(std::regex_search(wholeRun, std::regex("Completed: [0-9]+ nodes, [0-9]+ processed, ([0-9]+ partially processed, )?[0-9]+ failed:\n"))) << wholeRun;
  const auto failuresOf = [](const std::string& shown) {
    const std::regex failure("\n  ([A-Z0-9-]+): ");
    std::set<std::string> names;
    for (auto at = std::sregex_iterator(shown.begin(), shown.end(), failure); at != std::sregex_iterator(); ++at)
      names.insert((*at)[1].str());
    return names;
  };
  const std::set<std::string> failed = failuresOf(wholeRun);
  EXPECT_TRUE(failed.contains("ENG-WS02")) << wholeRun;
  EXPECT_GT(failed.size(), 1u) << wholeRun;
  // The run on two nodes names its own failure alone.
  EXPECT_EQ(failuresOf(onRun), std::set<std::string>{"ENG-WS02"}) << onRun;
  const std::size_t executionAt = out.find("_Execution_Report.txt\n");
  ASSERT_NE(executionAt, std::string::npos) << out;
  const std::size_t executionFrom = out.rfind('\n', executionAt) + 1;
  const std::string execution =
      ReadFile(root_ / out.substr(executionFrom, executionAt + 21 - executionFrom));
  const std::string failures = execution.substr(std::min(execution.find(" nodes reported one or more errors."), execution.size()));
  for (const std::string& name : failed) EXPECT_NE(failures.find(name + " "), std::string::npos) << name << "\n" << execution;
}

// The README's scope action written from nothing runs as its section says: the file saved where it says,
// its lines run as written, and its text report lists each computer's spooler; a misspelled copy is refused
// as the section shows it, and a cut one with the place where reading stopped.
TEST_F(ReadmeTest, TheScopeActionWrittenFromNothingRunsAsWritten) {
  const std::string title = "Writing a scope action";
  const std::string definition = Block(title, "xml");
  ASSERT_NE(definition.find("<KesDOG Name=\"Spooler Check\""), std::string::npos) << definition;
  const std::string lines = ReadmeLines(title);
  ASSERT_NE(lines.find("build/bin/kesconsole run 'C:\\Demo\\Spooler Check.ksa' --on ACC-WS01\n"), std::string::npos)
      << lines;

  kes::demo::Network made;
  ASSERT_NO_FATAL_FAILURE(MakeDemoNetwork({}, made));
  const fs::path demo = DemoFolder(made);
  std::ofstream(demo / "Spooler Check.ksa") << definition;
  std::ofstream(demo / "Cut.ksa") << definition.substr(0, definition.find("<actionModules>") + 20);
  std::string misspelled = definition;
  misspelled.replace(misspelled.find("<Name>Status</Name>"), 19, "<Name>Statuss</Name>");
  std::ofstream(demo / "Misspelled.ksa") << misspelled;

  std::string script;
  std::istringstream each(lines + "build/bin/kesconsole run 'C:\\Demo\\Misspelled.ksa'\n" +
                          "build/bin/kesconsole run 'C:\\Demo\\Cut.ksa'\n");
  for (std::string line; std::getline(each, line);) script += line + "\necho \"[exit $?]\"\n";
  const fs::path file = root_ / "readme.sh", output = root_ / "readme.out";
  std::ofstream(file) << script;
  const std::string command = "cd '" + root_.string() +
                              "' && env -u KESTRAVA_ROOT -u KESTRAVA_PROGRAM_DIR -u KESTRAVA_NOW bash readme.sh >'" +
                              output.string() + "' 2>&1 </dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string out = ReadFile(output);
  // Both runs end well; the cut copy is refused.
  EXPECT_TRUE(std::regex_search(out, std::regex("Completed: 1 node, 1 processed, 0 failed\n(.*\n)*\\[exit 0\\]\n"
                                                "(.*\n)*Completed: 2 nodes, 2 processed, 0 failed\n(.*\n)*\\[exit 0\\]\n")))
      << out;
  EXPECT_NE(out.find("not a scope-action definition: line "), std::string::npos) << out;
  // The misspelled copy is refused as the section shows, before any object is touched.
  const std::string refusal = Block(title, "text");
  ASSERT_NE(refusal, "");
  EXPECT_NE(out.find(refusal + "[exit 1]\n"), std::string::npos) << refusal << "\n" << out;
  EXPECT_TRUE(out.ends_with("[exit 1]\n")) << out;
  // Its schedule writes the definition's own report, says so, and the run when due names it.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nScheduled \"Kestrava Scope Action - Spooler Check\": .*; its runs "
                                                "write the text report\n\\[exit 0\\]\n")))
      << out;
  const std::string textReport = (demo / "Reports" / "Spooler Check" / "Text_Format" / "Spooler Check.txt").string();
  EXPECT_NE(out.find("Ran \"Kestrava Scope Action - Spooler Check\": exit code 0 (report " + textReport + ")\n[exit 0]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deleted the task \"Kestrava Scope Action - Spooler Check\"\n[exit 0]\n"), std::string::npos) << out;

  const std::string report = ReadFile(demo / "Reports" / "Spooler Check" / "Text_Format" / "Spooler Check.txt");
  for (const std::string computerName : {"ACC-WS01", "ENG-WS01"}) {
    const std::size_t at = report.find("Computer > " + computerName + " :");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_TRUE(std::regex_search(report.substr(at), std::regex("^[^\n]*\r?\nService > Spooler :\r?\nName : Spooler\r?\n"
                                                                "Status : (Started|Stopped)")))
        << report;
  }
}

// The agent's helpers started by hand, with no agent holding their channel, say that the agent starts them.
TEST_F(ReadmeTest, TheHelpersStartedByHandSayTheAgentStartsThem) {
  kes::demo::Network made;
  ASSERT_NO_FATAL_FAILURE(MakeDemoNetwork({}, made));
  const ScopedEnv network("KESTRAVA_ROOT", (root_ / "build" / "demo" / "network").string());
  const ScopedEnv computer("KESTRAVA_COMPUTERNAME", std::string("ACC-WS01"));
  const struct {
    const char* program;
    const char* arguments;
    const char* said;
  } helpers[] = {
      {KES_PROGRAM_kessrvui, "-ComChannel:1",
       "kessrvui: no agent of ACC-WS01 holds channel 1: the agent starts kessrvui itself, on its channel, when a "
       "request needs a session's helper\n"},
      {KES_PROGRAM_kestarms, "-ComChannel:251",
       "kestarms: no agent of ACC-WS01 holds channel 251: the agent starts kestarms itself, on its channel, when it "
       "authorises a remote-control request\n"},
  };
  const fs::path err = root_ / "helper.err";
  for (const auto& helper : helpers) {
    SCOPED_TRACE(helper.program);
    const std::string command =
        "'" + std::string(helper.program) + "' " + helper.arguments + " >/dev/null 2>'" + err.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(ReadFile(err), helper.said);
    // With no argument at all: its usage, after what is missing, and 87, the Win32 code of a bad command line.
    const std::string bare = "'" + std::string(helper.program) + "' >/dev/null 2>'" + err.string() + "' </dev/null";
    const int bareStatus = std::system(bare.c_str());
    EXPECT_TRUE(WIFEXITED(bareStatus) && WEXITSTATUS(bareStatus) == 87) << bareStatus;
    const std::string name = fs::path(helper.program).filename().string();
    EXPECT_TRUE(ReadFile(err).starts_with(name + ": a command line without -ComChannel:N\nusage: " + name + " -ComChannel:N"))
        << ReadFile(err);
  }
}

// The README's first screen says what the system is, the two commands and what the demo shows, and no
// figure that goes stale: how long things take has a section of its own.
TEST(ReadmeFirstScreen, NamesTheTwoCommandsAndWhatTheDemoShowsWithoutTimings) {
  std::istringstream readme(ReadFile(KES_README));
  std::string screen, line;
  for (int i = 0; i < 30 && std::getline(readme, line); ++i) screen += line + "\n";
  for (const char* shown : {"\n    scripts/demo ", "\n    scripts/test ", "inventory", "open first"})
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  EXPECT_FALSE(std::regex_search(screen, std::regex("[0-9] ?(s|seconds?|minutes?|min)\\b|of CPU|load average"))) << screen;
  EXPECT_NE(ReadFile(KES_README).find("\n## Build and test times\n"), std::string::npos);
}

// The README's example of dns.json is one the network's name records read.
TEST_F(ReadmeTest, TheDnsJsonExampleReads) {
  const std::string readme = ReadFile(KES_README);
  const std::size_t open = readme.find("```json\n");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = readme.find("```\n", open + 8);
  ASSERT_NE(close, std::string::npos);
  std::ofstream(root_ / "dns.json") << readme.substr(open + 8, close - open - 8);
  kes::network::DnsRecords records;
  std::string message;
  ASSERT_EQ(kes::network::readDnsRecords(records, &message), 0u) << message;
  EXPECT_EQ(records.zones.size(), 1u);
  EXPECT_EQ(records.a.size(), 1u);
  EXPECT_EQ(records.srv.size(), 1u);
}

TEST_F(ReadmeTest, TheAgentLinesShowTheComputersProcessesInTheTaskManager) {
  std::string lines = AgentLines();
  ASSERT_NE(lines.find("build/bin/agentwright /standalone /port:27450 &\n"), std::string::npos) << lines;
  ASSERT_NE(lines.find("build/bin/toolwright /taskman ACC-WS01\n"), std::string::npos) << lines;
  // The README's port, made one that is free here.
  const std::string port = std::to_string(kes::agent::testing::FreePort());
  for (std::size_t at; (at = lines.find("27450")) != std::string::npos;) lines.replace(at, 5, port);

  kes::demo::Network made;
  ASSERT_NO_FATAL_FAILURE(MakeDemoNetwork("Demo#2026", made));
  const fs::path network = root_ / "build" / "demo" / "network";

  // The task manager, offscreen, waits until it monitors the computer, keeps what it shows, and closes.
  const fs::path run = root_ / "run", model = root_ / "taskman.json", script = root_ / "taskman.script";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);
  // It also selects the agent's own row and asks to end its tree, and cancels when asked.
  std::ofstream(script) << "dialog CKesTaskManagerDlg 30000\nwait state monitoring 60000\nselect processes agentwright\n"
                           "press endTree\nanswer 2 10000\nwait state monitoring\ndump "
                        << model.string() << "\nclose\n";
  // A line that fails ends the script, and the agent it started with it.
  std::ofstream(root_ / "agent.sh") << "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT\nset -e\n" << lines;
  const fs::path output = root_ / "agent.out";
  const std::string command = "cd '" + root_.string() +
                              "' && env -u KESTRAVA_ROOT -u KESTRAVA_PROGRAM_DIR -u KESTRAVA_NOW -u NTLM_USER_FILE "
                              "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR='" + run.string() + "' HOME='" + root_.string() +
                              "' KESTRAVA_UI_SCRIPT='" + script.string() + "' bash agent.sh >'" + output.string() +
                              "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string out = ReadFile(output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("agentwright: ACC-WS01 of the network root " + network.string() + " listening on port " + port),
            std::string::npos)
      << out;

  const QJsonObject shown = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(model))).object();
  EXPECT_EQ(shown.value("state").toString(), "monitoring") << out;
  QStringList names;
  qint64 agentPid = -1;
  for (const QJsonValue& process : shown.value("processes").toArray()) {
    names << process.toObject().value("name").toString();
    if (names.last() == "agentwright") agentPid = process.toObject().value("pid").toInteger();
  }
  EXPECT_GE(names.size(), 3) << out;
  // The agent was chosen, and is still there: ending it was cancelled.
  EXPECT_TRUE(names.contains("agentwright")) << names.join(' ').toStdString();
  EXPECT_EQ(shown.value("selected").toInteger(), agentPid) << out;
  EXPECT_GT(agentPid, 0);
  // The agent's line in the network's addresses went with it.
  EXPECT_EQ(ReadFile(network / "addresses").find("ACC-WS01"), std::string::npos) << ReadFile(network / "addresses");
}

// Every program we ship prints its usage for --help, and for the other forms a user tries, with exit 0; a
// switch toolwright does not know is one line and exit 2.
TEST(ProgramUsage, EveryProgramPrintsItsUsageForHelp) {
  const struct {
    const char* path;
    const char* usage;
  } programs[] = {
      {KES_PROGRAM_agentwright, "usage: agentwright "}, {KES_PROGRAM_agentcall, "usage: agentcall "},
      {KES_PROGRAM_kescentralsrv, "usage: kescentralsrv "}, {KES_PROGRAM_kestarms, "usage: kestarms "},
      {KES_PROGRAM_kessrvui, "usage: kessrvui "},       {KES_PROGRAM_make_network, "usage: make-network "},
      {KES_PROGRAM_toolwright, "usage: toolwright "},   {KES_PROGRAM_probewright, "usage: probewright "},
      {KES_PROGRAM_bridgewright, "usage: bridgewright "}, {KESCONSOLE_PROGRAM, "usage:"},
  };
  const fs::path out = fs::temp_directory_path() / ("kes-usage-" + std::to_string(::getpid()));
  for (const auto& program : programs) {
    for (const char* help : {"--help", "-h", "/?"}) {
      if (std::string(program.path) == KESCONSOLE_PROGRAM && std::string(help) == "/?") continue;
      const std::string command = "'" + std::string(program.path) + "' '" + help + "' >'" + out.string() + "' 2>&1 </dev/null";
      const int status = std::system(command.c_str());
      const std::string text = ReadFile(out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.path << " " << help << ": " << text;
      EXPECT_NE(text.find(program.usage), std::string::npos) << program.path << " " << help << ": " << text;
    }
  }
  // Without a runtime folder Qt has notes of its own to print; stderr keeps only ours. The switch is read
  // after the environment: on a root of the test's own, whatever other tests made.
  const fs::path root = fs::temp_directory_path() / ("kes-usage-root-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string command = "env -u XDG_RUNTIME_DIR -u KESTRAVA_COMPUTERNAME -u KESTRAVA_USER -u KESTRAVA_NOW "
                              "-u KESTRAVA_KESBASE_LINK QT_QPA_PLATFORM=offscreen KESTRAVA_ROOT='" + root.string() +
                              "' '" + std::string(KES_PROGRAM_toolwright) + "' /bogus >'" + out.string() +
                              "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_EQ(ReadFile(out), "toolwright: unknown switch \"/bogus\" (toolwright --help lists them)\n");
  fs::remove(out);
  fs::remove_all(root);
}

// An environment a program cannot use (a computer the network root does not have, a link choice or a local
// account that does not exist, a clock it cannot read) is refused by every program that reads it, in the same
// words and with the one exit status their usages give, and nothing is made for it. Every program reads the
// clock.
TEST(ProgramUsage, EveryProgramRefusesAnEnvironmentItCannotUseInTheSameWordsAndCode) {
  const fs::path root = fs::temp_directory_path() / ("kes-environment-" + std::to_string(::getpid()));
  fs::create_directories(root / "hosts" / "PC01");
  const fs::path out = root.parent_path() / ("kes-environment-out-" + std::to_string(::getpid()));
  const struct {
    const char* path;
    const char* arguments;
    const char* name;
    // What it reads: 0 the clock and the root (it serves the network), 1 also the computer it serves, 2 also
    // the link and the user it acts as.
    int reads;
  } programs[] = {
      {KESCONSOLE_PROGRAM, "status", "kesconsole", 2},
      {KES_PROGRAM_toolwright, "/ipscn", "toolwright", 2},
      {KES_PROGRAM_probewright, "--report report.txt", "probewright", 2},
      {KES_PROGRAM_agentcall, "3", "agentcall", 2},
      {KES_PROGRAM_agentwright, "/standalone /port:0", "agentwright", 1},
      {KES_PROGRAM_bridgewright, "-DATA:00", "bridgewright", 1},
      {KES_PROGRAM_kessrvui, "-ComChannel:1", "kessrvui", 1},
      {KES_PROGRAM_kestarms, "-ComChannel:251", "kestarms", 1},
      {KES_PROGRAM_kescentralsrv, "--port 0 --text '7|1|600|1|41=22000|0'", "kescentralsrv", 0},
  };
  const struct {
    const char* env;
    std::string said;
    int read;  // by the programs that read at least this much
  } cases[] = {
      {"KESTRAVA_COMPUTERNAME=PC1",
       "KESTRAVA_COMPUTERNAME names no computer of the network root " + root.string() + ": PC1 (", 1},
      {"KESTRAVA_KESBASE_LINK=agnt", "KESTRAVA_KESBASE_LINK is not \"auto\", \"direct\" or \"agent\": agnt\n", 2},
      {"KESTRAVA_USER=rooot", "KESTRAVA_USER names no user of this computer PC01: rooot (", 2},
      // One line, and nothing after it.
      {"KESTRAVA_NOW=garbage", "KESTRAVA_NOW is not a time \"YYYY-MM-DD HH:MM[:SS][ frozen]\": garbage\n", 0},
  };
  for (const auto& c : cases)
    for (const auto& program : programs) {
      if (program.reads < c.read) continue;
      SCOPED_TRACE(std::string(program.name) + " with " + c.env);
      const std::string command = "cd '" + root.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u KESTRAVA_USER "
                                  "-u KESTRAVA_KESBASE_LINK -u KESTRAVA_NOW QT_QPA_PLATFORM=offscreen "
                                  "KESTRAVA_ROOT='" + root.string() + "' KESTRAVA_COMPUTERNAME=PC01 " + c.env + " '" +
                                  program.path + "' " + program.arguments + " >/dev/null 2>'" + out.string() +
                                  "' </dev/null";
      const int status = std::system(command.c_str());
      const std::string text = ReadFile(out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << status << ": " << text;
      EXPECT_TRUE(text.starts_with(std::string(program.name) + ": " + c.said)) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      // Its usage names the status.
      const std::string usage = "'" + std::string(program.path) + "' --help >'" + out.string() + "' 2>&1 </dev/null";
      ASSERT_EQ(std::system(usage.c_str()), 0);
      EXPECT_NE(ReadFile(out).find("78"), std::string::npos) << ReadFile(out);
    }
  // Nothing was made for the computer or the account that do not exist.
  EXPECT_FALSE(fs::exists(root / "hosts" / "PC1"));
  EXPECT_FALSE(fs::exists(root / "report.txt"));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find("rooot"), std::string::npos) << entry.path();
  fs::remove(out);
  fs::remove_all(root);
}

// A command line make-network does not take ends with 2, as every other program's, with its usage.
TEST(ProgramUsage, MakeNetworkRefusesABadCommandLineWithTwo) {
  const fs::path out = fs::temp_directory_path() / ("kes-make-network-" + std::to_string(::getpid()));
  for (const char* arguments : {"", "--computers 2 somewhere", "--bogus somewhere", "--seed"}) {
    SCOPED_TRACE(arguments);
    const std::string command = "'" + std::string(KES_PROGRAM_make_network) + "' " + arguments + " >/dev/null 2>'" +
                                out.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(ReadFile(out).find("usage: make-network "), std::string::npos) << ReadFile(out);
  }
  fs::remove(out);
  EXPECT_FALSE(fs::exists("somewhere"));
}

// A KESTRAVA_NOW make-network cannot read, a day its month lacks among them, ends it with 78 before it makes
// anything, as every other program refuses it.
TEST(ProgramUsage, MakeNetworkRefusesAClockItCannotRead) {
  const fs::path root = fs::temp_directory_path() / ("kes-make-network-now-" + std::to_string(::getpid()));
  for (const char* now : {"2026-02-30 10:00", "soon"}) {
    SCOPED_TRACE(now);
    const std::string command = "KESTRAVA_NOW='" + std::string(now) + "' '" + std::string(KES_PROGRAM_make_network) +
                                "' --computers 3 '" + (root / "network").string() + "' >/dev/null 2>'" +
                                (root.string() + ".err") + "' </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << status;
    EXPECT_NE(ReadFile(root.string() + ".err").find("make-network: KESTRAVA_NOW is not a time"), std::string::npos)
        << ReadFile(root.string() + ".err");
    EXPECT_FALSE(fs::exists(root));
  }
  fs::remove(root.string() + ".err");
}

// Without a display Qt would abort the dialog programs: each says what to set in the one line the README's
// agent section quotes, and ends with 1.
TEST(ProgramUsage, WithoutADisplayTheDialogProgramsSayWhatToSet) {
  const fs::path root = fs::temp_directory_path() / ("kes-nodisplay-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path out = root / "out";
  std::string readme = ReadFile(KES_README);
  for (char& c : readme)
    if (c == '\n') c = ' ';
  for (std::size_t at; (at = readme.find("  ")) != std::string::npos;) readme.erase(at, 1);
  const struct {
    const char* path;
    const char* arguments;
    const char* name;
  } programs[] = {
      {KES_PROGRAM_toolwright, "/ipscn", "toolwright"},
      {KES_PROGRAM_toolwright, "/taskman ACC-WS01", "toolwright"},
      {KES_PROGRAM_probewright, "", "probewright"},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(std::string(program.name) + " " + program.arguments);
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u KESTRAVA_COMPUTERNAME "
                                "KESTRAVA_ROOT='" + root.string() + "' '" + program.path + "' " + program.arguments +
                                " >'" + out.string() + "' 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    const std::string text = ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << text;
    const std::string line = "no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen with a UI script (README "
                             "\"toolwright, the tools manager\")";
    EXPECT_EQ(text, std::string(program.name) + ": " + line + "\n");
    EXPECT_NE(readme.find("\"toolwright: " + line + "\""), std::string::npos);
  }
  fs::remove_all(root);
}

// A UI script that is not one stops the dialog programs before anything runs, in the words and with the
// status of a step that cannot be done, naming the line and what its step takes.
TEST(ProgramUsage, AUiScriptThatIsNotOneEndsWithThreeNamingItsLine) {
  const fs::path root = fs::temp_directory_path() / ("kes-badscript-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path out = root / "out", script = root / "script";
  std::ofstream(script) << "dialog Toolwright\nset command echo hello\n";
  const std::string said = "ui script: line 2: set takes FIELD TEXT, not 3 words (a text with blanks goes in double "
                           "quotes) (" + script.string() + ")\n";
  for (const auto& [path, arguments] : {std::pair{KES_PROGRAM_toolwright, "/ipscn"}, std::pair{KES_PROGRAM_probewright, ""}}) {
    SCOPED_TRACE(path);
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u KESTRAVA_COMPUTERNAME -u XDG_RUNTIME_DIR "
                                "QT_QPA_PLATFORM=offscreen KESTRAVA_ROOT='" + root.string() +
                                "' KESTRAVA_UI_SCRIPT='" + script.string() + "' '" + path + "' " + arguments + " >'" +
                                out.string() + "' 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << ": " << ReadFile(out);
    EXPECT_EQ(ReadFile(out), said);
  }
  fs::remove_all(root);
}

}  // namespace
