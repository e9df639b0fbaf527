#include "platform/accounts/logonbrake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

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

bool parseLogonBrakeLimits(std::string_view text, LogonBrakeLimits& out) {
  // Digits only, each number within what an unsigned holds: no sign, no blank, nothing after.
  const auto number = [](std::string_view digits, unsigned& value) {
    if (digits.empty() || digits.size() > 10) return false;
    unsigned long long n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > std::numeric_limits<unsigned>::max()) return false;
    value = static_cast<unsigned>(n);
    return true;
  };
  const std::size_t comma = text.find(',');
  unsigned free = 0, ceiling = 0;
  if (comma == std::string_view::npos || !number(text.substr(0, comma), free) ||
      !number(text.substr(comma + 1), ceiling))
    return false;
  out.freeFailures = free;
  out.ceiling = ceiling;
  return true;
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

void KnownPeers::add(const std::string& peer) {
  const auto [entry, added] = last_.try_emplace(peer, 0);
  if (!added) order_.erase(entry->second);
  entry->second = ++logons_;
  order_.emplace(entry->second, peer);
  if (last_.size() > bound_) {
    last_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
}

namespace {
struct SharedConfiguration {
  std::mutex mu;
  LogonBrakeLimits limits;
  std::filesystem::path file;
  bool adoptLimits = false;
  bool built = false;  // shared() made the brake: the configuration is final
};
SharedConfiguration& sharedConfiguration() {
  static SharedConfiguration configuration;
  return configuration;
}
}  // namespace

bool LogonBrake::configureShared(const Limits& limits, std::filesystem::path file, bool adoptLimits) {
  SharedConfiguration& c = sharedConfiguration();
  std::lock_guard lock(c.mu);
  if (c.built) {
    std::fprintf(stderr, "the logon brake is already in use: its limits and file are not changed now\n");
    return false;
  }
  c.limits = limits;
  c.file = std::move(file);
  c.adoptLimits = adoptLimits;
  return true;
}

LogonBrake& LogonBrake::shared() {
  // outlives the threads that serve connections
  static LogonBrake* brake = [] {
    SharedConfiguration& c = sharedConfiguration();
    std::lock_guard lock(c.mu);
    c.built = true;
    return new LogonBrake(c.limits, c.file, c.adoptLimits);
  }();
  return *brake;
}

// Held around each use of the state, under mu_.
class LogonBrake::FileLock {
 public:
  explicit FileLock(const LogonBrake& brake) : brake_(brake) {
    if (brake_.fd_ < 0) return;
    while (::flock(brake_.fd_, LOCK_EX) != 0)
      if (errno != EINTR) return;
    locked_ = true;
    brake_.load();
  }
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void release() {
    if (!locked_) return;
    if (brake_.dirty_) brake_.store();
    ::flock(brake_.fd_, LOCK_UN);
    locked_ = false;
  }

 private:
  const LogonBrake& brake_;
  bool locked_ = false;
};

LogonBrake::LogonBrake(Limits limits, std::filesystem::path file, bool adoptLimits)
    : limits_(limits), file_(std::move(file)), adoptLimits_(adoptLimits) {
  if (file_.empty()) return;
  // A file that cannot be opened leaves this process a brake of its own, in memory.
  // The state is replaced whole at each write: the processes lock a file of their own beside it.
  fd_ = ::open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0 || adoptLimits_) return;
  // The limits go into the file at once, for the helpers that adopt them.
  std::lock_guard lock(mu_);
  dirty_ = true;
  FileLock held(*this);
}

LogonBrake::~LogonBrake() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr char kMagic[] = "kestrava-logonbrake 1\n";

// Names as the file keeps them: a field without blanks or line ends.
std::string escape(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

bool number(std::string_view text, ULONGLONG& out) {
  if (text.empty() || text.size() > 20) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<ULONGLONG>(c - '0');
  }
  return true;
}

std::uint64_t generationOf(std::string_view head) {
  if (!head.starts_with(kMagic)) return 0;
  head.remove_prefix(sizeof kMagic - 1);
  const std::size_t end = head.find('\n');
  const auto parts = fields(head.substr(0, end));
  ULONGLONG generation = 0;
  return parts.size() == 2 && parts[0] == "G" && number(parts[1], generation) ? generation : 0;
}

}  // namespace

