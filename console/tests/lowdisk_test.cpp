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

// A hostile copy of the low-disk clean-up, one fault at a time, on the low computer and on one with room
// (ACC-WS02, 45 % free): whatever item the engine cannot resolve, the copy is refused before any object is
// touched, or the node that cannot be read fails with a record naming it; never does a run with such an
// item end well, and never does the computer with room lose a file.
TEST_F(LowDiskTamperTest, AnItemThatDoesNotResolveRunsNothingAndIsNamed) {
  MakeNetwork("hostile");
  if (HasFatalFailure()) return;
  const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
  std::ifstream in(demo / "Demo Low Disk.ksa", std::ios::binary);
  const std::string original(std::istreambuf_iterator<char>(in), {});
  // The two computers alone, by name.
  const auto scope = [](const std::string& objects) {
    return "<scopeModules><scopeModule><name>Hostile</name><modType>1</modType><scopeObjects>" + objects +
           "</scopeObjects></scopeModule></scopeModules>";
  };
  const auto byName = [](const char* name, int group = 0) {
    return std::string("<scopeObject><Type>5</Type><Name>") + name + "</Name><FO_TYPEPARAM><BindString>" + name +
           "</BindString><IsGroup>" + std::to_string(group) + "</IsGroup></FO_TYPEPARAM></scopeObject>";
  };
  const std::size_t scopeStart = original.find("<scopeModules>");
  const std::size_t scopeEnd = original.find("</scopeModules>") + std::string("</scopeModules>").size();
  ASSERT_NE(scopeStart, std::string::npos);
  const std::string two = original.substr(0, scopeStart) + scope(byName("ACC-WS01") + byName("ACC-WS02")) +
                          original.substr(scopeEnd);

  // The text with `from`, the first after `after`, replaced by `to`; a mark that is not there fails the case.
  const auto edit = [](std::string text, const std::string& after, const std::string& from, const std::string& to) {
    const std::size_t mark = text.find(after);
    const std::size_t at = mark == std::string::npos ? mark : text.find(from, mark);
    if (at == std::string::npos) return std::string();
    return text.replace(at, from.size(), to);
  };
  const std::string percent = "<Type>2</Type>\n\t\t\t\t\t<ObjectScope>1</ObjectScope>";  // C:'s second condition
  const std::string execute = "<Name>Delete File Instance</Name>";
  const std::string computerCondition =
      "<Condition><Type>0</Type><ObjectScope>1</ObjectScope><KSAObjectMember><Type>2</Type><Name>Computer Nme</Name>"
      "<RootOwner>Computer</RootOwner><Locator>Computer.Computer Nme</Locator><propType>8</propType>"
      "<saoMember_value><data>ACC-WS01</data></saoMember_value></KSAObjectMember></Condition>";
  // A value computed from a member of the object, that member misspelled.
  const auto dynamic = [](const std::string& owner, const std::string& locator, const std::string& name, int type) {
    return "<DynaValueDef><displayStr>{" + owner + ":X(0)}</displayStr><dynaMember><keyString>{" + owner +
           ":X(0)}</keyString><Type>2</Type><Name>" + name + "</Name><RootOwner>" + owner + "</RootOwner><Locator>" +
           locator + "." + name + "</Locator><propType>" + std::to_string(type) + "</propType></dynaMember></DynaValueDef>";
  };
  const auto withScope = [&](const std::string& objects) {
    return original.substr(0, scopeStart) + scope(objects) + original.substr(scopeEnd);
  };
  const auto range = [](const char* first, const char* last) {
    return std::string("<scopeObject><Type>3</Type><Name>Range</Name><FO_TYPEPARAM><IP_StartStr>") + first +
           "</IP_StartStr><IP_EndStr>" + last + "</IP_EndStr><PingTimeOut>200</PingTimeOut></FO_TYPEPARAM></scopeObject>";
  };
  const auto inputFile = [](const char* file) {
    return std::string("<scopeObject><Type>4</Type><Name>") + file + "</Name><FO_TYPEPARAM><FilePath>C:\\Demo\\" +
           file + "</FilePath></FO_TYPEPARAM></scopeObject>";
  };
  Write(demo / "nobody.txt", "NO-SUCH-PC\n");

  const struct Case {
    const char* what;
    std::string definition;
    const char* named;  // what the refusal or the record says
  } cases[] = {
      {"a drive condition, any instance, its Name misspelled",
       edit(two, percent, "Available Space (Percent)</Name>", "Available Space (Percnt)</Name>"), "Available Space (Percnt)"},
      {"a drive condition, every instance, its Name misspelled",
       edit(edit(two, percent, "Available Space (Percent)</Name>", "Available Space (Percnt)</Name>"), percent,
            "<ObjectScope>1", "<ObjectScope>0"),
       "Available Space (Percnt)"},
      {"a drive condition of another data type", edit(two, percent, "<propType>4</propType>", "<propType>2</propType>"),
       "\"Local Drive\" has no property \"Available Space (Percent)\""},
      {"a drive condition whose member Type is unknown", edit(two, percent, "<Type>2</Type>\n\t\t\t\t\t\t<uID>9", "<Type>7</Type>\n\t\t\t\t\t\t<uID>9"),
       "not a member of kind 7"},
      {"a drive condition with two names",
       edit(two, percent, "Available Space (Percent)</Name>", "Available Space (Percent)</Name><Name>Free</Name>"),
       "holds \"Name\" more than once"},
      {"a drive condition whose RootOwner is misspelled", edit(two, percent, "<RootOwner>Local Drive<", "<RootOwner>Local Drve<"),
       "Local Drve"},
      {"a condition without its member", edit(edit(two, percent, "<KSAObjectMember>", "<Member>"), percent, "</KSAObjectMember>", "</Member>"),
       "condition 2"},
      {"a drive condition over scope 5", edit(two, percent, "<ObjectScope>1", "<ObjectScope>5"), "ObjectScope 5"},
      {"a second Conditions element", edit(two, "", "<Conditions>", "<Conditions></Conditions><Conditions>"),
       "more than one \"Conditions\" element"},
      {"a value that does not convert", edit(two, percent, "<data>15</data>", "<data>15x</data>"),
       "\"Available Space (Percent)\" does not convert"},
      {"a less-than without a value", edit(edit(two, percent, "<saoMember_value>", "<other>"), percent, "</saoMember_value>", "</other>"),
       "no value to compare with"},
      {"an unknown operator", edit(two, "", percent, "<Type>99</Type>\n\t\t\t\t\t<ObjectScope>1</ObjectScope>"), "Type 99"},
      {"a missing operator", edit(two, "", percent, "<ObjectScope>1</ObjectScope>"), "Type 14"},
      {"a text operator on a number", edit(two, "", percent, "<Type>4</Type>\n\t\t\t\t\t<ObjectScope>1</ObjectScope>"),
       "applies to text only"},
      {"a dynamic value in a drive condition, its member misspelled",
       edit(two, percent, "</saoMember_value>",
            "</saoMember_value>" + dynamic("Local Drive", "Computer.Local Drives.Local Drive", "Availble Space (Percent)", 4)),
       "the dynamic value of \"Available Space (Percent)\" needs"},
      {"a dynamic value in a method argument, its member misspelled",
       edit(two, "<Name>Run As Type</Name>", "</mArg_value>",
            "</mArg_value>" + dynamic("Temporary files (C:)",
                                      "Computer.File System.File &amp; Directory Object.Temporary files (C:).Temporary files (C:)",
                                      "Nme", 8)),
       "the dynamic value of \"Run As Type\" needs"},
      {"a condition on the computer, misspelled", edit(two, "", "<Conditions>", "<Conditions>" + computerCondition),
       "Computer Nme"},
      {"a report item on the drive, misspelled", edit(two, "", "<Name>Device Name</Name>", "<Name>Device Nme</Name>"), "Device Nme"},
      {"a set item on a drive property that is not settable", edit(two, "<Action>", "<Type>0</Type>", "<Type>1</Type>"),
       "\"Device Name\" cannot be set"},
      {"an unknown action type", edit(two, "<Action>", "<Type>0</Type>", "<Type>7</Type>"), "Type 7"},
      {"an execute item, misspelled", edit(two, "", execute, "<Name>Delete File Instanc</Name>"), "Delete File Instanc"},
      {"an execute item aimed at a drive",
       edit(edit(two, execute, "<RootOwner>Temporary files (C:)</RootOwner>", "<RootOwner>Local Drive</RootOwner>"), execute,
            "Computer.File System.File &amp; Directory Object.Temporary files (C:).Temporary files (C:).Delete File Instance",
            "Computer.Local Drives.Local Drive.Delete File Instance"),
       "\"Local Drive\" has no method \"Delete File Instance\""},
      {"an argument that does not convert", edit(two, "<Name>Run As Type</Name>", "<data>2</data>", "<data>x2</data>"),
       "\"Run As Type\" does not convert"},
      {"a required argument left out", edit(two, "", "<Name>Run As Type</Name>", "<Name>Run As Typo</Name>"), "Run As Typ"},
      {"a child action whose RootOwner is misspelled",
       edit(two, execute, "<RootOwner>Temporary files (C:)</RootOwner>", "<RootOwner>Temporary file (C:)</RootOwner>"),
       "RootOwner \"Temporary file (C:)\""},
      {"a module without its Conditions",
       edit(edit(two, "", "<Conditions>", "<Condition_s>"), "", "</Conditions>", "</Condition_s>"), "\"Conditions\" element is missing"},
      {"a module without its Actions", edit(edit(two, "", "<Actions>", "<Action_s>"), "", "</Actions>", "</Action_s>"),
       "\"Actions\" element is missing"},
      {"another document's root", edit(edit(two, "", "<KesDOG ", "<KesDoc "), "", "</KesDOG>", "</KesDoc>"), "root element"},
      {"a container misspelled", withScope("<scopeObject><Type>1</Type><Name>W</Name><FO_TYPEPARAM><BindString>"
                                           "LDAP://OU=Workstatons,DC=kesdemo,DC=test</BindString></FO_TYPEPARAM></scopeObject>"),
       "Workstatons"},
      {"a group misspelled", withScope(byName("LDAP://CN=Accountng,CN=Groups,DC=kesdemo,DC=test", 1)), "Accountng"},
      {"an address range that does not read", withScope(range("10.0.0", "10.0.0.9")), "Range"},
      {"an address range that ends before it starts", withScope(range("10.0.0.9", "10.0.0.1")), "Range"},
      {"an input file that is not there", withScope(inputFile("missing.txt")), "missing.txt"},
      {"an input file that names nothing", withScope(inputFile("nobody.txt")), "nobody.txt"},
  };
  const fs::path spared = network_ / "hosts/ACC-WS02/drive_c";
  const std::map<std::string, std::string> room = Files(spared / "Temp");
  ASSERT_FALSE(room.empty());
  // Unchanged, on the same two computers, it runs as its author meant.
  Write(demo / "Hostile.ksa", two);
  const Outcome control = Start(KESCONSOLE_PROGRAM, {QStringLiteral("run"), QStringLiteral("C:\\Demo\\Hostile.ksa")});
  EXPECT_EQ(control.exit, 0) << control.out;
  EXPECT_NE(control.out.find("Completed: 2 nodes, 2 processed, 0 failed"), std::string::npos) << control.out;
  std::map<std::string, std::string> low = Files(drive_);
  EXPECT_EQ(TakeTemporaryFiles(low), 0u) << "the low computer's temporary files go";
  EXPECT_EQ(Files(spared / "Temp"), room);
  fs::remove_all(demo / "Reports" / "Demo Low Disk");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.definition, "") << "the case's mark is not in the demo's definition";
    const fs::path file = demo / "Hostile.ksa";
    Write(file, c.definition);
    const Outcome run = Start(KESCONSOLE_PROGRAM, {QStringLiteral("run"), QStringLiteral("C:\\Demo\\Hostile.ksa")});
    EXPECT_NE(run.exit, 0) << run.out;
    EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
    EXPECT_EQ(Files(spared / "Temp"), room) << run.out;
    // A run that failed before its nodes says why in the history the definition keeps.
    if (run.out.find("\nFailed: ") != std::string::npos) {
      std::ifstream saved(file, std::ios::binary);
      const std::string history(std::istreambuf_iterator<char>(saved), {});
      EXPECT_TRUE(std::regex_search(history, std::regex("<LastStatusStr>[^<]*(was refused before any object was "
                                                        "touched|of its scope cannot be read)")))
          << history.substr(std::min(history.find("<History>"), history.size()));
    }
    fs::remove_all(demo / "Reports" / "Demo Low Disk");
  }
}
