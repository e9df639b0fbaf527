#include "agent/protocol/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"
#include "core/trace.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::agent {
namespace {

constexpr DWORD kBrokenPipe = 109;  // ERROR_BROKEN_PIPE

DWORD LastSocketError(int error) { return error ? win32::errnoToWin32(error) : kBrokenPipe; }

std::u16string Utf16(const std::string& text) { return kes::text::toUtf16(text); }

bool UnixAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

// Reads exactly size bytes; collects a descriptor that comes with any of them (the first one kept).
DWORD ReadAll(int fd, std::uint8_t* data, std::size_t size, int* passed) {
  std::size_t done = 0;
  while (done < size) {
    iovec io{data + done, size - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LastSocketError(n < 0 ? errno : 0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (passed && *passed < 0) *passed = received;
        else ::close(received);
      }
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string PipeName(bool srv, std::uint32_t channel) {
  return std::string(srv ? "KES8IPC_PIPE_SRV_" : "KES8IPC_PIPE_CLT_") + std::to_string(channel);
}

DWORD PreparePipeFolder(const std::filesystem::path& machineFolder, std::filesystem::path& folder) {
  folder = machineFolder / "run" / "pipes";
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return win32::errnoToWin32(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return win32::errnoToWin32(errno);
  // A folder another user made, or one opened up, could hand our helpers' sockets to anyone.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) return ERROR_ACCESS_DENIED;
  return 0;
}

DWORD ReadPipeMessage(int fd, std::vector<std::uint8_t>& text, int* passed) {
  if (passed) *passed = -1;
  text.clear();
  std::uint8_t header[4];
  if (const DWORD rc = ReadAll(fd, header, sizeof header, passed)) return rc;
  const std::uint32_t length = LoadU32(header);
  if (length == 0 || length > kMaxPipeMessage) return ERROR_INVALID_DATA;
  // Grown as the bytes come, so a length alone reserves nothing.
  constexpr std::size_t kStep = 1u << 20;
  while (text.size() < length) {
    const std::size_t at = text.size();
    text.resize(at + std::min<std::size_t>(kStep, length - at));
    if (const DWORD rc = ReadAll(fd, text.data() + at, text.size() - at, passed)) return rc;
  }
  return 0;
}

DWORD WritePipeMessage(int fd, std::span<const std::uint8_t> text, int passFd, bool* went) {
  if (went) *went = false;
  if (fd < 0) return ERROR_NOT_CONNECTED;
  std::uint8_t header[4];
  StoreU32(header, static_cast<std::uint32_t>(text.size()));
  iovec io[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(text.data()), text.size()}};
  std::size_t total = sizeof header + text.size(), done = 0;
  bool first = true;
  while (done < total) {
    // Skip what went already, across both parts.
    iovec parts[2];
    int count = 0;
    std::size_t skip = done;
    for (const iovec& part : io) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      parts[count++] = {static_cast<std::uint8_t*>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (first && passFd >= 0) {
      std::memset(control, 0, sizeof control);
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LastSocketError(n < 0 ? errno : 0);
    if (went) *went = true;
    first = false;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool ParsePipeFrame(std::span<const std::uint8_t> text, KesCSFrame_Base& frame) {
  if (frame.FromWire(text.data(), text.size())) return true;
  frame.Reset();
  return false;
}

struct CKesIPC::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Callback cb) : callback(std::move(cb)) {}
  ~Impl() { CloseFds(); }

  Callback callback;
  mutable std::mutex m;  // everything below but the command and write locks
  std::condition_variable cv;
  std::uint32_t channel = 0;
  bool serverEnd = false;
  bool stopping = false;
  bool failed = false;      // the reader found the channel ended
  bool readerDone = true;
  pid_t peer = 0;
  int listenFd[2] = {-1, -1};  // index 0 the SRV socket, 1 the CLT socket
  int fd[2] = {-1, -1};
  std::filesystem::path paths[2];
  DWORD lastError = 0;
  std::thread acceptThreads[2];
  std::thread reader;
  // The result slot of the one waiting command.
  bool awaiting = false, arrived = false;
  std::int32_t awaitedId = 0;
  std::uint64_t awaitedTurn = 0;
  // The commands sent whose results have not come, oldest first: the peer answers each request once, in
  // the order it came, so a result is the oldest one's, whatever its ID says. A late result of a command
  // that gave up waiting is never another command's, another client's request of the same ID among them.
  struct Owed {
    std::uint64_t turn;
    std::int32_t id;
  };
  std::deque<Owed> owed;
  std::uint64_t turns = 0;
  KesCSFrame_Base result;
  bool commandHeld = false;  // one command and its result at a time (under m)
  std::mutex write;          // one message at a time on the outgoing socket
  int passed = -1;           // the reader thread's descriptor of the frame in hand

  int InFd() const { return serverEnd ? fd[0] : fd[1]; }
  int OutFd() const { return serverEnd ? fd[1] : fd[0]; }

  void CloseFds() {
    for (int& f : listenFd)
      if (f >= 0) ::close(std::exchange(f, -1));
    for (int& f : fd)
      if (f >= 0) ::close(std::exchange(f, -1));
    if (passed >= 0) ::close(std::exchange(passed, -1));
  }

  DWORD Write(KesCSFrame_Base& frame, int passFd = -1, bool* went = nullptr) {
    const std::vector<std::uint8_t> text = frame.ToWire();
    std::lock_guard hold(write);
    int out = -1;
    {
      std::lock_guard state(m);
      out = OutFd();
    }
    return WritePipeMessage(out, text, passFd, went);
  }

  // Ends what ran; a reader that stopped the channel itself may still be ending, and its sockets go
  // only after it.
  void Quiesce() {
    Stop(false, false);
    std::unique_lock ending(m);
    cv.wait(ending, [&] { return readerDone; });
  }
  // A fresh channel on this object; both locks held.
  void Renew(std::uint32_t number, bool server) {
    CloseFds();
    channel = number;
    serverEnd = server;
    stopping = false;
    failed = false;
    peer = 0;
    lastError = 0;
    owed.clear();
  }

  void StartReader(std::unique_lock<std::mutex>&) {
    readerDone = false;
    reader = std::thread([self = shared_from_this()] { self->Read(); });
  }

  void Accept(int slot) {
    for (;;) {
      int listening = -1;
      {
        std::lock_guard hold(m);
        if (stopping) return;
        listening = listenFd[slot];
      }
      const int connected = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (connected < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::lock_guard hold(m);
        if (!stopping) {
          lastError = win32::errnoToWin32(errno);
          TraceLogIfEnabled(u"CKesIPC::CreateConnectReceive(%s) returning error %u",
                            Utf16(PipeName(slot == 0, channel)).c_str(), lastError);
          cv.notify_all();
        }
        return;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      const bool known = ::getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
      std::unique_lock hold(m);
      cv.wait(hold, [&] { return stopping || peer != 0; });
      if (stopping) {
        ::close(connected);
        return;
      }
      if (!known || credentials.pid != peer) {
        TraceLogIfEnabled(u"CKesIPC::CreateConnectReceive(%s): closed a connection of process %d, not the helper %d",
                          Utf16(PipeName(slot == 0, channel)).c_str(), known ? static_cast<int>(credentials.pid) : -1,
                          static_cast<int>(peer));
        hold.unlock();
        ::close(connected);
        continue;
      }
      fd[slot] = connected;
      // Nobody else may take the name once the helper holds it.
      ::shutdown(listenFd[slot], SHUT_RDWR);
      ::unlink(paths[slot].c_str());
      paths[slot].clear();
      if (slot == 0) StartReader(hold);
      cv.notify_all();
      return;
    }
  }

  void Read() {
    int in = -1;
    {
      std::lock_guard hold(m);
      in = InFd();
    }
    KesCSFrame_Base frame;
    bool closedByPeer = false;
    for (;;) {
      std::vector<std::uint8_t> text;
      int descriptor = -1;
      if (ReadPipeMessage(in, text, &descriptor) != 0) {
        if (descriptor >= 0) ::close(descriptor);
        break;
      }
      if (!ParsePipeFrame(text, frame)) {
        // Neither a request to answer nor a result to match: answering it or passing over it would put
        // every later result one command out, so the channel ends and what is owed fails.
        if (descriptor >= 0) ::close(descriptor);
        TraceLogIfEnabled(u"CKesIPC: a frame of %u bytes on channel %u did not parse; the channel is closed",
                          static_cast<unsigned>(text.size()), static_cast<unsigned>(channel));
        break;
      }
      if (frame.frameType != 0) {
        if (descriptor >= 0) ::close(descriptor);
        std::lock_guard hold(m);
        // Nothing was asked that this could answer.
        if (owed.empty()) continue;
        const Owed answered = owed.front();
        owed.pop_front();
        // Only the answer to the command waiting now; a late one after its time-out is dropped, except
        // that an answer to any heartbeat tells that the peer lives.
        const bool mine =
            answered.turn == awaitedTurn || (answered.id == kHeartbeatId && awaitedId == kHeartbeatId);
        if (awaiting && !arrived && mine && (frame.ID == awaitedId || frame.ID == 0)) {
          result = frame;
          arrived = true;
          cv.notify_all();
        }
        continue;
      }
      if (frame.ID == kCloseChannelId) {
        if (descriptor >= 0) ::close(descriptor);
        closedByPeer = true;
        break;
      }
      passed = descriptor;
      const int keep = callback ? callback(frame, channel) : 1;
      if (passed >= 0) ::close(std::exchange(passed, -1));
      Write(frame);
      if (!keep) return Done();
    }
    {
      std::lock_guard hold(m);
      if (stopping && !closedByPeer) return DoneLocked();
      failed = true;
      cv.notify_all();
    }
    Stop(false, true);
    frame.Reset();
    frame.ID = kCloseChannelId;
    frame.frameType = 0;
    if (callback) callback(frame, channel);
    Done();
  }

  void DoneLocked() {
    readerDone = true;
    cv.notify_all();
  }
  void Done() {
    std::lock_guard hold(m);
    DoneLocked();
  }

  void Stop(bool sendClose, bool noWaitReader) {
    bool both = false;
    {
      std::lock_guard hold(m);
      stopping = true;
      both = fd[0] >= 0 && fd[1] >= 0;
      cv.notify_all();
    }
    if (sendClose && both) {
      KesCSFrame_Base close;
      close.ID = kCloseChannelId;
      close.frameType = 0;
      Write(close);
    }
    std::thread accepts[2], read;
    {
      std::lock_guard hold(m);
      for (int slot = 0; slot < 2; ++slot) {
        if (listenFd[slot] >= 0) ::shutdown(listenFd[slot], SHUT_RDWR);
        if (!paths[slot].empty()) ::unlink(paths[slot].c_str());
        paths[slot].clear();
        if (fd[slot] >= 0) ::shutdown(fd[slot], SHUT_RDWR);
        accepts[slot] = std::move(acceptThreads[slot]);
      }
      read = std::move(reader);
    }
    for (std::thread& t : accepts)
      if (t.joinable()) t.join();
    if (read.joinable()) {
      if (read.get_id() == std::this_thread::get_id() || noWaitReader) read.detach();
      else read.join();
    }
  }
};

CKesIPC::CKesIPC(Callback callback) : impl_(std::make_shared<Impl>(std::move(callback))) {}

CKesIPC::~CKesIPC() { impl_->Stop(false, false); }

DWORD CKesIPC::Start(std::uint32_t channel, const std::filesystem::path& folder) {
  impl_->Quiesce();
  Impl& s = *impl_;
  std::lock_guard writing(s.write);
  std::unique_lock hold(s.m);
  s.Renew(channel, true);
  for (int slot = 0; slot < 2; ++slot) {
    const std::filesystem::path path = folder / PipeName(slot == 0, channel);
    sockaddr_un address{};
    if (!UnixAddress(path, address)) return s.CloseFds(), ERROR_FILENAME_EXCED_RANGE;
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) return s.CloseFds(), win32::errnoToWin32(errno);
    s.listenFd[slot] = listening;
    ::unlink(path.c_str());
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listening, 8) != 0) {
      const DWORD error = win32::errnoToWin32(errno);
      TraceLogIfEnabled(u"CKesIPC::CreateConnectReceive(%s):CreateFile returned error %u",
                        Utf16(PipeName(slot == 0, channel)).c_str(), error);
      ::unlink(path.c_str());
      for (std::filesystem::path& made : s.paths)
        if (!made.empty()) ::unlink(made.c_str());
      s.paths[0].clear();
      s.paths[1].clear();
      s.CloseFds();
      s.lastError = error;
      return error;
    }
    s.paths[slot] = path;
  }
  for (int slot = 0; slot < 2; ++slot)
    s.acceptThreads[slot] = std::thread([self = impl_, slot] { self->Accept(slot); });
  return 0;
}

void CKesIPC::AcceptPeer(pid_t pid) {
  std::lock_guard hold(impl_->m);
  impl_->peer = pid;
  impl_->cv.notify_all();
}

DWORD CKesIPC::Connect(std::uint32_t channel, const std::filesystem::path& folder) {
  impl_->Quiesce();
  Impl& s = *impl_;
  std::lock_guard writing(s.write);
  std::unique_lock hold(s.m);
  s.Renew(channel, false);
  for (int slot = 0; slot < 2; ++slot) {
    const std::filesystem::path path = folder / PipeName(slot == 0, channel);
    sockaddr_un address{};
    if (!UnixAddress(path, address)) return s.CloseFds(), ERROR_FILENAME_EXCED_RANGE;
    const int connected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connected < 0) return s.CloseFds(), win32::errnoToWin32(errno);
    s.fd[slot] = connected;
    int rc;
    do rc = ::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      s.lastError = win32::errnoToWin32(errno);
      s.CloseFds();
      return s.lastError;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Only the agent of this user may hand us requests.
    if (::getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
      s.lastError = ERROR_ACCESS_DENIED;
      s.CloseFds();
      return s.lastError;
    }
  }
  s.StartReader(hold);
  return 0;
}

DWORD CKesIPC::SendCommand(KesCSFrame_Base& frame, bool wait, DWORD timeoutMs, int passFd, bool* went) {
  Impl& s = *impl_;
  if (went) *went = false;
  {
    std::unique_lock hold(s.m);
    auto free = [&] { return !s.commandHeld; };
    if (timeoutMs == kWaitForever) {
      s.cv.wait(hold, free);
    } else if (!s.cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), free)) {
      TraceLogIfEnabled(u"CKesIPC::SendCommand(%u,Wait = %u) LOCKING TIMEOUT /Is Heartbeat = %u",
                        static_cast<unsigned>(frame.ID), wait ? 1u : 0u, frame.ID == kHeartbeatId ? 1u : 0u);
      return frame.ID == kHeartbeatId ? ERROR_FUNCTION_FAILED : ERROR_TIMEOUT;
    }
    s.commandHeld = true;
  }
  struct Turn {
    Impl& s;
    ~Turn() {
      std::lock_guard hold(s.m);
      s.commandHeld = false;
      s.cv.notify_all();
    }
  } turn{s};
  {
    std::lock_guard hold(s.m);
    s.result.Reset();
    s.arrived = false;
    s.awaiting = wait;
    s.awaitedId = frame.ID;
    s.awaitedTurn = ++s.turns;
    // Owed before it is written: its result may come before the write returns. A close is not answered.
    if (frame.ID != kCloseChannelId) s.owed.push_back({s.awaitedTurn, frame.ID});
  }
  auto done = [&](DWORD code) {
    std::lock_guard hold(s.m);
    s.awaiting = false;
    return code;
  };
  // Written as a result, the peer would take it for one, leave it unanswered and put every later answer
  // on this channel one command out.
  frame.frameType = 0;
  if (s.Write(frame, passFd, went) != 0) {
    {
      std::lock_guard hold(s.m);
      if (!s.owed.empty() && s.owed.back().turn == s.awaitedTurn) s.owed.pop_back();
    }
    return done(ERROR_NOT_CONNECTED);
  }
  if (!wait) return done(ERROR_FUNCTION_FAILED);
  std::unique_lock hold(s.m);
  auto ended = [&] { return s.arrived || s.failed || s.stopping; };
  if (timeoutMs == kWaitForever) {
    s.cv.wait(hold, ended);
  } else if (!s.cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), ended)) {
    s.awaiting = false;
    TraceLogIfEnabled(u"CKesIPC::SendCommand(%u) Waiting for Result Frame Timed Out (%u).",
                      static_cast<unsigned>(frame.ID), static_cast<unsigned>(timeoutMs));
    return ERROR_TIMEOUT;
  }
  s.awaiting = false;
  if (!s.arrived) return ERROR_FUNCTION_FAILED;
  frame.CopyFrom(s.result);
  if (frame.ID == 0) {
    frame.resultCode = kNoResultFrame;
    frame.frameType = 1;
  }
  return 0;
}

void CKesIPC::Stop(bool sendClose, bool noWaitReader) { impl_->Stop(sendClose, noWaitReader); }

void CKesIPC::WaitClosed() {
  std::unique_lock hold(impl_->m);
  impl_->cv.wait(hold, [&] { return impl_->readerDone; });
}

bool CKesIPC::IsConnected() const {
  std::lock_guard hold(impl_->m);
  return !impl_->stopping && !impl_->failed && impl_->fd[0] >= 0 && impl_->fd[1] >= 0;
}

bool CKesIPC::IsStopping() const {
  std::lock_guard hold(impl_->m);
  return impl_->stopping;
}

DWORD CKesIPC::LastError() const {
  std::lock_guard hold(impl_->m);
  return impl_->lastError;
}

std::uint32_t CKesIPC::Channel() const {
  std::lock_guard hold(impl_->m);
  return impl_->channel;
}

int CKesIPC::TakePassedDescriptor() { return std::exchange(impl_->passed, -1); }

}  // namespace kes::agent
