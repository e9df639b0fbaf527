#include "agent/sessions/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "agent/sessions/consoletext.h"
#include "collectors/launch.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::agent::sessions {
namespace {

constexpr int kReadStepMs = 100;
constexpr std::size_t kReadBytes = 4096;
// How long the watcher lets the readers take the last output after the child ended.
constexpr int kDrainMs = 1000;
constexpr char16_t kBreakEcho[] = u"\r\nControl+C\r\n";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// The shell's working folder: the system drive's root, when it maps onto the computer.
std::filesystem::path WorkFolder(const machine::Machine& computer) {
  const fs::PathResult root = fs::fromWindowsPath(u"C:\\", computer.name());
  struct stat st {};
  return root && fs::statMappedPath(root.path, st) == 0 && S_ISDIR(st.st_mode) ? root.path : std::filesystem::path();
}

// Writes all bytes to a non-blocking pipe, waiting for room or the stop signal. A pipe whose reader went
// away is not an error; the signal it raises stays blocked on this thread and is taken back.
DWORD WriteAll(int fd, int stop, const std::string& bytes) {
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  DWORD result = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, kReadStepMs) > 0 && (fds[1].revents & POLLIN)) break;
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      const timespec now{0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    } else {
      result = win32::errnoToWin32(errno);
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace

ConsoleRedirect::ConsoleRedirect(machine::Machine computer) : computer_(std::move(computer)) {}

ConsoleRedirect::~ConsoleRedirect() { Close(); }

DWORD ConsoleRedirect::StartChild(accounts::TokenPtr token) {
  Close();
  token_ = token;
  // An interactive POSIX shell without job control (there is no terminal: asking for one only prints a
  // complaint), whose prompt names the computer, which shows each command line as it reads it (no terminal
  // echoes it), and whose standard error joins its output so that lines arrive in the order written.
  std::string prompt;
  for (char c : text::toUtf8(computer_.name()))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') prompt += c;
  return CreateRedirectedProcess({"/bin/sh", "-c", "PS1='" + prompt + "> '; export PS1; exec /bin/sh +m -i -v 2>&1"}, false,
                                 std::move(token));
}

DWORD ConsoleRedirect::CreateRedirectedProcess(const std::vector<std::string>& commandLine, bool show,
                                               accounts::TokenPtr token) {
  collectors::LaunchOptions options;
  options.show = show;  // no window exists here; kept for the caller's intent
  if (token) {
    options.sessionId = token->sessionId();
    options.user = token->name();
    options.domain = token->domain();
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return win32::errnoToWin32(errno);
  collectors::RedirectedChild child;
  if (const DWORD rc = collectors::StartRedirectedProcess(computer_, commandLine, WorkFolder(computer_), options, child)) {
    ::close(stop);
    return rc;
  }
  stop_ = stop;
  pid_ = child.pid;
  pidfd_ = child.pidfd;
  input_ = child.input;
  output_ = child.output;
  error_ = child.error;
  run_ = true;
  readersOpen_ = 2;
  outputReader_ = std::thread([this] { ReadLoop(output_, false); });
  errorReader_ = std::thread([this] { ReadLoop(error_, true); });
  watcher_ = std::thread([this] { WatchLoop(); });
  return 0;
}

bool ConsoleRedirect::WaitStop(int ms) const {
  pollfd fd{stop_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void ConsoleRedirect::ReadLoop(int fd, bool error) {
  // Room for a character's first bytes, cut off by the previous read, before a read's own.
  constexpr std::size_t kHeld = 3;
  std::uint8_t buffer[kHeld + kReadBytes];
  std::size_t held = 0;
  const auto pass = [&](std::size_t count) {
    const std::u16string text = ConsoleOutputToText(buffer, count);
    if (!text.empty()) error ? OnChildStdError(text) : OnChildStdOutput(text);
  };
  while (run_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kReadStepMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(fd, buffer + held, kReadBytes);
    if (n == 0) {
      // Every writer closed: the pipe is broken, and what was held back is all there is.
      if (held) pass(held);
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    const std::size_t count = held + static_cast<std::size_t>(n);
    held = CutCharacterBytes(buffer, count);
    pass(count - held);
    std::memmove(buffer, buffer + count - held, held);
    // Each reader moves at most one buffer per step.
    if (WaitStop(kReadStepMs)) break;
  }
  --readersOpen_;
}

void ConsoleRedirect::WatchLoop() {
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (run_) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & POLLIN) {
      // What the child wrote last reaches the client before the end.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
      while (readersOpen_ > 0 && std::chrono::steady_clock::now() < until && !WaitStop(10)) {
      }
      run_ = false;
      break;
    }
  }
  OnChildTerminate(0);
}

void ConsoleRedirect::RequestStop() {
  run_ = false;
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
  }
}

bool ConsoleRedirect::IsChildRunning() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

DWORD ConsoleRedirect::WriteChildInput(std::u16string_view text) {
  if (text.empty()) return 0;
  if (input_ < 0) return ERROR_INVALID_HANDLE;
  const std::string bytes = ConsoleInputToNarrow(text);
  return bytes.empty() ? 0 : WriteAll(input_, stop_, bytes);
}

DWORD ConsoleRedirect::SendBreak() {
  if (pid_ <= 0) return ERROR_INVALID_HANDLE;
  // The shell, interrupted, abandons the rest of the line it reads once the running program ends: a
  // break stops "sleep 10; echo next" whole, not its first command alone.
  ::kill(pid_, SIGINT);
  const DWORD rc = collectors::EndProcessDescendants(pid_);
  if (rc == 0) {
    OnChildStdOutput(kBreakEcho);
    WriteChildInput(u"\r\n");
  }
  return rc;
}

void ConsoleRedirect::Close() {
  RequestStop();
  Join(watcher_);
  Join(outputReader_);
  Join(errorReader_);
  if (pid_ > 0) {
    // Not reaped yet, so the group id cannot have been taken by another process.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&input_, &output_, &error_, &pidfd_, &stop_}) CloseFd(*fd);
  pid_ = 0;
  token_.reset();
  readersOpen_ = 0;
}

// ---------------------------------------------------------------------------------------------------------

ConsoleRedirectServer::ConsoleRedirectServer(machine::Machine computer) : ConsoleRedirect(std::move(computer)) {}

ConsoleRedirectServer::~ConsoleRedirectServer() { Finish(); }

DWORD ConsoleRedirectServer::Start(std::unique_ptr<ConsolePeer> peer, accounts::TokenPtr token,
                                   const std::function<void(DWORD)>& reply) {
  std::lock_guard starting(startLock_);
  peer_ = std::move(peer);
  ConsolePeer* raw = peer_.get();
  stream_ = {[raw](void* data, std::uint32_t size) { return raw && raw->Read(data, size); },
             [raw](const void* data, std::uint32_t size) { return raw && raw->Write(data, size); }};
  {
    std::lock_guard hold(readyLock_);
    clientReady_ = false;
  }
  // A session ended before it started (the agent stopping) starts nothing.
  const DWORD rc = ending_ ? ERROR_OPERATION_ABORTED : StartChild(std::move(token));
  // Nothing else writes yet: output waits for message 2, which only the relay thread reads.
  if (reply) reply(rc);
  if (rc == 0) {
    std::lock_guard hold(readyLock_);
    relay_ = std::thread([this] { RelayClientMessages(); });
    relayId_ = relay_.get_id();
  }
  return rc;
}

void ConsoleRedirectServer::RelayClientMessages() {
  const RelayReader reader(RelayDirection::kToAgent, kRelayMaxInputBytes);
  RelayMessage message;
  for (bool go = true; go && !ending_;) {
    switch (reader.Read(stream_, message)) {
      case RelayRead::kIgnored:
        break;
      case RelayRead::kMessage:
        if (message.type == kRelayClientReady) {
          std::lock_guard hold(readyLock_);
          clientReady_ = true;
          readyChanged_.notify_all();
        } else if (message.type == kRelayInput) {
          WriteChildInput(message.text);
        } else if (message.type == kRelayBreak) {
          SendBreak();
        } else if (message.type == kRelayClose) {
          go = false;
        }
        break;
      default:  // a failed read, an overlong or odd length: the stream cannot be trusted further
        go = false;
        break;
    }
  }
  EndSession();
}

bool ConsoleRedirectServer::WaitClientReady() {
  std::unique_lock hold(readyLock_);
  // The relay thread is the one that would see message 2: it never waits for it (a break's echo before
  // the client is ready is dropped).
  if (std::this_thread::get_id() == relayId_) return clientReady_ && !ending_;
  readyChanged_.wait(hold, [this] { return clientReady_ || ending_.load(); });
  return clientReady_ && !ending_;
}

void ConsoleRedirectServer::SendText(std::uint32_t type, std::u16string_view text) {
  if (!peer_ || !peer_->IsConnected() || ending_) return;
  // Output waits in the pipe until the client is ready.
  if (!WaitClientReady()) return;
  bool sent = true;
  {
    std::lock_guard hold(sendLock_);
    if (endSent_ || ending_) return;
    for (std::size_t at = 0; sent && at < text.size(); at += kRelayMaxTextBytes / 2)
      sent = WriteRelayText(stream_, type, text.substr(at, kRelayMaxTextBytes / 2));
  }
  if (!sent) EndSession();
}

void ConsoleRedirectServer::OnChildStdOutput(std::u16string_view text) { SendText(kRelayStdOutput, text); }

void ConsoleRedirectServer::OnChildStdError(std::u16string_view text) { SendText(kRelayStdError, text); }

void ConsoleRedirectServer::OnChildTerminate(DWORD value) {
  if (peer_ && peer_->IsConnected() && !ending_ && WaitClientReady()) {
    std::lock_guard hold(sendLock_);
    if (!endSent_ && !ending_) {
      WriteRelayEnd(stream_, value);
      endSent_ = true;
    }
  }
  EndSession();
}

bool ConsoleRedirectServer::Stop() {
  // Waits for a start in progress, so that what it made is there to be stopped.
  std::lock_guard starting(startLock_);
  const bool first = !ending_.exchange(true);
  {
    std::lock_guard hold(readyLock_);
    readyChanged_.notify_all();
  }
  RequestStop();
  if (peer_) peer_->Close();
  return first;
}

void ConsoleRedirectServer::EndSession() {
  if (Stop()) ConsoleServers::Instance().Retire(this);
}

void ConsoleRedirectServer::Finish() {
  Stop();
  Join(relay_);
  Close();
  peer_.reset();
}

// ---------------------------------------------------------------------------------------------------------

ConsoleServers& ConsoleServers::Instance() {
  // Never destroyed: sessions may still end while the process exits.
  static ConsoleServers* servers = new ConsoleServers();
  return *servers;
}

ConsoleServers::~ConsoleServers() = default;

ConsoleRedirectServer* ConsoleServers::Add(std::unique_ptr<ConsoleRedirectServer> server) {
  std::lock_guard hold(lock_);
  if (!janitor_.joinable()) janitor_ = std::thread([this] { Janitor(); });
  live_.push_back(std::move(server));
  changed_.notify_all();
  return live_.back().get();
}

void ConsoleServers::Retire(ConsoleRedirectServer* server) {
  std::lock_guard hold(lock_);
  retired_.push_back(server);
  changed_.notify_all();
}

void ConsoleServers::Janitor() {
  std::unique_lock hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return !retired_.empty(); });
    ConsoleRedirectServer* server = retired_.front();
    retired_.erase(retired_.begin());
    std::unique_ptr<ConsoleRedirectServer> owned;
    for (auto it = live_.begin(); it != live_.end(); ++it)
      if (it->get() == server) {
        owned = std::move(*it);
        live_.erase(it);
        break;
      }
    ++finishing_;
    hold.unlock();
    // The janitor is none of the session's threads, so it may join them all.
    if (owned) owned->Finish();
    owned.reset();
    hold.lock();
    --finishing_;
    changed_.notify_all();
  }
}

std::size_t ConsoleServers::Live() const {
  std::lock_guard hold(lock_);
  return live_.size() + finishing_;
}

bool ConsoleServers::WaitIdle(int ms) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return live_.empty() && retired_.empty() && finishing_ == 0; });
}

void ConsoleServers::EndAll() {
  {
    // Under the lock the janitor frees none of them.
    std::lock_guard hold(lock_);
    for (auto& server : live_)
      if (server->Stop()) retired_.push_back(server.get());
    changed_.notify_all();
  }
  WaitIdle(30000);
}

}  // namespace kes::agent::sessions
