#include "agent/host/testing/central_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include "agent/host/testing/agent_harness.h"
#include "platform/fs/ntlmusers.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace kes::agent::testing {

std::filesystem::path CentralServerPath() { return KES_KESCENTRALSRV; }

CentralServerProcess::CentralServerProcess(std::filesystem::path folder, std::string name)
    : script_(folder / (name + ".script")), log_(folder / (name + ".log")) {}

CentralServerProcess::~CentralServerProcess() { Stop(); }

void CentralServerProcess::SetScript(const std::string& script) {
  // A changed size marks the change even within the file system's time resolution.
  std::ofstream out(script_, std::ios::trunc);
  out << script << "\n# " << std::string(static_cast<std::size_t>(++generation_ % 64) + 1, '.') << "\n";
}

DWORD CentralServerProcess::Start(const std::string& text, const std::string& script, std::uint16_t port) {
  Stop();
  SetScript(script);
  std::ofstream(log_, std::ios::trunc).close();
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return ERROR_GEN_FAILURE;
  const std::string program = CentralServerPath().string(), portText = std::to_string(port),
                    scriptText = script_.string(), logText = log_.string();
  std::vector<const char*> argv = {program.c_str(), "--port", portText.c_str(), "--text",       text.c_str(),
                                   "--script",     scriptText.c_str(), "--log", logText.c_str()};
  if (!brake_.empty()) argv.insert(argv.end(), {"--logon-brake", brake_.c_str()});
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** v = environ; *v; ++v)
    if (users_.empty() || !std::string_view(*v).starts_with("NTLM_USER_FILE=")) variables.emplace_back(*v);
  if (!users_.empty()) variables.push_back("NTLM_USER_FILE=" + users_.string());
  std::vector<char*> env;
  for (std::string& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  const int rc = SpawnProcess(pid_, const_cast<char* const*>(argv.data()), env.data(), pipe[1], STDOUT_FILENO);
  ::close(pipe[1]);
  if (rc != 0) {
    ::close(pipe[0]);
    pid_ = -1;
    return ERROR_FILE_NOT_FOUND;
  }
  // Its first line: "listening <port>".
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[128];
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  if (!line.starts_with("listening ")) {
    Stop();
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(10)));
  return ERROR_SUCCESS;
}

void CentralServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> CentralServerProcess::Log() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool CentralServerProcess::WaitForLog(const std::string& prefix, int waitMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  do {
    for (const std::string& line : Log())
      if (line.starts_with(prefix)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

DWORD PublishCentralServers(const std::filesystem::path& root, const std::vector<CentralServerRecord>& records) {
  std::string json = R"({"zones": [{"name": "kestrava.test", "answers": true},
  {"name": "branch.kestrava.test", "answers": false}],
 "a": [{"name": "DC01.kestrava.test", "address": "192.168.10.5"}, {"name": "DC01", "address": "192.168.10.5"}],
 "srv": [)";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) json += ",\n  ";
    json += R"({"name": ")" + records[i].name + R"(", "target": "127.0.0.1", "port": )" +
            std::to_string(records[i].port) + R"(, "priority": )" + std::to_string(i) + R"(, "weight": 10})";
  }
  json += "]}\n";
  const std::filesystem::path file = root / "dns.json", temporary = root / "dns.json.new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json;
    if (!out) return ERROR_WRITE_FAULT;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  return ec ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

DWORD SetPrimaryDnsSuffix(const std::u16string& computer, const std::u16string& suffix) {
  registry::Registry reg;
  registry::Key key;
  if (const DWORD error = registry::Registry::open(reg, computer)) return error;
  if (const DWORD error = reg.createKey(registry::Hive::LocalMachine,
                                        u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", KEY_ALL_ACCESS, key))
    return error;
  if (const DWORD error = key.setString(u"Domain", suffix)) return error;
  // The account a workgroup computer logs on to those servers with: its line in the user file.
  return fs::updateNtlmUser(fs::NtlmUserChange{u"WORKGROUP", computer + u"$", std::nullopt, u"Machine-" + computer + u"#2013"});
}

}  // namespace kes::agent::testing
