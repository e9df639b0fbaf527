#include "platform/accounts/accounts.h"

#include <QCryptographicHash>

#include <algorithm>
#include <random>

#include "platform/accounts/domain.h"
#include "platform/accounts/privileges.h"
#include "platform/fs/ntlmusers.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/identity.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view accountsSeed;
}

namespace kes::accounts {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kDomainColumns[] = {
    {"sid", ColumnType::Sid},
    {"nextRid", ColumnType::Integer, false, false, "1000"},
    // Failed logons in a row that lock an account out; 0: never.
    {"lockoutThreshold", ColumnType::Integer, false, false, "0"},
    // Seconds a lock-out lasts (0: until it is lifted by hand), and after which a failed logon no longer
    // adds to the ones before it.
    {"lockoutDuration", ColumnType::Integer, false, false, "600"},
    {"lockoutObservationWindow", ColumnType::Integer, false, false, "600"},
};
constexpr Column kUserColumns[] = {
    {"rid", ColumnType::Integer, true},
    {"name", ColumnType::Text, false, true},
    {"fullName", ColumnType::Text, false, false, "\"\""},
    {"comment", ColumnType::Text, false, false, "\"\""},
    {"homeDir", ColumnType::Text, false, false, "\"\""},
    {"profilePath", ColumnType::Text, false, false, "\"\""},
    {"scriptPath", ColumnType::Text, false, false, "\"\""},
    {"flags", ColumnType::Integer, false, false, "513"},
    {"password", ColumnType::Text, false, false, "\"\""},
    {"primaryGroup", ColumnType::Integer, false, false, "513"},
    {"passwordLastSet", ColumnType::Time},
    {"lastLogon", ColumnType::Time},
    {"logonCount", ColumnType::Integer, false, false, "0"},
    {"badPasswordCount", ColumnType::Integer, false, false, "0"},
    {"accountExpires", ColumnType::Time},
    {"badPasswordTime", ColumnType::Time},
    {"lockoutTime", ColumnType::Time},
};
constexpr Column kGroupColumns[] = {
    {"rid", ColumnType::Integer, true},
    {"name", ColumnType::Text, false, true},
    {"comment", ColumnType::Text, false, false, "\"\""},
    {"builtin", ColumnType::Boolean, false, false, "false"},
};
// Members and rights are listed in the order they were added.
constexpr Column kMemberColumns[] = {
    {"alias", ColumnType::Integer, true},
    {"member", ColumnType::Text, true, true},
    {"seq", ColumnType::Order},
};
constexpr Column kRightColumns[] = {
    {"account", ColumnType::Text, true, true},
    {"right", ColumnType::Text, true, true},
    {"seq", ColumnType::Order},
};
constexpr Table kTables[] = {
    {"account_domain", kDomainColumns}, {"user", kUserColumns},           {"localgroup", kGroupColumns},
    {"member", kMemberColumns, true},   {"lsa_right", kRightColumns, true},
};

DWORD upgradeAccounts(Transaction& tx, int storedVersion) {
  if (storedVersion < 1 || storedVersion > 3) return ERROR_REVISION_MISMATCH;
  if (storedVersion == 1)
    if (const DWORD e = tx.exec("ALTER TABLE account_domain ADD COLUMN lockoutThreshold INTEGER DEFAULT 0")) return e;
  // Tables kept by row id keep their order in it.
  if (storedVersion <= 2)
    for (const char* table : {"member", "lsa_right"}) {
      if (!tx.inFile(table)) continue;
      if (const DWORD e = tx.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN seq INTEGER")) return e;
      if (const DWORD e = tx.exec(std::string("UPDATE ") + table + " SET seq = rowid")) return e;
    }
  // A lock-out of an earlier store has no time: it lasts until it is lifted, as it did then.
  for (const char* column : {"account_domain ADD COLUMN lockoutDuration INTEGER DEFAULT 600",
                             "account_domain ADD COLUMN lockoutObservationWindow INTEGER DEFAULT 600",
                             "user ADD COLUMN badPasswordTime INTEGER", "user ADD COLUMN lockoutTime INTEGER"})
    if (const DWORD e = tx.exec(std::string("ALTER TABLE ") + column)) return e;
  return ERROR_SUCCESS;
}

constexpr Facility kFacility{"accounts", 4, kTables, {}, nullptr, upgradeAccounts};

constexpr std::string_view kAddMember =
    "INSERT OR IGNORE INTO member(alias, member, seq) VALUES(?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM member))";
constexpr std::string_view kAddRight =
    "INSERT OR IGNORE INTO lsa_right(account, right, seq) "
    "VALUES(?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM lsa_right))";

constexpr std::u16string_view kHashPrefix = u"sha256$";
constexpr std::string_view kUserColumnsSql =
    "rid, name, fullName, comment, homeDir, profilePath, scriptPath, flags, primaryGroup, passwordLastSet, "
    "lastLogon, logonCount, badPasswordCount, accountExpires, badPasswordTime, lockoutTime";

// What the lookups of one operation need of the computer.
struct Context {
  Sid machineSid;
  ULONGLONG lockoutDuration = 0;  // seconds; 0 until lifted
  std::u16string computer;
  std::u16string joinedDomain;  // the domain's NetBIOS name while joined
};

std::u16string number(std::int64_t n) { return text::toUtf16(std::to_string(n)); }

std::u16string hex(const QByteArray& bytes) { return text::toUtf16(bytes.toHex().toStdString()); }

std::u16string hashPassword(std::u16string_view password, const QByteArray& salt) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(salt);
  hash.addData(QByteArrayView(reinterpret_cast<const char*>(password.data()),
                              static_cast<qsizetype>(password.size() * sizeof(char16_t))));
  return std::u16string(kHashPrefix) + hex(salt) + u"$" + hex(hash.result());
}

std::u16string newPasswordHash(std::u16string_view password) {
  std::random_device random;
  QByteArray salt(8, 0);
  for (auto& b : salt) b = static_cast<char>(random() & 0xFF);
  return hashPassword(password, salt);
}

// Stored passwords are salted hashes; seeds hold them in plain text.
bool passwordMatches(std::u16string_view stored, std::u16string_view given) {
  if (!stored.starts_with(kHashPrefix)) return stored == given;
  const std::u16string_view rest = stored.substr(kHashPrefix.size());
  const std::size_t dollar = rest.find(u'$');
  if (dollar == std::u16string_view::npos) return false;
  const QByteArray salt = QByteArray::fromHex(QByteArray::fromStdString(text::toUtf8(rest.substr(0, dollar))));
  return hashPassword(given, salt) == stored;
}

bool allDigits(std::u16string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// A member or rights holder as stored: the computer's own accounts by relative id, others by SID text.
std::u16string storedAccount(const Sid& sid, const Sid& machineSid) {
  return machineSid.isDomainOf(sid) ? number(sid.rid()) : sid.text();
}

Sid accountOfStored(std::u16string_view stored, const Sid& machineSid) {
  if (allDigits(stored)) {
    const std::int64_t rid = std::stoll(text::toUtf8(stored));
    return rid <= 0xFFFFFFFFLL ? machineSid.withRid(static_cast<DWORD>(rid)) : Sid();
  }
  Sid sid;
  Sid::parse(stored, sid);
  return sid;
}

DWORD loadMachineSid(Transaction& tx, Sid& out) {
  Statement q = tx.prepare("SELECT sid FROM account_domain LIMIT 1");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  const DWORD err = Sid::parse(q.text(0), out);
  q.run();
  return err ? ERROR_FILE_CORRUPT : ERROR_SUCCESS;
}

// The facility's tables, and a SID of the computer's own when its seed left none.
DWORD prepareAccounts(const Machine& m) {
  if (!m) return ERROR_INVALID_HANDLE;
  if (const DWORD err = m.prepare(accountsFacility())) return err;
  machine::Store& store = m.store();
  if (store.ready("accounts.sid", 1)) return ERROR_SUCCESS;
  const DWORD err = store.transact(m, true, [](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT COUNT(*), COUNT(sid) FROM account_domain");
    if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
    const std::int64_t rows = q.integer(0), sids = q.integer(1);
    if (const DWORD e = q.run()) return e;
    if (sids > 0) return ERROR_SUCCESS;
    std::random_device random;
    std::uniform_int_distribution<DWORD> part(100000000u, 0xFFFFFFFFu);
    const Sid sid(5, {21, part(random), part(random), part(random)});
    if (rows == 0) return tx.prepare("INSERT INTO account_domain(sid, nextRid) VALUES(?, 1000)").bind(1, sid.text()).run();
    return tx.prepare("UPDATE account_domain SET sid = ?").bind(1, sid.text()).run();
  });
  if (err == ERROR_SUCCESS) store.setReady("accounts.sid", 1);
  return err;
}

DWORD loadContext(const Machine& m, Transaction& tx, Context& out) {
  if (const DWORD err = loadMachineSid(tx, out.machineSid)) return err;
  Statement policy = tx.prepare("SELECT lockoutDuration FROM account_domain LIMIT 1");
  if (policy.next()) out.lockoutDuration = static_cast<ULONGLONG>(std::max<std::int64_t>(policy.integer(0), 0));
  if (const DWORD err = policy.run()) return err;
  const machine::ComputerIdentity identity(m);
  if (identity.getComputerNameEx(ComputerNameNetBIOS, out.computer) || out.computer.empty()) out.computer = m.name();
  machine::IdentityRecord record;
  if (identity.read(record) == ERROR_SUCCESS && record.joinStatus == NetSetupDomainName)
    out.joinedDomain = record.domainName;
  return ERROR_SUCCESS;
}

constexpr ULONGLONG kFileTimeSecond = 10000000ULL;

// Whether a lock-out set at `since` still holds at `now`: one without a time (set by hand, or by a store
// from before lock-outs ended) or under a policy without a duration lasts until it is lifted.
DWORD loadLockoutPolicy(Transaction& tx, LockoutPolicy& out) {
  Statement q = tx.prepare("SELECT lockoutThreshold, lockoutDuration, lockoutObservationWindow FROM account_domain LIMIT 1");
  if (q.next()) {
    out.threshold = static_cast<DWORD>(std::max<std::int64_t>(q.integer(0), 0));
    out.durationSeconds = static_cast<DWORD>(std::max<std::int64_t>(q.integer(1), 0));
    out.windowSeconds = static_cast<DWORD>(std::max<std::int64_t>(q.integer(2), 0));
  }
  return q.error();
}

void readUser(const Statement& q, const Context& c, UserRecord& out) {
  out = UserRecord{};
  out.rid = static_cast<DWORD>(q.integer(0));
  out.sid = c.machineSid.withRid(out.rid);
  out.name = q.text(1);
  out.fullName = q.text(2);
  out.comment = q.text(3);
  out.homeDir = q.text(4);
  out.profilePath = q.text(5);
  out.scriptPath = q.text(6);
  out.flags = static_cast<DWORD>(q.integer(7));
  out.primaryGroupId = static_cast<DWORD>(q.integer(8));
  out.passwordLastSet = static_cast<ULONGLONG>(q.integer(9));
  out.lastLogon = static_cast<ULONGLONG>(q.integer(10));
  out.logonCount = static_cast<DWORD>(q.integer(11));
  out.badPasswordCount = static_cast<DWORD>(q.integer(12));
  out.accountExpires = static_cast<ULONGLONG>(q.integer(13));
  out.badPasswordTime = static_cast<ULONGLONG>(q.integer(14));
  out.lockoutTime = static_cast<ULONGLONG>(q.integer(15));
  const ULONGLONG now = machine::fileTimeNow();
  // A lock-out that has run its time is over, whether or not a logon came since.
  if ((out.flags & UF_LOCKOUT) &&
      !lockoutHolds({0, 0, c.lockoutDuration * kFileTimeSecond}, {0, 0, true, out.lockoutTime}, now))
    out.flags &= ~UF_LOCKOUT;
  if (out.passwordLastSet && now > out.passwordLastSet)
    out.passwordAge = static_cast<DWORD>(std::min<ULONGLONG>((now - out.passwordLastSet) / kFileTimeSecond, 0xFFFFFFFFu));
}

// Finishes a user record with what its local group memberships say.
DWORD finishUser(Transaction& tx, UserRecord& user) {
  Statement q = tx.prepare("SELECT alias FROM member WHERE member = ?");
  q.bind(1, number(user.rid));
  user.privilege = USER_PRIV_USER;
  bool guest = false;
  while (q.next()) {
    if (q.integer(0) == DOMAIN_ALIAS_RID_ADMINS) user.privilege = USER_PRIV_ADMIN;
    if (q.integer(0) == DOMAIN_ALIAS_RID_GUESTS) guest = true;
  }
  if (guest && user.privilege != USER_PRIV_ADMIN) user.privilege = USER_PRIV_GUEST;
  return q.error();
}

DWORD findUser(Transaction& tx, const Context& c, std::u16string_view name, UserRecord& out) {
  Statement q = tx.prepare("SELECT " + std::string(kUserColumnsSql) + " FROM user WHERE name = ?");
  q.bind(1, name);
  if (!q.next()) return q.error() ? q.error() : NERR_UserNotFound;
  readUser(q, c, out);
  if (const DWORD err = q.run()) return err;
  return finishUser(tx, out);
}

DWORD findUserByRid(Transaction& tx, const Context& c, DWORD rid, UserRecord& out) {
  Statement q = tx.prepare("SELECT " + std::string(kUserColumnsSql) + " FROM user WHERE rid = ?");
  q.bind(1, static_cast<std::int64_t>(rid));
  if (!q.next()) return q.error() ? q.error() : NERR_UserNotFound;
  readUser(q, c, out);
  if (const DWORD err = q.run()) return err;
  return finishUser(tx, out);
}

void readGroup(const Statement& q, const Context& c, LocalGroupRecord& out) {
  out.rid = static_cast<DWORD>(q.integer(0));
  out.name = q.text(1);
  out.comment = q.text(2);
  out.builtin = q.integer(3) != 0;
  out.sid = out.builtin ? sids::builtinGroup(out.rid) : c.machineSid.withRid(out.rid);
}

DWORD findGroup(Transaction& tx, const Context& c, std::u16string_view name, LocalGroupRecord& out) {
  Statement q = tx.prepare("SELECT rid, name, comment, builtin FROM localgroup WHERE name = ?");
  q.bind(1, name);
  if (!q.next()) return q.error() ? q.error() : NERR_GroupNotFound;
  readGroup(q, c, out);
  return q.run();
}

// ERROR_NO_SUCH_ALIAS when no local group has the SID.
DWORD findGroupBySid(Transaction& tx, const Context& c, const Sid& sid, LocalGroupRecord& out) {
  const bool builtin = sids::builtin().isDomainOf(sid);
  if (!builtin && !c.machineSid.isDomainOf(sid)) return ERROR_NO_SUCH_ALIAS;
  Statement q = tx.prepare("SELECT rid, name, comment, builtin FROM localgroup WHERE rid = ? AND builtin = ?");
  q.bind(1, static_cast<std::int64_t>(sid.rid())).bind(2, builtin ? 1 : 0);
  if (!q.next()) return q.error() ? q.error() : ERROR_NO_SUCH_ALIAS;
  readGroup(q, c, out);
  return q.run();
}

// Whether a name is taken by a user or a local group: NERR_UserExists, ERROR_ALIAS_EXISTS or success.
DWORD nameTaken(Transaction& tx, std::u16string_view name, std::int64_t exceptUserRid, std::int64_t exceptGroupRid) {
  Statement users = tx.prepare("SELECT 1 FROM user WHERE name = ? AND rid <> ?");
  users.bind(1, name).bind(2, exceptUserRid);
  if (users.next()) return users.run() ? users.error() : NERR_UserExists;
  if (users.error()) return users.error();
  Statement groups = tx.prepare("SELECT 1 FROM localgroup WHERE name = ? AND rid <> ?");
  groups.bind(1, name).bind(2, exceptGroupRid);
  if (groups.next()) return groups.run() ? groups.error() : ERROR_ALIAS_EXISTS;
  return groups.error();
}

// The next relative id of the computer's own accounts; ids of deleted accounts are not given again.
DWORD allocateRid(Transaction& tx, DWORD& out) {
  Statement q = tx.prepare(
      "SELECT MAX((SELECT nextRid FROM account_domain LIMIT 1), "
      "COALESCE((SELECT MAX(rid) FROM user), 0) + 1, "
      "COALESCE((SELECT MAX(rid) FROM localgroup WHERE builtin = 0), 0) + 1, 1000)");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  const std::int64_t rid = q.integer(0);
  if (const DWORD err = q.run()) return err;
  if (rid > 0xFFFFFFFFLL) return ERROR_NOT_ENOUGH_MEMORY;
  out = static_cast<DWORD>(rid);
  return tx.prepare("UPDATE account_domain SET nextRid = ?").bind(1, rid + 1).run();
}

bool sameName(std::u16string_view a, std::u16string_view b) { return text::equalsNoCase(a, b); }

DWORD lookupNameIn(Transaction& tx, const Context& c, std::u16string_view input, AccountName& out);
DWORD lookupSidIn(Transaction& tx, const Context& c, const Sid& sid, AccountName& out);

AccountName fromDomain(const DomainAccount& d) { return {d.sid, d.domain, d.name, d.use}; }

// A local user or group, or the BUILTIN groups when `builtin` is set.
DWORD lookupLocal(Transaction& tx, const Context& c, std::u16string_view name, bool builtin, AccountName& out) {
  if (!builtin) {
    UserRecord user;
    if (const DWORD err = findUser(tx, c, name, user); err != NERR_UserNotFound) {
      if (err) return err;
      out = {user.sid, c.computer, user.name, SidTypeUser};
      return ERROR_SUCCESS;
    }
  }
  LocalGroupRecord group;
  if (const DWORD err = findGroup(tx, c, name, group); err != NERR_GroupNotFound) {
    if (err) return err;
    if (group.builtin == builtin) {
      out = {group.sid, group.builtin ? u"BUILTIN" : c.computer, group.name, SidTypeAlias};
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NONE_MAPPED;
}

DWORD lookupNameIn(Transaction& tx, const Context& c, std::u16string_view input, AccountName& out) {
  out = AccountName{};
  if (input.empty()) return ERROR_INVALID_PARAMETER;
  if (const std::size_t slash = input.find(u'\\'); slash != std::u16string_view::npos) {
    const std::u16string_view domain = input.substr(0, slash), name = input.substr(slash + 1);
    if (name.empty()) return lookupNameIn(tx, c, domain, out);
    if (domain.empty()) return lookupNameIn(tx, c, name, out);
    if (sameName(domain, u"NT AUTHORITY")) {
      for (const auto& w : wellKnownAccounts())
        if (sameName(w.domain, domain) && sameName(w.name, name)) {
          Sid::parse(w.sid, out.sid);
          out.domain = w.domain;
          out.name = w.name;
          out.use = w.use;
          return ERROR_SUCCESS;
        }
      return ERROR_NONE_MAPPED;
    }
    if (sameName(domain, u"BUILTIN")) return lookupLocal(tx, c, name, true, out);
    if (sameName(domain, c.computer) || domain == u".") return lookupLocal(tx, c, name, false, out);
    DomainAccount d;
    const DWORD err = findDomainAccount(domain, name, d);
    if (err) return ERROR_NONE_MAPPED;
    out = fromDomain(d);
    return ERROR_SUCCESS;
  }
  if (input.find(u'@') != std::u16string_view::npos) {
    DomainAccount d;
    if (findDomainPrincipal(input, d)) return ERROR_NONE_MAPPED;
    out = fromDomain(d);
    return ERROR_SUCCESS;
  }
  for (const auto& w : wellKnownAccounts())
    if (sameName(w.name, input)) {
      Sid::parse(w.sid, out.sid);
      out.domain = w.domain;
      out.name = w.name;
      out.use = w.use;
      return ERROR_SUCCESS;
    }
  if (const DWORD err = lookupLocal(tx, c, input, true, out); err != ERROR_NONE_MAPPED) return err;
  if (const DWORD err = lookupLocal(tx, c, input, false, out); err != ERROR_NONE_MAPPED) return err;
  if (sameName(input, c.computer)) {
    out = {c.machineSid, c.computer, c.computer, SidTypeDomain};
    return ERROR_SUCCESS;
  }
  DomainAccount d;
  if (!c.joinedDomain.empty() && findDomainAccount(c.joinedDomain, input, d) == ERROR_SUCCESS) {
    out = fromDomain(d);
    return ERROR_SUCCESS;
  }
  if (findDomain(input, d) == ERROR_SUCCESS && d.sid) {
    out = fromDomain(d);
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

DWORD lookupSidIn(Transaction& tx, const Context& c, const Sid& sid, AccountName& out) {
  out = AccountName{};
  if (!sid) return ERROR_INVALID_PARAMETER;
  const std::u16string text = sid.text();
  for (const auto& w : wellKnownAccounts())
    if (w.sid == text) {
      out = {sid, std::u16string(w.domain), std::u16string(w.name), w.use};
      return ERROR_SUCCESS;
    }
  if (sid == c.machineSid) {
    out = {sid, c.computer, c.computer, SidTypeDomain};
    return ERROR_SUCCESS;
  }
  if (sids::builtin().isDomainOf(sid) || c.machineSid.isDomainOf(sid)) {
    LocalGroupRecord group;
    if (const DWORD err = findGroupBySid(tx, c, sid, group); err != ERROR_NO_SUCH_ALIAS) {
      if (err) return err;
      out = {sid, group.builtin ? u"BUILTIN" : c.computer, group.name, SidTypeAlias};
      return ERROR_SUCCESS;
    }
    if (c.machineSid.isDomainOf(sid)) {
      UserRecord user;
      if (const DWORD err = findUserByRid(tx, c, sid.rid(), user); err != NERR_UserNotFound) {
        if (err) return err;
        out = {sid, c.computer, user.name, SidTypeUser};
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NONE_MAPPED;
  }
  DomainAccount d;
  if (findDomainSid(sid, d)) return ERROR_NONE_MAPPED;
  out = fromDomain(d);
  return ERROR_SUCCESS;
}

DWORD memberSids(Transaction& tx, const Context& c, DWORD alias, std::vector<Sid>& out) {
  out.clear();
  Statement q = tx.prepare("SELECT member FROM member WHERE alias = ? ORDER BY seq");
  q.bind(1, static_cast<std::int64_t>(alias));
  while (q.next())
    if (const Sid sid = accountOfStored(q.text(0), c.machineSid)) out.push_back(sid);
  return q.error();
}

// Runs a read body with the operation's context.
template <typename Fn>
DWORD readWith(const Machine& m, std::string_view op, std::u16string_view key, Fn&& fn) {
  if (const DWORD err = prepareAccounts(m)) return err;
  return m.read(accountsFacility(), op, key, [&](Transaction& tx) -> DWORD {
    Context c;
    if (const DWORD err = loadContext(m, tx, c)) return err;
    return fn(tx, c);
  });
}

// gss-ntlmssp's user file follows the store, so that SSPI accepts the password LogonUser accepts. The file
// is held from inside the store's write, which no other write of the store runs beside, and changed once
// that write has committed: it takes the changes in the order the store commits them, and none the store
// did not make. The store is the account's truth: a file that cannot be updated does not undo the change;
// its code is returned once the change stands.
class Mirror {
 public:
  // Inside the write, as its last step: the change the file takes once the write commits.
  void hold(const Context& c, const std::u16string& name, DWORD rid, const std::optional<std::u16string>& newName,
            const std::optional<std::u16string>& password) {
    change_ = fs::NtlmUserChange{c.computer, name, newName, password, rid};
    if (!held_) held_.emplace();
  }
  // After the write: the write's code, else the file's.
  DWORD after(DWORD written) {
    const DWORD result = written || !change_ ? written : held_->update(*change_);
    held_.reset();
    return result;
  }

 private:
  std::optional<fs::NtlmUserHold> held_;
  std::optional<fs::NtlmUserChange> change_;
};

template <typename Fn>
DWORD writeWith(const Machine& m, std::string_view op, std::u16string_view key, const std::vector<Arg>& args,
                Fn&& fn) {
  if (const DWORD err = prepareAccounts(m)) return err;
  return m.write(accountsFacility(), op, key, args, [&](Transaction& tx) -> DWORD {
    Context c;
    if (const DWORD err = loadContext(m, tx, c)) return err;
    return fn(tx, c);
  });
}

std::u16string sidList(const std::vector<Sid>& sids) {
  std::u16string out;
  for (const Sid& sid : sids) out += (out.empty() ? u"" : u",") + sid.text();
  return out;
}

std::u16string nameList(const std::vector<std::u16string>& names) {
  std::u16string out;
  for (const auto& name : names) out += (out.empty() ? u"" : u",") + name;
  return out;
}

}  // namespace

const Facility& accountsFacility() { return machine::seededFacility<kFacility, embedded::accountsSeed>(); }
[[maybe_unused]] const bool accountsFacilityRegistered = machine::registerFacility(accountsFacility);

namespace {
// A user's name holds at most 20 characters, a local group's up to 256.
bool validName(std::u16string_view name, std::size_t longest) {
  if (name.empty() || name.size() > longest) return false;
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c == u'.' || c == u' '; })) return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\"/\\[]:|<>+=;,?*@").find(c) != std::u16string_view::npos) return false;
  return true;
}
}  // namespace

bool validAccountName(std::u16string_view name) { return validName(name, 20); }

DWORD LocalAccounts::open(std::u16string_view computer, LocalAccounts& out) {
  return machine::openHandle(computer, out);
}

DWORD LocalAccounts::machineSid(Sid& out) const {
  out = Sid();
  if (const DWORD err = prepareAccounts(machine_)) return err;
  return machine_.read(accountsFacility(), "machineSid", {}, [&](Transaction& tx) { return loadMachineSid(tx, out); });
}

std::u16string LocalAccounts::computerName() const {
  std::u16string name;
  if (machine::ComputerIdentity(machine_).getComputerNameEx(ComputerNameNetBIOS, name) || name.empty())
    name = machine_ ? machine_.name() : std::u16string();
  return name;
}

DWORD LocalAccounts::addUser(const NewUser& user, Sid* sid) const {
  if (!validAccountName(user.name)) return ERROR_INVALID_ACCOUNT_NAME;
  if (!fs::passwordLengthAllowed(user.password)) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"name", user.name}, {u"password", user.password}, {u"flags", number(user.flags)}};
  DWORD rid = 0;
  Mirror mirror;
  const DWORD error = writeWith(machine_, "NetUserAdd", user.name, args, [&](Transaction& tx, const Context& c) -> DWORD {
    if (const DWORD err = nameTaken(tx, user.name, -1, -1)) return err == ERROR_ALIAS_EXISTS ? NERR_GroupExists : err;
    if (const DWORD err = allocateRid(tx, rid)) return err;
    Statement insert = tx.prepare(
        "INSERT INTO user(rid, name, fullName, comment, homeDir, profilePath, scriptPath, flags, password, "
        "primaryGroup, passwordLastSet, logonCount, badPasswordCount) VALUES(?, ?, ?, ?, ?, '', ?, ?, ?, 513, ?, 0, 0)");
    insert.bind(1, static_cast<std::int64_t>(rid))
        .bind(2, user.name)
        .bind(3, user.fullName)
        .bind(4, user.comment)
        .bind(5, user.homeDir)
        .bind(6, user.scriptPath)
        .bind(7, static_cast<std::int64_t>(user.flags | UF_SCRIPT))
        .bind(8, user.password.empty() ? std::u16string() : newPasswordHash(user.password))
        .bind(9, static_cast<std::int64_t>(machine::fileTimeNow()));
    if (const DWORD err = insert.run()) return err;
    // New accounts join Users, as NetUserAdd's do.
    if (const DWORD err = tx.prepare(kAddMember).bind(1, 545).bind(2, number(rid)).run())
      return err;
    if (sid) *sid = c.machineSid.withRid(rid);
    // Without a password there is no line to write, and no line carries a new account's id yet.
    if (!user.password.empty()) mirror.hold(c, user.name, rid, std::nullopt, user.password);
    return ERROR_SUCCESS;
  });
  return mirror.after(error);
}

