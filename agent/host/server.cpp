#include "agent/host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <span>
#include <exception>

#include "platform/accounts/logonbrake.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/registry/registry.h"
#include "platform/sync/heap.h"
#include "transport/address.h"

namespace kes::agent::host {
namespace {

constexpr HRESULT kConnectionAborted = static_cast<HRESULT>(0x80072745u);
constexpr HRESULT kListenerGone = static_cast<HRESULT>(0x800F0304u);
constexpr int kRetryMs = 750;
constexpr std::size_t kKeptMessageBuffer = 256u << 10;
// The parking thread's own wake-up among the parked sessions' events.
constexpr std::uint64_t kWakeEvent = 0;
// Marks the event of a handed connection's helper ending, beside the connection's own under the same id.
constexpr std::uint64_t kHelperEndEvent = std::uint64_t{1} << 63;
// How long a wait bounded by the idle limit lasts at most before it reads the clock again, when the
// clock moves only when told: no timer sees it move.
constexpr int kClockSliceMs = 10;

// The idle limit runs on the process's clock (machine::currentClock): a test that moves it sees the
// limit pass without waiting for it.
Clock::time_point Now() { return Clock::time_point(std::chrono::milliseconds(machine::steadyNowMs())); }

// The milliseconds from `now` to `end`, none when it has passed.
int MsUntil(Clock::time_point end, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

DWORD Win32Of(const retcode& rc) {
  const auto hr = static_cast<DWORD>(rc.ToHRESULT());
  return (hr & 0xFFFF0000u) == 0x80070000u ? hr & 0xFFFFu : hr;
}

constexpr char16_t kAgentSettingsKey[] = u"S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8\\KAGT";

}  // namespace

ConnectionLimits ReadConnectionLimits(const machine::Machine& computer) {
  ConnectionLimits limits;
  if (const auto ms = startup::millisecondsFromEnvironment(kSendLimitVariable)) limits.sendLimitMs = static_cast<int>(*ms);
  if (const auto ms = startup::millisecondsFromEnvironment(kMessageLimitVariable))
    limits.messageLimitMs = static_cast<int>(*ms);
  registry::Registry store;
  registry::Key key;
  if (registry::Registry::open(store, computer.name(), registry::Registry::Mode::ReadOnly) != ERROR_SUCCESS ||
      store.openKey(registry::Hive::Users, kAgentSettingsKey, KEY_READ, key) != ERROR_SUCCESS)
    return limits;
  // A value of 0 or one beyond what threads allow would lock everyone out or nobody.
  const auto read = [&](std::u16string_view name, int& out) {
    DWORD value = 0;
    if (key.getDword(name, value) == ERROR_SUCCESS && value >= 1 && value <= 65536) out = static_cast<int>(value);
  };
  read(u"maxConnections", limits.connections);
  read(u"maxConnectionsPerAccount", limits.connectionsPerAccount);
  return limits;
}

RequestServer::RequestServer(AgentDispatcher& dispatcher, std::function<int()> port, HandshakeLimits limits,
                             ConnectionLimits connectionLimits)
    : dispatcher_(dispatcher), portOf_(std::move(port)), limits_(limits),
      connectionLimits_(connectionLimits),
      messageBudget_(std::make_shared<MessageBudget>(connectionLimits.messageMemory, connectionLimits.messageMemoryPerAccount,
                                                   connectionLimits.messageMemoryReserved)) {
  connectionLimits_.handshakes = std::max(connectionLimits_.handshakes, 1);
  connectionLimits_.handshakesPerPeer = std::clamp(connectionLimits_.handshakesPerPeer, 1, connectionLimits_.handshakes);
  // From the start, so that the server's threads stay as many whether or not connections have parked.
  std::lock_guard hold(parkLock_);
  if (connectionLimits_.parkAfterMs >= 0) StartParking();
}

RequestServer::~RequestServer() { Shutdown(); }

DWORD RequestServer::OpenListener(Listener& listener, int port) {
  auto holder = std::make_shared<CTalkServerConnection>();
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(listener.bindChoice);
  connector.SetListenPort(port & 0xFFFF);
  connector.SetConnectionType(1);
  const retcode rc = holder->Listen(connector);
  if (!rc.IsSuccess()) return Win32Of(rc);
  listener.holder = std::move(holder);
  return ERROR_SUCCESS;
}

bool RequestServer::StartListeners(DWORD& error) {
  error = ERROR_SUCCESS;
  int port = portOf_();
  // Moved to another port, the server goes on listening on its own until the new one is taken: a port it
  // cannot have leaves it reachable where it was, not listening nowhere.
  bool moving = false;
  {
    std::lock_guard hold(lock_);
    moving = !listeners_.empty() && !stopping_ && !paused_ && port != 0 && port != port_;
  }
  if (!moving) StopListeners(2000);
  std::vector<std::unique_ptr<Listener>> opened;
  for (int choice : {2, 3}) {
    if (!NetworkCom::IsAddressFamilyAvailable(choice)) continue;
    auto listener = std::make_unique<Listener>();
    listener->bindChoice = choice;
    DWORD e = OpenListener(*listener, port);
    // The tools reach the agent at its IPv4 address: with that port held by another program they would
    // talk to it. The start waits for a port held a moment, then fails rather than serve on IPv6 alone.
    if (e && choice == 2) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
      while (e && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e = OpenListener(*listener, port);
      }
      if (e) {
        error = e;
        return false;
      }
    }
    if (e) {
      error = e;
    } else if (port == 0) {
      // Port 0 lets the system choose: the second family takes the first one's choice.
      port = listener->holder->LocalPort();
    }
    opened.push_back(std::move(listener));
  }
  // No family could have the port: the start fails with why. Otherwise IPv6, had it lost the port for now
  // (another socket held it a moment), is opened again by its thread, as a family lost later is.
  if (std::none_of(opened.begin(), opened.end(), [](const auto& l) { return l->holder != nullptr; })) return false;
  if (moving) StopListeners(2000);
  std::lock_guard hold(lock_);
  stopping_ = false;
  error = ERROR_SUCCESS;
  port_ = static_cast<std::uint16_t>(port);
  for (auto& listener : opened) {
    Listener* raw = listener.get();
    listener->thread = std::thread([this, raw] { ListenLoop(raw); });
    listeners_.push_back(std::move(listener));
  }
  return true;
}

void RequestServer::StopListeners(DWORD) {
  std::vector<std::unique_ptr<Listener>> stopping;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    for (auto& listener : listeners_)
      if (listener->holder) listener->holder->Disconnect();
    stopping.swap(listeners_);
  }
  changed_.notify_all();
  for (auto& listener : stopping)
    if (listener->thread.joinable()) listener->thread.join();
}

