#include "outside/kessrvui/helperprogram.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/helpers/fileops.h"
#include "agent/helpers/proxy.h"
#include "agent/host/commandtable.h"
#include "agent/host/dispatcher.h"
#include "agent/protocol/filechunk.h"
#include "agent/protocol/ipc.h"
#include "agent/protocol/server.h"
#include "agent/protocol/socket.h"
#include "collectors/sessionuser.h"
#include "agent/protocol/messagebudget.h"
#include "platform/processes/processes.h"
#include "platform/sync/coalesced.h"
#include "platform/sync/heap.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::kessrvui {
namespace {

using agent::KesCSFrame_Base;

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::u16string Decimal(std::uint64_t value) { return text::toUtf16(std::to_string(value)); }

void Answer(KesCSFrame_Base& frame, DWORD code) {
  frame.RemoveAllData();
  frame.SetWin32Result(code);
}

// The client's connection handed over with the frame: its record and the descriptor itself.
bool AdoptClientSocket(const KesCSFrame_Base& frame, HelperContext& context, agent::KesSocket2& socket) {
  const std::vector<std::uint8_t> record = agent::helpers::ClientSocketRecord(frame);
  if (context.passedFd < 0 || record.empty() || !socket.AdoptHandle(context.passedFd, record)) return false;
  context.passedFd = -1;
  return true;
}

// Lets go of an adopted socket without ending the connection, which the agent still answers on: the
// answer carries the link's counters back to the agent.
void Release(agent::KesSocket2& socket, KesCSFrame_Base& answer) {
  std::vector<std::uint8_t> record;
  socket.DuplicateForProcess(0, record);
  socket.Close();
  answer.RemoveDataByName(agent::helpers::kClientSocketItem);
  if (record.size() > 632) answer.AddDataBinary(record.data(), record.size(), agent::helpers::kClientSocketItem);
  std::fill(record.begin(), record.end(), 0);
}

void SessionRequest(KesCSFrame_Base& frame, HelperContext& context) {
  frame.RemoveAllData();
  frame.AddDataString(HelperIdentityText(context));
  frame.frameType = 1;
  frame.resultCode = 0;
}

// The client the agent named with a connection it hands over: "<SID>|<logon type>", a token of this
// computer. Only a frame the agent sent (it alone passes descriptors) may name one.
DWORD ReadClient(const KesCSFrame_Base& frame, HelperContext& context) {
  if (context.client || context.passedFd < 0) return ERROR_ACCESS_DENIED;
  const std::u16string text = frame.GetDataStringByName(agent::helpers::kClientIdentityItem);
  const std::size_t bar = text.find(u'|');
  if (bar == std::u16string::npos) return ERROR_ACCESS_DENIED;
  accounts::Sid sid;
  if (accounts::Sid::parse(std::u16string_view(text).substr(0, bar), sid)) return ERROR_ACCESS_DENIED;
  DWORD logonType = 0;
  for (char16_t c : std::u16string_view(text).substr(bar + 1)) {
    if (c < u'0' || c > u'9' || logonType > 99) return ERROR_ACCESS_DENIED;
    logonType = logonType * 10 + static_cast<DWORD>(c - u'0');
  }
  return accounts::makeToken(context.computer, sid, logonType, context.session, context.client);
}

// A run-as file request on a handed-over connection: the identity the client chose, on the terms the
// agent sets. Types 0 and 1 (the helper's own token here) need an administrator client.
void RunAsForClient(KesCSFrame_Base& frame, HelperContext& context) {
  const agent::helpers::RunAsRequest request = agent::helpers::ReadRunAsRequest(frame);
  if (request.type < 0 || request.type > 3) return Answer(frame, ERROR_INVALID_PARAMETER);
  if (request.type <= 1 && !context.client->isAdministrator()) return Answer(frame, ERROR_ACCESS_DENIED);
  accounts::TokenPtr token;
  if (request.type == 2) token = context.client;
  if (request.type == 3)
    if (const DWORD rc = agent::helpers::LogonForPeer(context.computer, request.user, request.password,
                                                      context.guesses.get(), token))
      return Answer(frame, rc);
  const accounts::ScopedImpersonation as(token);
  agent::helpers::AnswerRunAsOperation(context.computer, frame);
}

// Gives the heap's free pages back off the connections' threads, when a large answer has gone or the last
// connection has ended.
sync::CoalescedWork& HeapTrim() {
  // Never destroyed: detached connection threads may still ask for it while the process exits.
  static auto* trim = new sync::CoalescedWork([] { sync::trimHeap(); });
  return *trim;
}

// Whether the agent would refuse the client the command, as its table says; a connection it handed over
// for the client's own session asks no more of the client than that.
bool Refused(const agent::host::CommandRow& row, const KesCSFrame_Base& frame, bool admin) {
  return !admin && !agent::host::OwnSessionSuffices(row.access) &&
         agent::host::NeedsAdministrator(row, frame);
}

// Frames on a connection the agent handed over for good: each answered by the table as the client until
// the client closes it, or stays silent as long as the agent would keep it. The agent counts the connection
// against the client's account until it ends here, which bounds the threads that serve them.
void ServeConnection(std::shared_ptr<agent::KesSocket2> socket, HelperContext context) {
  // The client's messages are read and its answers counted as the agent reads and counts them: a plain
  // user's no larger than there, each counted before its bytes are read or its answer made against a
  // budget of the helper's own.
  static const auto budget = std::make_shared<agent::MessageBudget>();
  static std::atomic<int> serving{0};
  ++serving;
  const bool admin = context.client->isAdministrator();
  if (!admin) socket->SetMaxMessage(agent::kPlainUserMaxMessage);
  socket->SetMessageBudget(budget, context.client->user().text(), admin);
  std::vector<std::uint8_t> message;
  agent::KesCSFrame frame;
  while (socket->ReadMsg(message, agent::kDefaultIdleLimitMs) == 0) {
    if (!agent::FrameFromMessage(frame, message, 0, [&](std::size_t bytes) { return socket->HoldMessage(bytes); }))
      frame.Reset();
    if (frame.ID == 2) break;
    if (frame.ID != 1) {
      const agent::host::CommandRow* row = agent::host::FindCommand(frame.ID);
      if (!row) {
        // A command the agent serves no client is none the helper serves on the agent's behalf.
        agent::host::SetUnsupported(frame);
      } else if (Refused(*row, frame, admin)) {
        // Refused as the agent refuses it: some handlers act with the helper's own rights, not the client's.
        frame.RemoveAllData();
        frame.frameType = 1;
        frame.resultCode = row->refusal;
      } else {
        const accounts::ScopedImpersonation as(context.client);
        ServeHelperRequest(frame, context);
      }
    }
    const std::size_t answer = agent::AnswerShare(frame);
    if (answer != 0 && !socket->HoldMessage(answer)) Answer(frame, agent::ERROR_NOT_ENOUGH_QUOTA);
    if (socket->SendMsgInPlace(frame.BuildWire(), 1) != 0) break;
    frame.Reset();
    socket->ReleaseMessage();
    if (answer != 0) HeapTrim().ask();
  }
  // Shut down, not only closed: the agent watches the connection for its end.
  socket->Shutdown();
  socket->Close();
  if (--serving == 0) HeapTrim().ask();
}

void Transfer(KesCSFrame_Base& frame, HelperContext& context) {
  agent::KesSocket2 socket;
  if (!AdoptClientSocket(frame, context, socket)) return Answer(frame, ERROR_INVALID_HANDLE);
  int chunk = 0;
  socklen_t length = sizeof chunk;
  if (::getsockopt(socket.NativeHandle(), SOL_SOCKET, SO_SNDBUF, &chunk, &length) != 0 || chunk <= 0) chunk = 1024;
  agent::helpers::ChunkLink link;
  link.send = [&](int fd) { return agent::SendFileChunks(socket, fd, static_cast<std::uint32_t>(chunk), true); };
  link.receive = [&](int fd) { return agent::ReceiveFileChunks(socket, fd, false); };
  agent::helpers::TransferFile(context.computer, frame, link);
  Release(socket, frame);
}

std::map<std::int32_t, HelperHandler>& Table() {
  static std::map<std::int32_t, HelperHandler> table = [] {
    std::map<std::int32_t, HelperHandler> t;
    t[agent::kHeartbeatId] = [](KesCSFrame_Base& frame, HelperContext&) { Answer(frame, 0); };
    t[16] = [](KesCSFrame_Base& frame, HelperContext& context) {
      // Programs of the session would reread their environment here; the change is journalled.
      const DWORD rc = context.computer.journal().record(
          "kessrvui", "EnvironmentChange", {{u"session", Decimal(context.session)}, {u"channel", Decimal(context.channel)}},
          ERROR_SUCCESS);
      Answer(frame, rc);
    };
    for (std::int32_t id : {25, 26, 27, 28, 29, 30, 97, 100})
      t[id] = [](KesCSFrame_Base& frame, HelperContext& context) {
        if (context.client) return RunAsForClient(frame, context);
        agent::helpers::AnswerRunAsOperation(context.computer, frame);
      };
    for (std::int32_t id : {83, 95})
      t[id] = [](KesCSFrame_Base& frame, HelperContext& context) {
        agent::helpers::PrepareFileTransfer(context.computer, frame);
      };
    for (std::int32_t id : {84, 96}) t[id] = Transfer;
    // The window list of the session: "handle|process id|title" per window of its processes.
    t[59] = [](KesCSFrame_Base& frame, HelperContext& context) {
      std::vector<processes::WindowRecord> windows;
      const DWORD rc = processes::Processes(context.computer).windows(windows);
      Answer(frame, rc);
      for (const processes::WindowRecord& window : windows)
        if (window.sessionId == context.session)
          frame.AddDataString(text::formatW(u"%x|%u|%s", window.handle, window.pid, window.title.c_str()));
    };
    for (std::int32_t id : {4, 15, 18, 31, 32, 33, 34, 35, 38, 39, 45, 46, 47, 49, 56, 57, 58, 79, 151, 154})
      t[id] = SessionRequest;
    t[48] = [](KesCSFrame_Base& frame, HelperContext& context) {
      // A connection is served only as the client the agent named.
      if (const DWORD rc = ReadClient(frame, context)) return Answer(frame, rc);
      auto socket = std::make_shared<agent::KesSocket2>();
      // Success tells the agent that the connection is served here; otherwise the agent serves it on.
      if (!AdoptClientSocket(frame, context, *socket)) return Answer(frame, ERROR_INVALID_HANDLE);
      // Only the agent names the count, as it names the client: a frame it did not pass says nothing.
      const auto wrong = static_cast<int>(frame.GetDataIntByName(agent::helpers::kClientGuessesItem, 0));
      context.guesses = std::make_shared<agent::helpers::PasswordGuesses>(
          agent::helpers::PasswordGuesses{agent::PeerAddressOf(socket->NativeHandle()), std::max(wrong, 0)});
      // The agent sends the answer to this request on the connection before it lets go.
      socket->LeaveNextFrame();
      SessionRequest(frame, context);
      try {
        std::thread(ServeConnection, socket, context).detach();
      } catch (const std::exception&) {  // std::system_error or std::bad_alloc
        // No thread to serve it: the connection ends with this socket, and the agent is told it was not
        // taken rather than left waiting for a server that never reads.
        Answer(frame, ERROR_NOT_ENOUGH_MEMORY);
      }
    };
    return t;
  }();
  return table;
}

}  // namespace

