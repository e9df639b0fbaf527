// Program launch: splitting, path kinds and variables on the fixture network; starts on a simulated
// computer (a process row and the stand-ins' journal); real runs on the host's root with their console
// captured, run by run, time-outs that end the program, a scripted sharing violation, and folders swapped for
// links off the drive after their check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <cerrno>
#include <chrono>
#include <thread>

#include "collectors/launch.h"
#include "collectors/desktopgrant.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/live/host.h"
#include "platform/machine/faults.h"
#include "platform/processes/processes.h"
#include "platform/sessions/userobjects.h"
#include "platform/tests/await.h"
#include "platform/tests/swap_after_check.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::collectors;

extern char** environ;
using kes::machine::Machine;

namespace {

// A token made this process's own for its lifetime, as a helper running as a user has it.
struct ProcessAs {
  explicit ProcessAs(kes::accounts::TokenPtr token) { kes::accounts::setProcessToken(std::move(token)); }
  ~ProcessAs() { kes::accounts::setProcessToken(nullptr); }
  ProcessAs(const ProcessAs&) = delete;
  ProcessAs& operator=(const ProcessAs&) = delete;
};

// Ends a process of the test's and reaps it, when it is still a child of this process.
void EndAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The process a pid names once the test has learnt it, ended and reaped on every way out of the test.
struct EndedOnExit {
  explicit EndedOnExit(const pid_t& pid) : pid(pid) {}
  ~EndedOnExit() { EndAndReap(pid); }
  EndedOnExit(const EndedOnExit&) = delete;
  EndedOnExit& operator=(const EndedOnExit&) = delete;
  const pid_t& pid;
};

class LaunchTest : public kes::testing::CollectorTest {
 protected:
  void Write(const Machine& computer, const std::string& relative, const std::string& text, bool executable = false) {
    const auto file = computer.folder() / "drive_c" / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    if (executable)
      std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }
  std::vector<kes::machine::JournalEntry> JournalAfter(const Machine& computer, std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(computer.journal().entries(seq, entries), 0u);
    return entries;
  }
  std::int64_t LastSeq(const Machine& computer) {
    std::int64_t seq = 0;
    EXPECT_EQ(computer.journal().lastSeq(seq), 0u);
    return seq;
  }
};

TEST_F(LaunchTest, SplitsProgramsFromArguments) {
  struct Case {
    const char16_t* text;
    bool ok;
    const char16_t* program;
    const char16_t* arguments;
  } cases[] = {
      {u"notepad.exe C:\\Docs\\a.txt", true, u"notepad.exe", u"C:\\Docs\\a.txt"},
      {u"my.tool.exe", true, u"my.tool.exe", u""},
      {u"\"C:\\Program Files\\x.exe\" -q", true, u"C:\\Program Files\\x.exe", u"-q"},
      {u"C:\\a.b\\run.exe 'x y'", true, u"C:\\a.b\\run.exe", u"x y"},
      {u"noextension at all", true, u"noextension at all", u""},
      {u"a.x b", true, u"a.x b", u""},
      {u".hidden", false, u"", u""},
      {u"", false, u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string program = u"old", arguments = u"old";
    EXPECT_EQ(SplitProgramAndArguments(c.text, program, arguments), c.ok) << kes::text::toUtf8(c.text);
    EXPECT_EQ(program, c.program) << kes::text::toUtf8(c.text);
    EXPECT_EQ(arguments, c.arguments) << kes::text::toUtf8(c.text);
  }
}

TEST_F(LaunchTest, SplitsCommandLinesAsWindowsDoes) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> arguments;
  } cases[] = {
      {u"a b  c", {u"a", u"b", u"c"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\\\\b", {u"a\\\\b"}},
      {u"a\\\\\\\"b", {u"a\\\"b"}},
      {u"\"a\\\\\" b", {u"a\\", u"b"}},
      {u"\"a\"\"b\"", {u"a\"b"}},
      {u"\"unterminated arg", {u"unterminated arg"}},
      {u"  ", {}},
      {u"\"\"", {u""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWindowsArguments(c.line), c.arguments) << kes::text::toUtf8(c.line);
}

// An argument written for a command line, quoted or bare where it may be, splits back whole between
// others: blanks, tabs, quotes, backslashes before a quote or at the end, the empty argument.
TEST_F(LaunchTest, WrittenArgumentsSplitBackWhole) {
  struct Case {
    const char16_t* argument;
    const char16_t* quoted;  // QuotedWindowsArgument
    const char16_t* bare;    // WindowsArgument
  } cases[] = {
      {uR"(word)", uR"("word")", uR"(word)"},
      {uR"(C:\Path\file.txt)", uR"("C:\Path\file.txt")", uR"(C:\Path\file.txt)"},
      {uR"(trailing\\)", uR"("trailing\\\\")", uR"(trailing\\)"},
      {u"", uR"("")", uR"("")"},
      {uR"(two words)", uR"("two words")", uR"("two words")"},
      {u"tab\there", u"\"tab\there\"", u"\"tab\there\""},
      {uR"(say "hi")", uR"("say \"hi\"")", uR"("say \"hi\"")"},
      {uR"(a\"b)", uR"("a\\\"b")", uR"("a\\\"b")"},
      {uR"(C:\Program Files\)", uR"("C:\Program Files\\")", uR"("C:\Program Files\\")"},
      {uR"(")", uR"("\"")", uR"("\"")"},
      {uR"(\\server\share x)", uR"("\\server\share x")", uR"("\\server\share x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.argument));
    const std::u16string argument = c.argument;
    EXPECT_EQ(QuotedWindowsArgument(argument), c.quoted);
    EXPECT_EQ(WindowsArgument(argument), c.bare);
    for (const std::u16string& written : {QuotedWindowsArgument(argument), WindowsArgument(argument)})
      EXPECT_EQ(SplitWindowsArguments(u"first " + written + u"\tlast"),
                (std::vector<std::u16string>{u"first", argument, u"last"}))
          << kes::text::toUtf8(written);
  }
}

TEST_F(LaunchTest, ResolvesPathKindsAndVariables) {
  const Machine pc = Open(u"PC01");
  Write(pc, "Windows/System32/tool.exe", "");
  Write(pc, "Windows/runme.bat", "");
  Write(pc, "Data/readme", "");
  // A Linux name holding a Windows path matches no pattern: joined to its folder it would name another file.
  Write(pc, "Windows/System32/..\\..\\evil.exe", "");
  struct Case {
    const char16_t* path;
    DWORD kind;
    const char16_t* after;
  } cases[] = {
      {u"http://example.test/", PATH_KIND_URL, u"http://example.test/"},
      {u"C:\\Docs\\a.txt", PATH_KIND_DOCUMENT, u"C:\\Docs\\a.txt"},
      {u"tool.exe", PATH_KIND_PROGRAM, u"C:\\Windows\\System32\\tool.exe"},
      {u"C:\\Windows\\System32\\to*.exe", PATH_KIND_PROGRAM, u"C:\\Windows\\System32\\tool.exe"},
      {u"C:\\Windows\\System32\\*.exe", PATH_KIND_PROGRAM, u"C:\\Windows\\System32\\tool.exe"},
      {u"missing.exe", PATH_KIND_PROGRAM, u"missing.exe"},
      {u"runme", PATH_KIND_PROGRAM, u"C:\\Windows\\runme.bat"},
      {u"C:\\Data\\readme", PATH_KIND_EXISTING, u"C:\\Data\\readme"},
      {u"C:\\Docs", PATH_KIND_EXISTING, u"C:\\Docs"},
      {u"D:", PATH_KIND_ROOT, u"D:"},
      {u"\\\\SRV01\\Public", PATH_KIND_ROOT, u"\\\\SRV01\\Public"},
      {u"\\\\SRV01\\Public\\x\\y", ERROR_INVALID_PARAMETER, u"\\\\SRV01\\Public\\x\\y"},
      {u"nothing", ERROR_INVALID_PARAMETER, u"nothing"},
      {u"", ERROR_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    std::u16string path = c.path;
    EXPECT_EQ(ResolveProgramPath(pc, path), c.kind) << kes::text::toUtf8(c.path);
    EXPECT_EQ(path, c.after) << kes::text::toUtf8(c.path);
  }
  EXPECT_EQ(ExpandPathVariables(pc, u"%KES_HOME%\\bin"), u"C:\\Kestrava\\bin");
  EXPECT_EQ(ExpandPathVariables(pc, u"%CSIDL_WINDOWS%\\x;%SystemRoot%"), u"C:\\Windows\\x;C:\\Windows");
  EXPECT_EQ(ExpandPathVariables(pc, u"%CSIDL_NOPE%\\%NO_SUCH_VARIABLE%\\50%"), u"%CSIDL_NOPE%\\%NO_SUCH_VARIABLE%\\50%");
  std::u16string value;
  EXPECT_EQ(GetSystemEnvironmentVariable(pc, u"%kes_home%", value), 0u);
  EXPECT_EQ(value, u"C:\\Kestrava");
  EXPECT_EQ(GetSystemEnvironmentVariable(pc, u"NOPE", value), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(LaunchTest, StartsOnASimulatedComputerAddRowsAndJournal) {
  const Machine pc = Open(u"PC01");
  const std::int64_t before = LastSeq(pc);
  std::u16string output;
  ASSERT_EQ(RunProgram(pc, u"C:\\Tools\\agent.exe", u"-x", {}, u"AS_LOCAL_SYSTEM", {}, false, 0, false, false, output,
                       true, false),
            0u);
  std::vector<kes::processes::ProcessRecord> rows;
  ASSERT_EQ(kes::processes::Processes(pc).list(rows), 0u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.imagePath == u"C:\\Tools\\agent.exe"; }), 1);
  ASSERT_EQ(RunProgram(pc, u"C:\\Tools\\report.exe", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 5000, false, true, output,
                       true, false),
            0u);
  EXPECT_EQ(output,
            u"******************************************************************\nKestrava - Console OutputLocal "
            u"machine:\tPC01\nProcess:\t\tC:\\Tools\\report.exe\nArguments:\tNone\n"
            u"******************************************************************\n\n");
  ASSERT_EQ(RunGpUpdate(pc, true, false, true, true), 0u);
  std::u16string journal;
  for (const auto& entry : JournalAfter(pc, before)) journal += entry.args + u"\n";
  EXPECT_NE(journal.find(u"agent.exe"), std::u16string::npos) << kes::text::toUtf8(journal);
  EXPECT_NE(journal.find(u"gpupdate.exe /Target:Computer /Force"), std::u16string::npos) << kes::text::toUtf8(journal);
  EXPECT_EQ(RunProgram(pc, u"x.exe", {}, {}, u"nobody", u"pw", true, 1000, false, false, output, true, true),
            static_cast<DWORD>(ERROR_LOGON_FAILURE));
}

// A program or its arguments whose variables would expand past the longest text start nothing: cut to
// nothing, the arguments would have started the program without them.
TEST_F(LaunchTest, AProgramOrArgumentsExpandingPastTheLongestStartNothing) {
  const Machine pc = Open(u"PC01");
  SetSystemVariable(pc, u"LONG", std::u16string(1000, u'x'));
  std::u16string tooLong;
  for (int i = 0; i < 33; ++i) tooLong += u"%LONG%";
  const struct {
    std::u16string program, arguments;
  } cases[] = {{u"C:\\Tools\\agent.exe", tooLong}, {u"C:\\Tools\\" + tooLong + u".exe", u"-x"}};
  std::u16string output;
  for (const auto& c : cases)
    EXPECT_EQ(RunProgram(pc, c.program, c.arguments, {}, u"AS_LOCAL_SYSTEM", {}, false, 0, false, false, output, true,
                         false),
              static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  std::vector<kes::processes::ProcessRecord> rows;
  ASSERT_EQ(kes::processes::Processes(pc).list(rows), 0u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.imagePath.starts_with(u"C:\\Tools\\"); }),
            0);
}

TEST_F(LaunchTest, AUsersOwnStartGrantsItsDomainUsersTheDesktopFirst) {
  const Machine pc = Open(u"PC01");
  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc, u"pat", u".", u"Pat#2012", 2, pat, kes::accounts::LogonOrigin::Local), 0u);
  const auto ace = DesktopAce(pat->user().domain().withRid(513)).bytes();
  std::vector<BYTE> acl;
  bool present = false;
  ASSERT_EQ(kes::sessions::UserObjects(pc).dacl(u"default", acl, present), 0u);
  EXPECT_FALSE(AclHasAce(acl, ace));
  std::u16string output;
  ASSERT_EQ(RunProgram(pc, u"C:\\Tools\\agent.exe", {}, u"PC01", u"pat", u"Pat#2012", false, 0, false, false, output,
                       true, false),
            0u);
  ASSERT_EQ(kes::sessions::UserObjects(pc).dacl(u"default", acl, present), 0u);
  EXPECT_TRUE(AclHasAce(acl, ace));
}

// A program started as a named user is listed as that user, not as the system its logon's session 0 is.
TEST_F(LaunchTest, AProgramStartedAsANamedUserIsListedAsThatUser) {
  const Machine pc = Open(u"PC01");
  std::u16string output;
  ASSERT_EQ(RunProgram(pc, u"C:\\Tools\\agent.exe", {}, u"PC01", u"helpdesk", u"Help#2012", false, 0, false, false,
                       output, true, false),
            0u);
  std::vector<kes::processes::ProcessRecord> rows;
  ASSERT_EQ(kes::processes::Processes(pc).list(rows), 0u);
  const auto started =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.imagePath == u"C:\\Tools\\agent.exe"; });
  ASSERT_NE(started, rows.end());
  EXPECT_EQ(started->user, u"helpdesk");
  EXPECT_EQ(started->domain, u"PC01");
}

class HostLaunchTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    self_ = std::make_unique<kes::testing::ScopedEnv>("KESTRAVA_COMPUTERNAME", std::string(name));
    host_ = Open(u"");
    ASSERT_TRUE(host_.live());
  }
  void TearDown() override {
    self_.reset();
    LaunchTest::TearDown();
  }
  // The capture files of console output still in the temporary folder.
  std::size_t CaptureFilesLeft() const {
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(host_.folder() / "drive_c" / "Windows" / "Temp"))
      left += entry.path().filename().string().starts_with("kesRunConsole");
    return left;
  }
  // The name the next run's output capture gets, seen from a run that names its own.
  void NextCaptureName(std::filesystem::path& next) {
    Write(host_, "Tools/where.bat", "readlink /proc/self/fd/1\n");
    std::u16string output;
    ASSERT_EQ(RunProgram(host_, u"C:\\Tools\\where.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false, true,
                         output, true, true),
              0u);
    const std::string seen = kes::text::toUtf8(output);
    const std::size_t dash = seen.rfind('-'), dot = seen.rfind(".txt");
    ASSERT_TRUE(dash != std::string::npos && dot != std::string::npos && dash < dot) << seen;
    const std::uint64_t run = std::stoull(seen.substr(dash + 1, dot - dash - 1));
    next = seen.substr(0, dash + 1) + std::to_string(run + 1) + ".txt";
  }
  // The pid a started script wrote to the file it was named, once it is there.
  void AwaitPid(const std::filesystem::path& file, pid_t& pid) {
    // A hang guard, ten times a script's start on a busy host.
    ASSERT_TRUE(kes::testing::Await([&] { return std::filesystem::exists(file); }, std::chrono::seconds(30)))
        << "a hang guard: the script never wrote its pid";
    std::ifstream(file) >> pid;
    ASSERT_GT(pid, 0);
  }
  std::unique_ptr<kes::testing::ScopedEnv> self_;
  Machine host_;
};

