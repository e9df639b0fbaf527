#include "platform/machine/identity.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include "platform/directory/directory.h"
#include "platform/machine/directoryjoin.h"
#include "platform/directory/writer.h"
#include "platform/fs/root.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/registry/registry.h"
#include "platform/sync/readingscope.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"

namespace kes::embedded {
extern const std::string_view identitySeed;
}

namespace kes::machine {
namespace {

std::atomic<DomainPasswordCheck> domainPasswordCheck{nullptr};

using registry::Hive;
using registry::Key;
using registry::Registry;

constexpr Column kIdentityColumns[] = {
    {"joinStatus", ColumnType::Integer, false, false, "2"},
    {"domainName", ColumnType::Text, false, false, "\"WORKGROUP\""},
    {"dnsDomainName", ColumnType::Text, false, false, "\"\""},
    {"domainSid", ColumnType::Sid},
    {"site", ColumnType::Text, false, false, "\"\""},
    {"productType", ColumnType::Integer, false, false, "1"},
    {"suiteMask", ColumnType::Integer, false, false, "256"},
    {"architecture", ColumnType::Integer, false, false, "9"},
    {"serverComment", ColumnType::Text, false, false, "\"\""},
    {"installTime", ColumnType::Time, false, false, "\"2012-03-01T09:00:00Z\""},
    {"lastBoot", ColumnType::Time, false, false, "\"2013-01-07T07:30:00Z\""},
    {"bootMode", ColumnType::Integer, false, false, "0"},
};

constexpr Table kIdentityTables[] = {{"identity", kIdentityColumns}};

constexpr std::u16string_view kWorkgroup = u"WORKGROUP";
constexpr std::u16string_view kDefaultSite = u"Default-First-Site-Name";
constexpr std::u16string_view kComputerNameKey = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName";
constexpr std::u16string_view kTcpipKey = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr std::u16string_view kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kWindowsKey = u"SYSTEM\\CurrentControlSet\\Control\\Windows";
constexpr DWORD kServerTrustAccount = 0x2000;

// The Linux host's own architecture and boot time.
DWORD seedHostIdentity(Transaction& tx) {
  utsname uts{};
  std::int64_t architecture = PROCESSOR_ARCHITECTURE_AMD64;
  if (::uname(&uts) == 0) {
    const std::string_view machine = uts.machine;
    if (machine == "aarch64" || machine == "arm64")
      architecture = PROCESSOR_ARCHITECTURE_ARM64;
    else if (machine.starts_with("arm"))
      architecture = PROCESSOR_ARCHITECTURE_ARM;
    else if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86"))
      architecture = PROCESSOR_ARCHITECTURE_INTEL;
  }
  Statement update = tx.prepare("UPDATE identity SET architecture = ?");
  update.bind(1, architecture);
  if (const DWORD err = update.run()) return err;

  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    std::istringstream words(line);
    std::string name;
    std::int64_t seconds = 0;
    if (words >> name >> seconds && name == "btime" && seconds > 0)
      return tx.prepare("UPDATE identity SET lastBoot = ?")
          .bind(1, win32::kFileTimeUnixEpoch + seconds * 10000000LL)
          .run();
  }
  return ERROR_SUCCESS;
}

constexpr Facility kIdentityFacility{"identity", 1, kIdentityTables, {}, seedHostIdentity};

struct JoinDirectoryHolder {
  std::mutex mu;
  std::shared_ptr<JoinDirectory> directory = std::make_shared<directory::DirectoryJoinWriter>();
};

JoinDirectoryHolder& joinDirectoryHolder() {
  static JoinDirectoryHolder* h = new JoinDirectoryHolder;  // outlives every user, even those in other statics
  return *h;
}

std::shared_ptr<JoinDirectory> joinDirectory() {
  auto& h = joinDirectoryHolder();
  std::lock_guard lock(h.mu);
  return h.directory;
}

bool isAsciiAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool validNetbiosName(std::u16string_view name) {
  if (name.empty() || name.size() > MAX_COMPUTERNAME_LENGTH || name.back() == u' ') return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|,~!@#$%^&'.(){} ").find(c) != std::u16string_view::npos)
      return false;
  return true;
}

bool validDnsLabel(std::u16string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') return false;
  return std::all_of(label.begin(), label.end(), [](char16_t c) { return isAsciiAlnum(c) || c == u'-'; });
}

bool validDnsDomain(std::u16string_view domain) {
  if (domain.empty()) return true;
  if (domain.size() > 255) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find(u'.', start);
    if (!validDnsLabel(domain.substr(start, dot == std::u16string_view::npos ? dot : dot - start))) return false;
    if (dot == std::u16string_view::npos) return true;
    start = dot + 1;
  }
}