void RegisterHelperHandler(std::int32_t id, HelperHandler handler) {
  std::lock_guard hold(TableLock());
  Table()[id] = std::move(handler);
}

void ServeHelperRequest(KesCSFrame_Base& frame, HelperContext& context) {
  HelperHandler handler;
  {
    std::lock_guard hold(TableLock());
    if (auto it = Table().find(frame.ID); it != Table().end()) handler = it->second;
  }
  if (handler) {
    handler(frame, context);
  } else {
    frame.Reset();
    frame.ID = 0;
    frame.frameType = 1;
    frame.resultCode = 1;
  }
  if (context.passedFd >= 0) ::close(std::exchange(context.passedFd, -1));
}

std::u16string HelperIdentityText(const HelperContext& context) {
  const accounts::TokenPtr& acting = context.client ? context.client : context.token;
  const std::u16string sid = acting ? acting->user().text() : u"";
  return Decimal(context.session) + u"|" + Decimal(context.channel) + u"|" + sid;
}

namespace {

// A whole decimal number no greater than `most`.
std::optional<std::uint64_t> ReadNumber(std::string_view digits, std::uint64_t most) {
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > most) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TestMode> ReadTestMode(std::string_view text, std::uint32_t channel, std::string* why) {
  // At most an hour: longer than any wait a test makes.
  constexpr std::uint64_t kLongest = 3600000;
  TestMode mode;
  for (bool more = !text.empty(); more;) {
    const std::size_t comma = text.find(',');
    const std::string_view whole = text.substr(0, comma);
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    std::string_view entry = whole;
    bool ours = true;
    if (const std::size_t at = entry.find('@'); at != std::string_view::npos) {
      const std::optional<std::uint64_t> on = ReadNumber(entry.substr(at + 1), 0xFFFFFFFFu);
      entry = entry.substr(0, at);
      ours = on == channel;
      if (!on) entry = {};
    }
    const std::size_t colon = entry.find(':');
    const std::string_view name = entry.substr(0, colon);
    const std::string_view digits = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    const bool isDuration = name == "slow" || name == "late" || name == "latebeat";
    const bool isCode = name == "answer" || name == "exit";
    const std::optional<std::uint64_t> value = ReadNumber(digits, isDuration ? kLongest : 0xFFFFFFFFu);
    const bool readable = name == "noconnect" ? colon == std::string_view::npos : (isDuration || isCode) && value;
    if (!readable) {
      if (why)
        *why = "has an entry it cannot read, \"" + std::string(whole) +
               "\" (entries are noconnect, slow:MS, late:MS, latebeat:MS up to 3600000, answer:CODE or exit:CODE, "
               "each with @CHANNEL or without, separated by commas)";
      return std::nullopt;
    }
    if (!ours) continue;
    if (name == "noconnect") mode.noConnect = true;
    else if (name == "slow") mode.slowMs = static_cast<DWORD>(*value);
    else if (name == "answer") mode.answer = static_cast<DWORD>(*value);
    else if (name == "late") mode.lateMs = static_cast<DWORD>(*value);
    else if (name == "latebeat") mode.lateBeatMs = static_cast<DWORD>(*value);
    else if (name == "exit") mode.exitCode = static_cast<DWORD>(*value);
  }
  return mode;
}

DWORD UseNetworkLogon(const machine::Machine& computer) {
  const accounts::TokenPtr own = accounts::processToken();
  if (!own) return ERROR_NO_TOKEN;
  // SYSTEM's helper has no logon of a client to keep.
  if (own->isSystem()) return ERROR_SUCCESS;
  accounts::TokenPtr network;
  if (const DWORD rc = accounts::makeToken(computer, own->user(), LOGON32_LOGON_NETWORK, own->sessionId(), network))
    return rc;
  accounts::setProcessToken(std::move(network));
  return ERROR_SUCCESS;
}

DWORD RunHelper(const machine::Machine& computer, std::uint32_t channel, const TestMode& mode,
                const std::atomic<bool>& stop) {
  HelperContext base;
  base.computer = computer;
  base.channel = channel;
  base.token = accounts::processToken();
  base.session = base.token ? base.token->sessionId() : 0;
  // A stop ends the wait of a helper that connects late or never.
  const auto connectAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(mode.lateMs);
  while (!stop && (mode.noConnect || std::chrono::steady_clock::now() < connectAt))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (mode.exitCode) return *mode.exitCode;
  if (stop) return 0;
  agent::CKesIPC* self = nullptr;
  agent::CKesIPC ipc([&](KesCSFrame_Base& frame, std::uint32_t) {
    if (frame.ID == agent::kCloseChannelId) return 0;
    HelperContext context = base;
    context.passedFd = self->TakePassedDescriptor();
    if (const DWORD delay = frame.ID == agent::kHeartbeatId ? mode.lateBeatMs : mode.slowMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (mode.answer && frame.ID != agent::kHeartbeatId) {
      if (context.passedFd >= 0) ::close(std::exchange(context.passedFd, -1));
      frame.RemoveAllData();
      frame.frameType = 1;
      frame.resultCode = *mode.answer;
      return 1;
    }
    ServeHelperRequest(frame, context);
    return 1;
  });
  self = &ipc;
  if (const DWORD rc = ipc.Connect(channel, computer.folder() / "run" / "pipes")) return rc;
  while (!stop && ipc.IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ipc.Stop(true);
  return 0;
}

}  // namespace kes::kessrvui