TEST_F(HostLaunchTest, CapturesEachRunsConsole) {
  Write(host_, "Tools/hello.bat", "echo \"hello $1\"\necho oops >&2\n");
  std::u16string output;
  ASSERT_EQ(RunProgram(host_, u"C:\\Tools\\hello.bat", u"\"big world\"", {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false,
                       true, output, true, true),
            0u);
  EXPECT_EQ(output, u"hello big world\noops\n\n\n");

  // Runs at the same time read only their own output.
  Write(host_, "Tools/say.bat", "echo \"$1\"\n");
  std::vector<std::u16string> outputs(6);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < outputs.size(); ++i)
    runs.emplace_back([&, i] {
      RunProgram(host_, u"C:\\Tools\\say.bat", kes::text::toUtf16(std::to_string(i)), {}, u"AS_LOCAL_SYSTEM", {}, true,
                 10000, false, true, outputs[i], true, true);
    });
  for (auto& run : runs) run.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], kes::text::toUtf16(std::to_string(i) + "\n"));
  EXPECT_EQ(CaptureFilesLeft(), 0u);
}

TEST_F(HostLaunchTest, ATimeOutEndsTheProgram) {
  Write(host_, "Tools/linger.bat", "echo $$ > linger.pid\nexec sleep 30\n");
  std::u16string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\linger.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 200, true, false, output,
                       true, true),
            1460u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "a hang guard: the time-out is 200 ms, the program's sleep 30 s";
  pid_t pid = 0;
  std::ifstream(host_.folder() / "drive_c" / "Tools" / "linger.pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // A run whose output was to be captured leaves no capture behind when it times out.
  EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\linger.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 200, true, true, output,
                       true, true),
            1460u);
  EXPECT_EQ(CaptureFilesLeft(), 0u);
}

