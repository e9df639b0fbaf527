#include "outside/centralserver/centralserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "agent/protocol/bytes.h"
#include "agent/protocol/frame.h"
#include "core/retcode.h"
#include "outside/kescentral/catalogue.h"
#include "platform/accounts/logonbrake.h"
#include "platform/accounts/token.h"
#include "platform/fs/beneath.h"
#include "platform/machine/clock.h"
#include "platform/sync/threadstate.h"
#include "platform/text/utf.h"

namespace kes::centralserver {

namespace {

constexpr std::int32_t kVersionCheck = 10;
constexpr std::int32_t kSettings = 12;
constexpr std::int32_t kAuditEvent = 13;
constexpr std::int32_t kUnknownRequest = 100;
// The logon's limit follows its peer: each of the peer's messages comes whole within a step of the wait
// for it, and the time this side takes for its own part (the password checked in the account's store) is
// not the peer's. A step is generous enough for a loaded host, where an agent's logon from its audit
// thread (the lowest priority) took over 4 s in all; a peer that stalls goes after one. The limit from the
// accept only bounds the whole.
constexpr int kLogonStepMs = 5000;
constexpr int kLogonLimitMs = 30000;
// From the accept: the connection header, which a connection waits for without a worker. A step too: the
// agent sends its audit events from its lowest-priority thread, which a loaded host may keep from sending
// its header for over a second. Silent connections are capped, so a longer wait holds no more of them.
constexpr int kHeaderLimitMs = kLogonStepMs;
// From the logon's end: the request and the reply, or the wait for the client to go after a scripted
// silence; the request begins within its own wait.
constexpr int kConnectionLimitMs = 5000;
constexpr int kRequestWaitMs = 2000;
// The largest request after the logon: an audit event's few texts are the longest the server reads.
constexpr std::uint32_t kMaxRequest = 256u << 10;
// What requests may hold at once: a few dozen of the largest, and four of them for one account.
constexpr std::size_t kRequestMemory = 16u << 20, kRequestMemoryPerAccount = 4 * agent::MessageShare(kMaxRequest);
// How long the accept loop waits before it tries again after a failed accept (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The header loop's own wake-up among the silent connections' events.
constexpr std::uint64_t kWakeEvent = 0;
constexpr auto kStatsPeriod = std::chrono::milliseconds(20);
constexpr std::size_t kStatsAudits = 100;
// And what they may take together, the newest whole: the stats file is written whole 50 times a second.
constexpr std::size_t kStatsAuditBytes = kStatsAudits << 10;

// The line and its end in one write, so that other writers' lines never land inside it: 0, or the errno of
// the refusal.
int AppendLine(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string text = line + '\n';
  int refused = 0;
  for (std::string_view rest = text; !rest.empty() && !refused;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    else if (n == 0) refused = ENOSPC;  // asked again, it would take nothing for ever
    else if (errno != EINTR) refused = errno;
  }
  if (::close(fd) != 0 && !refused && errno != EINTR) refused = errno;
  return refused;
}

const std::map<std::string_view, Action> kActions = {
    {"text", Action::Text},         {"code", Action::Code},         {"id100", Action::UnknownId},
    {"silence", Action::Silence},   {"close-mid", Action::CloseMidFrame}, {"length", Action::Length},
    {"bad-block", Action::BadBlock},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view NextWord(std::string_view& rest) {
  rest = Trim(rest);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : Trim(rest.substr(end));
  return word;
}

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string Utf8(std::u16string_view text) { return text::toUtf8(text); }

// The settings text's version, its first field read as the agent reads it: a client holding the text asks
// with that number.
std::uint32_t VersionOf(std::u16string_view text) {
  return static_cast<std::uint32_t>(agent::ReadFrameNumber(text.substr(0, text.find(u'|'))));
}

}  // namespace

bool ParseScript(std::string_view text, Script& out, std::string* message) {
  out = Script();
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (message) *message = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    std::string_view rest = line;
    const std::string_view first = NextWord(rest);
    if (first == "refuse" && rest.empty()) {
      out.refuse = true;
      continue;
    }
    if (first == "text") {
      out.hasText = true;
      out.text = text::toUtf16(rest);
      continue;
    }
    std::uint64_t request = 0;
    if (!ParseNumber(first, request) || request > 0x7FFFFFFF) return fail("a request id, \"text\" or \"refuse\"");
    const auto action = kActions.find(NextWord(rest));
    if (action == kActions.end()) return fail("an unknown action");
    ScriptStep step;
    step.request = static_cast<std::int32_t>(request);
    step.action = action->second;
    // A final "xN" or "always" counts the answers.
    const std::size_t last = rest.find_last_of(" \t");
    const std::string_view tail = last == std::string_view::npos ? rest : rest.substr(last + 1);
    std::uint64_t times = 0;
    if (tail == "always") {
      step.times = -1;
      rest = last == std::string_view::npos ? std::string_view() : Trim(rest.substr(0, last));
    } else if (tail.size() > 1 && tail[0] == 'x' && ParseNumber(tail.substr(1), times) && times > 0 &&
               times < 1000000) {
      step.times = static_cast<int>(times);
      rest = last == std::string_view::npos ? std::string_view() : Trim(rest.substr(0, last));
    }
    std::uint64_t value = 0;
    if ((step.action == Action::Code || step.action == Action::Length) &&
        (!ParseNumber(rest, value) || value > 0xFFFFFFFFull))
      return fail("a number from 0 to 4294967295");
    if (step.action == Action::Text && rest.empty()) return fail("a settings text");
    step.number = static_cast<std::uint32_t>(value);
    step.argument = text::toUtf16(rest);
    out.steps.push_back(std::move(step));
  }
  return true;
}

std::u16string WithoutPasswords(std::u16string_view text) {
  const std::vector<std::u16string_view> fields = SplitSettingsFields(text);
  // Read as the agent reads an entry's identifier, so that no spelling of one slips through.
  auto password = [](std::u16string_view field) {
    return IsPasswordSetting(static_cast<KES_SETTING_UID>(agent::ReadFrameNumber(field.substr(0, field.find(u'=')))));
  };
  std::vector<std::u16string> out;
  std::size_t at = 0;
  if (fields.size() >= 4) {
    for (; at < 3; ++at) out.emplace_back(fields[at]);
    for (int list = 0; list < 2 && at < fields.size(); ++list) {
      const std::size_t countAt = out.size();
      out.emplace_back();
      std::uint64_t count = static_cast<std::uint32_t>(agent::ReadFrameNumber(fields[at++]));
      std::size_t kept = 0;
      for (; count > 0 && at < fields.size(); --count, ++at) {
        if (password(fields[at])) continue;
        out.emplace_back(fields[at]);
        ++kept;
      }
      out[countAt] = text::toUtf16(std::to_string(kept));
    }
  }
  for (; at < fields.size(); ++at)
    if (!password(fields[at])) out.emplace_back(fields[at]);
  std::u16string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += u'|';
    joined += out[i];
  }
  return joined;
}

