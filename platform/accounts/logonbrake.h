// The brake on peers that keep guessing passwords. After a few wrong passwords from one peer against one
// account, that peer's further logons naming the account are refused unheard (their password is not
// checked) for a while that doubles with each wrong password it still gets heard, up to a cap. Every
// account also has one ceiling shared by all the peers that never logged on to it: past it in its window,
// they are refused unheard too, while a peer that logged on to the account before is held by its own
// failures alone. A peer that never logged on to the account counts the logons it has in flight with its
// failures: one past its free failures waits until one of them has an outcome, so logons sent side by side
// get no more than logons sent one after another, and the owner's first logons side by side are served
// once one of them proved right. Kept in memory only, at most `capacity` pairs and accounts (the longest
// quiet go first). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/machine/clock.h"
#include "platform/win32/types.h"

namespace kes::accounts {

// One peer as the limits on peers count it: an IPv4 address however written (also as a mapped IPv6 one),
// this host for all of 127.0.0.0/8 and ::1, any other IPv6 address by its /64, which one host holds whole.
// Anything else as it is.
std::string peerOf(std::string_view address);

struct LogonBrakeLimits {
  unsigned freeFailures = 5;        // wrong passwords heard before the brake holds
  ULONGLONG firstHoldMs = 1000;     // the hold after the last free failure; doubles with each one after
  ULONGLONG longestHoldMs = 60000;  // the cap of a hold
  ULONGLONG forgetMs = 30 * 60000;  // a pair this long without a failure starts from nothing
  unsigned ceiling = 10;            // wrong passwords an account hears from all unknown peers in a window
  ULONGLONG ceilingWindowMs = 10 * 60000;
  ULONGLONG settleWaitMs = 3000;  // how long a logon waits for those in flight before it is refused
  std::size_t capacity = 8192;
};

// The limits as "FREE,CEILING" sets them (the free failures per peer and the ceiling per account, 0 for
// none); the defaults for no text or anything else. KESTRAVA_LOGON_BRAKE gives the shared brake's, so that
// tests can watch the account stores alone.
LogonBrakeLimits limitsFromEnvironment(const char* text);

class LogonBrake {
 public:
  using Limits = LogonBrakeLimits;

  // A null clock reads the process's clock (machine::steadyNowMs) at each call.
  explicit LogonBrake(Limits limits = {}, std::shared_ptr<machine::Clock> clock = nullptr);
  LogonBrake(const LogonBrake&) = delete;
  LogonBrake& operator=(const LogonBrake&) = delete;

  // The process's brake, shared by every door that takes a password.
  static LogonBrake& shared();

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
  ULONGLONG now() const;
  static std::string keyOf(std::string_view peer, std::u16string_view account);
  static std::string accountOf(std::u16string_view account);
  ULONGLONG holdAfter(unsigned failures) const;
  // The entry's failures as they stand at `at`: none once the pair has been quiet long enough.
  void age(Entry& entry, ULONGLONG at) const;
  Ceiling& ceilingOf(const std::string& account, ULONGLONG at);
  // Frees room for one more pair or account: the forgotten ones, else the one quiet longest.
  void makeRoom(ULONGLONG now);
  // A logon let through has its outcome: one in flight less, and the account's ceiling gives its place back
  // unless it was counted there as a failure.
  Entry* settle(const std::string& key, std::u16string_view account, bool failure);

  const Limits limits_;
  const std::shared_ptr<machine::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable settled_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Ceiling> ceilings_;
};

}  // namespace kes::accounts