TEST_F(HostLaunchTest, ASharingViolationOnTheCaptureIsReported) {
  Write(host_, "Tools/quiet.bat", "echo unseen\n");
  ASSERT_EQ(host_.faults().add({u"processes", u"ReadConsoleOutput", u"", 32, 1, 0}), 0u);
  std::u16string output;
  EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\quiet.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false, true, output,
                       true, true),
            0u);
  EXPECT_TRUE(output.starts_with(u"Failed to read process output console text. ")) << kes::text::toUtf8(output);
  EXPECT_EQ(output.find(u"unseen"), std::u16string::npos);
}

// A run's capture names are known ahead; a link another program plants at the next one, after the run cleared
// its names, must not turn that run's output onto a file elsewhere on the drive.
TEST_F(HostLaunchTest, ALinkPlantedAtTheNextCaptureNameIsNotWrittenThrough) {
  const std::filesystem::path drive = host_.folder() / "drive_c";
  static std::filesystem::path planted;
  ASSERT_NO_FATAL_FAILURE(NextCaptureName(planted));
  std::u16string output;
  std::ofstream(drive / "victim.txt") << "kept";
  // The program's own check comes after the names were cleared, before the captures are opened.
  kes::fs::observeMapping([](kes::fs::MappingStep step, const std::filesystem::path& mapped) {
    std::error_code ec;
    if (step == kes::fs::MappingStep::Checked && mapped.filename() == "where.bat")
      std::filesystem::create_symlink("../../victim.txt", planted, ec);
  });
  const DWORD second = RunProgram(host_, u"C:\\Tools\\where.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false,
                                  true, output, true, true);
  kes::fs::observeMapping(nullptr);
  EXPECT_EQ(second, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  std::string victim;
  std::ifstream(drive / "victim.txt") >> victim;
  EXPECT_EQ(victim, "kept");
  std::error_code ec;
  std::filesystem::remove(planted, ec);
  EXPECT_EQ(CaptureFilesLeft(), 0u);
}

// The program being run may put something else at its capture's name before it ends: its output is what it
// wrote to the capture it was given, never another file, a pipe that blocks the reader, or a file larger than
// an answer carries.
TEST_F(HostLaunchTest, WhatTheProgramPutsAtItsCaptureNameIsNotReadBack) {
  const std::filesystem::path drive = host_.folder() / "drive_c";
  std::ofstream(drive / "victim.txt") << "secret";
  const std::string name = "out=$(readlink /proc/$$/fd/1)\necho real\nrm \"$out\"\n";
  const struct {
    const char* name;
    std::string script;
    std::u16string output;
  } cases[] = {
      {"a pipe", name + "mkfifo \"$out\"\n", u"real\n"},
      {"a link to another file", name + "ln -s " + (drive / "victim.txt").string() + " \"$out\"\n", u"real\n"},
      {"a huge file", name + "truncate -s 1G \"$out\"\n", u"real\n"},
      {"its own capture grown huge", "echo real\ntruncate -s 1G /proc/self/fd/1\n",
       u"Failed to read process output console text. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(host_, "Tools/swap.bat", c.script);
    std::u16string output;
    // Answered without waiting for the run's time-out, which would answer otherwise.
    EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\swap.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false, true,
                         output, true, true),
              0u);
    EXPECT_TRUE(output.starts_with(c.output)) << kes::text::toUtf8(output.substr(0, 200));
    EXPECT_LT(output.size(), 1000u);
    EXPECT_EQ(CaptureFilesLeft(), 0u);
  }
}

