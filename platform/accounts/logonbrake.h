// The brake on peers that keep guessing passwords. After a few wrong passwords from one peer against one
// account, that peer's further logons naming the account are refused unheard (their password is not
// checked) for a while that doubles with each wrong password it still gets heard, up to a cap. Every
// account also has one ceiling shared by all the peers that never logged on to it: past it in its window,
// they are refused unheard too, while a peer that logged on to the account before is held by its own
// failures alone. A peer that never logged on to the account counts the logons it has in flight with its
// failures: one past its free failures waits until one of them has an outcome, so logons sent side by side
// get no more than logons sent one after another, and the owner's first logons side by side are served
// once one of them proved right; a known peer's count so too once it has failures of its own. At most
// `capacity` pairs and accounts: only what holds nothing is ever forgotten to make room (no failure still
// counting, no logon in flight, no standing as a known peer, no ceiling with failures in its window); when
// nothing can go, and for a peer that already names `namesPerPeer` accounts it never logged on to, a logon
// naming an account new to it is heard as one of the strangers, under the account's ceiling alone, and takes
// no place. Doors give it only accounts a store keeps: a name no store keeps is refused before it reaches
// the brake.
//
// A brake given a file keeps its state there, with the computer: every process that opens the file (the
// agent and its session helpers) is held by one brake, and a restart forgets nothing (a peer that logged on
// to an account stays known to it). Only the logons in flight are each process's own. A file that does not
// read exactly as a brake writes it may hold peers the brake cannot see: every logon that would count is
// refused unheard, and the file left as it is, until it is mended or removed. Thread-safe, and safe between
// processes.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/win32/types.h"

namespace kes::accounts {

// One peer as the limits on peers count it: an IPv4 address however written (also as a mapped IPv6 one),
// this host for all of 127.0.0.0/8 and ::1, any other IPv6 address by its /64, which one host holds whole
// (a link-local one too: any host on the link may take any address of fe80::/64).
// Anything else as it is.
std::string peerOf(std::string_view address);

// The peers that have finished a logon, as a server's shares tell them from strangers: the one whose last
// logon is oldest is forgotten beyond `bound`, since an account's holder may log on from any number of
// addresses. Its holder's lock guards it.
class KnownPeers {
 public:
  explicit KnownPeers(std::size_t bound = 4096) : bound_(bound) {}
  bool contains(const std::string& peer) const { return last_.contains(peer); }
  void add(const std::string& peer);

 private:
  std::size_t bound_;
  std::map<std::string, std::uint64_t> last_;  // by peer, its last logon's number
  std::map<std::uint64_t, std::string> order_;
  std::uint64_t logons_ = 0;
};

struct LogonBrakeLimits {
  unsigned freeFailures = 5;        // wrong passwords heard before the brake holds
  ULONGLONG firstHoldMs = 1000;     // the hold after the last free failure; doubles with each one after
  ULONGLONG longestHoldMs = 60000;  // the cap of a hold
  ULONGLONG forgetMs = 30 * 60000;  // a pair this long without a failure starts from nothing
  unsigned ceiling = 10;            // wrong passwords an account hears from all unknown peers in a window
  ULONGLONG ceilingWindowMs = 10 * 60000;
  ULONGLONG settleWaitMs = 3000;  // how long a logon waits for those in flight before it is refused
  std::size_t capacity = 8192;
  std::size_t namesPerPeer = 256;  // accounts one peer may name without having logged on to them
};

// The limits as "FREE,CEILING" sets them (the free failures per peer and the ceiling per account, 0 for
// none): false for anything else. A program's command line gives them, so that tests can watch the account
// stores alone.
bool parseLogonBrakeLimits(std::string_view text, LogonBrakeLimits& out);

class LogonBrake {
 public:
  using Limits = LogonBrakeLimits;

  // It reads the process's clock (machine::steadyNowMs, fileTimeNow) at each call; a test sets that through
  // machine::ScopedClock. With a file, the state is kept there; `adoptLimits` takes the limits from it too,
  // as the brake that made it wrote them (a session helper's, which the agent's limits hold).
  explicit LogonBrake(Limits limits = {}, std::filesystem::path file = {}, bool adoptLimits = false);
  ~LogonBrake();
  LogonBrake(const LogonBrake&) = delete;
  LogonBrake& operator=(const LogonBrake&) = delete;

  // The process's brake, shared by every door that takes a password; built with the limits the program
  // gave configureShared() before its first use, else the defaults. Once it is built, configureShared()
  // changes nothing: it says so on stderr and answers false, which the program must treat as an error.
  static LogonBrake& shared();
  [[nodiscard]] static bool configureShared(const Limits& limits, std::filesystem::path file = {}, bool adoptLimits = false);