// The NetBIOS name Windows derives from a DNS host name.
std::u16string netbiosOf(std::u16string_view hostname) {
  return text::toUpper(hostname.substr(0, MAX_COMPUTERNAME_LENGTH));
}

std::u16string sidText(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8 || b[0] != 1 || bytes.size() != 8u + 4u * b[1]) return {};
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | b[i];
  std::string out = "S-1-" + std::to_string(authority);
  for (unsigned i = 0; i < b[1]; ++i) {
    const unsigned char* p = b + 8 + 4 * i;
    out += "-" + std::to_string(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                std::uint32_t(p[3]) << 24);
  }
  return text::toUtf16(out);
}

// What the directory knows of one domain.
struct DomainFacts {
  std::shared_ptr<const directory::Directory> directory;
  const directory::DirectoryDomain* domain = nullptr;
  std::u16string netbios;
  std::u16string dns;
  std::u16string forest;
  std::u16string sid;
};

std::u16string dnsNameOf(const directory::DirectoryEntry& entry) {
  std::u16string dns;
  for (const auto& rdn : entry.name().rdns())
    for (const auto& attribute : rdn)
      if (text::equalsNoCase(attribute.type, u"DC")) dns += (dns.empty() ? u"" : u".") + attribute.value;
  return dns;
}

// ERROR_NO_SUCH_DOMAIN when the directory has no domain of that NetBIOS or DNS name.
DWORD findDomain(std::u16string_view name, DomainFacts& out) {
  const directory::DirectoryLoad load = directory::networkDirectory();
  if (!load) return load.error;
  out.directory = load.directory;
  const auto& entries = load.directory->entries();
  for (const auto& d : load.directory->domains()) {
    const auto& entry = entries[d.entry];
    if (!text::equalsNoCase(d.netbiosName, name) && !text::equalsNoCase(dnsNameOf(entry), name)) continue;
    out.domain = &d;
    out.netbios = d.netbiosName;
    out.dns = dnsNameOf(entry);
    const auto& sids = entry.values(u"objectSid");
    out.sid = sids.empty() ? std::u16string() : sidText(sids.front());
    // The forest is named by the topmost domain above this one.
    out.forest = out.dns;
    std::size_t depth = entry.name().rdns().size();
    for (const auto& other : load.directory->domains()) {
      const auto& top = entries[other.entry];
      if (top.name().rdns().size() < depth && entry.name().isWithin(top.name())) {
        depth = top.name().rdns().size();
        out.forest = dnsNameOf(top);
      }
    }
    return ERROR_SUCCESS;
  }
  return ERROR_NO_SUCH_DOMAIN;
}

// The account is one of the domain's users and the password is its own; no account acts as the caller.
DWORD checkCredentials(const DomainFacts& d, std::u16string_view account, std::u16string_view password) {
  if (account.empty()) return ERROR_SUCCESS;
  const directory::DirectoryEntry* user = nullptr;
  if (const std::size_t slash = account.find(u'\\'); slash != std::u16string_view::npos) {
    const std::u16string_view domain = account.substr(0, slash);
    if (text::equalsNoCase(domain, d.netbios) || text::equalsNoCase(domain, d.dns))
      user = d.directory->findAccount(*d.domain, account.substr(slash + 1));
  } else if (account.find(u'@') != std::u16string_view::npos) {
    for (const auto& entry : d.directory->entries())
      if (text::equalsNoCase(entry.text(u"userPrincipalName"), account) && d.directory->domainOf(entry) == d.domain)
        user = &entry;
  } else {
    user = d.directory->findAccount(*d.domain, account);
  }
  if (!user || user->hasClass(u"computer") || !user->hasClass(u"user")) return ERROR_LOGON_FAILURE;
  // Checked at the account's gate, which counts it as any logon's password.
  const DomainPasswordCheck check = domainPasswordCheck.load();
  if (!check) return ERROR_LOGON_FAILURE;
  const DWORD checked = check(d.netbios, user->text(u"sAMAccountName"), password);
  return checked == ERROR_NONE_MAPPED ? ERROR_LOGON_FAILURE : checked;
}

