// kescentralsrv as a program of its own: a network root it cannot use is refused at its start, and a logon
// it refuses is logged with the reason in words.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/protocol/client.h"
#include "agent/protocol/ntlmusers.h"
#include "platform/testing/network_root.h"
#include "platform/testing/process.h"

namespace kes::centralserver {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using kes::testing::ReadFile;

// The server started with its output in files of the folder; killed and awaited when it goes.
class Server : public kes::testing::Spawned {
 public:
  Server(const stdfs::path& folder, std::vector<std::string> args) : Spawned(folder, WithProgram(std::move(args))) {}

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), KES_CENTRALSRV_PROGRAM);
    return args;
  }
};

// Polls until ready; the limit guards against a hang only.
bool Await(const std::function<bool()>& ready) { return kes::testing::WaitFor(ready, 20s); }

class CentralProgramTest : public kes::testing::NetworkRootTest {};

// A KESTRAVA_ROOT that names no folder ends the server at its start with the environment's status and one
// line naming the root; nothing is made there.
TEST_F(CentralProgramTest, ARootThatDoesNotExistIsRefusedAtTheStartAndNotMade) {
  const stdfs::path missing = root_ / "no-such-network";
  kes::testing::ScopedEnv named("KESTRAVA_ROOT", missing.string());
  Server server(root_, {"--port", "0", "--text", "7|1|600|1|41=22000|0"});
  EXPECT_EQ(server.Wait(), 78) << server.Err();
  EXPECT_EQ(server.Err(), "kescentralsrv: KESTRAVA_ROOT names no folder: " + missing.string() +
                              " (make the network there first, or unset KESTRAVA_ROOT for the default network root)\n");
  EXPECT_EQ(server.Out(), "");
  EXPECT_FALSE(stdfs::exists(missing));
}

// A port that is not plainly a number from 0 to 65535 is a bad command line: nothing is served, not even on
// a free port.
TEST_F(CentralProgramTest, APortThatIsNotADecimalNumberIsABadCommandLine) {
  for (const char* port : {"", " 5", "+5", "-0", "5x", "0x10", "65536", "000000"}) {
    SCOPED_TRACE(std::string("--port \"") + port + "\"");
    Server server(root_, {"--port", port, "--text", "7|1|600|1|41=22000|0"});
    EXPECT_EQ(server.Wait(20s), 2) << server.Err();
    EXPECT_TRUE(server.Err().starts_with("usage: kescentralsrv")) << server.Err();
    EXPECT_EQ(server.Out(), "");
  }
}

// A settings file or script that is no file to read (a folder opens, and reads as nothing) ends the server at
// its start, naming it: no empty settings text is served.
TEST_F(CentralProgramTest, ASettingsFileOrScriptThatCannotBeReadEndsTheStart) {
  const stdfs::path folder = root_ / "a-folder";
  stdfs::create_directory(folder);
  const stdfs::path missing = root_ / "no-such-file";
  const struct {
    const char* option;
    stdfs::path file;
    const char* what;
  } cases[] = {
      {"--settings", folder, "the settings file"},
      {"--settings", missing, "the settings file"},
      {"--script", folder, "the script"},
      {"--script", missing, "the script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.file.string());
    std::vector<std::string> args = {"--port", "0", c.option, c.file.string()};
    if (std::string_view(c.option) == "--script") args.insert(args.end(), {"--text", "7|1|600|1|41=22000|0"});
    Server server(root_, args);
    EXPECT_EQ(server.Wait(20s), 1) << server.Err();
    EXPECT_EQ(server.Err(), "kescentralsrv: " + std::string(c.what) + " " + c.file.string() + " cannot be read\n");
    EXPECT_EQ(server.Out(), "");
  }
}

// A log file that refused lines ends the server with 1 and says how many it lacks: the file is no record of
// the run, though serving went on; a log file that took every line ends it with 0.
TEST_F(CentralProgramTest, ALogFileThatRefusedLinesEndsTheServerAsAFailure) {
  ASSERT_EQ(agent::WriteNtlmUsers(root_ / "ntlm-users", agent::CollectNtlmUsers(root_)), ERROR_SUCCESS);
  kes::testing::ScopedEnv users("NTLM_USER_FILE", (root_ / "ntlm-users").string());
  const stdfs::path log = root_ / "logs" / "server.log";
  for (const bool folderThere : {false, true}) {
    SCOPED_TRACE(folderThere ? "the log's folder there" : "no folder for the log");
    if (folderThere) stdfs::create_directory(log.parent_path());
    Server server(root_, {"--port", "0", "--text", "7|1|600|1|41=22000|0", "--log", log.string()});
    ASSERT_TRUE(Await([&] { return server.Out().starts_with("listening ") && server.Out().ends_with("\n"); }))
        << server.Err();
    const auto port = static_cast<std::uint16_t>(std::stoi(server.Out().substr(10)));
    agent::AgentClient client;
    client.SetTimeout(5000);
    EXPECT_NE(client.Connect(u"127.0.0.1", port, agent::AgentCipher::kBest,
                             agent::AgentLogon(u"KESTRAVA\\anna", u"not-her-password")),
              0);
    const std::string refused = "refused 0x8009030C KESTRAVA\\anna";
    ASSERT_TRUE(Await([&] { return server.Err().find("cannot be written") != std::string::npos ||
                                   ReadFile(log).find(refused) != std::string::npos; }));
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const int status = server.Wait();
    EXPECT_NE(server.Out().find(refused), std::string::npos) << server.Out();
    if (folderThere) {
      EXPECT_EQ(status, 0) << server.Err();
      EXPECT_EQ(server.Err(), "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(server.Err(), "kescentralsrv: log " + log.string() + " cannot be written: No such file or directory\n" +
                                  "kescentralsrv: the log file " + log.string() + " lacks 1 of the lines logged\n");
    }
  }
}

// Each refused logon is logged with its code, the account and why, in words.
TEST_F(CentralProgramTest, ARefusedLogonIsLoggedInWords) {
  ASSERT_EQ(agent::WriteNtlmUsers(root_ / "ntlm-users", agent::CollectNtlmUsers(root_)), ERROR_SUCCESS);
  kes::testing::ScopedEnv users("NTLM_USER_FILE", (root_ / "ntlm-users").string());
  const stdfs::path log = root_ / "server.log";
  Server server(root_, {"--port", "0", "--text", "7|1|600|1|41=22000|0", "--log", log.string()});
  ASSERT_TRUE(Await([&] { return server.Out().starts_with("listening ") && server.Out().ends_with("\n"); }))
      << server.Err();
  const auto port = static_cast<std::uint16_t>(std::stoi(server.Out().substr(10)));

  const struct {
    const char16_t* user;
    const char16_t* password;
    const char* logged;
  } cases[] = {
      {u"KESTRAVA\\anna", u"not-her-password",
       "refused 0x8009030C KESTRAVA\\anna: no such account, or a wrong password (or none for the account in the "
       "NTLM user file)"},
      {u"PC01\\olduser", u"Old#2009", "refused 0x80070533 PC01\\olduser: the account is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    agent::AgentClient client;
    client.SetTimeout(5000);
    EXPECT_NE(client.Connect(u"127.0.0.1", port, agent::AgentCipher::kBest, agent::AgentLogon(c.user, c.password)), 0);
    EXPECT_TRUE(Await([&] { return ReadFile(log).find(std::string(c.logged) + "\n") != std::string::npos; }))
        << ReadFile(log);
  }
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

}  // namespace
}  // namespace kes::centralserver