CentralServer::~CentralServer() { Stop(); }

DWORD CentralServer::Start(std::uint16_t port, std::u16string text, Script script) {
  {
    std::lock_guard hold(lock_);
    // A watched settings file's text stays.
    if (settings_.path.empty()) text_ = std::move(text);
  }
  const bool refuse = script.refuse;
  Apply(std::move(script));
  if (refuse) {
    // Bound, never listening: every connection is refused while the port stays taken.
    heldFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (heldFd_ < 0 || ::bind(heldFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(heldFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const DWORD error = static_cast<DWORD>(errno);
      if (heldFd_ >= 0) ::close(heldFd_);
      heldFd_ = -1;
      return error ? error : ERROR_GEN_FAILURE;
    }
    port_ = ntohs(address.sin_port);
    return ERROR_SUCCESS;
  }
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(2);
  connector.SetListenPort(port);
  connector.SetConnectionType(1);
  if (const retcode rc = listener_.Listen(connector); !rc.IsSuccess())
    return static_cast<DWORD>(rc.ToHRESULT()) & 0xFFFF;
  port_ = listener_.Socket()->LocalPort();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeEvent;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    const DWORD error = static_cast<DWORD>(errno);
    Stop();
    return error ? error : ERROR_GEN_FAILURE;
  }
  // Silent connections may take half of the descriptors the process may open: the rest stays for those
  // that are served, the stores and the logs.
  rlimit files{};
  const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  if (silentCap_ == 0) silentCap_ = static_cast<std::size_t>(std::clamp<rlim_t>(open / 2, 16, 4096));
  stopping_ = false;
  budget_ = std::make_shared<agent::MessageBudget>(kRequestMemory, kRequestMemoryPerAccount, 0);
  // Set before any worker starts: the shares read it while the rest are still being started.
  workerCount_ = std::max(8u, 2 * std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { WorkLoop(); });
  headerThread_ = std::thread([this] { HeaderLoop(); });
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return ERROR_SUCCESS;
}

void CentralServer::Stop() {
  stopping_ = true;
  if (heldFd_ >= 0) {
    ::close(heldFd_);
    heldFd_ = -1;
  }
  if (listener_.Socket()) listener_.Socket()->Shutdown();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.Close();
  if (wake_ >= 0) WakeHeaderLoop();
  if (headerThread_.joinable()) headerThread_.join();
  std::deque<Accepted> waiting;
  std::map<std::uint64_t, Accepted> silent;
  {
    std::lock_guard hold(connectionsLock_);
    silent.swap(silent_);
    for (agent::KesSocket2* socket : open_) socket->Shutdown();
    waiting.swap(waiting_);
    for (const Accepted& accepted : waiting) {
      std::erase(open_, accepted.connection->Socket());
      Release(accepted.peer, accepted.stranger, false);
    }
    accepted_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  silent.clear();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  epoll_ = wake_ = -1;
  StopStatsWriter();
}

void CentralServer::Watch(WatchedFile& watched, std::filesystem::path file) {
  std::lock_guard hold(lock_);
  watched.path = std::move(file);
  watched.size = static_cast<std::uintmax_t>(-1);
}

bool CentralServer::Look(const WatchedFile& watched, std::filesystem::path& file,
                         std::filesystem::file_time_type& time, std::uintmax_t& size) const {
  {
    std::lock_guard hold(lock_);
    file = watched.path;
  }
  if (file.empty()) return false;
  std::error_code ec;
  time = std::filesystem::last_write_time(file, ec);
  size = std::filesystem::file_size(file, ec);
  if (ec) return false;
  std::lock_guard hold(lock_);
  return time != watched.time || size != watched.size;
}

bool CentralServer::Changed(const WatchedFile& watched) const {
  std::filesystem::path file;
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  return Look(watched, file, time, size);
}

bool CentralServer::ReadIfChanged(WatchedFile& watched, std::string& body) {
  std::filesystem::path file;
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  if (!Look(watched, file, time, size)) return false;
  // What cannot be read whole leaves what was read before, and is tried again at the next look.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string read;
  const bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     kes::fs::readDescriptor(fd, read, std::numeric_limits<std::size_t>::max()) == ERROR_SUCCESS;
  ::close(fd);
  if (!whole) return false;
  {
    std::lock_guard hold(lock_);
    watched.time = time;
    watched.size = size;
  }
  body = std::move(read);
  return true;
}

bool CentralServer::WatchScript(std::filesystem::path file) {
  Watch(script_, std::move(file));
  return ReloadScriptIfChanged();
}

bool CentralServer::ReloadScriptIfChanged() {
  if (!Changed(script_)) return false;
  std::lock_guard one(script_.reload);
  std::string body;
  if (!ReadIfChanged(script_, body)) return false;
  Script script;
  std::string message;
  if (!ParseScript(body, script, &message)) {
    Record("script " + message);
    return true;
  }
  Apply(std::move(script));
  return true;
}

void CentralServer::Apply(Script script) {
  std::lock_guard hold(lock_);
  if (script.hasText) text_ = std::move(script.text);
  steps_ = std::move(script.steps);
}

void CentralServer::SetText(std::u16string text) {
  std::lock_guard hold(lock_);
  text_ = std::move(text);
}

std::u16string CentralServer::Text() const {
  std::lock_guard hold(lock_);
  return text_;
}

void CentralServer::AddStep(ScriptStep step) {
  std::lock_guard hold(lock_);
  steps_.push_back(std::move(step));
}

void CentralServer::TrimLog() {
  // A peer's lines may be as long as its requests: the newest is kept whatever its length.
  while (log_.size() > logLimit_ || (log_.size() > 1 && logBytes_ > logLimit_ * kLogLineBytes)) {
    logBytes_ -= log_.front().size();
    log_.pop_front();
  }
}

std::vector<std::string> CentralServer::Log() const {
  std::lock_guard hold(lock_);
  return {log_.begin(), log_.end()};
}

void CentralServer::SetLogLimit(std::size_t lines) {
  std::lock_guard hold(lock_);
  logLimit_ = lines;
  TrimLog();
}

void CentralServer::SetLogFile(std::filesystem::path file) {
  std::lock_guard hold(lock_);
  logFile_ = std::move(file);
}

std::size_t CentralServer::LogLinesRefused() const {
  std::lock_guard hold(lock_);
  return logRefused_;
}

std::size_t CentralServer::Served(std::int32_t request) const {
  std::lock_guard hold(lock_);
  const int index = request == kVersionCheck ? 0 : request == kSettings ? 1 : request == kAuditEvent ? 2 : -1;
  return index < 0 ? 0 : served_[static_cast<std::size_t>(index)];
}

std::size_t CentralServer::Answered() const {
  std::lock_guard hold(lock_);
  return answered_;
}

bool CentralServer::WatchSettings(std::filesystem::path file) {
  Watch(settings_, std::move(file));
  return ReloadSettingsIfChanged();
}

bool CentralServer::ReloadSettingsIfChanged() {
  if (!Changed(settings_)) return false;
  std::lock_guard one(settings_.reload);
  std::string body;
  if (!ReadIfChanged(settings_, body)) return false;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  SetText(text::toUtf16(body));
  return true;
}

void CentralServer::SetStatsFile(std::filesystem::path file) {
  std::lock_guard hold(lock_);
  statsFile_ = std::move(file);
  statsDirty_ = true;
  if (!statsThread_.joinable()) {
    statsStop_ = false;
    statsThread_ = std::thread([this] { StatsWriter(); });
  }
  statsWake_.notify_all();
}

namespace {
std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string CentralServer::StatsJson() const {
  std::string json = "{\"answered\":{\"10\":" + std::to_string(served_[0]) + ",\"12\":" + std::to_string(served_[1]) +
                     ",\"13\":" + std::to_string(served_[2]) + "},\"replies\":" + std::to_string(answered_) +
                     ",\"identity\":{";
  for (std::size_t i = 0; i < identity_.size(); ++i)
    json += (i ? "," : "") + JsonText(identity_[i].first) + ":" + JsonText(identity_[i].second);
  json += "},\"auditCount\":" + std::to_string(auditsTotal_) + ",\"audits\":[";
  for (std::size_t i = 0; i < audits_.size(); ++i) json += (i ? "," : "") + JsonText(audits_[i]);
  return json + "]}\n";
}

void CentralServer::WriteStats() {
  std::lock_guard hold(lock_);
  if (statsFile_.empty()) return;
  statsDirty_ = true;
  statsWake_.notify_all();
}

void CentralServer::StatsWriter() {
  std::unique_lock hold(lock_);
  for (;;) {
    statsWake_.wait(hold, [this] { return statsDirty_ || statsStop_; });
    if (!statsDirty_) return;
    statsDirty_ = false;
    const std::string json = StatsJson();
    const std::filesystem::path file = statsFile_;
    const bool last = statsStop_;
    hold.unlock();
    // Put in place only once written whole: a write the disk refused leaves the last file as it was, and is
    // tried again with the next period's (Stop's at the latest), logged once until one succeeds.
    const DWORD error = fs::replaceHostFile(file, json);
    if (error && !statsFailing_)
      Record("stats " + file.string() + " cannot be written (error " + std::to_string(error) + ")");
    hold.lock();
    statsFailing_ = error != 0;
    if (error) statsDirty_ = true;
    if (last) return;
    // The requests of the next period go into one write, off the requests' path.
    statsWake_.wait_for(hold, kStatsPeriod, [this] { return statsStop_; });
  }
}

void CentralServer::StopStatsWriter() {
  {
    std::lock_guard hold(lock_);
    statsStop_ = true;
    statsWake_.notify_all();
  }
  if (statsThread_.joinable()) statsThread_.join();
}

void CentralServer::Record(const std::string& given) {
  // Names and values come from peers, some of them not logged on: a line end among them would make
  // lines of their own in the log.
  std::string line;
  for (const char c : given) {
    if (static_cast<unsigned char>(c) >= 0x20) {
      line += c;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    line += escape;
  }
  std::lock_guard hold(lock_);
  Keep(line);
  if (logFile_.empty()) return;
  const int refused = AppendLine(logFile_, line);
  // Said once until a line goes in again, here and on stderr: a reader of the file would take the gap for
  // a quiet server. The lines themselves stay in the log kept here.
  if (refused && !logFailing_) {
    const std::string said = "log " + logFile_.string() + " cannot be written: " + std::strerror(refused);
    std::fprintf(stderr, "kescentralsrv: %s\n", said.c_str());
    Keep(said);
  }
  logFailing_ = refused != 0;
  if (refused) ++logRefused_;
}

void CentralServer::Keep(const std::string& line) {
  logBytes_ += line.size();
  log_.push_back(line);
  TrimLog();
}

bool CentralServer::TakeStep(std::int32_t request, ScriptStep& out) {
  std::lock_guard hold(lock_);
  for (auto it = steps_.begin(); it != steps_.end(); ++it) {
    if (it->request != request) continue;
    out = *it;
    if (it->times > 0 && --it->times == 0) steps_.erase(it);
    return true;
  }
  return false;
}

CentralServer::Shares CentralServer::CurrentShares() const {
  std::size_t known = 0, strangers = 0, strangersServed = 0;
  for (const auto& [peer, hold] : peers_) {
    if (hold.places > hold.strangerPlaces) ++known;
    if (hold.strangerPlaces > 0) ++strangers;
    strangersServed += hold.strangerServed;
  }
  // A share kept for a peer not among them yet: a handful of peers never take every worker at once, and
  // strangers, however many addresses they come from, never more than half of them. Their share is parted
  // equally among them: a lone one (this host before its first logon) has all of it.
  const std::size_t share = std::max<std::size_t>(1, workerCount_ / (known + (strangers > 0) + 1));
  return {share, std::max<std::size_t>(1, share / std::max<std::size_t>(1, strangers)), strangersServed};
}

std::unique_ptr<agent::CTalkServer_SSocket> CentralServer::TakePlace(bool strangers, std::size_t own) {
  const auto held = [strangers](const PeerHold& hold) { return strangers ? hold.strangerPlaces : hold.places; };
  const auto most = std::max_element(peers_.begin(), peers_.end(),
                                     [&](const auto& a, const auto& b) { return held(a.second) < held(b.second); });
  if (most == peers_.end() || held(most->second) <= own + 1) return nullptr;
  const auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [&](const Accepted& a) {
    return a.peer == most->first && (a.stranger || !strangers);
  });
  if (oldest == waiting_.end()) return nullptr;
  std::unique_ptr<agent::CTalkServer_SSocket> dropped = std::move(oldest->connection);
  std::erase(open_, dropped->Socket());
  Release(oldest->peer, oldest->stranger, false);
  waiting_.erase(oldest);
  return dropped;
}

void CentralServer::Release(const std::string& peer, bool stranger, bool served) {
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  PeerHold& hold = found->second;
  --hold.places;
  --busy_;
  if (served) --hold.served;
  if (stranger) {
    --hold.strangerPlaces;
    --strangerPlaces_;
    if (served) --hold.strangerServed;
  }
  if (hold.places == 0) peers_.erase(found);
}

std::size_t CentralServer::PeerQueue() const { return std::max<std::size_t>(128, 4 * workerCount_); }

agent::Clock::time_point CentralServer::Now() {
  return agent::Clock::time_point(std::chrono::milliseconds(machine::steadyNowMs()));
}

void CentralServer::AcceptLoop() {
  while (!stopping_) {
    std::unique_ptr<agent::CTalkServer_SSocket> connection;
    listener_.AcceptSocket(connection);
    if (stopping_) return;
    if (!connection) {
      if (!listener_.IsConnected()) return;
      // A failure that lasts (no descriptor left) is not tried again at once, over and over.
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    // Its queue and worker shares count peers as the logon brake does: every loopback address is this host.
    const std::string address = agent::PeerAddressOf(connection->Socket()->NativeHandle());
    std::string peer = peerOf_ ? peerOf_(address) : accounts::peerOf(address);
    Park(Accepted{std::move(connection), Now(), std::move(peer)});
  }
}

void CentralServer::WakeHeaderLoop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void CentralServer::Park(Accepted accepted) {
  // Closed once the lock is let go.
  std::unique_ptr<agent::CTalkServer_SSocket> dropped;
  std::lock_guard hold(connectionsLock_);
  if (silent_.size() >= silentCap_) {
    // The oldest of the peer with the most: a crowd's silent connections never push out another's. Among
    // peers holding as many, the one silent longest goes, whatever their addresses: a newcomer's place is
    // not the first taken because its address sorts first.
    std::map<std::string_view, std::size_t> held;
    std::size_t most = 0;
    for (const auto& [id, waiting] : silent_) most = std::max(most, ++held[waiting.peer]);
    const auto oldest =
        std::find_if(silent_.begin(), silent_.end(), [&](const auto& s) { return held[s.second.peer] == most; });
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, oldest->second.connection->Socket()->NativeHandle(), nullptr);
    dropped = std::move(oldest->second.connection);
    silent_.erase(oldest);
  }
  const std::uint64_t id = ++lastId_;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, accepted.connection->Socket()->NativeHandle(), &event) != 0) {
    dropped = std::move(accepted.connection);
    return;
  }
  // The loop waits for the oldest one's limit, or for ever while there is none.
  if (silent_.empty()) WakeHeaderLoop();
  silent_.emplace(id, std::move(accepted));
}

void CentralServer::HeaderLoop() {
  std::vector<epoll_event> events(256);
  std::vector<std::unique_ptr<agent::CTalkServer_SSocket>> dropped;
  std::vector<Accepted> come;
  const auto limit = std::chrono::milliseconds(kHeaderLimitMs);
  std::unique_lock hold(connectionsLock_);
  while (!stopping_) {
    int timeout = -1;
    if (!silent_.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(silent_.begin()->second.at + limit - Now());
      timeout = static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, kHeaderLimitMs));
    }
    hold.unlock();
    dropped.clear();
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    hold.lock();
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeEvent) {
        std::uint64_t drained;
        [[maybe_unused]] const ssize_t read = ::read(wake_, &drained, sizeof drained);
        continue;
      }
      const auto found = silent_.find(events[i].data.u64);
      if (found == silent_.end()) continue;
      // Bytes or the end: either way a worker's to read.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.connection->Socket()->NativeHandle(), nullptr);
      come.push_back(std::move(found->second));
      silent_.erase(found);
    }
    if (!come.empty()) {
      // A whole header is answered here, out of the lock: a client waits only so long for that answer and
      // then tries a weaker cipher, however long the workers are held. Out of silent_, these connections
      // are this thread's alone until they are queued.
      hold.unlock();
      for (Accepted& accepted : come) accepted.connection->Socket()->AnswerHeaderIfCome();
      hold.lock();
      for (Accepted& accepted : come)
        if (auto refused = Queue(std::move(accepted))) dropped.push_back(std::move(refused));
      come.clear();
    }
    const auto now = Now();
    while (!silent_.empty() && silent_.begin()->second.at + limit <= now) {
      const auto oldest = silent_.begin();
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, oldest->second.connection->Socket()->NativeHandle(), nullptr);
      dropped.push_back(std::move(oldest->second.connection));
      silent_.erase(oldest);
    }
  }
}