void RequestServer::SetPaused(bool paused) {
  std::lock_guard hold(lock_);
  paused_ = paused;
  // Closed while paused, so nobody is accepted; the listener threads open them again on continue.
  if (paused)
    for (auto& listener : listeners_)
      if (listener->holder) listener->holder->Disconnect();
  changed_.notify_all();
}

void RequestServer::Shutdown() {
  StopListeners(2000);
  {
    std::unique_lock hold(lock_);
    // A parked connection wakes at its end and ends on a worker like the others.
    for (const auto& connection : connections_) connection->Disconnect();
    changed_.wait(hold, [&] { return active_ == 0; });
  }
  StopParking();
}

void RequestServer::Track(const std::shared_ptr<CTalkServerConnection>& connection, bool add) {
  std::lock_guard hold(lock_);
  if (add) connections_.insert(connection);
  else connections_.erase(connection);
}

struct RequestServer::Session {
  std::shared_ptr<CTalkServerConnection> connection;
  std::u16string counted;  // the account's SID it is counted under
  std::shared_ptr<ConnectionPlace> place;  // its count, once authenticated
  bool admin = false;      // the client is one of the computer's administrators
  std::shared_ptr<ConnectionState> state;
  // The descriptor waited on, kept open by `hold` while the session lives: a Disconnect meanwhile only
  // shuts it down, so no wait ever meets a closed or reused descriptor.
  int fd = -1;
  std::shared_ptr<const void> hold;
  Clock::time_point idleSince;  // when the last answer went
  std::uint64_t id = 0;         // while parked
};

