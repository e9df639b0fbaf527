// The brake on one peer that keeps guessing passwords: after a few wrong passwords from one peer address
// against one account, that peer's further logons naming the account are refused unheard (their password
// is not checked) for a while that doubles with each wrong password it still gets heard, up to a cap.
// Other addresses, and the peer's logons of other accounts, are served as before; a right password from
// the peer forgets its failures. An IPv4 peer is one address however written; an IPv6 peer is its /64.
// Kept in memory only, at most `capacity` pairs (the longest quiet go first). Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/machine/clock.h"
#include "platform/win32/types.h"

namespace kes::accounts {

struct LogonBrakeLimits {
  unsigned freeFailures = 5;        // wrong passwords heard before the brake holds
  ULONGLONG firstHoldMs = 1000;     // the hold after the first failure past those; doubles with each
  ULONGLONG longestHoldMs = 60000;  // the cap of a hold
  ULONGLONG forgetMs = 30 * 60000;  // a pair this long without a failure starts from nothing
  std::size_t capacity = 8192;
};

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
  // A door asks before it checks a password: 0 lets the logon be heard, else the hold left. Past the
  // free failures the pair is held from then on as if this logon failed, until failed() or succeeded()
  // says how it went: logons sent side by side are heard one at a time.
  ULONGLONG admit(std::string_view peer, std::u16string_view account);
  // A wrong password from the peer for the account was heard.
  void failed(std::string_view peer, std::u16string_view account);
  // A right one: the pair's failures are forgotten.
  void succeeded(std::string_view peer, std::u16string_view account);

  std::size_t size() const;

 private:
  struct Entry {
    unsigned failures = 0;
    ULONGLONG lastFailureMs = 0;
    ULONGLONG heldUntilMs = 0;
  };
  ULONGLONG now() const;
  static std::string keyOf(std::string_view peer, std::u16string_view account);
  ULONGLONG holdAfter(unsigned failures) const;
  // Frees room for one more pair: the forgotten ones, else the one quiet longest.
  void makeRoom(ULONGLONG now);

  const Limits limits_;
  const std::shared_ptr<machine::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kes::accounts