std::unique_ptr<agent::CTalkServer_SSocket> CentralServer::Queue(Accepted accepted) {
  std::unique_ptr<agent::CTalkServer_SSocket> dropped;
  accepted.stranger = !known_.contains(accepted.peer);
  const auto found = peers_.find(accepted.peer);
  const PeerHold own = found == peers_.end() ? PeerHold() : found->second;
  // Beyond what one peer may hold, a connection is closed at once. With every place taken (or every place
  // the strangers may take, for a stranger), a newcomer takes the place of the oldest waiting connection
  // of the peer that holds the most of them (a stranger only ever a stranger's), when that is more than
  // the newcomer's own peer would then hold: no set of peers keeps the others out, however many places
  // they fill, and strangers keep out nobody who has logged on.
  if (own.places >= PeerQueue()) return std::move(accepted.connection);
  if (accepted.stranger && (strangerPlaces_ >= PeerQueue() || busy_ >= 2 * PeerQueue())) {
    dropped = TakePlace(true, own.strangerPlaces);
    if (!dropped) return std::move(accepted.connection);
  } else if (busy_ >= 2 * PeerQueue()) {
    dropped = TakePlace(false, own.places);
    if (!dropped) return std::move(accepted.connection);
  }
  PeerHold& hold = peers_[accepted.peer];
  ++hold.places;
  ++busy_;
  if (accepted.stranger) {
    ++hold.strangerPlaces;
    ++strangerPlaces_;
  }
  open_.push_back(accepted.connection->Socket());
  waiting_.push_back(std::move(accepted));
  accepted_.notify_one();
  return dropped;
}

