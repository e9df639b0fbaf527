#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/accounts/token.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/tests/outside_connection.h"
#include "platform/text/utf.h"

using namespace kes::processes;
using kes::sessions::Sessions;
using kes::sessions::SessionRecord;

namespace {

class ProcessesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Processes::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(Sessions::open(u"PC01", sessions_), ERROR_SUCCESS);
  }

  // In name order: the shell's pid depends on which store was made first.
  std::vector<std::u16string> names(const Processes& on) {
    std::vector<ProcessRecord> all;
    EXPECT_EQ(on.list(all), ERROR_SUCCESS);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    std::vector<std::u16string> out;
    for (const auto& p : all) out.push_back(p.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::u16string> journalOps(std::int64_t after) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc01_.machine().journal().entries(after, entries), ERROR_SUCCESS);
    std::vector<std::u16string> out;
    for (const auto& e : entries)
      if (e.facility == u"processes") out.push_back(e.op + u" " + e.args);
    return out;
  }

  // Pat logs on to the console again.
  DWORD LogonPat(DWORD& id) {
    kes::sessions::LogonRequest request;
    if (const DWORD err =
            kes::accounts::logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE,
                                     request.token, kes::accounts::LogonOrigin::Local))
      return err;
    return sessions_.logon(request, id);
  }

  Processes pc01_;
  Sessions sessions_;
};

}  // namespace