DWORD readRow(Transaction& tx, IdentityRecord& out) {
  Statement q = tx.prepare(
      "SELECT joinStatus, domainName, dnsDomainName, domainSid, site, productType, suiteMask, architecture, "
      "serverComment, installTime, lastBoot, bootMode FROM identity LIMIT 1");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  out.joinStatus = static_cast<NETSETUP_JOIN_STATUS>(q.integer(0));
  out.domainName = q.text(1);
  out.dnsDomainName = q.text(2);
  out.domainSid = q.text(3);
  out.site = q.text(4);
  out.productType = static_cast<BYTE>(q.integer(5));
  out.suiteMask = static_cast<WORD>(q.integer(6));
  out.architecture = static_cast<WORD>(q.integer(7));
  out.serverComment = q.text(8);
  out.installTime = static_cast<ULONGLONG>(q.integer(9));
  out.lastBoot = static_cast<ULONGLONG>(q.integer(10));
  out.bootMode = static_cast<DWORD>(q.integer(11));
  return q.run();
}

DWORD openKey(const Registry& reg, std::u16string_view path, REGSAM access, Key& out) {
  return access == KEY_READ ? reg.openKey(Hive::LocalMachine, path, access, out)
                            : reg.createKey(Hive::LocalMachine, path, access, out);
}

DWORD readValue(const Registry& reg, std::u16string_view path, std::u16string_view name, std::u16string& out) {
  out.clear();
  Key key;
  if (const DWORD err = openKey(reg, path, KEY_READ, key)) return err;
  return key.getString(name, out);
}

DWORD writeValue(const Registry& reg, std::u16string_view path, std::u16string_view name, std::u16string_view value) {
  Key key;
  if (const DWORD err = openKey(reg, path, KEY_WRITE, key)) return err;
  return key.setString(name, value);
}

// A missing value reads as empty: a store seeded without it still answers.
std::u16string readOrEmpty(const Registry& reg, std::u16string_view path, std::u16string_view name) {
  std::u16string out;
  readValue(reg, path, name, out);
  return out;
}

struct Names {
  std::u16string netbios, hostname, domain;
};

// The host name and domain are read through one handle of their key: names are asked for on every call.
Names namesOf(const Registry& m, std::u16string_view netbiosKey, std::u16string_view hostValue,
              std::u16string_view domainValue) {
  Names names{readOrEmpty(m, std::u16string(kComputerNameKey) + u"\\" + std::u16string(netbiosKey), u"ComputerName"),
              {}, {}};
  Key tcpip;
  if (openKey(m, kTcpipKey, KEY_READ, tcpip) == ERROR_SUCCESS) {
    tcpip.getString(hostValue, names.hostname);
    tcpip.getString(domainValue, names.domain);
  }
  return names;
}

Names activeNames(const Registry& m) { return namesOf(m, u"ActiveComputerName", u"Hostname", u"Domain"); }

Names pendingNames(const Registry& m) { return namesOf(m, u"ComputerName", u"NV Hostname", u"NV Domain"); }

}  // namespace

struct IdentityReading::State {
  Machine machine;
  ULONGLONG sinceMs = 0;  // on the process's clock, which a test moves
  std::optional<IdentityRecord> row;
  std::optional<Names> names;
  std::optional<OSVERSIONINFOEXW> version;

  void forget() {
    row.reset();
    names.reset();
    version.reset();
  }
};