DWORD LocalAccounts::deleteUser(std::u16string_view name) const {
  Mirror mirror;
  const DWORD error = writeWith(machine_, "NetUserDel", name, {{u"name", std::u16string(name)}},
                                [&](Transaction& tx, const Context& c) -> DWORD {
    UserRecord user;
    if (const DWORD err = findUser(tx, c, name, user)) return err;
    if (user.rid == DOMAIN_USER_RID_ADMIN || user.rid == DOMAIN_USER_RID_GUEST) return ERROR_SPECIAL_ACCOUNT;
    const std::u16string stored = number(user.rid);
    if (const DWORD err = tx.prepare("DELETE FROM user WHERE rid = ?").bind(1, user.rid).run()) return err;
    if (const DWORD err = tx.prepare("DELETE FROM member WHERE member = ?").bind(1, stored).run()) return err;
    if (const DWORD err = tx.prepare("DELETE FROM lsa_right WHERE account = ?").bind(1, stored).run()) return err;
    // The name's line would otherwise log on whoever takes the name next.
    mirror.hold(c, user.name, user.rid, std::nullopt, std::u16string());
    return ERROR_SUCCESS;
  });
  return mirror.after(error);
}

DWORD LocalAccounts::getUser(std::u16string_view name, UserRecord& out) const {
  out = UserRecord{};
  return readWith(machine_, "NetUserGetInfo", name,
                  [&](Transaction& tx, const Context& c) { return findUser(tx, c, name, out); });
}

