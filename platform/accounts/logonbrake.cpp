#include "platform/accounts/logonbrake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/text/utf.h"

namespace kes::accounts {
namespace {

constexpr char kThisHost[] = "this host";

std::string peerOfV4(const in_addr& v4, const std::string& text) {
  if ((ntohl(v4.s_addr) >> 24) == 127) return kThisHost;
  char out[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
}

}  // namespace

LogonBrakeLimits limitsFromEnvironment(const char* text) {
  LogonBrakeLimits limits;
  unsigned free = 0, ceiling = 0;
  char rest = 0;
  if (text && std::sscanf(text, "%u,%u%c", &free, &ceiling, &rest) == 2) {
    limits.freeFailures = free;
    limits.ceiling = ceiling;
  }
  return limits;
}

std::string peerOf(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr v4{};
      std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<unsigned char*>(&v4.s_addr));
      return peerOfV4(v4, text);
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return kThisHost;
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    char out[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) + "/64" : text;
  }
  // inet_aton takes every way IPv4 is written ("127.1", "0x7f000001"), as the resolver does.
  in_addr v4{};
  if (!text.empty() && ::inet_aton(text.c_str(), &v4) == 1) return peerOfV4(v4, text);
  return text;
}

LogonBrake::LogonBrake(Limits limits, std::shared_ptr<machine::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

LogonBrake& LogonBrake::shared() {
  // outlives the threads that serve connections
  static LogonBrake* brake = new LogonBrake(limitsFromEnvironment(std::getenv("KESTRAVA_LOGON_BRAKE")));
  return *brake;
}

ULONGLONG LogonBrake::now() const { return clock_ ? clock_->steadyMs() : machine::steadyNowMs(); }

std::string LogonBrake::accountOf(std::u16string_view account) { return text::toUtf8(text::toUpper(account)); }

std::string LogonBrake::keyOf(std::string_view peer, std::u16string_view account) {
  std::string key = peerOf(peer);
  key += '\n';
  key += accountOf(account);
  return key;
}

ULONGLONG LogonBrake::holdAfter(unsigned failures) const {
  if (failures == 0 || failures < limits_.freeFailures) return 0;
  const unsigned doublings = std::min(failures - limits_.freeFailures, 40u);
  return limits_.firstHoldMs > (limits_.longestHoldMs >> doublings) ? limits_.longestHoldMs
                                                                    : limits_.firstHoldMs << doublings;
}

void LogonBrake::age(Entry& entry, ULONGLONG at) const {
  if (entry.failures && at - entry.lastFailureMs >= limits_.forgetMs) {
    entry.failures = 0;
    entry.heldUntilMs = 0;
  }
}

LogonBrake::Ceiling& LogonBrake::ceilingOf(const std::string& account, ULONGLONG at) {
  auto it = ceilings_.find(account);
  if (it == ceilings_.end()) {
    if (ceilings_.size() >= std::max<std::size_t>(limits_.capacity, 1)) {
      std::erase_if(ceilings_, [&](const auto& c) { return at - c.second.sinceMs >= limits_.ceilingWindowMs; });
      if (ceilings_.size() >= std::max<std::size_t>(limits_.capacity, 1))
        ceilings_.erase(std::min_element(ceilings_.begin(), ceilings_.end(), [](const auto& a, const auto& b) {
          return a.second.sinceMs < b.second.sinceMs;
        }));
    }
    it = ceilings_.emplace(account, Ceiling{0, at}).first;
  }
  if (at - it->second.sinceMs >= limits_.ceilingWindowMs) it->second = Ceiling{0, at};
  return it->second;
}

ULONGLONG LogonBrake::holdMs(std::string_view peer, std::u16string_view account) const {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(keyOf(peer, account));
  Entry entry = it == entries_.end() ? Entry{} : it->second;
  age(entry, at);
  if (entry.heldUntilMs > at) return entry.heldUntilMs - at;
  if (entry.known || !limits_.ceiling) return 0;
  const auto ceiling = ceilings_.find(accountOf(account));
  if (ceiling == ceilings_.end() || ceiling->second.failures < limits_.ceiling ||
      at - ceiling->second.sinceMs >= limits_.ceilingWindowMs)
    return 0;
  return ceiling->second.sinceMs + limits_.ceilingWindowMs - at;
}

ULONGLONG LogonBrake::admit(std::string_view peer, std::u16string_view account) {
  std::string key = keyOf(peer, account);
  const std::string name = accountOf(account);
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.settleWaitMs);
  for (;;) {
    const ULONGLONG at = now();
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      age(it->second, at);
      if (it->second.heldUntilMs > at) return it->second.heldUntilMs - at;
    }
    const bool known = it != entries_.end() && it->second.known;
    Ceiling* ceiling = nullptr;
    if (limits_.ceiling && !known) {
      ceiling = &ceilingOf(name, at);
      if (ceiling->failures >= limits_.ceiling) return ceiling->sinceMs + limits_.ceilingWindowMs - at;
    }
    // A stranger's logons in flight may all prove wrong: past its free failures it waits for their outcome.
    if (!known && it != entries_.end() && it->second.inFlight &&
        it->second.failures + it->second.inFlight >= std::max(limits_.freeFailures, 1u)) {
      if (settled_.wait_until(lock, until) == std::cv_status::timeout) return limits_.firstHoldMs;
      continue;
    }
    if (it == entries_.end()) {
      if (limits_.capacity == 0) return 0;
      if (entries_.size() >= limits_.capacity) makeRoom(at);
      it = entries_.emplace(std::move(key), Entry{}).first;
    }
    ++it->second.inFlight;
    it->second.lastUseMs = at;
    if (ceiling) ++ceiling->failures;
    return 0;
  }
}

