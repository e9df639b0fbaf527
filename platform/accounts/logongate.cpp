#include "platform/accounts/logongate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::accounts {
namespace {

thread_local BrakeHearing* tHearing = nullptr;
thread_local std::vector<off_t> tHeld;  // the gates this thread holds

// FNV-1a of the key's upper-case UTF-8, 62 bits: every program that shares the lock file computes the
// same byte for an account, whatever its compiler and library.
std::uint64_t slotOf(std::u16string_view key) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text::toUtf8(text::toUpper(key))) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash >> 2;
}

// Wrong passwords whose count the store could not write, by the account's gate key: the account is refused
// unheard until its count is written.
struct OwedCount {
  machine::Machine computer;  // set for one of a computer's own users
  DWORD rid = 0;
  std::u16string name;
  DomainAccount account;  // else the directory's
};
std::mutex gOwedMu;
std::map<std::u16string, OwedCount>& owedCounts() {
  static std::map<std::u16string, OwedCount> owed;
  return owed;
}

DWORD writeOutcome(const machine::Machine& computer, DWORD rid, std::u16string_view name,
                   const DomainAccount& account, bool right) {
  try {
    if (computer) {
      ScopedImpersonation system(systemToken());
      return LocalAccounts(computer).recordLogonOutcome(rid, name, right);
    }
    return recordDomainLogonOutcome(account, right);
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// The thread's hearing when a verdict of the account `sid` names (empty for one without) is its own.
BrakeHearing* hearingOf(std::u16string_view sid) { return tHearing && tHearing->concerns(sid) ? tHearing : nullptr; }

// A logon refused while its account owes a count: no password was checked, so the brake hears it withdrawn.
DWORD refusedUnheard(std::u16string_view sid) {
  if (BrakeHearing* hearing = hearingOf(sid)) hearing->tell(BrakeHearing::Verdict::Withdrawn);
  return ERROR_LOGON_FAILURE;
}

// Under the account's gate: false while a count it owes cannot be written yet.
bool paidOwedCount(const std::u16string& key) {
  OwedCount owed;
  {
    std::lock_guard lock(gOwedMu);
    const auto it = owedCounts().find(key);
    if (it == owedCounts().end()) return true;
    owed = it->second;
  }
  // The account where its store keeps it now: a directory user moved since owes it at its new name, and an
  // account deleted since owes nothing.
  if (!owed.computer && owed.account.sid) {
    DomainAccount current;
    if (findDomainSid(owed.account.sid, current) == ERROR_SUCCESS && current.use == SidTypeUser)
      owed.account = std::move(current);
  }
  const DWORD written = writeOutcome(owed.computer, owed.rid, owed.name, owed.account, false);
  if (written != ERROR_SUCCESS && written != (owed.computer ? NERR_UserNotFound : ERROR_DS_NO_SUCH_OBJECT))
    return false;
  std::lock_guard lock(gOwedMu);
  owedCounts().erase(key);
  return true;
}

// One account's gate: a byte of one lock file in the network root, locked by open file description so
// that threads of one process wait for each other as processes do, and freed when its holder dies.
class AccountLock {
 public:
  AccountLock() = default;
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;
  ~AccountLock() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (const auto it = std::find(tHeld.begin(), tHeld.end(), slot_); it != tHeld.end()) tHeld.erase(it);
  }

  DWORD acquire(std::u16string_view key) {
    slot_ = static_cast<off_t>(slotOf(key));
    // Waiting on itself would never end.
    if (std::find(tHeld.begin(), tHeld.end(), slot_) != tHeld.end()) return ERROR_BUSY;
    const std::string path = (fs::networkRoot() / "logon.lock").string();
    // Readable by another user, it could be held against any account's logons; a link left at its name
    // would make or lock a file wherever it leads.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return win32::errnoToWin32(errno);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = slot_;
    lock.l_len = 1;
    // The holder only checks one password: a wait this long means it is stuck, and the logon is refused.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pause = std::chrono::microseconds(20);
    while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        const DWORD err = win32::errnoToWin32(errno);
        ::close(fd_);
        fd_ = -1;
        return err;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::close(fd_);
        fd_ = -1;
        return ERROR_BUSY;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    tHeld.push_back(slot_);
    return ERROR_SUCCESS;
  }

 private:
  int fd_ = -1;
  off_t slot_ = 0;
};

}  // namespace