void RequestServer::ListenLoop(Listener* listener) {
  for (;;) {
    std::shared_ptr<CTalkServerConnection> holder;
    {
      std::unique_lock hold(lock_);
      changed_.wait(hold, [&] { return stopping_ || !paused_; });
      if (stopping_) return;
      if (!listener->holder || !listener->holder->IsConnected()) {
        listener->holder.reset();
        if (OpenListener(*listener, port_) != ERROR_SUCCESS) {
          changed_.wait_for(hold, std::chrono::milliseconds(kRetryMs), [&] { return stopping_.load(); });
          continue;
        }
      }
      holder = listener->holder;
    }
    std::unique_ptr<CTalkServerConnection> accepted;
    const retcode rc = holder->Accept(accepted);
    if (!rc.IsSuccess()) {
      if (stopping_ || paused_) continue;
      const HRESULT hr = rc.ToHRESULT();
      std::unique_lock hold(lock_);
      if (hr == kConnectionAborted || hr == kListenerGone || !holder->IsConnected()) {
        if (listener->holder == holder) listener->holder->Disconnect();
      } else {
        changed_.wait_for(hold, std::chrono::milliseconds(kRetryMs), [&] { return stopping_.load(); });
      }
      continue;
    }
    std::shared_ptr<CTalkServerConnection> connection(accepted.release());
    // One peer as the brake counts it: all of this host's loopback addresses share its share.
    const std::string address = connection->PeerAddress();
    const int headerMs = Admit(connection, peerOf_ ? peerOf_(address) : accounts::peerOf(address));
    ++active_;
    Track(connection, true);
    try {
      std::thread([this, connection, headerMs]() mutable { Serve(std::move(connection), headerMs); }).detach();
    } catch (const std::exception&) {  // std::system_error or std::bad_alloc
      // No thread to be had: the newcomer is dropped as a failed handshake is, and the listener goes on.
      HandshakeDone(connection, false);
      Session dropped;
      dropped.connection = std::move(connection);
      Finish(dropped, false);
    }
  }
}

int RequestServer::Handshaking() const {
  std::lock_guard hold(pendingLock_);
  return static_cast<int>(pending_.size());
}

int RequestServer::Admit(const std::shared_ptr<CTalkServerConnection>& connection, const std::string& peer) {
  std::shared_ptr<CTalkServerConnection> dropped;
  int headerMs = limits_.headerMs;
  {
    std::lock_guard hold(pendingLock_);
    // Once half of the slots are taken, the newcomer takes the place of its own address's oldest
    // handshake when that address holds its share, else, when every slot is taken, of anyone's oldest,
    // or for a stranger of the oldest stranger's, as once half of the slots are strangers': a silent peer
    // loses the slots it holds, never more than half of them are its, and strangers together never hold
    // more nor end the handshake of a peer that has logged on. A stranger that finds no stranger's
    // handshake to end is ended itself.
    const bool stranger = !known_.contains(peer);
    const int all = connectionLimits_.handshakes;
    const bool busy = static_cast<int>(pending_.size()) * 2 >= all;
    auto oldest = pending_.end();
    bool refused = false;
    if (busy) {
      const auto first = [&](auto which) { return std::find_if(pending_.begin(), pending_.end(), which); };
      const auto fromPeer =
          std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.peer == peer; });
      const auto strangers =
          std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.stranger; });
      if (fromPeer >= connectionLimits_.handshakesPerPeer) {
        oldest = first([&](const Pending& p) { return p.peer == peer; });
      } else if (stranger && (strangers * 2 >= all || static_cast<int>(pending_.size()) >= all)) {
        oldest = first([](const Pending& p) { return p.stranger; });
        refused = oldest == pending_.end();
      } else if (static_cast<int>(pending_.size()) >= all) {
        oldest = pending_.begin();
      }
      headerMs = std::min(headerMs, connectionLimits_.busyHeaderMs);
    }
    if (oldest != pending_.end()) {
      dropped = std::move(oldest->connection);
      pending_.erase(oldest);
    }
    if (refused) dropped = connection;
    else pending_.push_back({connection, peer, stranger});
  }
  // Its thread wakes and ends the handshake.
  if (dropped) dropped->Disconnect();
  return headerMs;
}