namespace {

thread_local IdentityReading::State* reading = nullptr;

// The thread's reading of this computer, with what it has read while that is fresh enough; nullptr
// outside one.
IdentityReading::State* readingOf(const Machine& machine) {
  IdentityReading::State* r = reading;
  if (!r || &r->machine.store() != &machine.store()) return nullptr;
  if ((r->row || r->names || r->version) &&
      steadyNowMs() - r->sinceMs >= static_cast<ULONGLONG>(sync::ReadingScope::kHoldFor.count()))
    r->forget();
  return r;
}

void keep(IdentityReading::State& r) {
  if (!r.row && !r.names && !r.version) r.sinceMs = steadyNowMs();
}

// A change on this thread: what its reading holds of the computer may be stale.
void forgetReading(const Machine& machine) {
  if (IdentityReading::State* r = reading; r && &r->machine.store() == &machine.store()) r->forget();
}

DWORD readRowOnce(Transaction& tx, const Machine& machine, IdentityRecord& out) {
  IdentityReading::State* r = readingOf(machine);
  if (r && r->row) {
    out = *r->row;
    return ERROR_SUCCESS;
  }
  const DWORD err = readRow(tx, out);
  if (r && err == ERROR_SUCCESS) {
    keep(*r);
    r->row = out;
  }
  return err;
}

Names activeNamesOnce(const Machine& machine, const Registry& reg) {
  IdentityReading::State* r = readingOf(machine);
  if (r && r->names) return *r->names;
  Names names = activeNames(reg);
  if (r) {
    keep(*r);
    r->names = names;
  }
  return names;
}

DWORD setPendingHostname(const Registry& m, std::u16string_view hostname) {
  if (const DWORD err = writeValue(m, kTcpipKey, u"NV Hostname", hostname)) return err;
  return writeValue(m, std::u16string(kComputerNameKey) + u"\\ComputerName", u"ComputerName", netbiosOf(hostname));
}

DWORD parseNumber(std::u16string_view text, DWORD& out) {
  const std::string s = text::toUtf8(text);
  out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// The condition's answer for one comparison (-1, 0, 1 of actual against wanted).
bool meets(int order, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return order == 0;
    case VER_GREATER: return order > 0;
    case VER_GREATER_EQUAL: return order >= 0;
    case VER_LESS: return order < 0;
    case VER_LESS_EQUAL: return order <= 0;
    default: return false;
  }
}

template <typename T>
int compare(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

BYTE conditionOf(ULONGLONG mask, DWORD typeBit) {
  for (unsigned i = 0; i < 8; ++i)
    if (typeBit == (1u << i)) return static_cast<BYTE>((mask >> (i * 3)) & 0x7);
  return 0;
}

}  // namespace

bool checkDomainPasswordsWith(DomainPasswordCheck check) {
  domainPasswordCheck.store(check);
  return true;
}

const Facility& identityFacility() { return machine::seededFacility<kIdentityFacility, embedded::identitySeed>(); }
[[maybe_unused]] const bool identityFacilityRegistered = machine::registerFacility(identityFacility);

void setJoinDirectory(std::shared_ptr<JoinDirectory> directory) {
  auto& h = joinDirectoryHolder();
  std::lock_guard lock(h.mu);
  h.directory = std::move(directory);
}

IdentityReading::IdentityReading(const Machine& machine) {
  if (!machine || (reading && &reading->machine.store() == &machine.store())) return;
  state_ = std::make_unique<State>();
  state_->machine = machine;
  outer_ = reading;
  reading = state_.get();
}

IdentityReading::~IdentityReading() {
  if (state_) reading = outer_;
}

DWORD ComputerIdentity::open(std::u16string_view computer, ComputerIdentity& out) { return machine::openHandle(computer, out); }

DWORD ComputerIdentity::read(IdentityRecord& out) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(identityFacility(), "read", {}, [&](Transaction& tx) { return readRowOnce(tx, machine_, out); });
}

DWORD ComputerIdentity::getComputerNameEx(DWORD format, std::u16string& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (format > ComputerNamePhysicalDnsFullyQualified) return ERROR_INVALID_PARAMETER;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  return machine_.read(identityFacility(), "GetComputerNameEx", {}, [&](Transaction&) -> DWORD {
    const Names names = activeNamesOnce(machine_, reg);
    switch (format) {
      case ComputerNameNetBIOS:
      case ComputerNamePhysicalNetBIOS: out = names.netbios; break;
      case ComputerNameDnsHostname:
      case ComputerNamePhysicalDnsHostname: out = names.hostname; break;
      case ComputerNameDnsDomain:
      case ComputerNamePhysicalDnsDomain: out = names.domain; break;
      default: out = names.domain.empty() ? names.hostname : names.hostname + u"." + names.domain;
    }
    return ERROR_SUCCESS;
  });
}

DWORD ComputerIdentity::setComputerNameEx(DWORD format, std::u16string_view name) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  switch (format) {
    case ComputerNamePhysicalNetBIOS:
      if (!validNetbiosName(name)) return ERROR_INVALID_COMPUTERNAME;
      break;
    case ComputerNamePhysicalDnsHostname:
      if (!validDnsLabel(name)) return ERROR_INVALID_COMPUTERNAME;
      break;
    case ComputerNamePhysicalDnsDomain:
      if (!validDnsDomain(name)) return ERROR_INVALID_PARAMETER;
      break;
    default: return ERROR_INVALID_PARAMETER;
  }
  const std::vector<Arg> args{{u"format", text::toUtf16(std::to_string(format))}, {u"name", std::u16string(name)}};
  const DWORD err = machine_.write(identityFacility(), "SetComputerNameEx", name, args, [&](Transaction&) -> DWORD {
    switch (format) {
      case ComputerNamePhysicalNetBIOS:
        return writeValue(reg, std::u16string(kComputerNameKey) + u"\\ComputerName", u"ComputerName",
                          text::toUpper(name));
      case ComputerNamePhysicalDnsHostname: return setPendingHostname(reg, name);
      default: return writeValue(reg, kTcpipKey, u"NV Domain", name);
    }
  });
  forgetReading(machine_);
  return err;
}

