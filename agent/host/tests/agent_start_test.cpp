// What agentwright says as a new user meets it: its usage, its start line and its line in the network's
// addresses, the reason a start fails (a port in use on either family, a bad port, a damaged store), one
// line for each failed logon, and the refusals of a computer or root that does not exist and of a second
// agent of one computer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "platform/machine/addresses.h"
#include "platform/machine/facilities.h"
#include "platform/machine/machine.h"
#include "platform/tests/await.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AgentStartTest : public AgentHarnessTest {
 protected:
  struct Run {
    int status = -1;  // the exit status
    std::string out, err;
  };
  // agentwright with the arguments (shell words) for `computer`, run to its end: an agent that starts where
  // it should not is killed after two minutes, a hang guard.
  Run RunAgentwright(const std::string& computer, const std::string& arguments, const std::string& environment = {}) {
    const std::filesystem::path out = root_ / "agent.out", err = root_ / "agent.err";
    const std::string command = "timeout -s KILL 120 env KESTRAVA_COMPUTERNAME=" + computer + " " + environment + " '" +
                                AgentwrightPath().string() + "' " + arguments + " >'" + out.string() + "' 2>'" +
                                err.string() + "' </dev/null";
    Run run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }
  // An agent started through the shell in the background, its output kept; its pid.
  pid_t StartInBackground(const std::string& computer, std::uint16_t port, const std::string& tag,
                          const std::string& environment = {}) {
    const std::string command = "env KESTRAVA_COMPUTERNAME=" + computer + " " + environment + " '" + AgentwrightPath().string() +
                                "' /standalone /port:" + std::to_string(port) + " >'" + (root_ / (tag + ".out")).string() +
                                "' 2>'" + (root_ / (tag + ".err")).string() + "' </dev/null & echo $!";
    FILE* shell = ::popen(command.c_str(), "r");
    if (!shell) return -1;
    int pid = -1;
    if (std::fscanf(shell, "%d", &pid) != 1) pid = -1;
    ::pclose(shell);
    return pid;
  }
  // Waits (several seconds at most) until `file` holds `text`.
  bool WaitFor(const std::filesystem::path& file, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (ReadText(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static bool Ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace

TEST_F(AgentStartTest, HelpInEveryFormPrintsTheUsage) {
  for (const char* help : {"--help", "/help", "'/?'", "-h", "/HELP"}) {
    const Run run = RunAgentwright("PC01", help);
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(run.out.rfind("usage: agentwright /standalone [/port:N] [/logonbrake:FREE,CEILING]\n", 0), 0u)
        << help << run.out;
    EXPECT_EQ(run.err, "") << help;
  }
}

TEST_F(AgentStartTest, AnUnknownComputerOrRootIsRefusedAndNothingIsMade) {
  Run run = RunAgentwright("NOSUCHPC", "/standalone /port:1");
  EXPECT_EQ(run.status, 78) << run.err;  // every program's status for an environment it cannot use
  EXPECT_NE(run.err.find("agentwright: KESTRAVA_COMPUTERNAME names no computer of the network root " + root_.string() +
                         ": NOSUCHPC"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(root_ / "hosts" / "NOSUCHPC"));
  run = RunAgentwright("PC01", "/standalone /port:1", "KESTRAVA_ROOT=" + root_.string() + "/typo");
  EXPECT_EQ(run.status, 78) << run.err;
  EXPECT_EQ(run.err, "agentwright: KESTRAVA_ROOT names no folder: " + root_.string() +
                         "/typo (make the network there first, or unset KESTRAVA_ROOT for the default network root)\n");
  EXPECT_FALSE(std::filesystem::exists(root_ / "typo"));
}

// The durations tests hand the agent, its service switch and the programs' folder are refused malformed,
// as every other variable is, before anything starts.
TEST_F(AgentStartTest, AMalformedSettingIsRefused) {
  const std::string programs = "KESTRAVA_PROGRAM_DIR=" + root_.string() + "/typo";
  const struct {
    std::string setting;
    std::string said;
  } cases[] = {
      {"KESTRAVA_SERVICE=yes", "KESTRAVA_SERVICE is not \"1\" (the agent as its computer's service; unset it otherwise): yes"},
      {programs, "KESTRAVA_PROGRAM_DIR names no folder: " + root_.string() +
                     "/typo (the folder of the programs and their templates; unset it for the program's own folder)"},
      {"KESTRAVA_SEND_LIMIT_MS=abc", "KESTRAVA_SEND_LIMIT_MS is not a number of milliseconds from 100 to 3600000: abc"},
      {"KESTRAVA_SEND_LIMIT_MS=99", "KESTRAVA_SEND_LIMIT_MS is not a number of milliseconds from 100 to 3600000: 99"},
      {"KESTRAVA_MESSAGE_LIMIT_MS=5s", "KESTRAVA_MESSAGE_LIMIT_MS is not a number of milliseconds from 100 to 3600000: 5s"},
      {"KESTRAVA_AUDIT_INTERVAL_MS=-1",
       "KESTRAVA_AUDIT_INTERVAL_MS is not a number of milliseconds from 50 to 3600000 or \"off\": -1"},
      {"KESTRAVA_AUDIT_INTERVAL_MS=99999999999",
       "KESTRAVA_AUDIT_INTERVAL_MS is not a number of milliseconds from 50 to 3600000 or \"off\": 99999999999"},
  };
  for (const auto& c : cases) {
    const Run run = RunAgentwright("PC01", "/standalone /port:" + std::to_string(FreePort()), c.setting);
    EXPECT_EQ(run.status, 78) << c.setting << run.err;
    EXPECT_EQ(run.err, std::string("agentwright: ") + c.said + "\n") << c.setting;
    EXPECT_EQ(run.out, "") << c.setting;
  }
}

// An agent on a frozen clock says so before anything else.
TEST_F(AgentStartTest, AnAgentOnAFrozenClockSaysSoFirst) {
  const pid_t pid = StartInBackground("PC01", FreePort(), "frozen",
                                      "'KESTRAVA_NOW=2030-01-07 10:00 frozen' KESTRAVA_AUDIT_INTERVAL_MS=off");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(root_ / "frozen.out", "listening")) << ReadText(root_ / "frozen.err");
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(ReadText(root_ / "frozen.err").rfind(
                "agentwright: the clock is frozen at KESTRAVA_NOW=\"2030-01-07 10:00 frozen\"; only the program's own "
                "waits move it\n",
                0),
            0u)
      << ReadText(root_ / "frozen.err");
}

TEST_F(AgentStartTest, AStartedAgentSaysWhereItListensAndKeepsItsLineInTheAddresses) {
  const std::uint16_t port = FreePort();
  // A stale line of PC01 (an agent that was killed) is replaced.
  std::ofstream(root_ / "addresses", std::ios::app) << "PC01 127.0.0.1:1\n";
  const pid_t pid = StartInBackground("PC01", port, "first");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(root_ / "first.out", "listening")) << ReadText(root_ / "first.err");
  EXPECT_EQ(ReadText(root_ / "first.out"), "agentwright: PC01 of the network root " + root_.string() + " listening on port " +
                                               std::to_string(port) + " as its SYSTEM, stand-alone until SIGTERM or SIGINT\n");
  kes::machine::AddressEntry entry;
  ASSERT_EQ(kes::machine::findAddress(u"PC01", entry), 0u);
  EXPECT_EQ(entry.port, port);
  EXPECT_EQ(entry.host, "127.0.0.1");

  // A second agent of PC01 is refused, naming the first.
  const Run second = RunAgentwright("PC01", "/standalone /port:" + std::to_string(FreePort()));
  EXPECT_EQ(second.status, 1056 & 0xFF) << second.err;
  EXPECT_EQ(second.err, "agentwright: PC01 already has an agent running: process " + std::to_string(pid) +
                            " (stop it first)\n");
  ASSERT_EQ(kes::machine::findAddress(u"PC01", entry), 0u);
  EXPECT_EQ(entry.port, port);

  // A logon with a wrong password, or of an account there is none of: one line with the account and why,
  // never the password.
  const struct {
    const char16_t* account;
    const char* line;
  } logons[] = {
      {u"PC01\\Administrator",
       "agentwright: logon failed for PC01\\Administrator: wrong password (or none for the account in the NTLM user "
       "file) (0x8009030C)\n"},
      {u"PC01\\nobody", "agentwright: logon failed for PC01\\nobody: no such account on this computer or its domain "
                         "(0x8009030C)\n"},
  };
  for (const auto& logon : logons) {
    AgentClient client;
    EXPECT_NE(client.Connect(u"127.0.0.1", port, AgentCipher::kNone, AgentLogon(logon.account, u"Wrong#Pass9")), 0);
    ASSERT_TRUE(WaitFor(root_ / "first.err", logon.line)) << ReadText(root_ / "first.err");
  }
  EXPECT_EQ(ReadText(root_ / "first.err").find("Wrong#Pass9"), std::string::npos) << ReadText(root_ / "first.err");

  // Stopped, its line goes; the other computers' lines stay.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Ended(pid)) << "the agent did not end within 20 s: a hang guard";
  EXPECT_EQ(kes::machine::findAddress(u"PC01", entry), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(kes::machine::findAddress(u"SRV01", entry), 0u);
}

TEST_F(AgentStartTest, APortInUseAndAMissingServiceRowEachSayWhy) {
  const std::uint16_t port = FreePort();
  const pid_t pid = StartInBackground("SRV01", port, "holder");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(root_ / "holder.out", "listening")) << ReadText(root_ / "holder.err");
  Run run = RunAgentwright("PC01", "/standalone /port:" + std::to_string(port));
  EXPECT_EQ(run.status, 10048 & 0xFF);
  EXPECT_EQ(run.err, "agentwright: port " + std::to_string(port) +
                         " is in use by another program: give another with /port:N\n");
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(Ended(pid)) << "the agent did not end within 20 s: a hang guard";

  // A computer without the "Agentwright" service row cannot run it as its service.
  run = RunAgentwright("WS01", "", "KESTRAVA_SERVICE=1");
  EXPECT_EQ(run.status, 1060 & 0xFF) << run.err;
  EXPECT_NE(run.err.find("agentwright: WS01 has no \"Agentwright\" service row"), std::string::npos) << run.err;
}

// Another program holding the port on IPv4 alone (IPv6 free): the tools, sent to 127.0.0.1, would talk to
// it. The start fails as for any port in use, and the addresses get no line of the computer.
TEST_F(AgentStartTest, APortAnotherProgramHoldsOnIPv4AloneIsInUse) {
  const std::uint16_t port = FreePort();
  const int stranger = HoldPort(AF_INET, port);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(::listen(stranger, 4), 0);
  const std::string addresses = ReadText(root_ / "addresses");
  const Run run = RunAgentwright("WS01", "/standalone /port:" + std::to_string(port));
  ::close(stranger);
  EXPECT_EQ(run.status, 10048 & 0xFF) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "agentwright: port " + std::to_string(port) +
                         " is in use by another program: give another with /port:N\n");
  EXPECT_EQ(ReadText(root_ / "addresses"), addresses);
}

// A port that is no port ends the start at once with exit status 2 rather than listen on another one.
TEST_F(AgentStartTest, ABadPortEndsTheStartWithTwo) {
  const std::string addresses = ReadText(root_ / "addresses");
  for (const char* port : {"abc", "70000", "-5", "12ab", "99999999999999999999"}) {
    SCOPED_TRACE(port);
    const Run run = RunAgentwright("WS01", std::string("/standalone /port:") + port);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("agentwright: bad port in \"/port:") + port +
                           "\": give a number from 1 to 65535 (0 or none for setting 41)\n");
    EXPECT_EQ(ReadText(root_ / "addresses"), addresses);
  }
}