void LogonBrake::load() const {
  // Counts this brake could not write yet are newer than the file: they go out with its next write.
  if (owed_) return;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // a new file: this brake's state is the whole of it
  char head[64] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  const std::uint64_t generation =
      got > 0 ? generationOf(std::string_view(head, static_cast<std::size_t>(got))) : 0;
  if (got <= 0 || (generation == generation_ && generation != 0)) {
    ::close(fd);
    return;
  }
  std::string content;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  // Logons in flight are this process's own: they stay.
  std::map<std::string, Entry> entries;
  for (const auto& [key, entry] : entries_)
    if (entry.inFlight) entries[key].inFlight = entry.inFlight;
  std::map<std::string, Ceiling> ceilings;
  const ULONGLONG at = now();
  // The file keeps times on the computer's clock, the only one its processes share across restarts; a
  // time past now for what has happened (the clock set back) counts from now.
  const ULONGLONG wall = machine::fileTimeNow() / 10000;
  const auto steady = [&](ULONGLONG t) -> ULONGLONG {
    if (t == 0) return 0;
    return t >= wall ? at + (t - wall) : at - std::min(at, wall - t);
  };
  const auto clamp = [&](ULONGLONG t) { return std::min(steady(t), at); };
  std::string_view rest(content);
  std::string peer, account;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const auto parts = fields(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ULONGLONG v[9] = {};
    if (parts.size() == 10 && parts[0] == "L" && adoptLimits_) {
      bool ok = true;
      for (int i = 0; i < 9; ++i) ok = ok && number(parts[1 + i], v[i]);
      // Within what any brake could mean: a day's hold, a month's memory, a minute's wait, a million pairs.
      constexpr ULONGLONG kDay = 24ULL * 3600 * 1000, kMonth = 31 * kDay;
      if (ok) {
        limits_.freeFailures = static_cast<unsigned>(std::min<ULONGLONG>(v[0], 0xFFFF));
        limits_.firstHoldMs = std::min(v[1], kDay);
        limits_.longestHoldMs = std::min(v[2], kDay);
        limits_.forgetMs = std::min(v[3], kMonth);
        limits_.ceiling = static_cast<unsigned>(std::min<ULONGLONG>(v[4], 0xFFFF));
        limits_.ceilingWindowMs = std::min(v[5], kMonth);
        limits_.settleWaitMs = std::min<ULONGLONG>(v[6], 60000);
        limits_.capacity = static_cast<std::size_t>(std::min<ULONGLONG>(v[7], 1ULL << 20));
        limits_.namesPerPeer = static_cast<std::size_t>(std::min<ULONGLONG>(v[8], 1ULL << 20));
      }
    } else if (parts.size() == 8 && parts[0] == "E" && unescape(parts[1], peer) && unescape(parts[2], account)) {
      bool ok = true;
      for (int i = 0; i < 5; ++i) ok = ok && number(parts[3 + i], v[i]);
      if (!ok || v[4] > 1) continue;
      Entry& entry = entries[peer + '\n' + account];
      entry.failures = static_cast<unsigned>(std::min<ULONGLONG>(v[0], 0xFFFF));
      entry.lastFailureMs = clamp(v[1]);
      entry.heldUntilMs = std::min(steady(v[2]), at + limits_.longestHoldMs);
      entry.lastUseMs = clamp(v[3]);
      entry.known = v[4] == 1;
    } else if (parts.size() == 4 && parts[0] == "C" && unescape(parts[1], account) && number(parts[2], v[0]) &&
               number(parts[3], v[1])) {
      ceilings[account] = Ceiling{static_cast<unsigned>(std::min<ULONGLONG>(v[0], 0xFFFFFFFF)), clamp(v[1])};
    }
  }
  entries_ = std::move(entries);
  ceilings_ = std::move(ceilings);
  generation_ = generation;
}