DWORD ComputerIdentity::boot(DWORD bootMode) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = machine_.prepare(identityFacility())) return err;
  const std::vector<Arg> args = {{u"bootMode", text::toUtf16(std::to_string(bootMode))}};
  const DWORD err = machine_.write(identityFacility(), "boot", {}, args, [&](Transaction& tx) -> DWORD {
    return tx.prepare("UPDATE identity SET lastBoot = ?, bootMode = ?")
        .bind(1, static_cast<std::int64_t>(fileTimeNow()))
        .bind(2, static_cast<std::int64_t>(bootMode))
        .run();
  });
  forgetReading(machine_);
  return err;
}

DWORD ComputerIdentity::applyPendingNames() const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  const Names active = activeNames(reg), pending = pendingNames(reg);
  if (std::tie(active.netbios, active.hostname, active.domain) ==
      std::tie(pending.netbios, pending.hostname, pending.domain))
    return ERROR_SUCCESS;
  const std::vector<Arg> args{
      {u"netbios", pending.netbios}, {u"hostname", pending.hostname}, {u"domain", pending.domain}};
  const DWORD err = machine_.write(identityFacility(), "applyPendingNames", {}, args, [&](Transaction&) -> DWORD {
    if (const DWORD err = writeValue(reg, std::u16string(kComputerNameKey) + u"\\ActiveComputerName", u"ComputerName",
                                     pending.netbios))
      return err;
    if (const DWORD err = writeValue(reg, kTcpipKey, u"Hostname", pending.hostname)) return err;
    return writeValue(reg, kTcpipKey, u"Domain", pending.domain);
  });
  forgetReading(machine_);
  // The network finds the renamed computer in the folder it always had.
  if (err == ERROR_SUCCESS && !text::equalsNoCase(active.netbios, pending.netbios))
    return fs::addMachineAlias(pending.netbios, machine_.folder());
  return err;
}

DWORD ComputerIdentity::getVersionEx(OSVERSIONINFOEXW& out) const {
  out = OSVERSIONINFOEXW{};
  out.dwOSVersionInfoSize = sizeof out;
  if (!machine_) return ERROR_INVALID_HANDLE;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  IdentityReading::State* const r = readingOf(machine_);
  return machine_.read(identityFacility(), "GetVersionEx", {}, [&](Transaction& tx) -> DWORD {
    if (r && r->version) {
      out = *r->version;
      return ERROR_SUCCESS;
    }
    IdentityRecord identity;
    if (const DWORD err = readRowOnce(tx, machine_, identity)) return err;
    Key current;
    if (const DWORD err = openKey(reg, kCurrentVersionKey, KEY_READ, current)) return err;
    // All its values in one read: callers go on to read more of them, which it then answers.
    registry::KeyValues values;
    values.read(current);
    const auto text = [&](std::u16string_view name) {
      registry::Value value;
      std::u16string out;
      if (values.queryValue(name, value) != ERROR_SUCCESS || value.toString(out) != ERROR_SUCCESS) out.clear();
      return out;
    };
    const std::u16string version = text(u"CurrentVersion");
    const std::size_t dot = version.find(u'.');
    if (parseNumber(version.substr(0, dot), out.dwMajorVersion) ||
        (dot != std::u16string::npos && parseNumber(version.substr(dot + 1), out.dwMinorVersion)) ||
        parseNumber(text(u"CurrentBuildNumber"), out.dwBuildNumber))
      return ERROR_REGISTRY_CORRUPT;
    const std::u16string csd = text(u"CSDVersion").substr(0, std::size(out.szCSDVersion) - 1);
    std::copy(csd.begin(), csd.end(), out.szCSDVersion);
    Key windows;
    const DWORD servicePack = openKey(reg, kWindowsKey, KEY_READ, windows) ? 0 : windows.readDword(u"CSDVersion", 0);
    out.dwPlatformId = VER_PLATFORM_WIN32_NT;
    out.wServicePackMajor = static_cast<WORD>((servicePack >> 8) & 0xFF);
    out.wServicePackMinor = static_cast<WORD>(servicePack & 0xFF);
    out.wSuiteMask = identity.suiteMask;
    out.wProductType = identity.productType;
    if (r) {
      keep(*r);
      r->version = out;
    }
    return ERROR_SUCCESS;
  });
}