// A damaged store is named with its computer and file at the start, which it ends; the file stays as it was.
TEST_F(AgentStartTest, ADamagedStoreIsNamedAtTheStartWhichItEnds) {
  // Both stores made, and every facility of the machine store.
  ASSERT_EQ(harness_->Start(u"WS01"), 0u);
  ASSERT_EQ(harness_->Stop(u"WS01"), 0u);
  {
    kes::machine::Machine ws01;
    ASSERT_EQ(kes::machine::Machine::open(u"WS01", ws01), 0u);
    for (const kes::machine::Facility* facility : kes::machine::facilities()) ASSERT_EQ(ws01.prepare(*facility), 0u);
  }
  const std::string addresses = ReadText(root_ / "addresses");
  const std::filesystem::path folder = root_ / "hosts" / "WS01";
  // What the write-ahead log holds goes into the file, which is then cut.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "machine.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  int logged = -1, moved = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, &logged, &moved), SQLITE_OK);
  EXPECT_EQ(logged, moved);
  sqlite3_close(db);
  const std::string machine = ReadText(folder / "machine.db");
  ASSERT_GT(machine.size(), 2048u);
  const struct {
    const char* file;
    std::string damaged;
    int status;
    const char* store;
  } cases[] = {
      {"machine.db", machine.substr(0, 2048), 4313 & 0xFF, "machine"},  // ERROR_DATABASE_FAILURE
      {"machine.db", "not a machine store\n", 4313 & 0xFF, "machine"},
      {"registry.db", "not a registry\n", 1015 & 0xFF, "registry"},  // ERROR_REGISTRY_CORRUPT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.damaged.size()) + " bytes");
    const std::filesystem::path file = folder / c.file;
    const std::string whole = ReadText(file);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.damaged;
    const Run run = RunAgentwright("WS01", "/standalone /port:" + std::to_string(FreePort()));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("agentwright: the ") + c.store + " store of WS01 is damaged: " + file.string() +
                           " cannot be read (restore it, or make the computer anew)\n");
    EXPECT_EQ(ReadText(file), c.damaged);
    EXPECT_EQ(ReadText(root_ / "addresses"), addresses);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  }
}

// A test that ends without stopping what it started (a crash, a sanitizer's halt) leaves nothing running:
// a program left behind would keep ctest waiting on the output it still holds.
TEST(SpawnProcessTest, AProgramATestStartedEndsWithTheTestsProcess) {
  int channel[2];
  ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    pid_t pid = -1;
    char sleep[] = "/bin/sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    if (SpawnProcess(pid, argv, environ, -1, -1) != 0) ::_exit(1);
    ::_exit(::write(channel[1], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) ? 0 : 1);
  }
  ::close(channel[1]);
  pid_t started = -1;
  const ssize_t got = ::read(channel[0], &started, sizeof started);
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof started));
  ASSERT_GT(started, 0);
  // Gone, or dead and waiting for whoever adopted it to reap it.
  const auto ended = [&] {
    const std::string stat = ReadText("/proc/" + std::to_string(started) + "/stat");
    const std::size_t state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0);
  };
  const bool gone = kes::testing::Await(ended, std::chrono::seconds(20));
  if (!gone) ::kill(started, SIGKILL);
  EXPECT_TRUE(gone) << "still running 20 s after its test ended: a hang guard";
}