struct LogonAttempt::Held {
  AccountLock lock;
  std::u16string key;  // the gate's
  std::u16string sid;  // the account's, empty for a directory user without one
  machine::Machine computer;  // set for one of a computer's own users
  DWORD rid = 0;
  std::u16string name;  // as the gate read it, for the journal
  DomainAccount account;  // else the directory's
  bool rowToClear = false;  // a right password has something to write
};

LogonAttempt::LogonAttempt() = default;
LogonAttempt::LogonAttempt(std::unique_ptr<Held> held) : held_(std::move(held)) {}
LogonAttempt::LogonAttempt(LogonAttempt&& other) noexcept = default;

LogonAttempt& LogonAttempt::operator=(LogonAttempt&& other) noexcept {
  if (this != &other) {
    if (held_) settle(false);
    held_ = std::move(other.held_);
  }
  return *this;
}

LogonAttempt::~LogonAttempt() {
  if (held_) settle(false);
}

void LogonAttempt::settle(bool right) {
  if (BrakeHearing* hearing = hearingOf(held_ ? held_->sid : u""))
    hearing->tell(right ? BrakeHearing::Verdict::Right : BrakeHearing::Verdict::Wrong);
  if (!held_) return;
  const std::unique_ptr<Held> held = std::move(held_);
  if (right && !held->rowToClear) return;
  const DWORD written = writeOutcome(held->computer, held->rid, held->name, held->account, right);
  if (written == ERROR_SUCCESS || right) return;
  // A wrong password the store cannot count yet holds the account until it is counted.
  std::lock_guard lock(gOwedMu);
  if (owedCounts().empty())
    std::fprintf(stderr,
                 "a wrong password of %s could not be counted (error %u): the account's logons are refused unheard "
                 "until it is\n",
                 text::toUtf8(held->name.empty() ? held->account.name : held->name).c_str(),
                 static_cast<unsigned>(written));
  owedCounts()[held->key] = OwedCount{held->computer, held->rid, held->name, held->account};
}

void LogonAttempt::withdraw() {
  if (BrakeHearing* hearing = hearingOf(held_ ? held_->sid : u"")) hearing->tell(BrakeHearing::Verdict::Withdrawn);
  held_.reset();
}

void LogonAttempt::recorded() {
  if (held_) held_->rowToClear = false;
  settle(true);
}

BrakeHearing::BrakeHearing(std::string peer, std::u16string account, LogonBrake& brake)
    : previous_(tHearing), brake_(brake), peer_(std::move(peer)), account_(std::move(account)) {
  tHearing = this;
}

bool BrakeHearing::concerns(std::u16string_view sid) const {
  // The brake keys an account by its SID when it has one, else by its name ("DOMAIN\USER"): a verdict of
  // an account with a SID is this hearing's only when it names that SID, one without only when neither has.
  const bool keyedBySid = account_.find(u'\\') == std::u16string::npos;
  return sid.empty() ? !keyedBySid : keyedBySid && text::toUpper(sid) == text::toUpper(account_);
}

BrakeHearing::~BrakeHearing() {
  tell(Verdict::Withdrawn);
  tHearing = previous_;
}

void BrakeHearing::tell(Verdict verdict) {
  if (verdict_) return;
  verdict_ = verdict;
  switch (verdict) {
    case Verdict::Right: return brake_.succeeded(peer_, account_);
    case Verdict::Wrong: return brake_.failed(peer_, account_);
    case Verdict::Withdrawn: return brake_.withdrawn(peer_, account_);
  }
}