void CentralServer::WorkLoop() {
  for (;;) {
    Accepted accepted;
    {
      std::unique_lock hold(connectionsLock_);
      // Below its share of the workers, the oldest connection of the peer that is served least, of those
      // the one whose turn came longest ago: a peer whose connections keep coming takes no other's turn.
      auto next = waiting_.end();
      accepted_.wait(hold, [&] {
        next = waiting_.end();
        const Shares shares = CurrentShares();
        std::pair<std::size_t, std::uint64_t> best;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          const PeerHold& peer = peers_.at(it->peer);
          const bool atShare =
              it->stranger ? shares.strangersServed >= shares.peer || peer.strangerServed >= shares.stranger
                           : peer.served - peer.strangerServed >= shares.peer;
          if (atShare) continue;
          const std::pair rank(peer.served, peer.turn);
          if (next == waiting_.end() || rank < best) {
            best = rank;
            next = it;
          }
        }
        return stopping_ || next != waiting_.end();
      });
      if (next == waiting_.end()) return;
      accepted = std::move(*next);
      waiting_.erase(next);
      PeerHold& peer = peers_.at(accepted.peer);
      ++peer.served;
      if (accepted.stranger) ++peer.strangerServed;
      peer.turn = ++turns_;
    }
    // Each client starts as on a new thread, whatever the last one's logon left.
    sync::resetThreadState();
    Serve(accepted);
    std::lock_guard hold(connectionsLock_);
    std::erase(open_, accepted.connection->Socket());
    Release(accepted.peer, accepted.stranger, true);
    accepted.connection.reset();
    // A peer at its share may have connections waiting that another worker can take now.
    accepted_.notify_all();
  }
}

