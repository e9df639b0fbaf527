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
  // The state is replaced whole at each write: the processes lock a file of their own beside it, never
  // one a link at its name leads to.
  fd_ = ::open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0 || adoptLimits_) return;
  // The limits go into the file at once, for the helpers that adopt them.
  std::lock_guard lock(mu_);
  dirty_ = true;
  FileLock held(*this);
}

LogonBrake::~LogonBrake() {
  if (fd_ >= 0) ::close(fd_);
  if (seenFd_ >= 0) ::close(seenFd_);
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

// Digits only, within what 64 bits hold.
bool number(std::string_view text, ULONGLONG& out) {
  if (text.empty()) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<ULONGLONG>(c - '0');
    if (out > (std::numeric_limits<ULONGLONG>::max() - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

// A line of the file is never longer than a brake writes it: two names of at most kLongestKey bytes, each
// byte three at most once escaped, and five numbers.
constexpr std::size_t kLongestKey = 20000;
constexpr std::size_t kLongestLine = 65536;
// No brake keeps more pairs, nor more accounts' ceilings.
constexpr std::size_t kMostLines = std::size_t{1} << 20;

// The state as the file keeps it, its times on the computer's clock.
struct FileState {
  bool hasLimits = false;
  ULONGLONG limits[9] = {};
  struct Pair {
    std::string peer, account;
    ULONGLONG values[5];  // failures, last failure, held until, last use, known
  };
  std::vector<Pair> pairs;
  struct Account {
    std::string account;
    ULONGLONG failures, since;
  };
  std::vector<Account> ceilings;
};

// Empty when the line reads exactly as a brake writes it, else what is wrong with it.
std::string readLine(std::string_view line, std::size_t index, FileState& out) {
  if (index == 1) return line == std::string_view(kMagic, sizeof kMagic - 2) ? "" : "it is no logon brake's file";
  const auto parts = fields(line);
  ULONGLONG ignored = 0;
  if (index == 2)
    return parts.size() == 2 && parts[0] == "G" && number(parts[1], ignored) ? "" : "no generation";
  const auto numbers = [&](std::size_t from, ULONGLONG* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (!number(parts[from + i], values[i])) return false;
    return true;
  };
  if (parts.size() == 10 && parts[0] == "L" && !out.hasLimits) {
    out.hasLimits = true;
    return numbers(1, out.limits, 9) ? "" : "limits that are no numbers";
  }
  if (parts.size() == 8 && parts[0] == "E") {
    if (out.pairs.size() >= kMostLines) return "more pairs than a brake keeps";
    FileState::Pair pair;
    if (!unescape(parts[1], pair.peer) || !unescape(parts[2], pair.account)) return "a name badly escaped";
    if (!numbers(3, pair.values, 5) || pair.values[4] > 1) return "a pair's counts that are no numbers";
    out.pairs.push_back(std::move(pair));
    return "";
  }
  if (parts.size() == 4 && parts[0] == "C") {
    if (out.ceilings.size() >= kMostLines) return "more ceilings than a brake keeps";
    FileState::Account ceiling;
    if (!unescape(parts[1], ceiling.account)) return "a name badly escaped";
    if (!number(parts[2], ceiling.failures) || !number(parts[3], ceiling.since)) return "a ceiling that is no numbers";
    out.ceilings.push_back(std::move(ceiling));
    return "";
  }
  return "a line no brake writes";
}

// Empty when the whole file reads exactly as a brake writes it, else what is wrong, and where.
std::string readState(int fd, FileState& out) {
  std::string pending;
  std::vector<char> buffer(65536);
  std::size_t lines = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) break;
    at += n;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      ++lines;
      std::string why = end - start > kLongestLine
                            ? "longer than any line a brake writes"
                            : readLine(std::string_view(pending).substr(start, end - start), lines, out);
      if (!why.empty()) return "line " + std::to_string(lines) + ": " + why;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine)
      return "line " + std::to_string(lines + 1) + ": longer than any line a brake writes";
  }
  if (!pending.empty()) return "it ends within a line";
  if (lines < 2) return "it is no logon brake's file";
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void LogonBrake::forgetSeen() const {
  if (seenFd_ >= 0) ::close(seenFd_);
  seenFd_ = -1;
  refused_.clear();
}

void LogonBrake::refuseFile(const std::string& why) const {
  if (refused_.empty())
    std::fprintf(stderr,
                 "the logon brake cannot read %s (%s): logons that would count are refused unheard until it is "
                 "mended or removed\n",
                 file_.c_str(), why.c_str());
  refused_ = why;
}

void LogonBrake::load() const {
  struct stat found {};
  // None yet, or removed to start afresh: this brake's state is the whole of it.
  if (::stat(file_.c_str(), &found) != 0) return errno == ENOENT ? forgetSeen() : refuseFile(std::strerror(errno));
  // Files are only ever replaced whole: while the one read last is held open, none other has its identity.
  if (seenFd_ >= 0 && sameFile(found, seen_)) return;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? forgetSeen() : refuseFile(std::strerror(errno));
  FileState state;
  const std::string why = ::fstat(fd, &found) != 0 ? std::strerror(errno) : readState(fd, state);
  if (seenFd_ >= 0) ::close(seenFd_);
  seenFd_ = fd;
  seen_ = found;
  // Counts it cannot read exactly may hold peers: the brake holds every logon that would count rather than
  // open to them, and never writes over the file.
  if (!why.empty()) return refuseFile(why);
  refused_.clear();
  if (state.hasLimits && adoptLimits_) {
    const ULONGLONG* v = state.limits;
    // Within what any brake could mean: a day's hold, a month's memory, a minute's wait, a million pairs.
    constexpr ULONGLONG kDay = 24ULL * 3600 * 1000, kMonth = 31 * kDay;
    limits_.freeFailures = static_cast<unsigned>(std::min<ULONGLONG>(v[0], 0xFFFF));
    limits_.firstHoldMs = std::min(v[1], kDay);
    limits_.longestHoldMs = std::min(v[2], kDay);
    limits_.forgetMs = std::min(v[3], kMonth);
    limits_.ceiling = static_cast<unsigned>(std::min<ULONGLONG>(v[4], 0xFFFF));
    limits_.ceilingWindowMs = std::min(v[5], kMonth);
    limits_.settleWaitMs = std::min<ULONGLONG>(v[6], 60000);
    limits_.capacity = static_cast<std::size_t>(std::min<ULONGLONG>(v[7], kMostLines));
    limits_.namesPerPeer = static_cast<std::size_t>(std::min<ULONGLONG>(v[8], kMostLines));
  }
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
    return t >= wall ? at + std::min(t - wall, limits_.longestHoldMs) : at - std::min(at, wall - t);
  };
  const auto clamp = [&](ULONGLONG t) { return std::min(steady(t), at); };
  for (const FileState::Pair& pair : state.pairs) {
    Entry& entry = entries[pair.peer + '\n' + pair.account];
    entry.failures = static_cast<unsigned>(std::min<ULONGLONG>(pair.values[0], 0xFFFF));
    entry.lastFailureMs = clamp(pair.values[1]);
    entry.heldUntilMs = steady(pair.values[2]);
    entry.lastUseMs = clamp(pair.values[3]);
    entry.known = pair.values[4] == 1;
  }
  for (const FileState::Account& ceiling : state.ceilings)
    ceilings[ceiling.account] =
        Ceiling{static_cast<unsigned>(std::min<ULONGLONG>(ceiling.failures, 0xFFFFFFFF)), clamp(ceiling.since)};
  entries_ = std::move(entries);
  ceilings_ = std::move(ceilings);
  // What this brake changed and could not write yet goes over what the others wrote meanwhile.
  for (const Change& change : unwritten_) apply(change);
  if (!unwritten_.empty()) dirty_ = true;
}

bool LogonBrake::store() const {
  if (!refused_.empty()) {
    dirty_ = owed_ = true;
    return false;
  }
  std::string out = kMagic;
  // A fresh number each time, as every brake has written it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t generation = 0;
  do generation = random();
  while (generation == 0);
  out += "G " + std::to_string(generation) + '\n';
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
  if (!error && ::rename(aside.c_str(), file_.c_str()) != 0) error = errno;
  if (error) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(aside.c_str());
    }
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
  // The file written is the one this brake knows: kept open, it is not read again until another replaces it.
  struct stat written {};
  if (::fstat(fd, &written) == 0) {
    if (seenFd_ >= 0) ::close(seenFd_);
    seenFd_ = fd;
    seen_ = written;
  } else {
    ::close(fd);
    forgetSeen();
  }
  unwritten_.clear();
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

LogonBrake::Ceiling* LogonBrake::ceilingOf(const std::string& account, ULONGLONG at) const {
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
  if (!refused_.empty()) return limits_.firstHoldMs;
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
    // Counts the disk could not hold yet (or a file that cannot be read) hold every logon that would count,
    // until they are written; so does a name too long for the file to keep.
    if (!refused_.empty() || (owed_ && !store()) || (fd_ >= 0 && key.size() > kLongestKey))
      return limits_.firstHoldMs;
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
    // Logons in flight may all prove wrong: past the pair's free failures one waits for their outcome. So
    // does a known peer's once it has failed (every local user shares this host's), while the owner's first
    // logons side by side are served.
    if (it != entries_.end() && it->second.inFlight && (!known || it->second.failures) &&
        it->second.failures + it->second.inFlight >= std::max(limits_.freeFailures, 1u)) {
      file.release();
      if (!awaitSettled(lock, until)) return limits_.firstHoldMs;
      continue;
    }
    // No room for the pair (the brake is full, or the peer names its share of accounts already): it is
    // heard as one of the strangers, under the account's ceiling alone, and keeps no place.
    if (it == entries_.end() && limits_.capacity != 0 && makeRoom(key.substr(0, key.find('\n')), at, true))
      it = entries_.emplace(key, Entry{}).first;
    if (it != entries_.end()) {
      ++it->second.inFlight;
      it->second.lastUseMs = at;
    }
    if (ceiling) {
      record({Change::Kind::CeilingUp, name, at});
      ++onCeiling_[key];
    }
    // The logon is counted before its password is checked, or not heard.
    if (dirty_ && fd_ >= 0 && !store()) {
      if (it != entries_.end()) --it->second.inFlight;
      if (ceiling) {
        --ceiling->failures;
        unwritten_.pop_back();
        if (--onCeiling_[key] == 0) onCeiling_.erase(key);
      }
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
  // One the ceiling counted gives its place back unless it failed; one it did not (the ceilings were full, or
  // the pair known) takes none from another's count.
  if (const auto counted = onCeiling_.find(key); counted != onCeiling_.end()) {
    if (--counted->second == 0) onCeiling_.erase(counted);
    if (!failure && limits_.ceiling) record({Change::Kind::CeilingDown, accountOf(account), 0});
  }
  return entry;
}

void LogonBrake::failed(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::lock_guard lock(mu_);
  FileLock file(*this);
  std::string key = keyOf(peer, account);
  // A logon heard without a place counted on the account's ceiling alone.
  if (settle(key, account, true)) record({Change::Kind::Failed, std::move(key), at});
}

void LogonBrake::succeeded(std::string_view peer, std::u16string_view account) {
  const ULONGLONG at = now();
  std::string key = keyOf(peer, account);
  std::lock_guard lock(mu_);
  FileLock file(*this);
  settle(key, account, false);
  record({Change::Kind::Succeeded, std::move(key), at});
}

bool LogonBrake::apply(const Change& change) const {
  switch (change.kind) {
    case Change::Kind::CeilingUp: {
      Ceiling* ceiling = ceilingOf(change.key, change.at);
      if (!ceiling) return false;
      ++ceiling->failures;
      return true;
    }
    case Change::Kind::CeilingDown: {
      const auto it = ceilings_.find(change.key);
      if (it == ceilings_.end() || !it->second.failures) return false;
      --it->second.failures;
      return true;
    }
    case Change::Kind::Failed: {
      // Kept whatever room the brake that wrote the file last left.
      Entry& entry = entries_[change.key];
      age(entry, change.at);
      if (entry.failures < 0xFFFF) ++entry.failures;
      entry.lastFailureMs = entry.lastUseMs = change.at;
      const ULONGLONG hold = holdAfter(entry.failures);
      entry.heldUntilMs = hold ? change.at + hold : 0;
      return true;
    }
    case Change::Kind::Succeeded: {
      auto it = entries_.find(change.key);
      if (it == entries_.end()) {
        if (limits_.capacity == 0 || !makeRoom(change.key.substr(0, change.key.find('\n')), change.at, false))
          return false;
        it = entries_.emplace(change.key, Entry{}).first;
      }
      Entry& entry = it->second;
      // The owner's right logons write nothing once it is known and has nothing held.
      const bool changed = !entry.known || entry.failures || entry.heldUntilMs;
      entry.failures = 0;
      entry.heldUntilMs = 0;
      entry.lastUseMs = change.at;
      entry.known = true;
      return changed;
    }
  }
  return false;
}

void LogonBrake::record(Change change) const {
  if (!apply(change)) return;
  dirty_ = true;
  if (fd_ >= 0) unwritten_.push_back(std::move(change));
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

bool LogonBrake::makeRoom(const std::string& peer, ULONGLONG at, bool stranger) const {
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