DWORD ComputerIdentity::verifyVersionInfo(const OSVERSIONINFOEXW& wanted, DWORD typeMask,
                                          ULONGLONG conditionMask) const {
  if (typeMask == 0 || conditionMask == 0) return ERROR_BAD_ARGUMENTS;
  OSVERSIONINFOEXW actual;
  if (const DWORD err = getVersionEx(actual)) return err;

  // Major, minor and service-pack numbers are one version, compared from the most significant part that
  // is asked for, under that part's condition.
  constexpr DWORD kVersionParts[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
  const DWORD actualParts[] = {actual.dwMajorVersion, actual.dwMinorVersion, actual.wServicePackMajor,
                               actual.wServicePackMinor};
  const DWORD wantedParts[] = {wanted.dwMajorVersion, wanted.dwMinorVersion, wanted.wServicePackMajor,
                               wanted.wServicePackMinor};
  BYTE versionCondition = 0;
  int order = 0;
  for (std::size_t i = 0; i < std::size(kVersionParts); ++i) {
    if (!(typeMask & kVersionParts[i])) continue;
    if (!versionCondition) versionCondition = conditionOf(conditionMask, kVersionParts[i]);
    if (order == 0) order = compare(actualParts[i], wantedParts[i]);
  }
  if (versionCondition && !meets(order, versionCondition)) return ERROR_OLD_WIN_VERSION;

  if ((typeMask & VER_BUILDNUMBER) &&
      !meets(compare(actual.dwBuildNumber, wanted.dwBuildNumber), conditionOf(conditionMask, VER_BUILDNUMBER)))
    return ERROR_OLD_WIN_VERSION;
  if ((typeMask & VER_PLATFORMID) &&
      !meets(compare(actual.dwPlatformId, wanted.dwPlatformId), conditionOf(conditionMask, VER_PLATFORMID)))
    return ERROR_OLD_WIN_VERSION;
  if ((typeMask & VER_PRODUCT_TYPE) &&
      !meets(compare(actual.wProductType, wanted.wProductType), conditionOf(conditionMask, VER_PRODUCT_TYPE)))
    return ERROR_OLD_WIN_VERSION;
  if (typeMask & VER_SUITENAME) {
    const BYTE condition = conditionOf(conditionMask, VER_SUITENAME);
    const WORD common = actual.wSuiteMask & wanted.wSuiteMask;
    const bool ok = condition == VER_OR ? (common != 0 || wanted.wSuiteMask == 0) : common == wanted.wSuiteMask;
    if (!ok) return ERROR_OLD_WIN_VERSION;
  }
  return ERROR_SUCCESS;
}

DWORD ComputerIdentity::netWkstaGetInfo(WKSTA_INFO_100& out) const {
  WKSTA_INFO_101 info;
  if (const DWORD err = netWkstaGetInfo(info)) return err;
  out = {info.wki101_platform_id, info.wki101_computername, info.wki101_langroup, info.wki101_ver_major,
         info.wki101_ver_minor};
  return ERROR_SUCCESS;
}

DWORD ComputerIdentity::netWkstaGetInfo(WKSTA_INFO_101& out) const {
  out = WKSTA_INFO_101{};
  OSVERSIONINFOEXW version;
  if (const DWORD err = getVersionEx(version)) return err;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  return machine_.read(identityFacility(), "NetWkstaGetInfo", {}, [&](Transaction& tx) -> DWORD {
    IdentityRecord identity;
    if (const DWORD err = readRowOnce(tx, machine_, identity)) return err;
    out.wki101_computername = activeNamesOnce(machine_, reg).netbios;
    out.wki101_langroup = identity.domainName;
    out.wki101_ver_major = version.dwMajorVersion;
    out.wki101_ver_minor = version.dwMinorVersion;
    out.wki101_lanroot = readOrEmpty(reg, kCurrentVersionKey, u"SystemRoot");
    return ERROR_SUCCESS;
  });
}

DWORD ComputerIdentity::netServerGetInfo(SERVER_INFO_101& out) const {
  out = SERVER_INFO_101{};
  OSVERSIONINFOEXW version;
  if (const DWORD err = getVersionEx(version)) return err;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  return machine_.read(identityFacility(), "NetServerGetInfo", {}, [&](Transaction& tx) -> DWORD {
    IdentityRecord identity;
    if (const DWORD err = readRowOnce(tx, machine_, identity)) return err;
    out.sv101_name = activeNamesOnce(machine_, reg).netbios;
    out.sv101_version_major = version.dwMajorVersion;
    out.sv101_version_minor = version.dwMinorVersion;
    out.sv101_type = SV_TYPE_WORKSTATION | SV_TYPE_SERVER;
    if (identity.productType == VER_NT_WORKSTATION)
      out.sv101_type |= SV_TYPE_NT;
    else
      out.sv101_type |= SV_TYPE_SERVER_NT;
    if (identity.productType == VER_NT_DOMAIN_CONTROLLER)
      out.sv101_type |= SV_TYPE_DOMAIN_CTRL;
    else if (identity.joinStatus == NetSetupDomainName)
      out.sv101_type |= SV_TYPE_DOMAIN_MEMBER;
    out.sv101_comment = identity.serverComment;
    return ERROR_SUCCESS;
  });
}

DWORD ComputerIdentity::netGetJoinInformation(std::u16string& name, NETSETUP_JOIN_STATUS& status) const {
  name.clear();
  status = NetSetupUnknownStatus;
  IdentityRecord identity;
  if (const DWORD err = read(identity)) return err;
  name = identity.domainName;
  status = identity.joinStatus;
  return ERROR_SUCCESS;
}

DWORD ComputerIdentity::netJoinDomain(std::u16string_view domain, std::u16string_view accountOu,
                                      std::u16string_view account, std::u16string_view password, DWORD options) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (domain.empty()) return ERROR_INVALID_PARAMETER;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  const std::vector<Arg> args{{u"domain", std::u16string(domain)},
                              {u"accountOu", std::u16string(accountOu)},
                              {u"account", std::u16string(account)},
                              {u"password", std::u16string(password)},
                              {u"options", text::toUtf16(std::to_string(options))}};
  const DWORD result = machine_.write(identityFacility(), "NetJoinDomain", domain, args, [&](Transaction& tx) -> DWORD {
    IdentityRecord identity;
    if (const DWORD err = readRow(tx, identity)) return err;
    if (identity.joinStatus == NetSetupDomainName) return NERR_SetupAlreadyJoined;
    if (!(options & NETSETUP_JOIN_DOMAIN)) {
      if (!validNetbiosName(domain)) return ERROR_INVALID_NAME;
      return tx
          .prepare(
              "UPDATE identity SET joinStatus = 2, domainName = ?, dnsDomainName = '', domainSid = NULL, "
              "site = ''")
          .bind(1, text::toUpper(domain))
          .run();
    }
    DomainFacts facts;
    if (const DWORD err = findDomain(domain, facts)) return err;
    if (const DWORD err = checkCredentials(facts, account, password)) return err;
    if (options & NETSETUP_ACCT_CREATE)
      if (const auto writer = joinDirectory())
        if (const DWORD err = writer->createComputerAccount(facts.netbios, activeNames(reg).netbios, accountOu))
          return err;
    if (const DWORD err = writeValue(reg, kTcpipKey, u"NV Domain", facts.dns)) return err;
    Statement update =
        tx.prepare("UPDATE identity SET joinStatus = 3, domainName = ?, dnsDomainName = ?, domainSid = ?, site = ?");
    update.bind(1, facts.netbios).bind(2, facts.dns).bind(4, kDefaultSite);
    if (facts.sid.empty())
      update.bindNull(3);
    else
      update.bind(3, facts.sid);
    return update.run();
  });
  forgetReading(machine_);
  return result;
}

