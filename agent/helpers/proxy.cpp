#include "agent/helpers/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <thread>

#include "agent/protocol/bytes.h"
#include "collectors/launch.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "core/trace.h"
#include "platform/processes/processes.h"
#include "platform/text/utf.h"

namespace kes::agent::helpers {
namespace {

constexpr DWORD kPipeNotConnectedHr = 0x800700E9u;
constexpr DWORD kNotInteractiveHr = 0x80070555u;
// One heartbeat's wait for the command lock and for its answer; a late answer is asked for again.
constexpr DWORD kHeartbeatMs = 1000;
// How often a start looks at the channel while the helper's process runs.
constexpr int kChannelPollMs = 20;
// A helper whose channel closed is given this long to end by itself before it is ended.
constexpr int kOwnEndMs = 100;
// A killed helper is awaited at most this long; SIGKILL ends it in moments.
constexpr int kKilledEndMs = 10000;

using Clock = std::chrono::steady_clock;

DWORD Hr(DWORD code) { return code == 0 ? 0 : (code | 0x80070000u); }

// The answer of a request that never reached a helper, or whose exchange failed.
void Fail(KesCSFrame_Base& frame, DWORD code) {
  frame.RemoveAllData();
  frame.frameType = 1;
  frame.resultCode = Hr(code);
}

std::u16string Decimal(DWORD value) { return text::toUtf16(std::to_string(value)); }

// ERROR_NOT_FOUND once no running process has this pid and the start time our launcher registered.
DWORD Registered(const machine::Machine& computer, pid_t pid) {
  processes::ProcessRecord row;
  return processes::Processes(computer).registered(static_cast<DWORD>(pid), row);
}

}  // namespace

class HelperProcess {
 public:
  HelperProcess(machine::Machine computer, pid_t pid) : computer_(std::move(computer)), pid_(pid) {
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd_ < 0) {
      ended_ = errno == ESRCH;
      return;
    }
    // A pid freed and taken again before the open is another process: the table knows the started one.
    if (Registered(computer_, pid_) == ERROR_NOT_FOUND) {
      Close();
      ended_ = true;
    }
  }
  ~HelperProcess() { Close(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Waits up to waitMs for the process to end: whether it has.
  bool Ended(int waitMs) {
    std::lock_guard hold(lock_);
    if (ended_) return true;
    if (fd_ >= 0) {
      pollfd watch{fd_, POLLIN, 0};
      int ready = 0;
      do ready = ::poll(&watch, 1, waitMs);
      while (ready < 0 && errno == EINTR);
      ended_ = ready > 0;
    } else {
      // Without a pidfd the process table tells, by pid and start time.
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      ended_ = Registered(computer_, pid_) == ERROR_NOT_FOUND;
    }
    return ended_;
  }

  // A descriptor of its own that becomes readable once the process ends; -1 without a pidfd.
  int WatchEnd() {
    std::lock_guard hold(lock_);
    return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
  }

  // Ends the process unless it has ended, and waits for its end.
  void Kill() {
    if (Ended(0)) return;
    {
      std::lock_guard hold(lock_);
      if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
      else processes::Processes(computer_).terminate(static_cast<DWORD>(pid_), 0);
    }
    Ended(kKilledEndMs);
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  machine::Machine computer_;
  pid_t pid_;
  std::mutex lock_;
  int fd_ = -1;
  bool ended_ = false;
};

std::u16string AccountKey(const accounts::TokenPtr& token) {
  if (!token) return {};
  std::u16string key = token->user().text();
  if (token->info().logonType == LOGON32_LOGON_NETWORK) key += u"/network";
  return key;
}

std::shared_ptr<const int> WatchHelperEnd(const KesSrvUIObject& rec) {
  const int end = rec.process ? rec.process->WatchEnd() : -1;
  if (end < 0) return nullptr;
  return std::shared_ptr<const int>(new int(end), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
}

std::u16string ClientIdentityText(const accounts::Token& client) {
  return client.user().text() + u"|" + Decimal(client.info().logonType);
}

void RemoveReservedItems(KesCSFrame_Base& frame) {
  frame.RemoveDataByName(kClientSocketItem);
  frame.RemoveDataByName(kClientIdentityItem);
  frame.RemoveDataByName(kClientGuessesItem);
}

std::vector<std::uint8_t> ClientSocketRecord(const KesCSFrame_Base& frame) {
  constexpr std::size_t kLongestRecord = 4096;  // the real one is 632 bytes
  const std::size_t size = frame.GetDataBinaryByName(kClientSocketItem, nullptr, 0);
  if (size == 0 || size > kLongestRecord) return {};
  std::vector<std::uint8_t> record(size);
  if (frame.GetDataBinaryByName(kClientSocketItem, record.data(), size) == size) return record;
  std::fill(record.begin(), record.end(), 0);
  return {};
}

std::optional<std::int32_t> HelperChannel(DWORD session, DWORD base, bool token) {
  if (base != 0 && base != kRemoteControlBase) return std::nullopt;
  if (session < kRemoteControlBase) return static_cast<std::int32_t>(base + session + (token ? kTokenChannelOffset : 0));
  const std::uint64_t channel = kHighChannels + 4ull * (session - kRemoteControlBase) + (base ? 1 : 0) + (token ? 2 : 0);
  if (channel > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int32_t>(channel);
}

KesServerUIProxy::KesServerUIProxy(machine::Machine computer) : computer_(std::move(computer)) {}

KesServerUIProxy::~KesServerUIProxy() {
  StopAllHelpers();
  // Fan-out threads that outlived their request end quickly once their helpers are gone.
  std::unique_lock hold(fanLock_);
  fanDone_.wait(hold, [&] { return fanRunning_ == 0; });
}

bool KesServerUIProxy::Find(std::int32_t channel, KesSrvUIObject& out) const {
  std::lock_guard hold(listLock_);
  for (const KesSrvUIObject& rec : list_)
    if (rec.channel == channel) {
      out = rec;
      return true;
    }
  return false;
}

void KesServerUIProxy::Remove(const KesSrvUIObject& gone) {
  std::lock_guard hold(listLock_);
  // That very helper: a newer one of the same channel stays.
  std::erase_if(list_, [&](const KesSrvUIObject& rec) {
    return rec.channel == gone.channel && rec.processId == gone.processId && rec.ipc == gone.ipc;
  });
}

std::shared_ptr<std::mutex> KesServerUIProxy::StartLock(std::int32_t channel) {
  std::lock_guard hold(listLock_);
  auto& slot = starting_[channel];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::vector<KesSrvUIObject> KesServerUIProxy::Helpers() const {
  std::lock_guard hold(listLock_);
  return list_;
}

void KesServerUIProxy::AddHelperForTest(const KesSrvUIObject& rec) {
  std::lock_guard hold(listLock_);
  list_.push_back(rec);
}

DWORD KesServerUIProxy::GetSessionServer(DWORD session, DWORD base, KesSrvUIObject& rec, std::u16string_view program,
                                         std::u16string_view display, const accounts::TokenPtr& token,
                                         std::u16string_view extra) {
  rec.Reset();
  if (!collectors::IsSessionAlive(computer_, session)) return kSessionGone;
  if (!collectors::IsSessionInteractive(computer_, session)) return kSessionNotInteractive;
  const std::optional<std::int32_t> number = HelperChannel(session, base, token != nullptr);
  if (!number) return kHelperNotFound;
  const std::int32_t channel = *number;
  const std::u16string account = AccountKey(token);
  auto alive = [&](KesSrvUIObject& copy) {
    if (!Find(channel, copy) || copy.account != account || !IsHelperAlive(copy, true)) return false;
    rec = copy;
    return true;
  };
  KesSrvUIObject first;
  if (alive(first)) return 0;
  const std::shared_ptr<std::mutex> startLock = StartLock(channel);
  std::lock_guard starting(*startLock);
  // Another request may have started this channel's helper while this one waited. A dead helper, or one
  // of another account, is stopped, unless an exchange still holds it.
  KesSrvUIObject found;
  if (alive(found)) return 0;
  if (found.channel == channel) {
    if (found.busy && *found.busy > 0) return kHelperBusy;
    StopHelper(found, false);
  }
  return StartHelper(session, static_cast<DWORD>(channel), rec, program, display, token, extra);
}

DWORD KesServerUIProxy::StartHelper(DWORD session, DWORD channel, KesSrvUIObject& rec, std::u16string_view program,
                                    std::u16string_view display, const accounts::TokenPtr& token,
                                    std::u16string_view extra) {
  rec.mark = kHelperMark;
  rec.channel = static_cast<std::int32_t>(channel);
  rec.account = AccountKey(token);
  // The callback knows its own channel object, so a late close of a replaced helper forgets nothing newer.
  auto origin = std::make_shared<const CKesIPC*>(nullptr);
  rec.ipc = std::make_shared<CKesIPC>([this, origin](KesCSFrame_Base& frame, std::uint32_t number) {
    return OnHelperFrame(frame, number, *origin);
  });
  *origin = rec.ipc.get();
  const std::u16string folder = collectors::GetModuleFolder(computer_, false);
  const std::u16string path = folder + u"\\" + std::u16string(program);
  std::u16string arguments = u"-ComChannel:" + Decimal(channel);
  if (!extra.empty()) arguments += u" " + std::u16string(extra);
  if (token && token->info().logonType == LOGON32_LOGON_NETWORK) arguments += u" " + std::u16string(kNetworkLogonSwitch);
  const std::filesystem::path binary = folder.empty() ? std::filesystem::path() : collectors::AgentProgramBinary(computer_, path);
  std::error_code ec;
  std::u16string why;
  DWORD result = 0;
  std::filesystem::path pipes;
  if (binary.empty() || !std::filesystem::is_regular_file(binary, ec)) {
    result = kHelperNotFound;
    why = u"Failed to start the Kestrava agent: '" + path +
          u"'.\nThe process was not found. Re-install the Kestrava agents and try again...";
  } else if (DWORD error = PreparePipeFolder(computer_.folder(), pipes); error || (error = rec.ipc->Start(channel, pipes))) {
    result = kHelperNotFound;
    why = u"The Kestrava Service failed to initialize an IPC connection with " + std::u16string(program) + u" (Error " +
          Decimal(error) + u").";
  } else {
    DWORD pid = 0;
    if (const DWORD error = StartLocalProcess(binary.u16string(), arguments, session, token, pid)) {
      if (!collectors::IsSessionInteractive(computer_, session)) {
        rec.ipc.reset();
        rec.Reset();
        return kSessionNotInteractive;
      }
      result = error;
      why = u"The Kestrava Service failed to spawn the " + std::u16string(display) + u" agent in session " +
            Decimal(session) + u".\nError: " + Decimal(error);
    } else {
      rec.processId = static_cast<std::int32_t>(pid);
      rec.process = std::make_shared<HelperProcess>(computer_, static_cast<pid_t>(pid));
      rec.ipc->AcceptPeer(static_cast<pid_t>(pid));
      // A busy machine may take seconds to bring a helper up, and a slow helper is not a dead one: the wait
      // ends on the helper's own signs, its channel made or failed or its process ended.
      const auto started = Clock::now();
      const auto deadline = started + std::chrono::milliseconds(livenessLimitMs_);
      DWORD channelError = 0;
      bool connected = false, ended = false;
      for (;;) {
        channelError = rec.ipc->LastError();
        connected = rec.ipc->IsConnected();
        if (channelError || connected || ended || Clock::now() >= deadline) break;
        ended = rec.process->Ended(kChannelPollMs);
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      const std::u16string head = u"The Kestrava Service failed to communicate with the " + std::u16string(display) +
                                  u" agent in session " + Decimal(session);
      if (channelError) {
        result = kHelperNoContact;
        why = head + u".\nError: " + Decimal(channelError);
      } else if (connected && IsHelperAlive(rec, true)) {
        std::lock_guard hold(listLock_);
        list_.push_back(rec);
        return 0;
      } else {
        result = kHelperNoContact;
        why = head + (connected ? u". The IPC test failed..."
                      : ended   ? u". It ended before it connected, after " + Decimal(static_cast<DWORD>(waited)) + u" ms."
                                : u". IsConnected() after " + Decimal(static_cast<DWORD>(waited)) + u" ms");
      }
      TraceLogIfEnabled(u"KesServerUIProxy::ServerINI Failed %u - Reseting Server", static_cast<unsigned>(kHelperNoContact));
      StopHelper(rec, false);
    }
  }
  rec.ipc.reset();
  rec.Reset();
  if (!why.empty()) TraceLogIfEnabled(u"KesServerUIProxy::GetSessionServer failed (%s)", why.c_str());
  return result;
}

DWORD KesServerUIProxy::StartLocalProcess(const std::u16string& binary, const std::u16string& arguments, DWORD session,
                                          const accounts::TokenPtr& token, DWORD& pid) {
  pid = 0;
  accounts::TokenPtr primary;
  const DWORD made = token ? collectors::DuplicateTokenForSession(computer_, token, primary, session)
                           : collectors::CreateSystemTokenForSession(computer_, primary, session);
  if (!primary) return made ? made : ERROR_NO_TOKEN;
  collectors::LaunchOptions options;
  options.hostProgram = true;
  options.sessionId = session;
  if (!primary->isSystem()) {
    options.user = primary->name();
    options.domain = primary->domain();
  }
  DWORD exitCode = 0;
  return collectors::StartProcessAndWait(computer_, binary, arguments, options, exitCode, &pid);
}

DWORD KesServerUIProxy::GetKesSrvUI(DWORD session, KesSrvUIObject& rec, const accounts::TokenPtr& token) {
  return GetSessionServer(session, 0, rec, kKesSrvUIProgram, u"KesSrvUI", token, {});
}

DWORD KesServerUIProxy::GetKesSrvUIForSession(DWORD session, KesSrvUIObject& rec, bool userHelper,
                                              bool systemFallback) {
  accounts::TokenPtr token;
  if (userHelper) {
    const DWORD rc = collectors::OpenSessionUserToken(computer_, token, session);
    if (rc && (rc != ERROR_NOT_LOGGED_ON || !systemFallback)) {
      rec.Reset();
      return rc;
    }
  }
  return GetKesSrvUI(session, rec, token);
}

DWORD KesServerUIProxy::StartRemoteControlServer(DWORD session, KesSrvUIObject& rec, DWORD port) {
  const std::u16string extra = port > 0 ? u"-Port:" + Decimal(port) : std::u16string();
  return GetSessionServer(session, kRemoteControlBase, rec, kRemoteControlProgram, u"Kestrava Remote Control Server",
                          nullptr, extra);
}

DWORD KesServerUIProxy::RunOnHelper(KesSrvUIObject& rec, KesCSFrame_Base& frame, bool wait, DWORD limitMs,
                                    int passFd, bool* went) {
  if (went) *went = false;
  if (!rec.ipc) return ERROR_NOT_CONNECTED;
  ++*rec.busy;
  const DWORD rc = rec.ipc->SendCommand(frame, wait, limitMs, passFd, went);
  --*rec.busy;
  return rc;
}

bool KesServerUIProxy::IsHelperAlive(const KesSrvUIObject& rec, bool heartbeat) {
  if (rec.processId <= 0) return false;
  if (!collectors::IsHelperProcess(computer_, static_cast<DWORD>(rec.processId))) return false;
  if (!heartbeat) return true;
  if (!rec.ipc) return false;
  KesSrvUIObject copy = rec;
  // Late is not dead: while the channel holds (a helper that ends closes it) the helper is asked again,
  // and an answer to any of the beats counts. One busy with another command is not waited for.
  const auto deadline = Clock::now() + std::chrono::milliseconds(livenessLimitMs_);
  for (;;) {
    KesCSFrame_Base beat;
    beat.ID = kHeartbeatId;
    beat.frameType = 0;
    const DWORD rc = RunOnHelper(copy, beat, true, kHeartbeatMs);
    if (rc == 0) return static_cast<std::int32_t>(beat.resultCode) >= 0;
    if (rc != ERROR_TIMEOUT || !rec.ipc->IsConnected() || Clock::now() >= deadline) return false;
    TraceLogIfEnabled(u"KesServerUIProxy::IsHelperAlive: the heartbeat of helper %d is late", rec.processId);
  }
}

void KesServerUIProxy::StopHelper(KesSrvUIObject& rec, bool sendClose) {
  Remove(rec);
  if (rec.ipc) {
    if (sendClose && rec.ipc->IsConnected()) {
      KesCSFrame_Base close;
      close.ID = kCloseChannelId;
      close.frameType = 0;
      rec.ipc->SendCommand(close, false, 20);
    }
    rec.ipc->Stop(false, false);
    rec.ipc.reset();
    if (!rec.process) std::this_thread::sleep_for(std::chrono::milliseconds(kOwnEndMs));
    else if (rec.process->Ended(kOwnEndMs)) return rec.Reset();
  }
  if (rec.process) rec.process->Kill();
  else if (IsHelperAlive(rec, false)) processes::Processes(computer_).terminate(static_cast<DWORD>(rec.processId), 0);
  rec.Reset();
}

void KesServerUIProxy::StopAllHelpers() {
  for (KesSrvUIObject& rec : Helpers()) StopHelper(rec, true);
  std::lock_guard hold(listLock_);
  list_.clear();
}

int KesServerUIProxy::OnHelperFrame(KesCSFrame_Base& frame, std::uint32_t channel, const CKesIPC* origin) {
  if (frame.ID == kCloseChannelId) {
    KesSrvUIObject rec;
    {
      std::lock_guard hold(listLock_);
      for (auto it = list_.begin(); it != list_.end(); ++it)
        if (it->channel == static_cast<std::int32_t>(channel) && (!origin || it->ipc.get() == origin)) {
          rec = *it;
          list_.erase(it);
          break;
        }
    }
    if (rec.ipc) rec.ipc->Stop(false, true);
    return 0;
  }
  // The agent serves no requests of its helpers.
  frame.RemoveAllData();
  frame.frameType = 1;
  frame.resultCode = 1;
  return 1;
}

Forwarded KesServerUIProxy::Forward(KesCSFrame_Base& frame, CTalkServerConnection* connection, DWORD limitMs,
                                    const std::function<DWORD(DWORD, KesSrvUIObject&)>& get) {
  const DWORD session = frame.session == -1 ? collectors::GetSessionIdByKind(computer_, 1)
                                            : static_cast<DWORD>(frame.session);
  Forwarded forwarded;
  KesSrvUIObject rec;
  if (const DWORD rc = get(session, rec)) {
    Fail(frame, rc);
    return forwarded;
  }
  // Only what the agent adds below reaches the helper; a hand-over's identity comes from the agent too.
  frame.RemoveDataByName(kClientSocketItem);
  if (!connection) {
    frame.RemoveDataByName(kClientIdentityItem);
    frame.RemoveDataByName(kClientGuessesItem);
  }
  int passFd = -1;
  if (connection) {
    std::vector<std::uint8_t> record;
    if (connection->DuplicateSocket(static_cast<std::uint32_t>(rec.processId), record) && record.size() >= 8) {
      frame.AddDataBinary(record.data(), record.size(), kClientSocketItem);
      passFd = static_cast<int>(LoadU32(record.data() + 4));
    }
  }
  if (passFd >= 0) forwarded.helperEnd = WatchHelperEnd(rec);
  bool went = false;
  forwarded.exchange = RunOnHelper(rec, frame, true, limitMs, passFd, &went);
  // A descriptor that never left (no channel, or the channel busy past the wait) leaves the connection the
  // agent's alone, its stream where the request put it.
  forwarded.passed = passFd >= 0 && went;
  if (!forwarded.passed) forwarded.helperEnd.reset();
  if (forwarded.exchange) Fail(frame, forwarded.exchange);
  // A helper that used the connection and gave it back says where the link's counters stand now; the
  // record is for the agent alone, never for the client.
  if (passFd >= 0) {
    std::vector<std::uint8_t> back = ClientSocketRecord(frame);
    forwarded.caughtUp = !back.empty() && connection->CatchUp(back);
    std::fill(back.begin(), back.end(), 0);
    frame.RemoveDataByName(kClientSocketItem);
  }
  return forwarded;
}

Forwarded KesServerUIProxy::ForwardRequestToSessionServer(KesCSFrame_Base& frame, CTalkServerConnection* connection,
                                                          bool userHelper, DWORD limitMs, bool systemFallback) {
  return Forward(frame, connection, limitMs, [&](DWORD session, KesSrvUIObject& rec) {
    return GetKesSrvUIForSession(session, rec, userHelper, systemFallback);
  });
}

Forwarded KesServerUIProxy::ForwardRequestToSessionServerAs(KesCSFrame_Base& frame, CTalkServerConnection* connection,
                                                            const accounts::TokenPtr& token, DWORD limitMs) {
  return Forward(frame, connection, limitMs,
                 [&](DWORD session, KesSrvUIObject& rec) { return GetKesSrvUI(session, rec, token); });
}

std::size_t KesServerUIProxy::FanOutPeak() const {
  std::lock_guard hold(fanLock_);
  return fanPeak_;
}

std::size_t KesServerUIProxy::FanOutThreads() const {
  std::lock_guard hold(fanLock_);
  return fanRunning_;
}

void KesServerUIProxy::RunRequestInAllSessions(KesCSFrame_Base& frame, bool userHelper, bool wait) {
  KesCSFrame_Base answer;
  answer.CopyFrom(frame);
  answer.RemoveAllData();
  DWORD overall = 0;
  std::vector<DWORD> ids;
  std::vector<collectors::TS_SESSION_INFO> sessions;
  DWORD listed = collectors::EnumerateUserSessions(computer_, sessions, true);
  // A console waiting for its next user is no user session: with nobody logged on, nobody is asked.
  if (listed == 0 && std::none_of(sessions.begin(), sessions.end(), [](const auto& s) { return !s.user.empty(); }))
    listed = ERROR_NOT_LOGGED_ON;
  if (listed == ERROR_NOT_SUPPORTED) ids.push_back(0);
  else if (listed != 0 && listed != ERROR_NOT_LOGGED_ON) overall = Hr(listed);
  else if (listed == 0)
    for (const auto& session : sessions) ids.push_back(session.id);

  struct Share {
    KesCSFrame_Base frame;
    bool done = false;
  };
  struct Batch {
    std::mutex m;
    std::condition_variable cv;
    std::size_t remaining = 0;
  };
  const FanOutLimits limits = fanOut_;
  const std::size_t threads = std::max<std::size_t>(limits.threads, 1);
  for (std::size_t at = 0; at < ids.size(); at += limits.batch) {
    auto batch = std::make_shared<Batch>();
    std::vector<std::shared_ptr<Share>> shares;
    // A batch waits no longer than its limit, for free threads as for answers: a session not started by
    // then is left out as a slow one is, whether the fan-out is awaited or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.batchWaitMs);
    for (std::size_t i = at; i < ids.size() && i < at + limits.batch; ++i) {
      auto share = std::make_shared<Share>();
      share->frame.CopyFrom(frame);
      share->frame.session = static_cast<std::int32_t>(ids[i]);
      shares.push_back(share);
      {
        std::unique_lock hold(fanLock_);
        if (!fanDone_.wait_until(hold, deadline, [&] { return fanRunning_ < threads; })) continue;
        ++fanRunning_;
        fanPeak_ = std::max(fanPeak_, fanRunning_);
      }
      {
        std::lock_guard hold(batch->m);
        ++batch->remaining;
      }
      const auto ended = [this, share, batch] {
        {
          std::lock_guard hold(batch->m);
          share->done = true;
          --batch->remaining;
          batch->cv.notify_all();
        }
        std::lock_guard hold(fanLock_);
        --fanRunning_;
        fanDone_.notify_all();
      };
      try {
        // An abandoned exchange keeps its record with its thread; its late answer goes nowhere.
        std::thread([this, share, ended, userHelper, limit = limits.sessionLimitMs] {
          ForwardRequestToSessionServer(share->frame, nullptr, userHelper, limit);
          ended();
        }).detach();
      } catch (const std::exception&) {  // std::system_error or std::bad_alloc
        Fail(share->frame, ERROR_NOT_ENOUGH_MEMORY);
        ended();
      }
      if (i + 1 < ids.size() && i + 1 < at + limits.batch)
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.startPauseMs));
    }
    if (!wait) continue;
    std::unique_lock hold(batch->m);
    batch->cv.wait_until(hold, deadline, [&] { return batch->remaining == 0; });
    for (const auto& share : shares) {
      if (!share->done) continue;
      const auto result = static_cast<std::int32_t>(share->frame.resultCode);
      if (result >= 0) answer.AppendData(share->frame);
      else if (share->frame.resultCode != kPipeNotConnectedHr && share->frame.resultCode != kNotInteractiveHr)
        overall = share->frame.resultCode;
    }
  }
  answer.frameType = 1;
  answer.resultCode = overall;
  frame.CopyFrom(answer);
}

}  // namespace kes::agent::helpers