void RequestServer::HandshakeDone(const std::shared_ptr<CTalkServerConnection>& connection, bool loggedOn) {
  std::lock_guard hold(pendingLock_);
  const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.connection == connection; });
  if (found == pending_.end()) return;
  if (loggedOn) known_.add(found->peer);
  pending_.erase(found);
}

std::shared_ptr<ConnectionPlace> RequestServer::Count(const accounts::Token& client, std::u16string& key,
                                                      HRESULT& result) {
  key = client.user().text();
  const int all = connectionLimits_.connections;
  const int reserved = static_cast<int>(static_cast<long long>(all) * connectionLimits_.adminReservePercent / 100);
  result = kTooManyConnections;
  {
    std::lock_guard hold(counts_->lock);
    if (counts_->all >= (client.isAdministrator() ? all : all - reserved)) return nullptr;
    const auto found = counts_->accounts.find(key);
    if (found != counts_->accounts.end() && found->second >= connectionLimits_.connectionsPerAccount) return nullptr;
    ++counts_->accounts[key];
    ++counts_->all;
  }
  result = 0;
  return std::make_shared<ConnectionPlace>([counts = counts_, key] {
    std::lock_guard hold(counts->lock);
    --counts->all;
    const auto found = counts->accounts.find(key);
    if (found != counts->accounts.end() && --found->second <= 0) counts->accounts.erase(found);
  });
}

void RequestServer::Serve(std::shared_ptr<CTalkServerConnection> connection, int headerMs) {
  HandshakeLimits limits = limits_;
  limits.headerMs = headerMs;
  connection->SetMessageLimit(connectionLimits_.messageLimitMs);
  auto session = std::make_shared<Session>();
  const retcode authenticated = connection->Authenticate(limits, [&](const accounts::Token& client) {
    std::u16string key;
    HRESULT result = 0;
    if (auto place = Count(client, key, result)) {
      session->counted = std::move(key);
      session->place = std::move(place);
      session->admin = client.isAdministrator();
    }
    return result;
  });
  HandshakeDone(connection, authenticated.IsSuccess());
  session->connection = std::move(connection);
  if (!authenticated.IsSuccess()) {
    if (session->connection->LogonAttempted() && logonFailed_)
      logonFailed_(session->connection->AttemptedAccount(), static_cast<HRESULT>(authenticated.ToHRESULT()));
    return Finish(*session, false);
  }
  session->connection->SetMessageBudget(messageBudget_, session->counted, session->admin);
  if (!session->admin) session->connection->SetMaxMessage(kPlainUserMaxMessage);
  session->connection->SetSendLimit(connectionLimits_.sendLimitMs);
  session->state = std::make_shared<ConnectionState>(session->connection->PeerAddress());
  session->fd = session->connection->Watch(session->hold);
  session->idleSince = Now();
  Work(std::move(session));
}