namespace {

// Why a logon failed, in words: the accounts' stores' refusals by name; the security package's refusal
// says only "denied", whether the account is unknown or its password wrong.
std::string RefusalReason(HRESULT status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0x80070533u: return "the account is disabled";
    case 0x80070775u: return "the account is locked out";
    case 0x80070701u: return "the account has expired";
    case 0x80070532u: return "the account's password has expired";
    case 0x8009030Cu: return "no such account, or a wrong password (or none for the account in the NTLM user file)";
    default: break;
  }
  std::u16string text;
  FormatHResultText(text, status);
  std::string reason = Utf8(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return reason.empty() ? "the logon did not end" : reason;
}

// Waits until the client goes (or the server stops).
void WaitForClose(agent::KesSocket2& socket, const agent::Deadline& deadline) {
  std::uint8_t byte;
  socket.ReadBytes(&byte, 1, 1, kConnectionLimitMs, deadline);
}

}  // namespace

void CentralServer::Serve(Accepted& accepted) {
  std::unique_ptr<agent::CTalkServer_SSocket>& connection = accepted.connection;
  connection->SetNoClientToken(true);
  connection->Socket()->SetClock(machine::currentClock());
  // What is left of a limit since the accept: a connection that waited for a worker gets no more.
  const auto left = [&](int ms) {
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(accepted.at + std::chrono::milliseconds(ms) - Now());
    return static_cast<int>(std::clamp<decltype(rest.count())>(rest.count(), 1, ms));
  };
  connection->Socket()->SetMessageLimit(kLogonStepMs);
  const retcode rc = connection->Authenticate({left(kHeaderLimitMs), kLogonStepMs, left(kLogonLimitMs)});
  connection->Socket()->SetMessageLimit(agent::kDefaultMessageLimitMs);
  if (rc.IsSuccess()) {
    {
      std::lock_guard hold(connectionsLock_);
      known_.add(accepted.peer);
    }
    // The request is counted against the account before its bytes are read, and no larger than a
    // request to this server is. The account is its key in the stores, the one its logon was counted
    // for: one account is one share however its name was spelt.
    const std::u16string& name = connection->ClientName();
    const std::size_t slash = name.find(u'\\');
    const std::u16string account =
        slash == std::u16string::npos
            ? name
            : accounts::networkLogonTarget(std::u16string_view(name).substr(0, slash),
                                           std::u16string_view(name).substr(slash + 1))
                  .key;
    connection->Socket()->SetMaxMessage(kMaxRequest);
    connection->Socket()->SetMessageBudget(budget_, account);
    connection->Socket()->SetSendLimit(kConnectionLimitMs);
    // A link that hides nothing carries no password.
    agent::KesSocket2& socket = *connection->Socket();
    Answer(socket, socket.Secret(), socket.DeadlineAfter(kConnectionLimitMs));
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(rc.ToHRESULT()));
    const std::u16string& account = connection->AttemptedAccount();
    Record("refused " + std::string(code) + (account.empty() ? "" : " " + Utf8(account)) + ": " +
           RefusalReason(rc.ToHRESULT()));
  }
}