DWORD LocalAccounts::getUser(const Sid& sid, UserRecord& out) const {
  out = UserRecord{};
  return readWith(machine_, "NetUserGetInfo", sid.text(), [&](Transaction& tx, const Context& c) -> DWORD {
    if (!c.machineSid.isDomainOf(sid)) return NERR_UserNotFound;
    return findUserByRid(tx, c, sid.rid(), out);
  });
}

DWORD LocalAccounts::setUser(std::u16string_view name, const UserChange& change) const {
  if (change.name && !validAccountName(*change.name)) return ERROR_INVALID_ACCOUNT_NAME;
  if (change.password && !fs::passwordLengthAllowed(*change.password)) return ERROR_INVALID_PARAMETER;
  std::vector<Arg> args{{u"name", std::u16string(name)}};
  if (change.name) args.push_back({u"newName", *change.name});
  if (change.password) args.push_back({u"password", *change.password});
  if (change.flags) args.push_back({u"flags", number(*change.flags)});
  Mirror mirror;
  const DWORD error = writeWith(machine_, "NetUserSetInfo", name, args, [&](Transaction& tx, const Context& c) -> DWORD {
    UserRecord user;
    if (const DWORD err = findUser(tx, c, name, user)) return err;
    const std::int64_t rid = user.rid;
    auto setText = [&](const char* column, const std::optional<std::u16string>& value) -> DWORD {
      if (!value) return ERROR_SUCCESS;
      return tx.prepare(std::string("UPDATE user SET ") + column + " = ? WHERE rid = ?").bind(1, *value).bind(2, rid).run();
    };
    if (change.name) {
      if (const DWORD err = nameTaken(tx, *change.name, rid, -1)) return err == ERROR_ALIAS_EXISTS ? NERR_GroupExists : err;
      if (const DWORD err = setText("name", change.name)) return err;
    }
    for (const auto& [column, value] : {std::pair{"fullName", &change.fullName}, std::pair{"comment", &change.comment},
                                        std::pair{"homeDir", &change.homeDir}, std::pair{"profilePath", &change.profilePath},
                                        std::pair{"scriptPath", &change.scriptPath}})
      if (const DWORD err = setText(column, *value)) return err;
    if (change.password) {
      Statement update = tx.prepare("UPDATE user SET password = ?, passwordLastSet = ? WHERE rid = ?");
      update.bind(1, change.password->empty() ? std::u16string() : newPasswordHash(*change.password))
          .bind(2, static_cast<std::int64_t>(machine::fileTimeNow()))
          .bind(3, rid);
      if (const DWORD err = update.run()) return err;
    }
    if (change.flags) {
      Statement stored = tx.prepare("SELECT flags FROM user WHERE rid = ?");
      stored.bind(1, rid);
      if (!stored.next()) return stored.error() ? stored.error() : NERR_UserNotFound;
      const DWORD locked = static_cast<DWORD>(stored.integer(0)) & UF_LOCKOUT;
      if (const DWORD err = stored.run()) return err;
      // Only the lock-out rule locks an account: a caller may lift a lock-out, never set one. Flags without
      // the bit lift it, whenever they were read. Lifted, its row of wrong passwords starts again, or the next
      // one would lock the account at once.
      const bool lifted = locked && !(*change.flags & UF_LOCKOUT);
      const DWORD flags = (*change.flags & ~UF_LOCKOUT) | UF_SCRIPT | (lifted ? 0 : locked);
      if (const DWORD err = tx.prepare(lifted ? "UPDATE user SET flags = ?, badPasswordCount = 0, lockoutTime = NULL "
                                                "WHERE rid = ?"
                                              : "UPDATE user SET flags = ? WHERE rid = ?")
                                .bind(1, flags)
                                .bind(2, rid)
                                .run())
        return err;
    }
    if (change.primaryGroupId) {
      if (const DWORD err = tx.prepare("UPDATE user SET primaryGroup = ? WHERE rid = ?")
                                .bind(1, static_cast<std::int64_t>(*change.primaryGroupId))
                                .bind(2, rid)
                                .run())
        return err;
    }
    if (change.accountExpires) {
      Statement update = tx.prepare("UPDATE user SET accountExpires = ? WHERE rid = ?");
      if (*change.accountExpires) update.bind(1, static_cast<std::int64_t>(*change.accountExpires));
      else update.bindNull(1);
      if (const DWORD err = update.bind(2, rid).run()) return err;
    }
    if (change.name || change.password) mirror.hold(c, user.name, user.rid, change.name, change.password);
    return ERROR_SUCCESS;
  });
  return mirror.after(error);
}

