// Test support for every test that needs a running agent: a copy of the fixture network with
// gss-ntlmssp's user file written from it, and `agentwright` processes serving its computers on free
// loopback ports (each computer's `addresses` entry rewritten to its port), stand-alone or as the
// computer's service. Clients connect as the computer's administrator, a plain user of it, or a domain
// user. An agent is stopped by its process id (SIGTERM) and answers with its Win32 exit code.
// One harness per test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/client.h"
#include "collectors/launch.h"
#include "platform/win32/types.h"

namespace kes::agent::testing {

enum class Account { Administrator, PlainUser, DomainUser };

// The logon of an account on a computer of the fixture network.
AgentLogon LogonFor(std::u16string_view computer, Account account);

// The host's own computer in `root`: its seed gets the administrator "Administrator" with the password
// "Admin#<NAME>" and the root's "ntlm-users" file is written again (`error` its result). Gives NAME, the host
// name in capitals without its domain.
std::u16string SeedHostAdministrator(const std::filesystem::path& root, DWORD& error);

class AgentHarness {
 public:
  // Copies the fixture network into `root` (which KESTRAVA_ROOT names for this process) and writes the
  // NTLM user file there; NTLM_USER_FILE names it while the harness lives.
  explicit AgentHarness(std::filesystem::path root);
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  struct Options {
    bool service = false;                // KESTRAVA_SERVICE=1; the port comes from setting 41
    bool portFromSetting = false;        // setting 41 names the port (always so for a service)
    std::vector<std::string> arguments;  // "%PORT%" stands for the port; default "/standalone /port:%PORT%"
    std::map<std::string, std::string> environment;
    int waitMs = 60000;                  // for the port to accept: a hang guard, generous on a busy machine
    std::uint16_t port = 0;              // 0: a free one
  };
  // Starts an agent for the computer on a free port and waits until it listens there itself: 0, or why
  // not.
  DWORD Start(const std::u16string& computer, const Options& options);
  DWORD Start(const std::u16string& computer) { return Start(computer, Options()); }
  std::uint16_t Port(const std::u16string& computer) const;
  pid_t Pid(const std::u16string& computer) const;
  bool Running(const std::u16string& computer);

  // 0 when connected and authenticated (AgentClient::Connect's codes otherwise).
  HRESULT Connect(AgentClient& client, const std::u16string& computer, Account account,
                  AgentCipher cipher = AgentCipher::kNone);
  // Sends a signal to the agent's process.
  bool Signal(const std::u16string& computer, int signal);
  // SIGTERM, then waits (at most waitMs, then SIGKILL): the agent's Win32 exit code; kProcessAborted when
  // it was killed.
  DWORD Stop(const std::u16string& computer, int waitMs = 10000);
  // Waits for an agent that ends by itself: its exit code, or WAIT_TIMEOUT while it runs.
  DWORD WaitExit(const std::u16string& computer, int waitMs);

  const std::filesystem::path& Root() const { return root_; }
  // Writes one of the agent's own settings (section KAGT of SYSTEM's HKEY_CURRENT_USER) on a computer.
  DWORD SetAgentSetting(const std::u16string& computer, std::u16string_view name, DWORD value);
  // Runs agentwright with the agent's environment for that computer and waits: its Win32 code.
  DWORD RunOnce(const std::u16string& computer, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment, int waitMs = 10000);

 private:
  struct Agent {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::unique_ptr<collectors::ExitCodeChannel> channel;
    std::optional<DWORD> exitCode;
  };
  DWORD StartOnce(const std::u16string& computer, const Options& options);
  DWORD Spawn(const std::u16string& computer, const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment, Agent& agent);
  bool Reap(Agent& agent, int waitMs);
  void RewriteAddress(const std::u16string& computer, std::uint16_t port);

  std::filesystem::path root_, users_;
  std::optional<std::string> previousUsers_;
  std::map<std::u16string, Agent> agents_;
};

// Sends bytes as the file chunks of an upload (command 84), 64 KiB each, on a connection that sent its
// request: false when a send failed.
bool SendChunks(AgentClient& client, std::string_view bytes);
// An upload of the bytes to the path, its chunks and their end: 0 with the agent's answer, or why not.
DWORD Upload(AgentClient& client, std::u16string_view path, std::string_view bytes, KesCSFrame& answer);
// Whether the peer ends the connection within the limit (its end, or an answer first and then its end:
// an answer is read and dropped). A hang guard, never a measure.
bool EndsWithin(AgentClient& client, std::chrono::milliseconds limit);

// A socket bound to the port on the family's any-address, not listening: the port is taken there and
// nobody answers. -1 with errno when it cannot be had.
int HoldPort(int family, std::uint16_t port);
// A port nobody holds now on either family; below the ephemeral range where there is room.
std::uint16_t FreePort();
// The agentwright program this build made.
std::filesystem::path AgentwrightPath();
// Starts a program with standard input from /dev/null, `from` given to it as descriptor `to` (when
// from >= 0) and no signal blocked; it is killed when this process ends. 0 or the error number.
int SpawnProcess(pid_t& pid, char* const argv[], char* const envp[], int from, int to);

}  // namespace kes::agent::testing
