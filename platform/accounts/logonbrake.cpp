#include "platform/accounts/logonbrake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

#include "platform/text/utf.h"

namespace kes::accounts {
namespace {

// One peer as the brake counts it: an IPv4 address, also written as a mapped IPv6 one; an IPv6 address by
// its /64, which one host holds whole. Anything else as it is.
std::string peerOf(std::string_view peer) {
  const std::string text(peer);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) ? out : text;
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) + "/64" : text;
}

}  // namespace

LogonBrake::LogonBrake(Limits limits, std::shared_ptr<machine::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

LogonBrake& LogonBrake::shared() {
  static LogonBrake* brake = new LogonBrake;  // outlives the threads that serve connections
  return *brake;
}

ULONGLONG LogonBrake::now() const { return clock_ ? clock_->steadyMs() : machine::steadyNowMs(); }

std::string LogonBrake::keyOf(std::string_view peer, std::u16string_view account) {
  std::string key = peerOf(peer);
  key += '\n';
  key += text::toUtf8(text::toUpper(account));
  return key;
}

ULONGLONG LogonBrake::holdMs(std::string_view peer, std::u16string_view account) const {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(keyOf(peer, account));
  if (it == entries_.end() || at - it->second.lastFailureMs >= limits_.forgetMs) return 0;
  return it->second.heldUntilMs > at ? it->second.heldUntilMs - at : 0;
}

ULONGLONG LogonBrake::holdAfter(unsigned failures) const {
  if (failures <= limits_.freeFailures) return 0;
  const unsigned doublings = std::min(failures - limits_.freeFailures - 1, 40u);
  return limits_.firstHoldMs > (limits_.longestHoldMs >> doublings) ? limits_.longestHoldMs
                                                                    : limits_.firstHoldMs << doublings;
}

ULONGLONG LogonBrake::admit(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(keyOf(peer, account));
  if (it == entries_.end() || at - it->second.lastFailureMs >= limits_.forgetMs) return 0;
  Entry& entry = it->second;
  if (entry.heldUntilMs > at) return entry.heldUntilMs - at;
  if (const ULONGLONG hold = holdAfter(entry.failures + 1)) entry.heldUntilMs = at + hold;
  return 0;
}

void LogonBrake::failed(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::string key = keyOf(peer, account);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (limits_.capacity == 0) return;
    if (entries_.size() >= limits_.capacity) makeRoom(at);
    it = entries_.emplace(std::move(key), Entry{}).first;
  }
  Entry& entry = it->second;
  if (entry.failures && at - entry.lastFailureMs >= limits_.forgetMs) entry = Entry{};
  if (entry.failures < 0xFFFF) ++entry.failures;
  entry.lastFailureMs = at;
  entry.heldUntilMs = at + holdAfter(entry.failures);
}

void LogonBrake::succeeded(std::string_view peer, std::u16string_view account) {
  const std::string key = keyOf(peer, account);
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::size_t LogonBrake::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LogonBrake::makeRoom(ULONGLONG at) {
  std::erase_if(entries_, [&](const auto& e) { return at - e.second.lastFailureMs >= limits_.forgetMs; });
  if (entries_.size() < limits_.capacity) return;
  const auto quietest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailureMs < b.second.lastFailureMs;
  });
  entries_.erase(quietest);
}

}  // namespace kes::accounts