bool LogonBrake::store() const {
  std::string out = kMagic;
  // A fresh number each time: a brake that read a torn file cannot take a later state for its own.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  do generation_ = random();
  while (generation_ == 0);
  out += "G " + std::to_string(generation_) + '\n';
  out += "L " + std::to_string(limits_.freeFailures) + ' ' + std::to_string(limits_.firstHoldMs) + ' ' +
         std::to_string(limits_.longestHoldMs) + ' ' + std::to_string(limits_.forgetMs) + ' ' +
         std::to_string(limits_.ceiling) + ' ' + std::to_string(limits_.ceilingWindowMs) + ' ' +
         std::to_string(limits_.settleWaitMs) + ' ' + std::to_string(limits_.capacity) + ' ' +
         std::to_string(limits_.namesPerPeer) + '\n';
  const ULONGLONG at = now(), wall = machine::fileTimeNow() / 10000;
  const auto onWall = [&](ULONGLONG t) -> std::string {
    if (t == 0) return "0";
    return std::to_string(t >= at ? wall + (t - at) : wall - std::min(wall, at - t));
  };
  for (const auto& [key, e] : entries_) {
    // A pair that holds nothing and knows nothing needs no line.
    if (!e.known && !e.failures && !e.heldUntilMs) continue;
    const std::size_t cut = key.find('\n');
    out += "E " + escape(key.substr(0, cut)) + ' ' + escape(key.substr(cut + 1)) + ' ' + std::to_string(e.failures) +
           ' ' + onWall(e.lastFailureMs) + ' ' + onWall(e.heldUntilMs) + ' ' + onWall(e.lastUseMs) + ' ' +
           (e.known ? "1" : "0") + '\n';
  }
  for (const auto& [account, c] : ceilings_)
    if (c.failures)
      out += "C " + escape(account) + ' ' + std::to_string(c.failures) + ' ' + onWall(c.sinceMs) + '\n';
  // Written aside, synced and renamed over the file: a reader sees the old state or the new one, never a
  // part, and a write the disk cannot hold leaves the old file and keeps this state to write again.
  std::string aside = file_.string() + ".XXXXXX";
  const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  for (std::size_t done = 0; !error && done < out.size();) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n == 0) error = ENOSPC;
    else if (errno != EINTR) error = errno;
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(aside.c_str(), file_.c_str()) != 0) error = errno;
  if (error) {
    if (fd >= 0) ::unlink(aside.c_str());
    dirty_ = true;
    // Said once for a run of failed writes, not at each logon.
    if (!owed_)
      std::fprintf(stderr,
                   "the logon brake cannot write %s (%s): its counts are kept and written again, and logons that "
                   "would count are refused unheard until they are\n",
                   file_.c_str(), std::strerror(error));
    owed_ = true;
    return false;
  }
  dirty_ = false;
  owed_ = false;
  return true;
}

ULONGLONG LogonBrake::now() const { return machine::steadyNowMs(); }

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
  // A failure another thread recorded after `at` was read is not long past.
  if (entry.failures && at > entry.lastFailureMs && at - entry.lastFailureMs >= limits_.forgetMs) {
    entry.failures = 0;
    entry.heldUntilMs = 0;
  }
}

LogonBrake::Ceiling* LogonBrake::ceilingOf(const std::string& account, ULONGLONG at) {
  auto it = ceilings_.find(account);
  if (it == ceilings_.end()) {
    // A ceiling with failures in its window is never forgotten.
    if (ceilings_.size() >= std::max<std::size_t>(limits_.capacity, 1))
      std::erase_if(ceilings_, [&](const auto& c) {
        return c.second.failures == 0 || at - c.second.sinceMs >= limits_.ceilingWindowMs;
      });
    if (ceilings_.size() >= std::max<std::size_t>(limits_.capacity, 1)) return nullptr;
    it = ceilings_.emplace(account, Ceiling{0, at}).first;
  }
  if (at - it->second.sinceMs >= limits_.ceilingWindowMs) {
    if (it->second.failures) dirty_ = true;
    it->second = Ceiling{0, at};
  }
  return &it->second;
}

ULONGLONG LogonBrake::holdMs(std::string_view peer, std::u16string_view account) const {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  FileLock file(*this);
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
  const ULONGLONG until = now() + limits_.settleWaitMs;
  for (;;) {
    FileLock file(*this);
    // Counts the disk could not hold yet hold every logon that would count, until they are written.
    if (owed_ && !store()) return limits_.firstHoldMs;
    const ULONGLONG at = now();
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      age(it->second, at);
      if (it->second.heldUntilMs > at) return it->second.heldUntilMs - at;
    }
    const bool known = it != entries_.end() && it->second.known;
    Ceiling* ceiling = nullptr;
    if (limits_.ceiling && !known) {
      // No room for one more account's ceiling: the account's own lock-out policy alone bounds its guesses.
      ceiling = ceilingOf(name, at);
      if (ceiling && ceiling->failures >= limits_.ceiling) return ceiling->sinceMs + limits_.ceilingWindowMs - at;
    }
    // A stranger's logons in flight may all prove wrong: past its free failures it waits for their outcome.
    if (!known && it != entries_.end() && it->second.inFlight &&
        it->second.failures + it->second.inFlight >= std::max(limits_.freeFailures, 1u)) {
      file.release();
      if (!awaitSettled(lock, until)) return limits_.firstHoldMs;
      continue;
    }
    // No room for the pair (the brake is full, or the peer names its share of accounts already): it is
    // heard as one of the strangers, under the account's ceiling alone, and keeps no place.
    if (it == entries_.end() && limits_.capacity != 0 && makeRoom(key.substr(0, key.find('\n')), at, true))
      it = entries_.emplace(std::move(key), Entry{}).first;
    if (it != entries_.end()) {
      ++it->second.inFlight;
      it->second.lastUseMs = at;
    }
    if (ceiling) {
      ++ceiling->failures;
      dirty_ = true;
    }
    // The logon is counted before its password is checked, or not heard.
    if (dirty_ && fd_ >= 0 && !store()) {
      if (it != entries_.end()) --it->second.inFlight;
      if (ceiling) --ceiling->failures;
      return limits_.firstHoldMs;
    }
    return 0;
  }
}

