#include "agent/host/testing/agent_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/protocol/bytes.h"
#include "agent/protocol/ntlmusers.h"
#include "platform/machine/addresses.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

extern char** environ;

namespace kes::agent::testing {
namespace {

constexpr const char* kOwnVariables[] = {"KESTRAVA_ROOT=", "KESTRAVA_COMPUTERNAME=", "KESTRAVA_SERVICE=",
                                         "NTLM_USER_FILE=", "KESTRAVA_EXIT_CODE_FD="};

}  // namespace

namespace {

// Whether the port can be bound on the family's any-address, as the agent binds it.
bool Bindable(int family, std::uint16_t port) {
  const int fd = HoldPort(family, port);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return family == AF_INET6 && errno == EAFNOSUPPORT;  // no IPv6 here: nothing to hold
}

}  // namespace

int HoldPort(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    length = sizeof *a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::uint16_t FreePort() {
  // Below the system's ephemeral range: a port handed out there can be taken a moment later as the local
  // port of any connection on the machine, and the agent given it could not listen.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  constexpr int kFirst = 10000;
  if (low - kFirst >= 1000) {
    static std::atomic<unsigned> draw{static_cast<unsigned>(::getpid()) * 7919u};
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(kFirst + (draw.fetch_add(104729u) % (low - kFirst)));
      if (Bindable(AF_INET, port) && Bindable(AF_INET6, port)) return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

namespace {

// Whether the process holds a listening TCP socket on the port: a port another program took first
// answers too, and is not the started agent's.
bool Listens(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const std::size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
        sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code unread;
    if (sockets.count(std::filesystem::read_symlink(it->path(), unread).string())) return true;
  }
  return false;
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path AgentwrightPath() { return KES_AGENTWRIGHT; }

namespace {

// Between fork and exec only calls that take no lock: the test's other threads may hold any.
int StartChild(pid_t& pid, char* const argv[], char* const envp[], int from, int to) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    int out = report[1];
    if (out == to) out = ::fcntl(out, F_DUPFD_CLOEXEC, to + 1);
    auto fail = [out] {
      const int error = errno;
      [[maybe_unused]] const ssize_t written = ::write(out, &error, sizeof error);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the test ended already
    if (from >= 0 && (from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to)) < 0) fail();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) fail();
    if (null != STDIN_FILENO) ::close(null);
    ::execve(argv[0], argv, envp);
    fail();
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do got = ::read(report[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(child, nullptr, 0);
    return error;
  }
  pid = child;
  return 0;
}

// A program a test starts ends with the test's process: a test that crashes or is stopped mid-way would
// otherwise leave its agents running, and ctest waits for the output they still hold. The kernel ends such a
// child when the thread that made it ends, so one thread, lasting as long as the process, makes them all.
class Spawner {
 public:
  static Spawner& Instance() {
    static std::mutex mu;
    static Spawner* spawner = nullptr;  // never destroyed: no exit waits for its thread
    std::lock_guard lock(mu);
    // A forked copy of the process has the object but not its thread.
    if (!spawner || spawner->owner_ != ::getpid()) spawner = new Spawner;
    return *spawner;
  }

  int Start(pid_t& pid, char* const argv[], char* const envp[], int from, int to) {
    std::packaged_task<int()> task([&] { return StartChild(pid, argv, envp, from, to); });
    std::future<int> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  Spawner() : owner_(::getpid()) {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        std::packaged_task<int()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>> tasks_;
};

}  // namespace

int SpawnProcess(pid_t& pid, char* const argv[], char* const envp[], int from, int to) {
  return Spawner::Instance().Start(pid, argv, envp, from, to);
}

AgentLogon LogonFor(std::u16string_view computer, Account account) {
  const std::u16string name(computer);
  switch (account) {
    case Account::Administrator: return {name + u"\\Administrator", u"Admin#" + name};
    case Account::PlainUser:
      return name == u"SRV01" ? AgentLogon{u"SRV01\\svc_backup", u"Backup#2011"} : AgentLogon{name + u"\\pat", u"Pat#2012"};
    case Account::DomainUser: return {u"KESTRAVA\\anna", u"Anna#2011"};
  }
  return {};
}

AgentHarness::AgentHarness(std::filesystem::path root) : root_(std::move(root)) {
  kes::testing::copyNetworkFixture(root_);
  users_ = root_ / "ntlm-users";
  WriteNtlmUsers(users_, CollectNtlmUsers(root_));
  if (const char* old = std::getenv("NTLM_USER_FILE")) previousUsers_ = old;
  ::setenv("NTLM_USER_FILE", users_.c_str(), 1);
}

AgentHarness::~AgentHarness() {
  for (auto& [computer, agent] : agents_)
    if (agent.pid > 0) Stop(computer);
  if (previousUsers_) ::setenv("NTLM_USER_FILE", previousUsers_->c_str(), 1);
  else ::unsetenv("NTLM_USER_FILE");
}

void AgentHarness::RewriteAddress(const std::u16string& computer, std::uint16_t port) {
  // Through the same locked, renamed write the agents use for their own lines, so a line written here and
  // an agent's running start never lose each other.
  kes::machine::recordAddress(computer, "127.0.0.1", port);
}

DWORD AgentHarness::Spawn(const std::u16string& computer, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment, Agent& agent) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool own = false;
    for (const char* prefix : kOwnVariables) own = own || std::string_view(*e).starts_with(prefix);
    if (!own) env.emplace_back(*e);
  }
  env.push_back("KESTRAVA_ROOT=" + root_.string());
  env.push_back("KESTRAVA_COMPUTERNAME=" + text::toUtf8(computer));
  env.push_back("NTLM_USER_FILE=" + users_.string());
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  agent.channel = std::make_unique<collectors::ExitCodeChannel>();
  if (const DWORD error = agent.channel->open()) return error;
  env.push_back(collectors::ExitCodeChannel::environmentEntry());

  std::vector<std::string> argv = {AgentwrightPath().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> rawArgv, rawEnv;
  for (auto& a : argv) rawArgv.push_back(a.data());
  rawArgv.push_back(nullptr);
  for (auto& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  const int rc = SpawnProcess(agent.pid, rawArgv.data(), rawEnv.data(), agent.channel->childEnd(),
                              collectors::ExitCodeChannel::childDescriptor());
  agent.channel->started();
  if (rc != 0) {
    agent.pid = -1;
    return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

DWORD AgentHarness::Start(const std::u16string& computer, const Options& options) {
  if (auto it = agents_.find(computer); it != agents_.end() && it->second.pid > 0) return ERROR_ALREADY_EXISTS;
  // Tests running side by side may draw the same free port; the agent that comes second draws again.
  constexpr int kDraws = 5;
  for (int draw = 1;; ++draw) {
    const DWORD rc = StartOnce(computer, options);
    if (rc != WSAEADDRINUSE || options.port || draw == kDraws) return rc;
  }
}

DWORD AgentHarness::StartOnce(const std::u16string& computer, const Options& options) {
  Agent agent;
  agent.port = options.port ? options.port : FreePort();
  if (!agent.port) return ERROR_GEN_FAILURE;
  RewriteAddress(computer, agent.port);
  std::vector<std::string> arguments = options.arguments;
  std::map<std::string, std::string> environment = options.environment;
  if (options.service) environment["KESTRAVA_SERVICE"] = "1";
  if (options.service || options.portFromSetting)
    if (const DWORD error = SetAgentSetting(computer, u"communicationPort", agent.port)) return error;
  if (!options.service && arguments.empty()) arguments = {"/standalone", "/port:%PORT%"};
  for (std::string& argument : arguments)
    if (const std::size_t at = argument.find("%PORT%"); at != std::string::npos)
      argument.replace(at, 6, std::to_string(agent.port));
  if (const DWORD error = Spawn(computer, arguments, environment, agent)) return error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
  Agent& stored = agents_[computer] = std::move(agent);
  while (!Listens(stored.pid, stored.port) || !Accepts(stored.port)) {
    if (Reap(stored, 0)) return stored.exitCode.value_or(ERROR_PROCESS_ABORTED);
    if (std::chrono::steady_clock::now() > deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ERROR_SUCCESS;
}

std::uint16_t AgentHarness::Port(const std::u16string& computer) const {
  const auto it = agents_.find(computer);
  return it == agents_.end() ? 0 : it->second.port;
}

pid_t AgentHarness::Pid(const std::u16string& computer) const {
  const auto it = agents_.find(computer);
  return it == agents_.end() ? -1 : it->second.pid;
}

bool AgentHarness::Running(const std::u16string& computer) {
  const auto it = agents_.find(computer);
  return it != agents_.end() && it->second.pid > 0 && !Reap(it->second, 0);
}

HRESULT AgentHarness::Connect(AgentClient& client, const std::u16string& computer, Account account,
                              AgentCipher cipher) {
  return client.Connect(u"127.0.0.1", Port(computer), cipher, LogonFor(computer, account));
}

bool AgentHarness::Signal(const std::u16string& computer, int signal) {
  const pid_t pid = Pid(computer);
  return pid > 0 && ::kill(pid, signal) == 0;
}

bool AgentHarness::Reap(Agent& agent, int waitMs) {
  if (agent.pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(agent.pid, &status, WNOHANG);
    if (done == agent.pid) {
      agent.exitCode = agent.channel->codeFor(status);
      agent.pid = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DWORD AgentHarness::Stop(const std::u16string& computer, int waitMs) {
  const auto it = agents_.find(computer);
  if (it == agents_.end()) return ERROR_NOT_FOUND;
  Agent& agent = it->second;
  if (agent.pid > 0) {
    ::kill(agent.pid, SIGTERM);
    if (!Reap(agent, waitMs)) {
      ::kill(agent.pid, SIGKILL);
      Reap(agent, 10000);
    }
  }
  return agent.exitCode.value_or(ERROR_PROCESS_ABORTED);
}

DWORD AgentHarness::WaitExit(const std::u16string& computer, int waitMs) {
  const auto it = agents_.find(computer);
  if (it == agents_.end()) return ERROR_NOT_FOUND;
  if (!Reap(it->second, waitMs)) return WAIT_TIMEOUT;
  return it->second.exitCode.value_or(ERROR_PROCESS_ABORTED);
}

DWORD AgentHarness::SetAgentSetting(const std::u16string& computer, std::u16string_view name, DWORD value) {
  registry::Registry registry;
  registry::Key key;
  if (const DWORD error = registry::Registry::open(registry, computer)) return error;
  if (const DWORD error = registry.createKey(registry::Hive::Users,
                                             u"S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8\\KAGT",
                                             KEY_ALL_ACCESS, key))
    return error;
  return key.setDword(name, value);
}

DWORD AgentHarness::RunOnce(const std::u16string& computer, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment, int waitMs) {
  Agent agent;
  if (const DWORD error = Spawn(computer, arguments, environment, agent)) return error;
  if (!Reap(agent, waitMs)) {
    ::kill(agent.pid, SIGKILL);
    Reap(agent, 10000);
  }
  return agent.exitCode.value_or(ERROR_PROCESS_ABORTED);
}

std::u16string SeedHostAdministrator(const std::filesystem::path& root, DWORD& error) {
  char raw[256] = {};
  ::gethostname(raw, sizeof raw - 1);
  std::string name(raw, std::strcspn(raw, "."));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::filesystem::path seed = root / "hosts" / name / "seed";
  std::filesystem::create_directories(seed);
  std::ofstream(seed / "accounts.json") << R"({"user": [{"rid": 500, "name": "Administrator", "flags": "0x10201", "password": "Admin#)"
                                        << name << R"("}]})";
  error = WriteNtlmUsers(root / "ntlm-users", CollectNtlmUsers(root));
  return text::toUtf16(name);
}

bool SendChunks(AgentClient& client, std::string_view bytes) {
  std::vector<std::uint8_t> chunk;
  for (std::size_t at = 0; at < bytes.size(); at += 64 << 10) {
    const std::size_t n = std::min<std::size_t>(64 << 10, bytes.size() - at);
    chunk.resize(4 + n);
    StoreU32(chunk.data(), static_cast<std::uint32_t>(n));
    std::copy_n(bytes.data() + at, n, chunk.data() + 4);
    if (client.Socket()->SendMsg(chunk.data(), static_cast<std::uint32_t>(chunk.size()), 0) != 0) return false;
  }
  return true;
}

DWORD Upload(AgentClient& client, std::u16string_view path, std::string_view bytes, KesCSFrame& answer) {
  KesCSFrame upload;
  upload.ID = 84;
  upload.AddDataString(path);
  const std::uint8_t end[4] = {};
  if (const DWORD error = client.SendFrame(upload)) return error;
  if (!SendChunks(client, bytes)) return ERROR_NOT_CONNECTED;
  if (const DWORD error = client.Socket()->SendMsg(end, 4, 0)) return error;
  return client.ReadFrame(answer);
}

bool EndsWithin(AgentClient& client, std::chrono::milliseconds limit) {
  const int fd = client.Socket() ? client.Socket()->NativeHandle() : -1;
  if (fd < 0) return true;
  std::vector<std::uint8_t> sink(64u << 10);
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace kes::agent::testing
