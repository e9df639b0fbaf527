// The stand-in central server: serves the agent's central-server requests (10 version check, 12 settings
// download, 13 audit event) from one settings text, with scripted misbehaviour for tests, and logs the
// identity items and audit events it receives. Every connection logs on first, as to an agent: the
// header, the SSPI exchange against the accounts of the NTLM user file (NTLM_USER_FILE), and the link
// whose first protected frame proves the server to the client. The account's own store (the directory,
// or the computer its domain names) decides whether it may log on and counts its wrong passwords, as an
// agent's does. A connection that fails the logon is logged ("refused 0x<status> [DOMAIN\\user]: why") and
// closed unanswered. No peer stalls the others: a connection waits for its header in one event loop and
// takes a worker only once it has sent something; the header must come within 500 ms of its accept, each
// message of the logon within 5 s of the wait for it (the server's own part of the logon is not the
// peer's, so a loaded host's logon ends as it should, within 30 s of the accept at most), and the request
// and reply within 5 s of the logon's end; with as many connections silent as may be, the oldest silent
// one of the peer with the most goes; the workers are shared among the peers holding connections, a
// share kept for one more, and a free worker takes the oldest connection of the peer served least, the one
// whose turn came longest ago first. Peers with no logon of theirs finished yet count as one, whatever
// their number of addresses: together they take at most one such share of the workers (half at most) and
// half of the places, so a client that has logged on before is served while any number of them stall;
// among them the share is parted equally and the places as among all peers. With every place taken a newcomer takes
// the place of the peer holding the most.
// `kescentralsrv` runs it as a program; tests may also run it in their own process.
//
// Script (one directive a line; "#" starts a comment):
//   text <settings text>          the text served from now on
//   refuse                        the port is held but accepts nothing: connections are refused
//   <request> <action> [arg] [xN|always]
//                                 how the next request(s) of that id are answered, N times (default
//                                 once) or always, before the default answer returns:
//     text <settings text>        reply with that text as item 0 (request 10: as a change)
//     code <n>                    reply with that result code and no items
//     id100                       reply with frame id 100 and no items
//     silence                     read the request, answer nothing
//     close-mid                   send the reply's length and half of it, then close
//     length <n>                  send the length n and nothing more
//     bad-block                   send a compressed block that does not decode
// Thread-safe: one thread accepts, one waits for the headers, a fixed set of workers serves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/server.h"
#include "agent/protocol/socket.h"
#include "platform/accounts/logonbrake.h"

namespace kes::centralserver {

enum class Action { Text, Code, UnknownId, Silence, CloseMidFrame, Length, BadBlock };

struct ScriptStep {
  std::int32_t request = 0;
  Action action = Action::Text;
  std::u16string argument;
  std::uint32_t number = 0;  // code and length
  int times = 1;             // -1: always
};

struct Script {
  bool refuse = false;
  bool hasText = false;
  std::u16string text;
  std::vector<ScriptStep> steps;
};

// The settings text without its password rows (IsPasswordSetting), the counts of its lists following:
// what a client gets on a link that is not secret.
std::u16string WithoutPasswords(std::u16string_view text);

// False, with the line's number and a message, for a malformed script.
bool ParseScript(std::string_view text, Script& out, std::string* message = nullptr);

class CentralServer {
 public:
  CentralServer() = default;
  ~CentralServer();
  CentralServer(const CentralServer&) = delete;
  CentralServer& operator=(const CentralServer&) = delete;

  // Listens on the loopback port (0: a free one) unless the script refuses: 0, or the sockets' code. The
  // text is served unless a settings file is watched already.
  DWORD Start(std::uint16_t port, std::u16string text, Script script = {});
  // A script file read again whenever it changes; its directives replace the current steps. False when
  // it could not be read whole now (what the server had stays).
  bool WatchScript(std::filesystem::path file);
  void Stop();
  std::uint16_t Port() const { return port_; }