RequestServer::Wait RequestServer::AwaitRequest(const Session& session) const {
  if (session.fd < 0) return Wait::Request;  // Receive says why
  // The worker parks the connection after a moment of the system's time, whatever the process's clock.
  const int parkAfter = connectionLimits_.parkAfterMs;
  const auto parkAt = Clock::now() + std::chrono::milliseconds(std::max(parkAfter, 0));
  const bool sliced = connectionLimits_.idleMs >= 0 && !machine::currentClock()->movesOnItsOwn();
  for (;;) {
    int wait = parkAfter < 0 ? -1 : MsUntil(parkAt, Clock::now());
    Wait otherwise = Wait::Idle;
    if (connectionLimits_.idleMs >= 0) {
      const int left = MsUntil(session.idleSince + std::chrono::milliseconds(connectionLimits_.idleMs), Now());
      if (wait < 0 || left <= wait) {
        wait = left;
        otherwise = Wait::Expired;
      }
    }
    const bool slice = sliced && (wait < 0 || wait > kClockSliceMs);
    if (slice) wait = kClockSliceMs;
    pollfd p{session.fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, wait);
    while (ready < 0 && errno == EINTR);
    // Bytes, the connection's end or an error: Receive tells them apart.
    if (ready != 0) return Wait::Request;
    if (!slice) return otherwise;
  }
}

void RequestServer::Work(std::shared_ptr<Session> session) {
  ++working_;
  CTalkServerConnection& connection = *session->connection;
  KesCSFrame frame;
  std::vector<std::uint8_t> message;
  bool handedOver = false, toHelper = false;
  std::shared_ptr<const int> helperEnd;
  for (;;) {
    const Wait wait = AwaitRequest(*session);
    if (wait == Wait::Expired) break;
    if (wait == Wait::Idle) {
      // The buffers go with the worker: a parked connection holds only its socket and state. Once the
      // last worker has parked its connection, what the workers freed, this one's frame and message
      // too, goes back to the system.
      frame = KesCSFrame();
      std::vector<std::uint8_t>().swap(message);
      --working_;
      if (Park(session)) {
        if (working_ == 0) kes::sync::trimHeap();
        return;
      }
      ++working_;
      continue;
    }
    accounts::revertToSelf();
    accounts::TokenPtr token;
    bool admin = false;
    if (connection.ImpersonateClient(&token) == 0) {
      admin = token && token->isAdministrator();
      connection.RevertClient();
    } else {
      token.reset();
    }
    if (connection.Receive(message) != 0) break;
    // The share the read side took for a large message covers the frame's copy of it and its items,
    // unless they are countless tiny ones: those are counted before they are made, or not made. Then the
    // share is what the frame holds of it (what a frame keeps from request to request for the next ones
    // is the connection's own small amount).
    const bool large = message.size() > kUncountedMessage;
    // A message that does not parse is the reset frame, which is answered as unsupported.
    if (!FrameFromMessage(frame, message, kKeptMessageBuffer,
                          [&](std::size_t bytes) { return connection.HoldMessage(bytes); }))
      frame.Reset();
    // (With no room for what the frame keeps beyond what was counted, the share stays as it is.)
    const std::size_t request = large ? frame.Held() + message.capacity() : 0;
    if (large) connection.HoldMessage(request);
    if (frame.ID == 2) break;
    if (frame.ID != 1) {
      AgentDispatcher::Context context;
      context.connection = session->connection;
      context.clientToken = token;
      context.clientIsAdmin = admin;
      context.state = session->state;
      context.place = session->place;
      // A large answer is counted while its handler makes it, beside the request it answers.
      frame.CountAnswer([&](std::size_t bytes) { return connection.HoldMessage(request + bytes); });
      const int dispatched = dispatcher_.Dispatch(frame, context);
      const bool refused = frame.AnswerRefused();
      frame.CountAnswer({});
      if (dispatched != 0) {
        handedOver = true;
        toHelper = context.toHelper;
        helperEnd = std::move(context.helperEnd);
        break;
      }
      if (refused) frame.SetWin32Result(ERROR_NOT_ENOUGH_QUOTA);
    }
    // A large answer is counted before its text is made (AnswerShare), and made once: it is packed and
    // enciphered where it lies. One the share has no room for is refused with 1816.
    if (const std::size_t answer = AnswerShare(frame); answer != 0 && !connection.HoldMessage(answer)) {
      frame.RemoveAllData();
      frame.SetWin32Result(ERROR_NOT_ENOUGH_QUOTA);
    }
    if (connection.Send(frame.BuildWire(), frame.ID != 3 ? 1 : 0) != 0) break;
    session->idleSince = Now();
    // The buffer of the last message takes the next; what a large request or answer took goes now, not
    // when the next one comes, and then its share of the message budget.
    frame.Reset();
    connection.ReleaseMessage();
  }
  --working_;
  Finish(*session, handedOver, toHelper, helperEnd);
}