DWORD ComputerIdentity::netUnjoinDomain(std::u16string_view account, std::u16string_view password,
                                        DWORD options) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  const std::vector<Arg> args{{u"account", std::u16string(account)},
                              {u"password", std::u16string(password)},
                              {u"options", text::toUtf16(std::to_string(options))}};
  const DWORD result = machine_.write(identityFacility(), "NetUnjoinDomain", {}, args, [&](Transaction& tx) -> DWORD {
    IdentityRecord identity;
    if (const DWORD err = readRow(tx, identity)) return err;
    if (identity.joinStatus != NetSetupDomainName) return NERR_SetupNotJoined;
    if (identity.productType == VER_NT_DOMAIN_CONTROLLER) return NERR_SetupDomainController;
    if (!account.empty() || (options & NETSETUP_ACCT_DELETE)) {
      DomainFacts facts;
      if (const DWORD err = findDomain(identity.domainName, facts)) return err;
      if (const DWORD err = checkCredentials(facts, account, password)) return err;
      if (options & NETSETUP_ACCT_DELETE)
        if (const auto writer = joinDirectory())
          if (const DWORD err = writer->disableComputerAccount(facts.netbios, activeNames(reg).netbios)) return err;
    }
    return tx
        .prepare(
            "UPDATE identity SET joinStatus = 2, domainName = ?, dnsDomainName = '', domainSid = NULL, "
            "site = ''")
        .bind(1, kWorkgroup)
        .run();
  });
  forgetReading(machine_);
  return result;
}