// A leftover at the capture name that cannot be removed costs the run its output, not the run.
TEST_F(HostLaunchTest, ALeftoverCaptureThatStaysRunsWithoutOutput) {
  std::filesystem::path leftover;
  ASSERT_NO_FATAL_FAILURE(NextCaptureName(leftover));
  std::filesystem::create_directories(leftover / "kept");
  Write(host_, "Tools/mark.bat", "touch \"$1\"\necho unseen\n");
  const std::filesystem::path mark = host_.folder() / "drive_c" / "mark.txt";
  std::u16string output;
  EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\mark.bat", kes::text::toUtf16(mark.string()), {}, u"AS_LOCAL_SYSTEM", {},
                       true, 10000, false, true, output, true, false),
            0u);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_NE(output.find(u"Couldn't query a temporary directory."), std::u16string::npos) << kes::text::toUtf8(output);
  EXPECT_EQ(output.find(u"unseen"), std::u16string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(leftover / "kept"));
  std::filesystem::remove_all(leftover);
  EXPECT_EQ(CaptureFilesLeft(), 0u);
}

// A helper running as a user who is no administrator starts a program as its user: the program is listed as
// that user's, where an administrator can see and end it.
TEST_F(HostLaunchTest, AProgramAUsersHelperStartsIsListedAsTheirs) {
  kes::accounts::NewUser kim;
  kim.name = u"kim";
  kim.password = u"Kim#2012";
  kes::accounts::Sid sid;
  ASSERT_EQ(kes::accounts::LocalAccounts(host_).addUser(kim, &sid), 0u);
  kes::accounts::TokenPtr helper;
  ASSERT_EQ(kes::accounts::makeToken(host_, sid, LOGON32_LOGON_NETWORK, 1, helper), 0u);
  ASSERT_FALSE(helper->isAdministrator());
  Write(host_, "Tools/linger.bat", "echo $$ > linger.tmp && mv linger.tmp linger.pid\nexec sleep 30\n");
  std::u16string output;
  {
    const ProcessAs user(helper);
    ASSERT_EQ(RunProgram(host_, u"C:\\Tools\\linger.bat", {}, {}, u"AS_REMOTE_USER", {}, false, 0, false, false,
                         output, true, true),
              0u);
  }
  pid_t pid = 0;
  const EndedOnExit lingering(pid);
  ASSERT_NO_FATAL_FAILURE(AwaitPid(host_.folder() / "drive_c" / "Tools" / "linger.pid", pid));
  kes::processes::ProcessRecord row;
  EXPECT_EQ(kes::processes::Processes(host_).registered(static_cast<DWORD>(pid), row), 0u);
  EXPECT_EQ(row.user, u"kim");
  EXPECT_EQ(row.sessionId, 1u);

  // A program whose row cannot be written is not left running unrecorded, whoever starts it.
  const std::pair<kes::accounts::TokenPtr, const char16_t*> starters[] = {{helper, u"AS_REMOTE_USER"},
                                                                          {nullptr, u"AS_LOCAL_SYSTEM"}};
  for (const auto& [starter, mode] : starters) {
    SCOPED_TRACE(kes::text::toUtf8(mode));
    ASSERT_EQ(host_.faults().add({u"processes", u"registerLaunched", u"", ERROR_GEN_FAILURE, 1, 0}), 0u);
    const ProcessAs user(starter);
    EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\linger.bat", {}, {}, mode, {}, false, 0, false, false, output, true,
                         true),
              static_cast<DWORD>(ERROR_GEN_FAILURE));
  }
  for (const kes::live::LiveProcess& p : kes::live::readProcesses())
    if (p.stat.ppid == static_cast<std::uint32_t>(::getpid()) && p.stat.pid != static_cast<std::uint32_t>(pid)) {
      EXPECT_TRUE(p.stat.state == 'Z' || p.stat.state == 'X') << p.stat.pid << " runs on";
    }
}