void CentralServer::ServeConnection(std::unique_ptr<agent::KesSocket2> socket) {
  socket->SetMaxMessage(kMaxRequest);
  socket->SetMessageBudget(budget_, {});
  socket->SetSendLimit(kConnectionLimitMs);
  socket->SetClock(machine::currentClock());
  Answer(*socket, false, socket->DeadlineAfter(kConnectionLimitMs));
  std::lock_guard hold(connectionsLock_);
  std::erase(open_, socket.get());
}

void CentralServer::Answer(agent::KesSocket2& socket, bool trusted, const agent::Deadline& deadline) {
  ReloadScriptIfChanged();
  ReloadSettingsIfChanged();
  std::vector<std::uint8_t> message;
  if (socket.ReadMsg(message, kRequestWaitMs, nullptr, deadline) == 0) {
    // A request whose items would take more than its share is no request (id 0, answered as unknown).
    agent::KesCSFrame request;
    if (!agent::FrameFromMessage(request, message, 0, [&](std::size_t bytes) { return socket.HoldMessage(bytes); }))
      request.Reset();
    std::string line = request.ID == kAuditEvent ? "audit" : "request " + std::to_string(request.ID);
    if (request.ID == kAuditEvent) {
      for (std::size_t i = 0; i < 3 && i < request.Items().size(); ++i) line += " " + Utf8(request.Items()[i].value);
    }
    for (const agent::CSFrameData& item : request.Items())
      if (item.name.starts_with(u"C_")) line += " " + Utf8(item.name) + "=" + Utf8(item.value);
    {
      std::lock_guard hold(lock_);
      if (request.ID == kVersionCheck) ++served_[0];
      if (request.ID == kSettings) ++served_[1];
      if (request.ID == kAuditEvent) ++served_[2];
      std::vector<std::pair<std::string, std::string>> identity;
      for (const agent::CSFrameData& item : request.Items())
        if (item.name.starts_with(u"C_")) identity.emplace_back(Utf8(item.name), Utf8(item.value));
      if (!identity.empty()) identity_ = std::move(identity);
      if (request.ID == kAuditEvent) {
        ++auditsTotal_;
        audits_.push_back(line.size() > 6 ? line.substr(6) : std::string());
        auditBytes_ += audits_.back().size();
        while (audits_.size() > kStatsAudits || (audits_.size() > 1 && auditBytes_ > kStatsAuditBytes)) {
          auditBytes_ -= audits_.front().size();
          audits_.pop_front();
        }
      }
    }
    Record(line);

    agent::KesCSFrame reply;
    reply.ID = request.ID;
    reply.frameType = 1;
    ScriptStep step;
    const bool scripted = TakeStep(request.ID, step);
    const std::u16string text = trusted ? Text() : WithoutPasswords(Text());
    bool send = request.ID != kAuditEvent;
    if (scripted) {
      switch (step.action) {
        case Action::Text:
          if (request.ID == kVersionCheck) reply.resultCode = 1;
          reply.AddDataString(trusted ? step.argument : WithoutPasswords(step.argument));
          send = true;
          break;
        case Action::Code:
          reply.resultCode = step.number;
          send = true;
          break;
        case Action::UnknownId:
          reply.ID = kUnknownRequest;
          reply.frameType = 0;
          send = true;
          break;
        case Action::Silence:
          WaitForClose(socket, deadline);
          send = false;
          break;
        case Action::CloseMidFrame: {
          reply.AddDataString(text);
          const std::vector<std::uint8_t> wire = reply.ToWire();
          std::uint8_t prefix[4];
          agent::StoreU32(prefix, static_cast<std::uint32_t>(wire.size()));
          // As a protected message begins: its length in the clear, then half of its bytes.
          socket.SendBytes(prefix, 4, socket.Protected() ? 1 : 0);
          socket.SendBytes(wire.data(), static_cast<std::uint32_t>(wire.size() / 2), socket.Protected() ? 1 : 0);
          send = false;
          break;
        }
        case Action::Length: {
          std::uint8_t prefix[4];
          agent::StoreU32(prefix, step.number);
          socket.SendBytes(prefix, 4, socket.Protected() ? 1 : 0);
          WaitForClose(socket, deadline);
          send = false;
          break;
        }
        case Action::BadBlock: {
          // The compression marker, a stated length, and a tree too large to be one.
          const std::uint8_t block[16] = {0x21, 0x00, 0x2A, 0x00, 0x40, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5};
          if (socket.Protected()) {
            socket.SendMsg(block, sizeof block, 0);
            send = false;
            break;
          }
          std::uint8_t prefix[4];
          agent::StoreU32(prefix, sizeof block);
          socket.SendBytes(prefix, 4, 0);
          socket.SendBytes(block, sizeof block, 0);
          send = false;
          break;
        }
      }
    } else if (featureOff_.load() && (request.ID == kVersionCheck || request.ID == kSettings)) {
      reply.ID = kUnknownRequest;
      reply.frameType = 0;
    } else if (request.ID == kVersionCheck) {
      const std::uint32_t asked = request.Items().empty() ? 0 : static_cast<std::uint32_t>(request.GetDataInt(0));
      if (asked != VersionOf(text)) {
        reply.resultCode = 1;
        reply.AddDataString(text);
      }
    } else if (request.ID == kSettings) {
      reply.AddDataString(text);
    } else if (request.ID != kAuditEvent) {
      reply.ID = kUnknownRequest;
      reply.frameType = 0;
    }
    if (send) {
      const std::vector<std::uint8_t> wire = reply.ToWire();
      socket.SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 1);
      std::lock_guard hold(lock_);
      ++answered_;
    }
    WriteStats();
  }
}

}  // namespace kes::centralserver
