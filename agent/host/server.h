// The agent's request server: one listener thread per address family accepts connections; each accepted
// connection gets a thread of its own that runs the handshake (header, cipher, SSPI) under the
// protocol's deadlines and then reads one request after another, hands each to the dispatcher with the
// client's token and administrator flag, and sends the answer back.
//
// An authenticated connection with nothing to read for a moment (ConnectionLimits::parkAfterMs) costs no
// thread: its worker ends and the connection, with what handlers keep for it, waits in the one parking
// thread's epoll set. Its next bytes start a fresh worker; the parking thread drops the connections that
// stay idle beyond the idle limit, as a worker would.
//
// No peer can hold what others need (ConnectionLimits): once the handshake slots fill, an address holding
// its share loses its oldest pending handshake to each newcomer of its own, a newcomer beyond all the
// slots takes the place of the oldest, and the header must come sooner. Strangers (peers none of whose
// logons has succeeded here) hold at most half of the slots together, whatever their number of addresses:
// a stranger beyond takes the place of the oldest stranger's, and no stranger's newcomer ever ends the
// handshake of a peer that has logged on before. Authenticated connections are counted per account
// (its SID, however the client spelt its name) and in all, those handed over too (to a helper, or to what
// serves them on in the agent) until they end there, and the last few places in all are kept for the
// computer's administrators; a client over its cap is refused at its logon with ERROR_REQ_NOT_ACCEP.
//
// Pausing closes the listening sockets (connections already accepted go on) and continuing opens them
// again; stopping closes the listeners, disconnects every connection and joins every thread. Nothing is
// suspended or killed. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/host/dispatcher.h"
#include "agent/host/service.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"
#include "platform/accounts/logonbrake.h"
#include "platform/startup/startcheck.h"

namespace kes::agent::host {

using AgentDispatcher = Dispatcher<KesCSFrame, CTalkServerConnection>;

// What clients may hold of the agent at once.
// While fewer than half of the handshake slots are taken nothing is dropped, so a burst of clients from
// one computer all get through; beyond that an address holding handshakesPerPeer loses its oldest to
// each newcomer of its own, and the header's limit is busyHeaderMs.
struct ConnectionLimits {
  int handshakes = 512;         // handshakes in progress
  int handshakesPerPeer = 16;   // of those, from one address, once half of them are taken
  int busyHeaderMs = 500;
  int connections = 1024;       // authenticated connections in all
  int connectionsPerAccount = 256;
  // Of all the connections, the share (in percent, rounded down) that only members of the computer's
  // Administrators group may take: plain users cannot fill the agent.
  int adminReservePercent = 5;
  int idleMs = kDefaultIdleLimitMs;  // an authenticated client's wait for its next request
  int parkAfterMs = 1000;            // how long a worker waits for it before parking it; -1 never
  // The memory the clients' messages may hold at once (MessageBudget): in all, per account, and of all
  // the part only administrators may take.
  std::size_t messageMemory = kMessageBudget;
  std::size_t messageMemoryPerAccount = kMessageBudgetPerAccount;
  std::size_t messageMemoryReserved = kMessageBudgetReserved;
  // How long a send to a client may make no progress before its connection ends, freeing its worker.
  int sendLimitMs = kDefaultSendLimitMs;
  // How long a request, or a file's next chunk, may take to arrive once begun.
  int messageLimitMs = kDefaultMessageLimitMs;
};

// Shorter send and message limits for tests, which the program's start-up check refuses malformed.
inline constexpr startup::Milliseconds kSendLimitVariable{"KESTRAVA_SEND_LIMIT_MS", 100, 3600000};
inline constexpr startup::Milliseconds kMessageLimitVariable{"KESTRAVA_MESSAGE_LIMIT_MS", 100, 3600000};

// The agent's own settings "maxConnections" and "maxConnectionsPerAccount" (KAGT); the defaults where
// they are missing or out of range. kSendLimitVariable and kMessageLimitVariable, when set, give the
// send and message limits.
ConnectionLimits ReadConnectionLimits(const machine::Machine& computer);

using agent::kPlainUserMaxMessage;

// A client refused because the agent holds as many of its connections as it takes.
inline constexpr HRESULT kTooManyConnections = static_cast<HRESULT>(0x80070047u);  // ERROR_REQ_NOT_ACCEP

class RequestServer : public ListenerControl {
 public:
  // port: asked of the host at each start (its ListeningPort).
  RequestServer(AgentDispatcher& dispatcher, std::function<int()> port, HandshakeLimits limits = {},
                ConnectionLimits connectionLimits = {});
  ~RequestServer() override;

  bool StartListeners(DWORD& error) override;
  // Closes the listeners and joins their threads; connections already accepted go on.
  void StopListeners(DWORD waitMs) override;
  void SetPaused(bool paused) override;
  // The final stop: the listeners, then every connection still served, each thread ended.
  void Shutdown();

  // Told of each client whose logon failed: the account it tried (empty when unnamed) and the status it was
  // sent. Called on the connection's thread; set before the listeners start.
  void SetLogonFailureSink(std::function<void(const std::u16string& account, HRESULT status)> sink) {
    logonFailed_ = std::move(sink);
  }