// A program that cannot be recorded is ended with what it has started already: none of its children runs on
// under another parent.
TEST_F(HostLaunchTest, AProgramThatCannotBeRecordedEndsWithItsChildren) {
  Write(host_, "Tools/forks.bat", "sleep 30 & echo $! > child.tmp && mv child.tmp child.pid\nexec sleep 31\n");
  pid_t child = 0;
  const EndedOnExit orphan(child);
  // The row fails once the program has started its child.
  ASSERT_EQ(host_.faults().add({u"processes", u"registerLaunched", u"", ERROR_GEN_FAILURE, 1, 1}), 0u);
  kes::machine::setClock(std::make_shared<kes::testing::ActingClock>(
      clock_, [&] { AwaitPid(host_.folder() / "drive_c" / "Tools" / "child.pid", child); }));
  std::u16string output;
  EXPECT_EQ(RunProgram(host_, u"C:\\Tools\\forks.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, false, 0, false, false, output,
                       true, true),
            static_cast<DWORD>(ERROR_GEN_FAILURE));
  ASSERT_GT(child, 0);
  const auto ended = [&] {
    const auto p = kes::live::readProcess(static_cast<std::uint32_t>(child));
    return !p || p->stat.state == 'Z' || p->stat.state == 'X';
  };
  // Whoever takes it in reaps it; the wait guards against a hang only.
  EXPECT_TRUE(kes::testing::Await(ended)) << child << " runs on";
  if (ended()) child = 0;  // its number may be another's by now
}

TEST_F(HostLaunchTest, StartsAndWaitsForRealPrograms) {
  Write(host_, "Tools/exit3.bat", "exit 3\n");
  LaunchOptions options;
  options.wait = true;
  DWORD exitCode = 0;
  ASSERT_EQ(StartProcessAndWait(host_, u"C:\\Tools\\exit3.bat", {}, options, exitCode), 0u);
  EXPECT_EQ(exitCode, 3u);
  EXPECT_EQ(StartProcessAndWait(host_, u"C:\\Tools\\none.exe", {}, options, exitCode),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(HostLaunchTest, AStartUsesNoFolderALinkSwappedInAfterItsCheckLeadsOffTheDrive) {
  const std::filesystem::path drive = host_.folder() / "drive_c";
  const std::filesystem::path outside = root_ / "outside";
  // The program marks its working folder; one of the same name waits outside and marks the outside folder.
  Write(host_, "Tools/run.bat", "touch ran\n");
  std::filesystem::create_directories(drive / "Work");
  std::filesystem::create_directories(drive / "Windows" / "Temp");
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "run.bat") << "touch '" + (outside / "ran").string() + "'\n";
  const auto run = [&] {
    std::u16string output;
    return RunProgram(host_, u"C:\\Tools\\run.bat", {}, {}, u"AS_LOCAL_SYSTEM", {}, true, 10000, false, true, output,
                      true, true);
  };
  const struct {
    const char* place;
    std::filesystem::path folder, after;  // swapped after every check, or only after those at or below `after`
    std::function<DWORD(kes::testing::SwapAfterCheck&)> start;
  } cases[] = {
      {"the program's folder", drive / "Tools", {}, [&](auto&) { return run(); }},
      {"the captures' folder", drive / "Windows" / "Temp", drive / "Tools", [&](auto&) { return run(); }},
      {"the working folder", drive / "Work", {},
       [&](kes::testing::SwapAfterCheck& swap) {
         swap.swap();
         RedirectedChild child;
         return StartRedirectedProcess(host_, {"/bin/sh", "-c", "touch ran"}, drive / "Work", {}, child);
       }},
  };
  for (const auto& c : cases) {
    {
      kes::testing::SwapAfterCheck swap(c.folder, outside, c.after);
      EXPECT_EQ(c.start(swap), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << c.place;
      EXPECT_GT(kes::testing::SwapAfterCheck::swaps(), 0) << c.place;
    }
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(outside)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"run.bat"}) << c.place;
  }
  // Back in place, the same start runs.
  EXPECT_EQ(run(), 0u);
  EXPECT_TRUE(std::filesystem::exists(drive / "Tools" / "ran"));
}

