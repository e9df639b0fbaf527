// kescentralsrv as a program of its own: a network root it cannot use is refused at its start, and a logon
// it refuses is logged with the reason in words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/client.h"
#include "agent/protocol/ntlmusers.h"
#include "platform/testing/network_root.h"

extern char** environ;

namespace kes::centralserver {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server started with its output in files of the folder; killed and awaited when it goes.
class Server {
 public:
  Server(const stdfs::path& folder, std::vector<std::string> args) : out_(folder / "out"), err_(folder / "err") {
    args.insert(args.begin(), KES_CENTRALSRV_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // The exit status; -1 when it did not exit on its own within the limit, a hang guard (it is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    return ended == 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  stdfs::path out_, err_;
};

// Polls until ready; the limit guards against a hang only.
template <typename Ready>
bool Await(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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