DWORD enterGate(const machine::Machine& computer, std::u16string_view name, bool lockoutApplies, LogonAttempt& out) {
  out = LogonAttempt{};
  ScopedImpersonation system(systemToken());
  const LocalAccounts accounts(computer);
  UserRecord user;
  if (const DWORD err = accounts.getUser(name, user)) return err;
  auto held = std::make_unique<LogonAttempt::Held>();
  held->key = held->sid = user.sid.text();
  if (const DWORD err = held->lock.acquire(held->key)) return err;
  if (!paidOwedCount(held->key)) return refusedUnheard(held->sid);
  LockoutRule rule;
  LockoutState state;
  if (const DWORD err = accounts.lockout(user.rid, user.name, rule, state)) return err;
  const ULONGLONG now = machine::fileTimeNow();
  if (lockoutApplies && lockoutHolds(rule, state, now)) return ERROR_ACCOUNT_LOCKED_OUT;
  held->computer = computer;
  held->rid = user.rid;
  held->name = user.name;
  held->rowToClear = afterLogon(rule, state, true, now) != state;
  out = LogonAttempt(std::move(held));
  return ERROR_SUCCESS;
}

DWORD enterGate(const DomainAccount& account, LogonAttempt& out, DomainAccount& current) {
  out = LogonAttempt{};
  if (!account.entry || !account.directory || account.use != SidTypeUser) return ERROR_NONE_MAPPED;
  auto held = std::make_unique<LogonAttempt::Held>();
  held->sid = account.sid ? account.sid.text() : u"";
  held->key = account.sid ? held->sid : account.entry->dn();
  if (const DWORD err = held->lock.acquire(held->key)) return err;
  if (!paidOwedCount(held->key)) return refusedUnheard(held->sid);
  // What the directory holds now, read under the gate: another logon may have counted meanwhile. An
  // account without a SID is still found, and counted.
  current = DomainAccount{};
  const DWORD found = findDomainAccount(account.domain, account.name, current);
  if ((found && found != ERROR_NONE_MAPPED) || !current.entry || current.use != SidTypeUser) return ERROR_NONE_MAPPED;
  LockoutRule rule;
  LockoutState state;
  if (const DWORD err = domainLockout(current, rule, state)) return err;
  const ULONGLONG now = machine::fileTimeNow();
  if (lockoutHolds(rule, state, now)) return ERROR_ACCOUNT_LOCKED_OUT;
  held->account = current;
  held->rowToClear = afterLogon(rule, state, true, now) != state;
  out = LogonAttempt(std::move(held));
  return ERROR_SUCCESS;
}

namespace {

// A join's credentials, as the machine's identity asks for them.
DWORD checkJoinPassword(std::u16string_view domain, std::u16string_view user, std::u16string_view password) {
  DomainAccount found;
  // A user without a SID is still one of the directory's, checked and counted at its gate.
  const DWORD err = findDomainAccount(domain, user, found);
  if (err != ERROR_SUCCESS && !(err == ERROR_NONE_MAPPED && found.entry)) return ERROR_NONE_MAPPED;
  return checkDomainPassword(found, password);
}

[[maybe_unused]] const bool joinPasswordsChecked = machine::checkDomainPasswordsWith(checkJoinPassword);

}  // namespace

DWORD checkDomainPassword(const DomainAccount& account, std::u16string_view password) {
  if (!account.entry || account.entry->hasClass(u"computer") || !account.entry->hasClass(u"user"))
    return ERROR_LOGON_FAILURE;
  LogonAttempt attempt;
  DomainAccount current;
  if (const DWORD err = enterGate(account, attempt, current))
    return err == ERROR_NONE_MAPPED ? ERROR_LOGON_FAILURE : err;
  const bool right = domainPasswordMatches(current, password);
  attempt.settle(right);
  return right ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

}  // namespace kes::accounts