TEST_F(ProcessesTest, SeededRowsAndTheShellOfEachUserSessionGoWithTheirLogon) {
  EXPECT_EQ(names(pc01_), (std::vector<std::u16string>{u"System", u"explorer.exe", u"kestrel.exe", u"kesupd.exe",
                                                       u"notepad.exe", u"services.exe", u"smss.exe", u"svchost.exe"}));
  SessionRecord console;
  ASSERT_EQ(sessions_.query(1, console), ERROR_SUCCESS);
  ProcessRecord shell, notepad, svchost;
  ASSERT_EQ(pc01_.query(console.shellPid, shell), ERROR_SUCCESS);
  EXPECT_EQ(shell.user, u"pat");
  EXPECT_EQ(shell.sessionId, 1u);
  ASSERT_EQ(pc01_.query(2210, notepad), ERROR_SUCCESS);
  EXPECT_EQ(notepad.logonId, shell.logonId);
  EXPECT_NE(notepad.logonId, 0u);
  ASSERT_EQ(pc01_.query(1640, svchost), ERROR_SUCCESS);
  EXPECT_EQ(svchost.user, u"NETWORK SERVICE");
  EXPECT_EQ(svchost.domain, u"NT AUTHORITY");
  EXPECT_EQ(svchost.commandLine, u"C:\\Windows\\system32\\svchost.exe -k netsvcs");
  EXPECT_EQ(svchost.threads, 31u);
  EXPECT_EQ(svchost.pageFaults, 48210u);
  EXPECT_EQ(svchost.ioRead, 7340032u);
  EXPECT_EQ(svchost.ioWritten, 1048576u);
  EXPECT_EQ(svchost.bitness, 64u);
  // The program of the 32-bit folder is seeded as one; so is a start of it.
  ProcessRecord updater;
  ASSERT_EQ(pc01_.query(2320, updater), ERROR_SUCCESS);
  EXPECT_EQ(updater.bitness, 32u);
  for (const auto& [image, bitness] : std::vector<std::pair<std::u16string, DWORD>>{
           {u"C:\\Program Files (x86)\\Kestrel\\kesupd.exe", 32}, {u"C:\\Windows\\SysWOW64\\cmd.exe", 32},
           {u"C:\\Windows\\System32\\cmd.exe", 64}}) {
    StartRequest request;
    request.imagePath = image;
    DWORD pid = 0;
    ProcessRecord started;
    ASSERT_EQ(pc01_.start(request, pid), ERROR_SUCCESS);
    ASSERT_EQ(pc01_.query(pid, started), ERROR_SUCCESS);
    EXPECT_EQ(started.bitness, bitness) << kes::text::toUtf8(image);
    ASSERT_EQ(pc01_.terminate(pid, 0), ERROR_SUCCESS);
  }
  ProcessRecord none;
  EXPECT_EQ(pc01_.query(77777, none), ERROR_INVALID_PARAMETER);

  // Logoff: the user's processes and shell go, and stay gone when the user comes back under a new logon.
  ASSERT_EQ(sessions_.logoff(1), ERROR_SUCCESS);
  EXPECT_EQ(names(pc01_),
            (std::vector<std::u16string>{u"System", u"kesupd.exe", u"services.exe", u"smss.exe", u"svchost.exe"}));
  DWORD id = 0;
  ASSERT_EQ(LogonPat(id), ERROR_SUCCESS);
  EXPECT_EQ(names(pc01_), (std::vector<std::u16string>{u"System", u"explorer.exe", u"kesupd.exe", u"services.exe",
                                                       u"smss.exe", u"svchost.exe"}));
  EXPECT_EQ(pc01_.query(2210, none), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessesTest, StartTerminateAndPriorityOnASimulatedComputer) {
  std::int64_t seq = 0;
  ASSERT_EQ(pc01_.machine().journal().lastSeq(seq), ERROR_SUCCESS);
  StartRequest calc;
  calc.imagePath = u"C:\\Windows\\System32\\calc.exe";
  calc.sessionId = 1;
  DWORD pid = 0;
  ASSERT_EQ(pc01_.start(calc, pid), ERROR_SUCCESS);
  EXPECT_GT(pid, 2210u);  // after every seeded pid
  ProcessRecord started;
  ASSERT_EQ(pc01_.query(pid, started), ERROR_SUCCESS);
  EXPECT_EQ(started.name, u"calc.exe");
  EXPECT_EQ(started.user, u"pat");
  EXPECT_EQ(started.commandLine, calc.imagePath);

  SessionRecord console;
  ASSERT_EQ(sessions_.query(1, console), ERROR_SUCCESS);
  struct Case {
    const char* what;
    DWORD pid;
    DWORD priority;  // 0: terminate
    DWORD result;
  } cases[] = {
      {"priority of a simulated row", pid, HIGH_PRIORITY_CLASS, ERROR_SUCCESS},
      {"unknown priority class", pid, 0x1234, ERROR_INVALID_PARAMETER},
      {"priority of no such pid", 77777, IDLE_PRIORITY_CLASS, ERROR_INVALID_PARAMETER},
      {"priority of a session's shell", console.shellPid, HIGH_PRIORITY_CLASS, ERROR_ACCESS_DENIED},
      {"no such pid", 77777, 0, ERROR_INVALID_PARAMETER},
      {"a simulated row", pid, 0, ERROR_SUCCESS},
      {"the same row again", pid, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.priority ? pc01_.setPriority(c.pid, c.priority) : pc01_.terminate(c.pid, 1), c.result);
    if (c.pid == pid && c.priority == HIGH_PRIORITY_CLASS) {
      ASSERT_EQ(pc01_.query(pid, started), ERROR_SUCCESS);
      EXPECT_EQ(started.priority, HIGH_PRIORITY_CLASS);
    }
  }
  bool alive = true;
  ASSERT_EQ(pc01_.alive(pid, alive), ERROR_SUCCESS);
  EXPECT_FALSE(alive);
  ASSERT_EQ(pc01_.alive(1520, alive), ERROR_SUCCESS);
  EXPECT_TRUE(alive);

  StartRequest bad = calc;
  bad.sessionId = 5;
  DWORD none = 0;
  EXPECT_EQ(pc01_.start(bad, none), ERROR_NO_SUCH_LOGON_SESSION);
  bad.imagePath.clear();
  EXPECT_EQ(pc01_.start(bad, none), ERROR_INVALID_PARAMETER);

  const auto ops = journalOps(seq);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].substr(0, 6), u"start ");
  EXPECT_EQ(ops[2], u"terminate {\"pid\":\"" + kes::text::toUtf16(std::to_string(pid)) + u"\",\"exitCode\":\"1\"}");

  // The restart's part.
  ASSERT_EQ(pc01_.endAll(), ERROR_SUCCESS);
  std::vector<ProcessRecord> left;
  ASSERT_EQ(pc01_.list(left), ERROR_SUCCESS);
  ASSERT_EQ(left.size(), 1u);  // the shell stays until the sessions end
  EXPECT_EQ(left[0].name, u"explorer.exe");
}