TEST_F(HostLaunchTest, StartsAProgramOfThisHostByItsOwnPath) {
  LaunchOptions options;
  options.wait = true;
  options.hostProgram = true;
  DWORD exitCode = 0;
  ASSERT_EQ(StartProcessAndWait(host_, u"/bin/sh", u"-c \"exit 7\"", options, exitCode), 0u);
  EXPECT_EQ(exitCode, 7u);
  // Not a path of the computer's drives: "/bin/sh" there would be C:\bin\sh.
  options.hostProgram = false;
  EXPECT_EQ(StartProcessAndWait(host_, u"/bin/sh", u"-c \"exit 7\"", options, exitCode),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A NUL in the program's name or its arguments would start it with a name or arguments cut short there,
// and half a surrogate pair with another character in its place.
TEST_F(HostLaunchTest, ANulOrHalfAPairInTheProgramOrItsArgumentsStartsNothing) {
  LaunchOptions options;
  options.wait = true;
  options.hostProgram = true;
  const struct {
    const char* name;
    std::u16string program, arguments;
  } cases[] = {
      {"in an argument", u"/bin/sh", std::u16string(u"-c \"exit 3\0; exit 4\"", 20)},
      {"in the program", std::u16string(u"/bin/sh\0.exe", 12), u"-c \"exit 3\""},
      {"half a pair in an argument", u"/bin/sh", u"-c \"exit 3\" \xD800"},
  };
  for (const auto& c : cases) {
    DWORD exitCode = 0;
    EXPECT_EQ(StartProcessAndWait(host_, c.program, c.arguments, options, exitCode),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << c.name;
    EXPECT_EQ(exitCode, 0u) << c.name;
  }
}

// Our own programs run on any root: a real child serving that root, registered in its process table with
// its account before it acts, its pid handed back when nobody waits.
TEST_F(LaunchTest, OurProgramsRunAsRegisteredChildrenOnAnyRoot) {
  const Machine pc01 = Open(u"PC01");
  LaunchOptions options;
  options.hostProgram = true;
  options.wait = true;
  DWORD exitCode = 0;
  // The child serves PC01 of this network, whatever its starter serves.
  const std::string check = "-c \"test \\\"$KESTRAVA_COMPUTERNAME\\\" = PC01 && test \\\"$KESTRAVA_ROOT\\\" = " +
                            root_.string() + " && exit 0; exit 1\"";
  ASSERT_EQ(StartProcessAndWait(pc01, u"/bin/sh", kes::text::toUtf16(check), options, exitCode), 0u);
  EXPECT_EQ(exitCode, 0u);

  options.wait = false;
  options.sessionId = 1;
  options.user = u"pat";
  options.domain = u"PC01";
  DWORD pid = 0;
  ASSERT_EQ(StartProcessAndWait(pc01, u"/bin/sleep", u"30", options, exitCode, &pid), 0u);
  ASSERT_NE(pid, 0u);
  kes::processes::Processes table(pc01);
  kes::processes::ProcessRecord row;
  ASSERT_EQ(table.query(pid, row), 0u);
  EXPECT_TRUE(row.real);
  EXPECT_EQ(row.user, u"pat");
  EXPECT_EQ(row.sessionId, 1u);
  ASSERT_EQ(table.terminate(pid, 1), 0u);
  bool alive = true;
  for (int i = 0; i < 500 && alive; ++i) {
    ASSERT_EQ(table.alive(pid, alive), 0u);
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive);
}

// Our programs hand a Win32 code beyond 255 through the descriptor the starter names.
TEST_F(HostLaunchTest, OurProgramsReportTheirWin32CodeThroughTheChannel) {
  struct Case {
    const char16_t* script;
    DWORD code;
  } cases[] = {
      {u"-c \"printf '\\260\\004\\000\\000' >&3; exit 176\"", 1200},       // written: the whole code
      {u"-c \"printf '\\047\\004\\000\\000' >&3; kill -9 $$\"", 1063},      // written, then killed
      {u"-c \"exit 5\"", 5},                                                    // none written
      {u"-c \"kill -9 $$\"", kProcessAborted},                                // killed before writing
      {u"-c \"printf '\\001\\002' >&3; exit 9\"", 9},                         // a short write is no code
      {u"-c \"test -z \\\"$KESTRAVA_EXIT_CODE_FD\\\" && exit 1; exit 0\"", 0},  // the variable is named
  };
  LaunchOptions options;
  options.wait = true;
  options.hostProgram = true;
  for (const Case& c : cases) {
    DWORD exitCode = 0;
    ASSERT_EQ(StartProcessAndWait(host_, u"/bin/sh", c.script, options, exitCode), 0u);
    EXPECT_EQ(exitCode, c.code) << kes::text::toUtf8(c.script);
  }
}

// The live descendants of a process, ended ones left out.
std::set<std::uint32_t> LiveDescendants(std::uint32_t root) {
  const std::vector<kes::live::LiveProcess> all = kes::live::readProcesses();
  std::set<std::uint32_t> tree{root}, out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const kes::live::LiveProcess& p : all)
      if (tree.count(p.stat.ppid) && !tree.count(p.stat.pid)) {
        tree.insert(p.stat.pid);
        if (p.stat.state != 'Z' && p.stat.state != 'X') out.insert(p.stat.pid);
        grew = true;
      }
  }
  return out;
}

// A shell command run for a test, ended and reaped with it.
struct Spawned {
  explicit Spawned(const char* command) {
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ~Spawned() { EndAndReap(pid); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  pid_t pid = -1;
};

// Ending a process's descendants ends its children and theirs, and nothing else: the process itself runs on,
// and so does a process beside it.
TEST(EndProcessDescendants, EndsTheTreeBelowAProcessAndNothingElse) {
  const Spawned tree("(sleep 30 & wait) & sleep 31 & wait; exec sleep 32"), beside("exec sleep 33");
  const pid_t root = tree.pid, bystander = beside.pid;
  ASSERT_GT(root, 0);
  ASSERT_GT(bystander, 0);
  const auto below = [root] { return LiveDescendants(static_cast<std::uint32_t>(root)); };
  ASSERT_TRUE(kes::testing::Await([&] { return below().size() >= 3; })) << "a hang guard";
  ASSERT_EQ(below().size(), 3u);
  EXPECT_EQ(EndProcessDescendants(root), 0u);
  // The root reaps its children, then runs on as the last sleep.
  EXPECT_TRUE(kes::testing::Await([&] { return below().empty(); })) << "a hang guard";
  for (const pid_t running : {root, bystander}) {
    const auto p = kes::live::readProcess(static_cast<std::uint32_t>(running));
    ASSERT_TRUE(p.has_value());
    EXPECT_NE(p->stat.state, 'Z') << running;
  }
}

TEST(ExitCodes, StatusAndDescriptorOfAProgram) {
  const std::pair<DWORD, int> statuses[] = {{0, 0}, {1, 1}, {1063, 39}, {1200, 176}, {256, 255}, {0x80070005u, 5}};
  for (const auto& [code, status] : statuses) EXPECT_EQ(ExitStatusForCode(code), status) << code;

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  {
    kes::testing::ScopedEnv named(kExitCodeVariable, std::to_string(ends[1]));
    EXPECT_EQ(ReportExitCode(1063), 39);
  }
  unsigned char bytes[8] = {};
  EXPECT_EQ(::recv(ends[0], bytes, sizeof bytes, MSG_DONTWAIT), 4);
  EXPECT_EQ(bytes[0], 0x27);
  EXPECT_EQ(bytes[1], 0x04);
  ::close(ends[0]);
  {
    // The reader is gone: the write fails quietly, without SIGPIPE.
    kes::testing::ScopedEnv named(kExitCodeVariable, std::to_string(ends[1]));
    EXPECT_EQ(ReportExitCode(1200), 176);
  }
  ::close(ends[1]);
  // A descriptor that is no pipe or socket is left alone; so is a variable that is no number.
  const kes::testing::TempFolder folder("kes-exitcode");
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path path = folder.path() / "exitcode";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::unlink(path.c_str());
  for (const std::string& value : {std::to_string(file), std::string("3x"), std::string("-1")}) {
    kes::testing::ScopedEnv named(kExitCodeVariable, value);
    EXPECT_EQ(ReportExitCode(1200), 176);
  }
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  ::close(file);
}

// A program of ours acts as its own account only when no starter of ours is there to name another: a
// starter that said its row is in the table, or closed the channel without saying so, named someone, and
// without that row the program must not act at all.
TEST_F(LaunchTest, AProgramWhoseStarterNamedNobodyItCanFindDoesNotActAsItself) {
  const Machine pc01 = Open(u"PC01");
  EXPECT_EQ(AdoptRegisteredToken(pc01), static_cast<DWORD>(ERROR_NOT_FOUND)) << "no starter of ours";
  for (const bool said : {true, false}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    if (said) {
      ASSERT_EQ(::send(ends[0], "\1", 1, MSG_NOSIGNAL), 1);
    }
    ::close(ends[0]);
    {
      kes::testing::ScopedEnv named(kExitCodeVariable, std::to_string(ends[1]));
      EXPECT_EQ(AdoptRegisteredToken(pc01), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << said;
    }
    ::close(ends[1]);
  }
  // Handed over non-blocking, the channel is still waited on: the byte that comes later is read.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(ends[0], "\1", 1, MSG_NOSIGNAL);
    ::close(ends[0]);
  });
  {
    kes::testing::ScopedEnv named(kExitCodeVariable, std::to_string(ends[1]));
    EXPECT_EQ(AdoptRegisteredToken(pc01), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "no row for this process";
  }
  starter.join();
  ::close(ends[1]);
  // A pipe is another starter's exit-code channel, and names nobody.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  {
    kes::testing::ScopedEnv named(kExitCodeVariable, std::to_string(pipe[1]));
    EXPECT_EQ(AdoptRegisteredToken(pc01), static_cast<DWORD>(ERROR_NOT_FOUND));
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST_F(LaunchTest, TheAgentsFolderAndItsPrograms) {
  const Machine pc01 = Open(u"PC01");
  EXPECT_EQ(GetModuleFolder(pc01, false), u"C:\\Program Files\\Halbrook Systems\\Kestrava v8");
  EXPECT_EQ(GetModuleFolder(pc01, true), u"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\");
  EXPECT_EQ(GetModuleFolder(Open(u"WS02"), true), u"");  // no agent there

  kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", "/opt/kes/bin");
  struct Case {
    const char16_t* path;
    const char* binary;
  } cases[] = {
      {u"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\Bridgewright.exe", "/opt/kes/bin/bridgewright"},
      {u"\"c:\\program files\\halbrook systems\\kestrava v8\\kestarms.exe\" -x", "/opt/kes/bin/kestarms"},
      {u"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\KesSrvUI.exe -ComChannel:3", "/opt/kes/bin/kessrvui"},
      {u"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\notepad.exe", ""},
      {u"C:\\Windows\\Bridgewright.exe", ""},
      {u"Bridgewright.exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AgentProgramBinary(pc01, c.path), std::filesystem::path(c.binary)) << kes::text::toUtf8(c.path);
  EXPECT_EQ(AgentPrograms().size(), 3u);
}

}  // namespace