DWORD ComputerIdentity::netRenameMachineInDomain(std::u16string_view newName, std::u16string_view account,
                                                 std::u16string_view password, DWORD options) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!validDnsLabel(newName)) return ERROR_INVALID_COMPUTERNAME;
  Registry reg;
  if (const DWORD err = machine_.registry(reg)) return err;
  const std::vector<Arg> args{{u"newName", std::u16string(newName)},
                              {u"account", std::u16string(account)},
                              {u"password", std::u16string(password)},
                              {u"options", text::toUtf16(std::to_string(options))}};
  const DWORD result = machine_.write(identityFacility(), "NetRenameMachineInDomain", newName, args, [&](Transaction& tx) -> DWORD {
    IdentityRecord identity;
    if (const DWORD err = readRow(tx, identity)) return err;
    if (identity.joinStatus != NetSetupDomainName) return NERR_SetupNotJoined;
    DomainFacts facts;
    if (const DWORD err = findDomain(identity.domainName, facts)) return err;
    if (const DWORD err = checkCredentials(facts, account, password)) return err;
    if (options & NETSETUP_ACCT_CREATE)
      if (const auto writer = joinDirectory())
        if (const DWORD err =
                writer->renameComputerAccount(facts.netbios, activeNames(reg).netbios, netbiosOf(newName)))
          return err;
    return setPendingHostname(reg, newName);
  });
  forgetReading(machine_);
  return result;
}

DWORD ComputerIdentity::lsaPrimaryDomain(PolicyPrimaryDomainInfo& out) const {
  out = {};
  IdentityRecord identity;
  if (const DWORD err = read(identity)) return err;
  out.name = identity.domainName;
  if (identity.joinStatus == NetSetupDomainName) out.sid = identity.domainSid;
  return ERROR_SUCCESS;
}

DWORD ComputerIdentity::lsaDnsDomain(PolicyDnsDomainInfo& out) const {
  out = {};
  IdentityRecord identity;
  if (const DWORD err = read(identity)) return err;
  out.name = identity.domainName;
  if (identity.joinStatus != NetSetupDomainName) return ERROR_SUCCESS;
  out.dnsDomainName = identity.dnsDomainName;
  out.sid = identity.domainSid;
  DomainFacts facts;
  out.dnsForestName = findDomain(identity.domainName, facts) ? identity.dnsDomainName : facts.forest;
  return ERROR_SUCCESS;
}

DWORD ComputerIdentity::netGetAnyDCName(std::u16string_view domain, std::u16string& out) const {
  out.clear();
  std::u16string name(domain);
  if (name.empty()) {
    IdentityRecord identity;
    if (const DWORD err = read(identity)) return err;
    if (identity.joinStatus != NetSetupDomainName) return NERR_DCNotFound;
    name = identity.domainName;
  }
  DomainFacts facts;
  if (const DWORD err = findDomain(name, facts)) return err;
  for (const auto& entry : facts.directory->entries()) {
    if (!entry.hasClass(u"computer") || facts.directory->domainOf(entry) != facts.domain) continue;
    DWORD control = 0;
    if (parseNumber(entry.text(u"userAccountControl"), control) || !(control & kServerTrustAccount)) continue;
    std::u16string account = entry.text(u"sAMAccountName");
    if (account.ends_with(u'$')) account.pop_back();
    out = u"\\\\" + text::toUpper(account);
    return ERROR_SUCCESS;
  }
  return NERR_DCNotFound;
}

DWORD ComputerIdentity::netGetDCName(std::u16string_view domain, std::u16string& out) const {
  const DWORD err = netGetAnyDCName(domain, out);
  return err == ERROR_NO_SUCH_DOMAIN ? NERR_DCNotFound : err;
}

}  // namespace kes::machine