void RequestServer::Finish(Session& session, bool handedOver, bool toHelper,
                           const std::shared_ptr<const int>& helperEnd) {
  accounts::revertToSelf();
  session.state.reset();
  if (session.place) {
    // A connection this worker ends is counted no longer, whoever kept its place.
    if (!handedOver) {
      session.place->End();
    } else if (toHelper && !WatchHanded(session, helperEnd)) {
      // Unwatched, the helper would serve it on uncounted: it ends with its place.
      if (session.fd >= 0) ::shutdown(session.fd, SHUT_RDWR);
      session.place->End();
    }
    session.place.reset();
  }
  Track(session.connection, false);
  if (!handedOver) session.connection->Disconnect();
  session.connection.reset();
  session.hold.reset();
  std::lock_guard hold(lock_);
  // The last connection gone, the memory its threads freed goes back to the system.
  if (--active_ == 0) kes::sync::trimHeap();
  changed_.notify_all();
}

bool RequestServer::WatchHanded(const Session& session, const std::shared_ptr<const int>& helperEnd) {
  if (session.fd < 0) return false;
  // The helper's end of it shuts the connection down, as the client's does: either wakes this one.
  Handed handed{::fcntl(session.fd, F_DUPFD_CLOEXEC, 0), -1, session.place};
  if (handed.fd < 0) return false;
  // A helper that dies cannot shut it down: its process's end does, or this copy would hold the client.
  if (helperEnd && *helperEnd >= 0) {
    handed.helperEnd = ::fcntl(*helperEnd, F_DUPFD_CLOEXEC, 0);
    if (handed.helperEnd < 0) {
      ::close(handed.fd);
      return false;
    }
  }
  std::lock_guard hold(parkLock_);
  const std::uint64_t id = ++nextSession_;
  epoll_event event{};
  event.events = EPOLLRDHUP;
  event.data.u64 = id;
  epoll_event ended{};
  ended.events = EPOLLIN;
  ended.data.u64 = id | kHelperEndEvent;
  if (!StartParking() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, handed.fd, &event) != 0 ||
      (handed.helperEnd >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, handed.helperEnd, &ended) != 0)) {
    if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, handed.fd, nullptr);
    ::close(handed.fd);
    if (handed.helperEnd >= 0) ::close(handed.helperEnd);
    return false;
  }
  handed_.emplace(id, std::move(handed));
  return true;
}

void RequestServer::EndHanded(std::map<std::uint64_t, Handed>::iterator handed, bool shutDown) {
  Handed& ending = handed->second;
  // The client sees the end at once, whatever other copy of the connection lives on.
  if (shutDown) ::shutdown(ending.fd, SHUT_RDWR);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, ending.fd, nullptr);
  ::close(ending.fd);
  if (ending.helperEnd >= 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, ending.helperEnd, nullptr);
    ::close(ending.helperEnd);
  }
  ending.place->End();
  handed_.erase(handed);
}

void RequestServer::WakeParking() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