bool LogonBrake::awaitSettled(std::unique_lock<std::mutex>& lock, ULONGLONG until) {
  const std::shared_ptr<machine::Clock> clock = machine::currentClock();
  const ULONGLONG at = clock->steadyMs();
  if (at >= until) return false;
  // A clock that moves only when told is read again every few milliseconds: no timer sees it move.
  const ULONGLONG wait = clock->movesOnItsOwn() ? until - at : std::min<ULONGLONG>(until - at, 10);
  settled_.wait_for(lock, std::chrono::milliseconds(wait));
  return true;
}

LogonBrake::Entry* LogonBrake::settle(const std::string& key, std::u16string_view account, bool failure) {
  settled_.notify_all();
  const auto it = entries_.find(key);
  Entry* entry = it == entries_.end() ? nullptr : &it->second;
  if (entry && entry->inFlight) --entry->inFlight;
  // A logon heard without a place was a stranger's.
  if (!failure && (!entry || !entry->known) && limits_.ceiling) {
    const auto ceiling = ceilings_.find(accountOf(account));
    if (ceiling != ceilings_.end() && ceiling->second.failures) {
      --ceiling->second.failures;
      dirty_ = true;
    }
  }
  return entry;
}

void LogonBrake::failed(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  FileLock file(*this);
  Entry* entry = settle(keyOf(peer, account), account, true);
  if (!entry) return;
  dirty_ = true;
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
  FileLock file(*this);
  Entry* entry = settle(key, account, false);
  if (!entry) {
    const std::string peerKey = key.substr(0, key.find('\n'));
    if (limits_.capacity == 0 || !makeRoom(peerKey, at, false)) return;
    entry = &entries_.emplace(std::move(key), Entry{}).first->second;
  }
  // The owner's right logons write nothing once it is known and has nothing held.
  if (!entry->known || entry->failures || entry->heldUntilMs) dirty_ = true;
  entry->failures = 0;
  entry->heldUntilMs = 0;
  entry->lastUseMs = at;
  entry->known = true;
}

void LogonBrake::withdrawn(std::string_view peer, std::u16string_view account) {
  std::lock_guard lock(mu_);
  FileLock file(*this);
  settle(keyOf(peer, account), account, false);
}

std::size_t LogonBrake::size() const {
  std::lock_guard lock(mu_);
  FileLock file(*this);
  return entries_.size();
}

bool LogonBrake::forgettable(const Entry& entry, ULONGLONG at) const {
  Entry aged = entry;
  age(aged, at);
  return !aged.known && !aged.inFlight && !aged.failures && aged.heldUntilMs <= at;
}

std::size_t LogonBrake::strangerNames(const std::string& peer) const {
  const std::string prefix = peer + '\n';
  std::size_t n = 0;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
    if (!it->second.known) ++n;
  return n;
}

bool LogonBrake::makeRoom(const std::string& peer, ULONGLONG at, bool stranger) {
  // Accounts the peer logged on to do not count against it: only a right password makes one.
  const auto full = [&] {
    return entries_.size() >= limits_.capacity ||
           (stranger && strangerNames(peer) >= std::max<std::size_t>(limits_.namesPerPeer, 1));
  };
  if (!full()) return true;
  // Only what holds nothing goes: a stranger's failures and a logon in flight stay.
  for (auto it = entries_.begin(); it != entries_.end();)
    if (forgettable(it->second, at)) {
      it = entries_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  return !full();
}

}  // namespace kes::accounts