  void SetText(std::u16string text);
  std::u16string Text() const;
  void AddStep(ScriptStep step);
  // The newest lines logged (all of a short run): "request <id> C_SN=... C_SI=..." and "audit <kind>
  // <code> <data>", a control character of what a peer sent shown as "\xNN". The log file, when set, gets
  // every line.
  std::vector<std::string> Log() const;
  // How many lines Log keeps (default 10000), and as many KiB at most, the newest line whatever its length:
  // a long load test, or a peer whose requests log long lines, does not grow the server without bound.
  void SetLogLimit(std::size_t lines);
  // Lines go to this file as well (appended). A line it refuses is logged here, and said on stderr,
  // once until one goes in again ("log <file> cannot be written: <reason>").
  void SetLogFile(std::filesystem::path file);
  // The lines the log file refused so far: the file lacks them, whatever went in after.
  std::size_t LogLinesRefused() const;
  std::size_t Served(std::int32_t request) const;
  // Replies sent so far (each request gets at most one).
  std::size_t Answered() const;
  // How many connections may wait having sent nothing, set before Start (default: half the descriptors
  // the process may open, from 16 to 4096).
  void SetSilentLimit(std::size_t connections) { silentCap_ = connections; }
  // Which peer a connection's address is (default: the logon brake's rule, all of this host's loopback
  // one peer), set before Start: a test names distinct peers by their loopback addresses.
  using PeerRule = std::function<std::string(const std::string& address)>;
  void SetPeerRule(PeerRule rule) { peerOf_ = std::move(rule); }

  // The settings text comes from this file, read again before a request whenever it changed; a trailing
  // line end is not part of it. A file that cannot be read whole (a folder, an unreadable one) changes
  // nothing: false when it cannot be now.
  bool WatchSettings(std::filesystem::path file);
  // Requests 10 and 12 get a reply with id 100: the settings distribution is switched off.
  void SetFeatureOff(bool off) { featureOff_.store(off); }
  // This JSON file holds the requests answered by id, the last identity items, the number of audit
  // events and the newest 100 of them (as many KiB at most, the newest whatever its length); replaced
  // whole, never half-written, by a writer of its own that gathers the requests of 20 ms into one write,
  // and written a last time by Stop. A write refused is tried again, and logged ("stats <file> cannot be
  // written (error <n>)").
  void SetStatsFile(std::filesystem::path file);

  // Serves one connection whose header step is done and that never logged on, on this thread: reads one
  // request and sends at most one reply, without password rows.
  void ServeConnection(std::unique_ptr<agent::KesSocket2> socket);

 private:
  void AcceptLoop();
  // The connections' limits, their sockets' waits and the logon brake run on the process's clock
  // (machine::currentClock): a test that moves it sees a limit pass without waiting for it.
  static agent::Clock::time_point Now();
  // An accepted connection: its deadlines run from the accept, and its peer's address counts its share.
  struct Accepted {
    std::unique_ptr<agent::CTalkServer_SSocket> connection;
    agent::Clock::time_point at;
    std::string peer;
    bool stranger = true;  // its peer had finished no logon when it was queued: it counts among the strangers
  };
  // A connection that has sent nothing waits in the header loop, costing no worker; the oldest goes when
  // as many as may wait.
  void Park(Accepted accepted);
  void HeaderLoop();
  // To the workers, unless its peer holds as many as it may, or every place is taken and no peer holds
  // more than its own would: connectionsLock_ held. A refused connection, or the waiting one whose place
  // it took, comes back, to be closed once the lock is let go.
  std::unique_ptr<agent::CTalkServer_SSocket> Queue(Accepted accepted);
  void WakeHeaderLoop();
  // The logon, then the request, all within the connection's deadline; the connection ends with it.
  void Serve(Accepted& accepted);
  // One request and its reply; password rows only to a trusted (logged-on, secret) link.
  void Answer(agent::KesSocket2& socket, bool trusted, const agent::Deadline& deadline);
  // How many workers may serve one peer's connections at once: an equal part for each peer holding
  // connections (the strangers counting as one) and one more, so that a newcomer finds one free; the
  // strangers' share parted equally among them; and what the strangers are served: connectionsLock_ held.
  struct Shares {
    std::size_t peer, stranger, strangersServed;
  };
  Shares CurrentShares() const;
  // The place of the oldest waiting connection of the peer holding the most places (of the strangers'
  // places, for strangers), when that is more than own + 1: closed once the lock is let go.
  std::unique_ptr<agent::CTalkServer_SSocket> TakePlace(bool strangers, std::size_t own);
  // A connection's place given back, and its worker if it was served: connectionsLock_ held.
  void Release(const std::string& peer, bool stranger, bool served);
  // How many connections one peer may hold, waiting or served, twice that all told (a newcomer then
  // takes the place of the peer holding the most): at least twice the load
  // test's 64, since a connection its client has let go of still counts until its worker has ended it, and
  // the client's next one is often there first.
  std::size_t PeerQueue() const;
  bool TakeStep(std::int32_t request, ScriptStep& out);
  void Record(const std::string& line);
  // Into the lines Log gives, not the file: lock_ held.
  void Keep(const std::string& line);
  // Whether the file was read anew (whole).
  bool ReloadScriptIfChanged();
  bool ReloadSettingsIfChanged();
  // Marks the stats for the writer.
  void WriteStats();
  void StatsWriter();
  void StopStatsWriter();
  std::string StatsJson() const;
  void Apply(Script script);