bool RequestServer::StartParking() {
  if (epoll_ >= 0) return true;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeEvent;
  if (epoll_ >= 0 && wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0) {
    try {
      parkingStop_ = false;
      parking_ = std::thread([this] { ParkingLoop(); });
      return true;
    } catch (const std::exception&) {  // std::system_error or std::bad_alloc
    }
  }
  CloseParking();
  return false;
}

bool RequestServer::Park(const std::shared_ptr<Session>& session) {
  std::lock_guard hold(parkLock_);
  if (!StartParking()) return false;
  session->id = ++nextSession_;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = session->id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, session->fd, &event) != 0) return false;
  parked_.emplace(session->id, session);
  // The parking thread waits for the earliest idle limit it knew of; this one may come sooner.
  if (connectionLimits_.idleMs >= 0 &&
      session->idleSince + std::chrono::milliseconds(connectionLimits_.idleMs) < parkedUntil_)
    WakeParking();
  return true;
}

void RequestServer::ParkingLoop() {
  const auto idle = std::chrono::milliseconds(connectionLimits_.idleMs);
  std::vector<epoll_event> events(64);
  std::vector<std::shared_ptr<Session>> woken;
  std::unique_lock hold(parkLock_);
  while (!parkingStop_) {
    parkedUntil_ = Clock::time_point::max();
    if (connectionLimits_.idleMs >= 0)
      for (const auto& [id, session] : parked_) parkedUntil_ = std::min(parkedUntil_, session->idleSince + idle);
    int timeout = -1;
    if (parkedUntil_ != Clock::time_point::max()) {
      timeout = MsUntil(parkedUntil_, Now());
      if (!machine::currentClock()->movesOnItsOwn()) timeout = std::min(timeout, kClockSliceMs);
    }
    const int epoll = epoll_;
    hold.unlock();
    const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    hold.lock();
    const auto unpark = [&](std::map<std::uint64_t, std::shared_ptr<Session>>::iterator parked) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, parked->second->fd, nullptr);
      woken.push_back(std::move(parked->second));
      return parked_.erase(parked);
    };
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeEvent) {
        std::uint64_t drained;
        [[maybe_unused]] const ssize_t read = ::read(wake_, &drained, sizeof drained);
        continue;
      }
      if (const auto parked = parked_.find(events[i].data.u64); parked != parked_.end()) unpark(parked);
      const bool helperEnded = (events[i].data.u64 & kHelperEndEvent) != 0;
      if (const auto handed = handed_.find(events[i].data.u64 & ~kHelperEndEvent); handed != handed_.end())
        EndHanded(handed, helperEnded);
    }
    // Past its idle limit a connection goes to a worker too, which drops it unless a request came.
    if (connectionLimits_.idleMs >= 0) {
      const auto now = Now();
      for (auto parked = parked_.begin(); parked != parked_.end();)
        parked = parked->second->idleSince + idle <= now ? unpark(parked) : std::next(parked);
    }
    if (woken.empty()) continue;
    hold.unlock();
    for (auto& session : woken) {
      try {
        std::thread([this, session]() mutable { Work(std::move(session)); }).detach();
      } catch (const std::exception&) {  // std::system_error or std::bad_alloc
        // No thread to be had: the client is dropped rather than left waiting for an answer.
        Finish(*session, false);
      }
    }
    woken.clear();
    hold.lock();
  }
}

void RequestServer::CloseParking() {
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  epoll_ = wake_ = -1;
}

void RequestServer::StopParking() {
  std::thread parking;
  {
    std::lock_guard hold(parkLock_);
    if (!parking_.joinable()) return;
    parkingStop_ = true;
    WakeParking();
    parking.swap(parking_);
  }
  parking.join();
  std::lock_guard hold(parkLock_);
  while (!handed_.empty()) EndHanded(handed_.begin(), false);
  CloseParking();
}

}  // namespace kes::agent::host