  // The port the listeners took (the one asked for, or the system's choice for port 0).
  std::uint16_t Port() const { return port_; }
  // Which peer a connection's address is (default: the logon brake's rule, all of this host's loopback
  // one peer), set before the listeners start: a test names distinct peers by their loopback addresses.
  void SetPeerRule(std::function<std::string(const std::string& address)> rule) { peerOf_ = std::move(rule); }

  // Connections being served, their handshake included.
  int Active() const { return active_; }
  // Handshakes in progress.
  int Handshaking() const;

 private:
  struct Listener {
    int bindChoice = 0;  // 2 IPv4, 3 IPv6
    std::shared_ptr<CTalkServerConnection> holder;
    std::thread thread;
  };
  DWORD OpenListener(Listener& listener, int port);
  void ListenLoop(Listener* listener);
  // One accepted connection waiting for its handshake.
  struct Pending {
    std::shared_ptr<CTalkServerConnection> connection;
    std::string peer;
    bool stranger = true;  // its peer had finished no logon when it came
  };
  // Makes room for a newcomer from peer and takes it in: the header limit it gets.
  int Admit(const std::shared_ptr<CTalkServerConnection>& connection, const std::string& peer);
  // The handshake's end; a logon that succeeded makes its peer known.
  void HandshakeDone(const std::shared_ptr<CTalkServerConnection>& connection, bool loggedOn);
  // Counts an authenticated client in under its account's SID, or refuses it: its place, null when refused.
  std::shared_ptr<ConnectionPlace> Count(const accounts::Token& client, std::u16string& key, HRESULT& result);
  void Serve(std::shared_ptr<CTalkServerConnection> connection, int headerMs);
  void Track(const std::shared_ptr<CTalkServerConnection>& connection, bool add);

  // An authenticated connection and what lives as long as it does, passed from worker to parking and back.
  struct Session;
  enum class Wait { Request, Idle, Expired };
  // Serves the session's requests on the calling thread until it ends, or parks it.
  void Work(std::shared_ptr<Session> session);
  // Waits for the next request's first bytes while the worker may: Idle when it should park.
  Wait AwaitRequest(const Session& session) const;
  // Hands the session to the parking thread: false when it cannot be parked (the worker goes on waiting).
  bool Park(const std::shared_ptr<Session>& session);
  // The parking thread and its epoll set, unless running (parkLock_ held): false when they cannot be had.
  bool StartParking();
  void ParkingLoop();
  void StopParking();
  void WakeParking();
  void CloseParking();
  // The session's end: its count, its place among the connections, its socket unless handed over. A
  // connection handed to a session's helper keeps its count until it ends there, or the helper does
  // (helperEnd, readable once the helper's process has ended), and ends here when it cannot be watched;
  // one served on in this process, until what serves it ends its place.
  void Finish(Session& session, bool handedOver, bool toHelper = false,
              const std::shared_ptr<const int>& helperEnd = nullptr);
  // Watches a connection a helper serves now, on a descriptor of its own, for its end and for the
  // helper's: false when it cannot be watched.
  bool WatchHanded(const Session& session, const std::shared_ptr<const int>& helperEnd);
  // A connection served by a helper.
  struct Handed {
    int fd = -1;         // the connection's, watched for its end
    int helperEnd = -1;  // the helper's pidfd, watched for its end; -1 when unknown
    std::shared_ptr<ConnectionPlace> place;
  };
  // A handed connection's end: its descriptors closed, its count gone (parkLock_ held).
  void EndHanded(std::map<std::uint64_t, Handed>::iterator handed, bool shutDown);

  AgentDispatcher& dispatcher_;
  std::function<int()> portOf_;
  std::function<void(const std::u16string&, HRESULT)> logonFailed_;
  HandshakeLimits limits_;
  ConnectionLimits connectionLimits_;
  // What the clients' messages may hold at once, shared by every connection.
  std::shared_ptr<MessageBudget> messageBudget_;
  mutable std::mutex pendingLock_;  // pending_, known_
  std::list<Pending> pending_;      // oldest first
  accounts::KnownPeers known_;
  std::function<std::string(const std::string&)> peerOf_;
  // Authenticated connections per account (by SID text) and in all; shared with their places, which
  // what serves a handed connection may keep beyond the server's life.
  struct Counts {
    std::mutex lock;
    std::map<std::u16string, int> accounts;
    int all = 0;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::mutex lock_;  // listeners, connections, pause
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::set<std::shared_ptr<CTalkServerConnection>> connections_;
  std::atomic<int> active_{0};
  std::atomic<int> working_{0};  // connections a worker holds, not parked
  std::atomic<bool> stopping_{false}, paused_{false};
  std::atomic<std::uint16_t> port_{0};

  std::mutex parkLock_;  // everything of the parking thread
  int epoll_ = -1, wake_ = -1;
  std::thread parking_;
  bool parkingStop_ = false;
  Clock::time_point parkedUntil_ = Clock::time_point::max();  // the end of the parking thread's wait
  std::uint64_t nextSession_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> parked_;
  // Connections served by helpers, by id among the parked ones.
  std::map<std::uint64_t, Handed> handed_;
};

}  // namespace kes::agent::host