  mutable std::mutex lock_;
  std::u16string text_;
  std::vector<ScriptStep> steps_;
  std::deque<std::string> log_;
  std::size_t logLimit_ = 10000;
  static constexpr std::size_t kLogLineBytes = 1024;  // what a line of log_ takes on average at most
  std::size_t logBytes_ = 0;                           // of the lines in log_
  // Drops the oldest lines past the limits: lock_ held.
  void TrimLog();
  // A file read again whenever its time or size changes.
  struct WatchedFile {
    std::filesystem::path path;
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    // Held by the worker that saw a change from its look again through the apply, so two workers seeing
    // one change apply it once, in order; a request that finds nothing changed never waits on it.
    std::mutex reload;
  };
  void Watch(WatchedFile& watched, std::filesystem::path file);
  // The file's contents when it changed since the last read; false, and nothing noted, when it did not or
  // it is no regular file read whole.
  bool ReadIfChanged(WatchedFile& watched, std::string& body);
  // Whether the file's time or size differs from the last read: its path, time and size as seen now.
  bool Look(const WatchedFile& watched, std::filesystem::path& file, std::filesystem::file_time_type& time,
            std::uintmax_t& size) const;
  bool Changed(const WatchedFile& watched) const;

  std::filesystem::path logFile_;
  WatchedFile script_;
  std::vector<std::size_t> served_ = std::vector<std::size_t>(3, 0);
  std::size_t answered_ = 0;
  WatchedFile settings_;
  std::filesystem::path statsFile_;
  std::vector<std::pair<std::string, std::string>> identity_;
  std::deque<std::string> audits_;  // the newest kStatsAudits, within kStatsAuditBytes but the newest
  std::size_t auditBytes_ = 0;
  std::size_t auditsTotal_ = 0;
  std::condition_variable statsWake_;  // with lock_
  bool statsDirty_ = false;
  bool statsStop_ = false;
  bool statsFailing_ = false;  // the last write was refused
  bool logFailing_ = false;    // the last line the log file was given was refused
  std::size_t logRefused_ = 0;
  std::thread statsThread_;
  std::atomic<bool> featureOff_{false};

  agent::CTalkServer_SSocket listener_;
  int heldFd_ = -1;  // a refusing server's bound port
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  // Accepted connections wait for one of a fixed set of workers: many clients at once cost no thread each.
  void WorkLoop();
  std::vector<std::thread> workers_;
  std::size_t workerCount_ = 0;  // the workers Start makes
  // What the requests read after the logons may hold at once, per account and in all.
  std::shared_ptr<agent::MessageBudget> budget_;
  std::mutex connectionsLock_;
  std::condition_variable accepted_;  // with connectionsLock_
  std::deque<Accepted> waiting_;
  std::vector<agent::KesSocket2*> open_;
  std::thread headerThread_;
  int epoll_ = -1;
  int wake_ = -1;                               // an eventfd among epoll_'s events
  std::map<std::uint64_t, Accepted> silent_;    // by id, the order of accept
  std::uint64_t lastId_ = 0;
  std::size_t silentCap_ = 0;                   // 0: from the descriptors the process may open
  PeerRule peerOf_;
  std::size_t busy_ = 0;                         // waiting or served
  std::size_t strangerPlaces_ = 0;               // of those, the strangers'
  // What one peer holds, waiting or served, and of that what came while it was a stranger.
  struct PeerHold {
    std::size_t places = 0, strangerPlaces = 0;
    std::size_t served = 0, strangerServed = 0;
    std::uint64_t turn = 0;  // when a worker last took one of its connections, by count of turns; 0 never
  };
  std::map<std::string, PeerHold> peers_;       // by peer address, while it holds a place
  std::uint64_t turns_ = 0;
  accounts::KnownPeers known_;  // connections of the others are strangers
};

}  // namespace kes::centralserver