DWORD LocalAccounts::users(std::vector<UserRecord>& out) const {
  out.clear();
  return readWith(machine_, "NetUserEnum", {}, [&](Transaction& tx, const Context& c) -> DWORD {
    Statement q = tx.prepare("SELECT " + std::string(kUserColumnsSql) + " FROM user ORDER BY name");
    while (q.next()) readUser(q, c, out.emplace_back());
    if (const DWORD err = q.error()) return err;
    for (UserRecord& user : out)
      if (const DWORD err = finishUser(tx, user)) return err;
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::checkPassword(std::u16string_view name, std::u16string_view password, bool& matches) const {
  matches = false;
  return readWith(machine_, "checkPassword", name, [&](Transaction& tx, const Context&) -> DWORD {
    Statement q = tx.prepare("SELECT password FROM user WHERE name = ?");
    q.bind(1, name);
    if (!q.next()) return q.error() ? q.error() : NERR_UserNotFound;
    matches = passwordMatches(q.text(0), password);
    return q.run();
  });
}

DWORD LocalAccounts::checkPassword(DWORD rid, std::u16string_view name, std::u16string_view password,
                                   bool& matches) const {
  matches = false;
  return readWith(machine_, "checkPassword", name, [&](Transaction& tx, const Context&) -> DWORD {
    Statement q = tx.prepare("SELECT password FROM user WHERE rid = ? AND name = ?");
    q.bind(1, static_cast<std::int64_t>(rid));
    q.bind(2, name);
    if (!q.next()) return q.error() ? q.error() : NERR_UserNotFound;
    matches = passwordMatches(q.text(0), password);
    return q.run();
  });
}

DWORD LocalAccounts::addGroup(std::u16string_view name, std::u16string_view comment, Sid* sid) const {
  if (!validName(name, 256)) return ERROR_INVALID_ACCOUNT_NAME;
  const std::vector<Arg> args{{u"name", std::u16string(name)}, {u"comment", std::u16string(comment)}};
  return writeWith(machine_, "NetLocalGroupAdd", name, args, [&](Transaction& tx, const Context& c) -> DWORD {
    if (const DWORD err = nameTaken(tx, name, -1, -1)) return err;
    DWORD rid = 0;
    if (const DWORD err = allocateRid(tx, rid)) return err;
    if (const DWORD err = tx.prepare("INSERT INTO localgroup(rid, name, comment, builtin) VALUES(?, ?, ?, 0)")
                              .bind(1, static_cast<std::int64_t>(rid))
                              .bind(2, name)
                              .bind(3, comment)
                              .run())
      return err;
    if (sid) *sid = c.machineSid.withRid(rid);
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::deleteGroup(std::u16string_view name) const {
  return writeWith(machine_, "NetLocalGroupDel", name, {{u"name", std::u16string(name)}},
                   [&](Transaction& tx, const Context& c) -> DWORD {
                     LocalGroupRecord group;
                     if (const DWORD err = findGroup(tx, c, name, group)) return err;
                     if (group.builtin) return ERROR_SPECIAL_ACCOUNT;
                     if (const DWORD err = tx.prepare("DELETE FROM localgroup WHERE rid = ? AND builtin = 0")
                                               .bind(1, static_cast<std::int64_t>(group.rid))
                                               .run())
                       return err;
                     if (const DWORD err = tx.prepare("DELETE FROM member WHERE alias = ?").bind(1, group.rid).run())
                       return err;
                     const std::u16string stored = number(group.rid);
                     if (const DWORD err = tx.prepare("DELETE FROM member WHERE member = ?").bind(1, stored).run())
                       return err;
                     return tx.prepare("DELETE FROM lsa_right WHERE account = ?").bind(1, stored).run();
                   });
}

DWORD LocalAccounts::getGroup(std::u16string_view name, LocalGroupRecord& out) const {
  out = LocalGroupRecord{};
  return readWith(machine_, "NetLocalGroupGetInfo", name,
                  [&](Transaction& tx, const Context& c) { return findGroup(tx, c, name, out); });
}

DWORD LocalAccounts::getGroup(const Sid& sid, LocalGroupRecord& out) const {
  out = LocalGroupRecord{};
  return readWith(machine_, "NetLocalGroupGetInfo", sid.text(),
                  [&](Transaction& tx, const Context& c) { return findGroupBySid(tx, c, sid, out); });
}

DWORD LocalAccounts::setGroup(std::u16string_view name, const std::optional<std::u16string>& newName,
                              const std::optional<std::u16string>& comment) const {
  if (newName && !validName(*newName, 256)) return ERROR_INVALID_ACCOUNT_NAME;
  std::vector<Arg> args{{u"name", std::u16string(name)}};
  if (newName) args.push_back({u"newName", *newName});
  if (comment) args.push_back({u"comment", *comment});
  return writeWith(machine_, "NetLocalGroupSetInfo", name, args, [&](Transaction& tx, const Context& c) -> DWORD {
    LocalGroupRecord group;
    if (const DWORD err = findGroup(tx, c, name, group)) return err;
    if (newName) {
      if (const DWORD err = nameTaken(tx, *newName, -1, group.rid)) return err;
      if (const DWORD err = tx.prepare("UPDATE localgroup SET name = ? WHERE name = ?").bind(1, *newName).bind(2, name).run())
        return err;
    }
    if (comment) {
      const std::u16string current = newName ? *newName : std::u16string(name);
      if (const DWORD err =
              tx.prepare("UPDATE localgroup SET comment = ? WHERE name = ?").bind(1, *comment).bind(2, current).run())
        return err;
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::groups(std::vector<LocalGroupRecord>& out) const {
  out.clear();
  return readWith(machine_, "NetLocalGroupEnum", {}, [&](Transaction& tx, const Context& c) -> DWORD {
    Statement q = tx.prepare("SELECT rid, name, comment, builtin FROM localgroup ORDER BY name");
    while (q.next()) readGroup(q, c, out.emplace_back());
    return q.error();
  });
}

DWORD LocalAccounts::members(std::u16string_view group, std::vector<GroupMember>& out) const {
  out.clear();
  return readWith(machine_, "NetLocalGroupGetMembers", group, [&](Transaction& tx, const Context& c) -> DWORD {
    LocalGroupRecord g;
    if (const DWORD err = findGroup(tx, c, group, g)) return err;
    std::vector<Sid> sids;
    if (const DWORD err = memberSids(tx, c, g.rid, sids)) return err;
    for (const Sid& sid : sids) {
      GroupMember& m = out.emplace_back();
      m.sid = sid;
      AccountName name;
      const DWORD err = lookupSidIn(tx, c, sid, name);
      if (err == ERROR_SUCCESS) {
        m.use = name.use;
        m.domainAndName = name.domain.empty() ? name.name : name.domain + u"\\" + name.name;
      } else if (err == ERROR_NONE_MAPPED) {
        m.use = c.machineSid.isDomainOf(sid) ? SidTypeDeletedAccount : SidTypeUnknown;
      } else {
        return err;
      }
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::addMembers(std::u16string_view group, const std::vector<Sid>& sids) const {
  const std::vector<Arg> args{{u"group", std::u16string(group)}, {u"members", sidList(sids)}};
  return writeWith(machine_, "NetLocalGroupAddMembers", group, args, [&](Transaction& tx, const Context& c) -> DWORD {
    LocalGroupRecord g;
    if (const DWORD err = findGroup(tx, c, group, g)) return err;
    for (const Sid& sid : sids) {
      AccountName name;
      const DWORD err = lookupSidIn(tx, c, sid, name);
      if (err == ERROR_NONE_MAPPED || err == ERROR_INVALID_PARAMETER) return ERROR_NO_SUCH_MEMBER;
      if (err) return err;
      if (name.use == SidTypeAlias || name.use == SidTypeDomain) return ERROR_INVALID_MEMBER;
      Statement insert = tx.prepare(kAddMember);
      insert.bind(1, static_cast<std::int64_t>(g.rid)).bind(2, storedAccount(sid, c.machineSid));
      if (const DWORD e = insert.run()) return e;
      if (tx.changes() == 0) return ERROR_MEMBER_IN_ALIAS;
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::deleteMembers(std::u16string_view group, const std::vector<Sid>& sids) const {
  const std::vector<Arg> args{{u"group", std::u16string(group)}, {u"members", sidList(sids)}};
  return writeWith(machine_, "NetLocalGroupDelMembers", group, args, [&](Transaction& tx, const Context& c) -> DWORD {
    LocalGroupRecord g;
    if (const DWORD err = findGroup(tx, c, group, g)) return err;
    for (const Sid& sid : sids) {
      if (!sid) return ERROR_NO_SUCH_MEMBER;
      Statement remove = tx.prepare("DELETE FROM member WHERE alias = ? AND member = ?");
      remove.bind(1, static_cast<std::int64_t>(g.rid)).bind(2, storedAccount(sid, c.machineSid));
      if (const DWORD e = remove.run()) return e;
      if (tx.changes() == 0) return ERROR_MEMBER_NOT_IN_ALIAS;
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::groupsHolding(const std::vector<Sid>& sids, std::vector<LocalGroupRecord>& out) const {
  out.clear();
  return readWith(machine_, "groupsHolding", {}, [&](Transaction& tx, const Context& c) -> DWORD {
    Statement q = tx.prepare("SELECT rid, name, comment, builtin FROM localgroup ORDER BY name");
    std::vector<LocalGroupRecord> all;
    while (q.next()) readGroup(q, c, all.emplace_back());
    if (const DWORD err = q.error()) return err;
    for (LocalGroupRecord& group : all) {
      std::vector<Sid> members;
      if (const DWORD err = memberSids(tx, c, group.rid, members)) return err;
      if (std::any_of(members.begin(), members.end(),
                      [&](const Sid& m) { return std::find(sids.begin(), sids.end(), m) != sids.end(); }))
        out.push_back(std::move(group));
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::lookupName(std::u16string_view name, AccountName& out) const {
  out = AccountName{};
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  return readWith(machine_, "LookupAccountName", name,
                  [&](Transaction& tx, const Context& c) { return lookupNameIn(tx, c, name, out); });
}

DWORD LocalAccounts::lookupSid(const Sid& sid, AccountName& out) const {
  out = AccountName{};
  if (!sid) return ERROR_INVALID_PARAMETER;
  return readWith(machine_, "LookupAccountSid", sid.text(),
                  [&](Transaction& tx, const Context& c) { return lookupSidIn(tx, c, sid, out); });
}

DWORD LocalAccounts::addRights(const Sid& account, const std::vector<std::u16string>& rights) const {
  if (!account) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> names;
  for (const auto& right : rights) {
    const std::u16string_view canonical = canonicalRightName(right);
    if (canonical.empty()) return ERROR_NO_SUCH_PRIVILEGE;
    names.emplace_back(canonical);
  }
  const std::vector<Arg> args{{u"account", account.text()}, {u"rights", nameList(names)}};
  return writeWith(machine_, "LsaAddAccountRights", account.text(), args, [&](Transaction& tx, const Context& c) -> DWORD {
    for (const auto& right : names) {
      Statement insert = tx.prepare(kAddRight);
      if (const DWORD err = insert.bind(1, storedAccount(account, c.machineSid)).bind(2, right).run()) return err;
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::removeRights(const Sid& account, const std::vector<std::u16string>& rights, bool all) const {
  if (!account) return ERROR_INVALID_PARAMETER;
  for (const auto& right : rights)
    if (canonicalRightName(right).empty()) return ERROR_NO_SUCH_PRIVILEGE;
  const std::vector<Arg> args{{u"account", account.text()}, {u"rights", all ? u"*" : nameList(rights)}};
  return writeWith(machine_, "LsaRemoveAccountRights", account.text(), args,
                   [&](Transaction& tx, const Context& c) -> DWORD {
                     const std::u16string stored = storedAccount(account, c.machineSid);
                     if (all) return tx.prepare("DELETE FROM lsa_right WHERE account = ?").bind(1, stored).run();
                     for (const auto& right : rights) {
                       Statement remove = tx.prepare("DELETE FROM lsa_right WHERE account = ? AND right = ?");
                       if (const DWORD err = remove.bind(1, stored).bind(2, right).run()) return err;
                     }
                     return ERROR_SUCCESS;
                   });
}

DWORD LocalAccounts::rights(const Sid& account, std::vector<std::u16string>& out) const {
  out.clear();
  if (!account) return ERROR_INVALID_PARAMETER;
  return readWith(machine_, "LsaEnumerateAccountRights", account.text(), [&](Transaction& tx, const Context& c) -> DWORD {
    Statement q = tx.prepare("SELECT right FROM lsa_right WHERE account = ? ORDER BY seq");
    q.bind(1, storedAccount(account, c.machineSid));
    while (q.next()) out.push_back(q.text(0));
    if (const DWORD err = q.error()) return err;
    return out.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::accountsWithRight(std::u16string_view right, std::vector<Sid>& out) const {
  out.clear();
  if (canonicalRightName(right).empty()) return ERROR_NO_SUCH_PRIVILEGE;
  return readWith(machine_, "LsaEnumerateAccountsWithUserRight", right, [&](Transaction& tx, const Context& c) -> DWORD {
    Statement q = tx.prepare("SELECT account FROM lsa_right WHERE right = ? ORDER BY seq");
    q.bind(1, right);
    while (q.next())
      if (const Sid sid = accountOfStored(q.text(0), c.machineSid)) out.push_back(sid);
    return q.error();
  });
}

DWORD LocalAccounts::rightsOf(const std::vector<Sid>& sids, std::vector<std::u16string>& out) const {
  out.clear();
  return readWith(machine_, "rightsOf", {}, [&](Transaction& tx, const Context& c) -> DWORD {
    for (const Sid& sid : sids) {
      Statement q = tx.prepare("SELECT right FROM lsa_right WHERE account = ? ORDER BY seq");
      q.bind(1, storedAccount(sid, c.machineSid));
      while (q.next()) {
        std::u16string right = q.text(0);
        if (std::none_of(out.begin(), out.end(), [&](const auto& r) { return sameName(r, right); }))
          out.push_back(std::move(right));
      }
      if (const DWORD err = q.error()) return err;
    }
    return ERROR_SUCCESS;
  });
}

DWORD LocalAccounts::lockoutThreshold(DWORD& out) const {
  out = 0;
  return readWith(machine_, "lockoutThreshold", {}, [&](Transaction& tx, const Context&) -> DWORD {
    Statement q = tx.prepare("SELECT lockoutThreshold FROM account_domain LIMIT 1");
    if (q.next() && !q.isNull(0)) out = static_cast<DWORD>(q.integer(0));
    return q.error();
  });
}

DWORD LocalAccounts::setLockoutThreshold(DWORD threshold) const {
  return writeWith(machine_, "setLockoutThreshold", {}, {{u"threshold", number(threshold)}},
                   [&](Transaction& tx, const Context&) -> DWORD {
                     return tx.prepare("UPDATE account_domain SET lockoutThreshold = ?")
                         .bind(1, static_cast<std::int64_t>(threshold))
                         .run();
                   });
}

DWORD LocalAccounts::lockoutPolicy(LockoutPolicy& out) const {
  out = LockoutPolicy{};
  return readWith(machine_, "NetUserModalsGet", {},
                  [&](Transaction& tx, const Context&) { return loadLockoutPolicy(tx, out); });
}

DWORD LocalAccounts::setLockoutPolicy(const LockoutPolicy& policy) const {
  if (policy.durationSeconds != 0 && policy.durationSeconds < policy.windowSeconds) return ERROR_INVALID_PARAMETER;
  return writeWith(machine_, "NetUserModalsSet", {},
                   {{u"threshold", number(policy.threshold)}, {u"duration", number(policy.durationSeconds)},
                    {u"window", number(policy.windowSeconds)}},
                   [&](Transaction& tx, const Context&) -> DWORD {
                     return tx.prepare("UPDATE account_domain SET lockoutThreshold = ?, lockoutDuration = ?, "
                                       "lockoutObservationWindow = ?")
                         .bind(1, static_cast<std::int64_t>(policy.threshold))
                         .bind(2, static_cast<std::int64_t>(policy.durationSeconds))
                         .bind(3, static_cast<std::int64_t>(policy.windowSeconds))
                         .run();
                   });
}

namespace {

LockoutRule ruleOf(const LockoutPolicy& policy) {
  return {policy.threshold, policy.windowSeconds * kFileTimeSecond, policy.durationSeconds * kFileTimeSecond};
}

// A user by name, or by relative id when `byRid` is set: the one a logon read stays the same account
// whatever it is renamed to meanwhile.
struct UserKey {
  std::u16string_view name;
  std::optional<DWORD> byRid;
};

DWORD loadLockout(Transaction& tx, const UserKey& user, LockoutRule& rule, LockoutState& out, std::int64_t& rid,
                  std::int64_t& flags) {
  out = LockoutState{};
  LockoutPolicy policy;
  if (const DWORD err = loadLockoutPolicy(tx, policy)) return err;
  rule = ruleOf(policy);
  Statement q = tx.prepare(std::string("SELECT rid, flags, badPasswordCount, badPasswordTime, lockoutTime FROM user WHERE ") +
                           (user.byRid ? "rid = ?" : "name = ?"));
  if (user.byRid) q.bind(1, static_cast<std::int64_t>(*user.byRid));
  else q.bind(1, user.name);
  if (!q.next()) return q.error() ? q.error() : NERR_UserNotFound;
  rid = q.integer(0);
  flags = q.integer(1);
  out.count = static_cast<DWORD>(std::clamp<std::int64_t>(q.integer(2), 0, 0xFFFFFFFF));
  out.lastFailure = static_cast<ULONGLONG>(q.integer(3));
  out.locked = (flags & UF_LOCKOUT) != 0;
  out.lockedAt = q.isNull(4) ? 0 : static_cast<ULONGLONG>(q.integer(4));
  return q.run();
}

// The user's row of wrong passwords as the lock-out rule left it; with `logonAt`, a successful logon's
// bookkeeping in the same write.
DWORD writeLockout(Transaction& tx, std::int64_t rid, std::int64_t flags, const LockoutState& after,
                   ULONGLONG logonAt = 0) {
  flags = after.locked ? (flags | UF_LOCKOUT) : (flags & ~static_cast<std::int64_t>(UF_LOCKOUT));
  Statement update = tx.prepare(
      logonAt ? "UPDATE user SET flags = ?, badPasswordCount = ?, badPasswordTime = ?, lockoutTime = ?, lastLogon = ?, "
                "logonCount = logonCount + 1 WHERE rid = ?"
              : "UPDATE user SET flags = ?, badPasswordCount = ?, badPasswordTime = ?, lockoutTime = ? WHERE rid = ?");
  update.bind(1, flags).bind(2, static_cast<std::int64_t>(after.count)).bind(3, static_cast<std::int64_t>(after.lastFailure));
  if (after.lockedAt) update.bind(4, static_cast<std::int64_t>(after.lockedAt));
  else update.bindNull(4);
  if (logonAt) update.bind(5, static_cast<std::int64_t>(logonAt));
  return update.bind(logonAt ? 6 : 5, rid).run();
}

DWORD readLockout(const Machine& m, const UserKey& user, LockoutRule& rule, LockoutState& out) {
  return readWith(m, "lockout", user.name, [&](Transaction& tx, const Context&) -> DWORD {
    std::int64_t rid = 0, flags = 0;
    return loadLockout(tx, user, rule, out, rid, flags);
  });
}

DWORD writeLogonOutcome(const Machine& m, const UserKey& user, bool right) {
  return writeWith(m, right ? "clearBadPasswords" : "badPassword", user.name, {{u"name", std::u16string(user.name)}},
                   [&](Transaction& tx, const Context&) -> DWORD {
                     LockoutRule rule;
                     LockoutState before;
                     std::int64_t rid = 0, flags = 0;
                     if (const DWORD err = loadLockout(tx, user, rule, before, rid, flags)) return err;
                     const LockoutState after = afterLogon(rule, before, right, machine::fileTimeNow());
                     if (after == before) return ERROR_SUCCESS;
                     return writeLockout(tx, rid, flags, after);
                   });
}

DWORD recordLogonOf(const Machine& m, const UserKey& user) {
  const std::u16string_view name = user.name;
  return writeWith(m, "logon", name, {{u"name", std::u16string(name)}}, [&](Transaction& tx, const Context&) -> DWORD {
    LockoutRule rule;
    LockoutState before;
    std::int64_t rid = 0, flags = 0;
    if (const DWORD err = loadLockout(tx, user, rule, before, rid, flags)) return err;
    // The right password's row as the lock-out rule makes it, in the logon's one write: a lock-out that
    // still holds (the built-in Administrator's console) stays, one that ran its time ends.
    const ULONGLONG now = machine::fileTimeNow();
    return writeLockout(tx, rid, flags, afterLogon(rule, before, true, now), now);
  });
}

}  // namespace

DWORD LocalAccounts::lockout(std::u16string_view name, LockoutRule& rule, LockoutState& out) const {
  return readLockout(machine_, {name, std::nullopt}, rule, out);
}

DWORD LocalAccounts::lockout(DWORD rid, std::u16string_view name, LockoutRule& rule, LockoutState& out) const {
  return readLockout(machine_, {name, rid}, rule, out);
}

DWORD LocalAccounts::recordLogonOutcome(std::u16string_view name, bool right) const {
  return writeLogonOutcome(machine_, {name, std::nullopt}, right);
}

DWORD LocalAccounts::recordLogonOutcome(DWORD rid, std::u16string_view name, bool right) const {
  return writeLogonOutcome(machine_, {name, rid}, right);
}

DWORD LocalAccounts::recordLogon(std::u16string_view name) const {
  return recordLogonOf(machine_, {name, std::nullopt});
}

DWORD LocalAccounts::recordLogon(DWORD rid, std::u16string_view name) const {
  return recordLogonOf(machine_, {name, rid});
}

DWORD LocalAccounts::clearBadPasswords(std::u16string_view name) const {
  LockoutRule rule;
  LockoutState state;
  if (const DWORD err = lockout(name, rule, state)) return err;
  if (afterLogon(rule, state, true, machine::fileTimeNow()) == state) return ERROR_SUCCESS;
  return recordLogonOutcome(name, true);
}

}  // namespace kes::accounts