LogonBrake::Entry* LogonBrake::settle(const std::string& key, std::u16string_view account, bool failure) {
  settled_.notify_all();
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  if (entry.inFlight) --entry.inFlight;
  if (!failure && !entry.known && limits_.ceiling) {
    const auto ceiling = ceilings_.find(accountOf(account));
    if (ceiling != ceilings_.end() && ceiling->second.failures) --ceiling->second.failures;
  }
  return &entry;
}

void LogonBrake::failed(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  Entry* entry = settle(keyOf(peer, account), account, true);
  if (!entry) return;
  age(*entry, at);
  if (entry->failures < 0xFFFF) ++entry->failures;
  entry->lastFailureMs = entry->lastUseMs = at;
  const ULONGLONG hold = holdAfter(entry->failures);
  entry->heldUntilMs = hold ? at + hold : 0;
}

void LogonBrake::succeeded(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::string key = keyOf(peer, account);
  std::lock_guard lock(mu_);
  Entry* entry = settle(key, account, false);
  if (!entry) {
    if (limits_.capacity == 0) return;
    if (entries_.size() >= limits_.capacity) makeRoom(at);
    entry = &entries_.emplace(std::move(key), Entry{}).first->second;
  }
  entry->failures = 0;
  entry->heldUntilMs = 0;
  entry->lastUseMs = at;
  entry->known = true;
}

void LogonBrake::withdrawn(std::string_view peer, std::u16string_view account) {
  std::lock_guard lock(mu_);
  settle(keyOf(peer, account), account, false);
}

std::size_t LogonBrake::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LogonBrake::makeRoom(ULONGLONG at) {
  // A pair that holds nothing, waits for nothing and knows nothing goes first.
  std::erase_if(entries_, [&](const auto& e) {
    return !e.second.known && !e.second.inFlight && at - e.second.lastUseMs >= limits_.forgetMs;
  });
  if (entries_.size() < limits_.capacity) return;
  const auto quietest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastUseMs < b.second.lastUseMs;
  });
  entries_.erase(quietest);
}

}  // namespace kes::accounts