// A start that names an account is listed as that account, whichever session it runs in; a user who is no
// administrator starts programs of their own in their own session, and no other account's there.
TEST_F(ProcessesTest, AStartThatNamesItsAccountIsListedAsThatAccount) {
  kes::accounts::TokenPtr pat;
  ASSERT_EQ(sessions_.userToken(1, pat), ERROR_SUCCESS);
  const struct {
    const char* what;
    bool asPat;
    DWORD sessionId;
    const char16_t* user;
    DWORD result;
    const char16_t* listedUser;
    const char16_t* listedDomain;
  } cases[] = {
      {"the system names helpdesk", false, 0, u"helpdesk", ERROR_SUCCESS, u"helpdesk", u"PC01"},
      {"the system names nobody", false, 0, u"", ERROR_SUCCESS, u"SYSTEM", u"NT AUTHORITY"},
      {"pat names nobody in his session", true, 1, u"", ERROR_SUCCESS, u"pat", u"PC01"},
      {"pat names himself in his session", true, 1, u"pat", ERROR_SUCCESS, u"pat", u"PC01"},
      {"pat names helpdesk in his session", true, 1, u"helpdesk", ERROR_ACCESS_DENIED, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartRequest request;
    request.imagePath = u"C:\\Windows\\System32\\notepad.exe";
    request.sessionId = c.sessionId;
    request.user = c.user;
    if (!request.user.empty()) request.domain = u"PC01";
    DWORD pid = 0;
    {
      const kes::accounts::ScopedImpersonation as(c.asPat ? pat : nullptr);
      ASSERT_EQ(pc01_.start(request, pid), c.result);
    }
    if (c.result) continue;
    ProcessRecord started;
    ASSERT_EQ(pc01_.query(pid, started), ERROR_SUCCESS);
    EXPECT_EQ(started.user, c.listedUser);
    EXPECT_EQ(started.domain, c.listedDomain);
    EXPECT_EQ(started.sessionId, c.sessionId);
  }
}

TEST_F(ProcessesTest, EndingASessionsShellLeavesItsUserLoggedOnWithoutAShell) {
  SessionRecord console;
  ASSERT_EQ(sessions_.query(1, console), ERROR_SUCCESS);
  ASSERT_NE(console.shellPid, 0u);
  ASSERT_EQ(pc01_.terminate(console.shellPid, 1), ERROR_SUCCESS);
  EXPECT_EQ(names(pc01_), (std::vector<std::u16string>{u"System", u"kestrel.exe", u"kesupd.exe", u"notepad.exe",
                                                       u"services.exe", u"smss.exe", u"svchost.exe"}));
  SessionRecord after;
  ASSERT_EQ(sessions_.query(1, after), ERROR_SUCCESS);
  EXPECT_EQ(after.user, u"pat");
  EXPECT_EQ(after.state, console.state);
  EXPECT_TRUE(after.shell.empty());
  EXPECT_EQ(after.shellPid, 0u);
  kes::accounts::TokenPtr token;
  EXPECT_EQ(sessions_.userToken(1, token), ERROR_NOT_LOGGED_ON);
  EXPECT_EQ(pc01_.terminate(console.shellPid, 1), ERROR_INVALID_PARAMETER);

  // The next logon has its shell again.
  ASSERT_EQ(sessions_.logoff(1), ERROR_SUCCESS);
  DWORD id = 0;
  ASSERT_EQ(LogonPat(id), ERROR_SUCCESS);
  ASSERT_EQ(sessions_.query(id, after), ERROR_SUCCESS);
  EXPECT_EQ(after.shell, u"explorer.exe");
  EXPECT_NE(after.shellPid, 0u);
}

TEST_F(ProcessesTest, OnTheHostOnlyAProcessOurLauncherRegisteredCanBeEnded) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  Processes host;
  ASSERT_EQ(Processes::open(u"", host), ERROR_SUCCESS);
  ASSERT_TRUE(host.machine().live());
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  const DWORD pid = static_cast<DWORD>(child);

  ProcessRecord r;
  ASSERT_EQ(host.query(pid, r), ERROR_SUCCESS);
  EXPECT_TRUE(r.real);
  EXPECT_EQ(r.sessionId, 0u);
  EXPECT_EQ(r.user, u"SYSTEM");
  std::vector<ProcessRecord> all;
  ASSERT_EQ(host.list(all), ERROR_SUCCESS);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessRecord& p) { return p.pid == pid; }));

  EXPECT_EQ(host.terminate(pid, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(host.setPriority(pid, BELOW_NORMAL_PRIORITY_CLASS), ERROR_ACCESS_DENIED);
  EXPECT_EQ(::kill(child, 0), 0);  // untouched

  ASSERT_EQ(host.registerLaunched(pid, 1, u"pat", u"TESTHOST"), ERROR_SUCCESS);
  ASSERT_EQ(host.query(pid, r), ERROR_SUCCESS);
  EXPECT_EQ(r.user, u"pat");
  EXPECT_EQ(r.sessionId, 1u);
  ASSERT_EQ(host.setPriority(pid, BELOW_NORMAL_PRIORITY_CLASS), ERROR_SUCCESS);
  ASSERT_EQ(host.query(pid, r), ERROR_SUCCESS);
  EXPECT_EQ(r.priority, static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  ASSERT_EQ(host.terminate(pid, 1), ERROR_SUCCESS);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  bool alive = true;
  ASSERT_EQ(host.alive(pid, alive), ERROR_SUCCESS);
  EXPECT_FALSE(alive);

  StartRequest request;
  request.imagePath = u"C:\\Windows\\notepad.exe";
  DWORD started = 0;
  EXPECT_EQ(host.start(request, started), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(pc01_.registerLaunched(pid, 0, u"x", u"y"), ERROR_INVALID_PARAMETER);  // it has ended
}

// The agent's own programs are real processes on any root: registered there, they show with their row's
// token, can be ended, and are gone once they end; unregistered Linux processes never show there.
TEST_F(ProcessesTest, RegisteredRealProcessesShowOnAnyRoot) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  const DWORD pid = static_cast<DWORD>(child);
  auto listed = [&] {
    std::vector<ProcessRecord> all;
    EXPECT_EQ(pc01_.list(all), ERROR_SUCCESS);
    return std::any_of(all.begin(), all.end(), [&](const ProcessRecord& p) { return p.pid == pid && p.real; });
  };
  ProcessRecord r;
  EXPECT_EQ(pc01_.query(pid, r), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pc01_.registered(pid, r), ERROR_NOT_FOUND);
  EXPECT_FALSE(listed());
  EXPECT_EQ(pc01_.terminate(pid, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(::kill(child, 0), 0);

  ASSERT_EQ(pc01_.registerLaunched(pid, 0, u"SYSTEM", u"NT AUTHORITY"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.query(pid, r), ERROR_SUCCESS);
  EXPECT_TRUE(r.real);
  EXPECT_EQ(r.user, u"SYSTEM");
  EXPECT_EQ(r.domain, u"NT AUTHORITY");
  ASSERT_EQ(pc01_.registered(pid, r), ERROR_SUCCESS);
  EXPECT_EQ(r.user, u"SYSTEM");
  EXPECT_TRUE(listed());
  EXPECT_EQ(pc01_.registered(static_cast<DWORD>(::getpid()), r), ERROR_NOT_FOUND);

  ASSERT_EQ(pc01_.terminate(pid, 1), ERROR_SUCCESS);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(listed());
  EXPECT_EQ(pc01_.registered(pid, r), ERROR_NOT_FOUND);
}

namespace {

// A forked child that pauses until a signal ends it; killed and reaped when it goes out of scope, however
// the test ends.
struct PausedChild {
  PausedChild() : pid(::fork()) {
    if (pid == 0)
      for (;;) ::pause();
  }
  ~PausedChild() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;
  // Whether a signal has ended it; waits up to 10 s (a hang guard), since the signal may still be on its way.
  bool killed() {
    int status = 0;
    for (int i = 0; i < 1000 && !reaped; ++i) {
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reaped && WIFSIGNALED(status);
  }
  const pid_t pid;
  bool reaped = false;
};

}  // namespace

// A pid names one process: a registered real process that runs is the one queried, listed, reprioritised
// and ended, though a simulated row has the same number; a simulated process started meanwhile gets
// another number.
TEST_F(ProcessesTest, ARegisteredProcessIsTheOneItsPidNamesOverASimulatedRowOfTheSameNumber) {
  PausedChild child;
  ASSERT_GT(child.pid, 0);
  const DWORD pid = static_cast<DWORD>(child.pid);
  ASSERT_EQ(pc01_.registerLaunched(pid, 0, u"SYSTEM", u"NT AUTHORITY"), ERROR_SUCCESS);
  const std::filesystem::path store = pc01_.machine().folder() / "machine.db";
  const std::string number = std::to_string(pid);
  ASSERT_EQ(kes::testing::changeOutside(store, "INSERT INTO process (pid, parentPid, name, imagePath, commandLine, "
                                               "user, domain, sessionId, logonId, priority, threads, workingSet, "
                                               "creationTime, cpuTime, handles, bitness) VALUES (" +
                                                   number + ", 4, 'fake.exe', 'C:\\fake.exe', 'fake', 'SYSTEM', "
                                                            "'NT AUTHORITY', 0, 0, 32, 1, 0, 0, 0, 0, 64)"),
            1);

  ProcessRecord r;
  ASSERT_EQ(pc01_.query(pid, r), ERROR_SUCCESS);
  EXPECT_TRUE(r.real);
  std::vector<ProcessRecord> all;
  ASSERT_EQ(pc01_.list(all), ERROR_SUCCESS);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const ProcessRecord& p) { return p.pid == pid; }), 1);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessRecord& p) { return p.pid == pid && p.real; }));

  ASSERT_EQ(kes::testing::changeOutside(store, "UPDATE counter SET next = " + std::to_string(pid - 1) +
                                                   " WHERE name = 'process'"),
            1);
  StartRequest request;
  request.imagePath = u"C:\\Windows\\notepad.exe";
  DWORD started = 0;
  ASSERT_EQ(pc01_.start(request, started), ERROR_SUCCESS);
  EXPECT_EQ(started, pid + 1);

  ASSERT_EQ(pc01_.setPriority(pid, HIGH_PRIORITY_CLASS), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.query(pid, r), ERROR_SUCCESS);
  EXPECT_EQ(r.priority, static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  ASSERT_EQ(pc01_.terminate(pid, 1), ERROR_SUCCESS);
  ASSERT_TRUE(child.killed());
  // The simulated row was never touched; with the real process gone it is what the number names.
  ASSERT_EQ(pc01_.query(pid, r), ERROR_SUCCESS);
  EXPECT_FALSE(r.real);
  EXPECT_EQ(r.name, u"fake.exe");
  EXPECT_EQ(r.priority, 32u);
}