  // Milliseconds until the peer's next logon naming the account is heard; 0 when it is heard now.
  // `account` is the account's identity (its SID text, or "DOMAIN\user"), compared without case.
  ULONGLONG holdMs(std::string_view peer, std::u16string_view account) const;
  // A door asks before it checks a password: 0 lets the logon be heard, in flight until failed(),
  // succeeded() or withdrawn() says how it went (every logon let through is told one of them); else the
  // hold left, and nothing is counted. A logon let through counts on the account's ceiling at once.
  ULONGLONG admit(std::string_view peer, std::u16string_view account);
  // The password let through was wrong.
  void failed(std::string_view peer, std::u16string_view account);
  // It was right: the pair's failures are forgotten, the peer is known to the account from now on, and the
  // logon leaves the account's ceiling.
  void succeeded(std::string_view peer, std::u16string_view account);
  // It had no password checked after all: it counts nowhere.
  void withdrawn(std::string_view peer, std::u16string_view account);

  std::size_t size() const;

 private:
  struct Entry {
    unsigned failures = 0;
    unsigned inFlight = 0;
    ULONGLONG lastFailureMs = 0;
    ULONGLONG heldUntilMs = 0;
    ULONGLONG lastUseMs = 0;
    bool known = false;  // the peer logged on to the account before
  };
  struct Ceiling {
    unsigned failures = 0;
    ULONGLONG sinceMs = 0;
  };
  // What a use of the brake changed in the state the processes share, kept until the file holds it: read
  // again over what another brake wrote meanwhile, so that neither loses the other's counts.
  struct Change {
    enum class Kind : unsigned char { CeilingUp, CeilingDown, Failed, Succeeded } kind;
    std::string key;  // the pair's, or the account's for its ceiling
    ULONGLONG at;
  };
  ULONGLONG now() const;
  // Around each use: the file locked and its state read when it is another file than the one last read or
  // written; then written when this use changed it. store() is false when the state could not be written
  // (or the file could not be read): it stays owed.
  void load() const;
  bool store() const;
  // A file that does not read exactly as a brake writes it: said once, and every logon that would count is
  // refused unheard until it is mended or removed.
  void refuseFile(const std::string& why) const;
  void forgetSeen() const;
  class FileLock;
  static std::string keyOf(std::string_view peer, std::u16string_view account);
  static std::string accountOf(std::u16string_view account);
  ULONGLONG holdAfter(unsigned failures) const;
  // The entry's failures as they stand at `at`: none once the pair has been quiet long enough.
  void age(Entry& entry, ULONGLONG at) const;
  // false when it changed nothing; record() keeps a change that did for the file.
  bool apply(const Change& change) const;
  void record(Change change) const;
  // Null when the account has none yet and none can be made.
  Ceiling* ceilingOf(const std::string& account, ULONGLONG at) const;
  // Room for one more pair of the peer, made by forgetting only what holds nothing: false when nothing can
  // go, or, for a `stranger`'s pair, when the peer names its share of accounts already.
  bool makeRoom(const std::string& peer, ULONGLONG now, bool stranger) const;
  // An entry that holds nothing at `at`.
  bool forgettable(const Entry& entry, ULONGLONG at) const;
  // The pairs of a peer that never logged on to their account.
  std::size_t strangerNames(const std::string& peer) const;
  // Waits for a logon in flight to have its outcome, on the process's clock: false once `until` has passed.
  bool awaitSettled(std::unique_lock<std::mutex>& lock, ULONGLONG until);
  // A logon let through has its outcome: one in flight less, and the account's ceiling gives its place back
  // unless it was counted there as a failure.
  Entry* settle(const std::string& key, std::u16string_view account, bool failure);

  mutable Limits limits_;
  const std::filesystem::path file_;
  const bool adoptLimits_;
  int fd_ = -1;
  // The file last read or written, held open so that no other file can take its identity.
  mutable int seenFd_ = -1;
  mutable struct stat seen_ {};
  mutable std::string refused_;  // why the file at the path cannot be read; empty when it can
  mutable std::vector<Change> unwritten_;
  mutable bool dirty_ = false;
  mutable bool owed_ = false;  // a write of the state failed: the file is older than this brake
  mutable std::mutex mu_;
  std::condition_variable settled_;
  mutable std::map<std::string, Entry> entries_;
  mutable std::map<std::string, Ceiling> ceilings_;
  // Logons in flight that this brake counted on their account's ceiling, by pair: only those give a place
  // back, whatever the pair or the ceilings became meanwhile.
  std::map<std::string, unsigned> onCeiling_;
};

}  // namespace kes::accounts
