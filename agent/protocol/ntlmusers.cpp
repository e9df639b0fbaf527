#include "agent/protocol/ntlmusers.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <mutex>
#include <span>
#include <sstream>

#include "core/textutil.h"
#include "platform/accounts/sid.h"
#include "platform/directory/directory.h"
#include "platform/fs/ntlmusers.h"
#include "platform/text/utf.h"

namespace kes::agent {

namespace {

void Add(std::vector<NtlmUser>& out, std::string domain, std::string user, std::string password, std::uint32_t rid) {
  out.push_back({std::move(domain), std::move(user), std::move(password), rid});
}

std::uint32_t RidOf(const kes::directory::DirectoryEntry& entry) {
  const auto& sids = entry.values(u"objectSid");
  kes::accounts::Sid sid;
  if (!sids.empty())
    kes::accounts::Sid::fromBytes(std::span(reinterpret_cast<const BYTE*>(sids.front().data()), sids.front().size()), sid);
  return sid.rid();
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<NtlmUser> CollectNtlmUsers(const std::filesystem::path& root) {
  std::vector<NtlmUser> out;
  std::vector<std::filesystem::path> hosts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "hosts", ec))
    if (entry.is_directory(ec)) hosts.push_back(entry.path());
  std::sort(hosts.begin(), hosts.end());
  for (const auto& host : hosts) {
    const std::string text = ReadFile(host / "seed" / "accounts.json");
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    std::string computer = host.filename().string();
    std::transform(computer.begin(), computer.end(), computer.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const QJsonValue& user : document.object().value("user").toArray()) {
      const QJsonObject record = user.toObject();
      if (!record.contains("password")) continue;
      Add(out, computer, record.value("name").toString().toStdString(), record.value("password").toString().toStdString(),
          static_cast<std::uint32_t>(record.value("rid").toInteger()));
    }
  }
  const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root / "directory.ldif");
  if (!load) return out;
  for (const auto& entry : load.directory->entries()) {
    // A computer's line ("NAME$") is the account its agent logs on to central servers with.
    if (!entry.hasClass(u"user")) continue;
    const auto* domain = load.directory->domainOf(entry);
    const auto& passwords = entry.values(u"userPassword");
    // A value the directory's writer stored is a salted hash, no password.
    const auto plain = std::find_if(passwords.begin(), passwords.end(),
                                    [](const std::string& p) { return !p.starts_with("{SSHA256}"); });
    if (!domain || plain == passwords.end()) continue;
    Add(out, CoreObjects::WStringToString(domain->netbiosName),
        CoreObjects::WStringToString(entry.text(u"sAMAccountName")), *plain, RidOf(entry));
  }
  return out;
}

void AddDirectoryRids(const std::filesystem::path& root, std::vector<NtlmUser>& users) {
  const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root / "directory.ldif");
  if (!load) return;
  for (NtlmUser& user : users) {
    const kes::directory::DirectoryDomain* domain = user.rid ? nullptr : load.directory->domain(kes::text::toUtf16(user.domain));
    const kes::directory::DirectoryEntry* entry =
        domain ? load.directory->findAccount(*domain, kes::text::toUtf16(user.user)) : nullptr;
    if (entry && (entry->hasClass(u"user") || entry->hasClass(u"computer"))) user.rid = RidOf(*entry);
  }
}

DWORD WriteNtlmUsers(const std::filesystem::path& file, const std::vector<NtlmUser>& users, std::string* why) {
  std::vector<kes::fs::NtlmFileEntry> accounts;
  std::string leftOut;
  for (const NtlmUser& u : users) {
    const std::optional<kes::fs::NtlmFileEntry> account =
        kes::fs::ntlmAccount(kes::text::toUtf16(u.domain), kes::text::toUtf16(u.user), kes::text::toUtf16(u.password));
    if (account) {
      accounts.push_back(*account);
      accounts.back().id = std::to_string(u.rid);
    } else leftOut += (leftOut.empty() ? "" : ", ") + u.domain + "\\" + u.user;
  }
  kes::fs::keepFirstOfEachAccount(accounts);
  std::string failure;
  const DWORD error = kes::fs::writeNtlmUsers(file, accounts, &failure);
  if (why) {
    *why = error ? failure : std::string();
    if (!leftOut.empty())
      *why += (why->empty() ? "" : "\n") + std::string("Left out of the NTLM user file (a name or password it cannot carry; "
                                                       "no network logon): ") + leftOut + ".";
  }
  return error;
}

namespace {

struct OwnFile {
  std::shared_mutex lock;
  std::filesystem::path network, own;
  struct stat seen {};  // the network file as last read
  std::u16string computer, domain;
  bool written = false;
};
OwnFile& Own() {
  static OwnFile own;
  return own;
}

}  // namespace

std::vector<kes::fs::NtlmFileEntry> OwnNtlmUsers(std::string_view network, std::u16string_view computer,
                                                std::u16string_view domain) {
  std::vector<kes::fs::NtlmFileEntry> own, members, account;
  const std::u16string self = std::u16string(computer) + u"$";
  for (kes::fs::NtlmFileEntry& entry : kes::fs::ntlmAccounts(network)) {
    if (entry.domain.empty()) continue;
    const std::u16string lineDomain = CoreObjects::StringToWString(entry.domain);
    if (CoreObjects::EqualsNoCaseW(lineDomain, computer)) own.push_back(std::move(entry));
    else if (!domain.empty() && CoreObjects::EqualsNoCaseW(lineDomain, domain)) members.push_back(std::move(entry));
    else if (CoreObjects::EqualsNoCaseW(CoreObjects::StringToWString(entry.name), self)) account.push_back(std::move(entry));
  }
  own.insert(own.end(), members.begin(), members.end());
  own.insert(own.end(), account.begin(), account.end());
  return own;
}

std::string OwnNtlmUserText(std::string_view network, std::u16string_view computer, std::u16string_view domain) {
  return kes::fs::ntlmUserText(OwnNtlmUsers(network, computer, domain));
}

void UseOwnNtlmUsers(std::u16string_view computer) {
  const char* network = std::getenv("NTLM_USER_FILE");
  if (!network || !*network || computer.empty()) return;
  OwnFile& state = Own();
  state.network = network;
  state.own = state.network;
  state.own += "." + CoreObjects::WStringToString(std::u16string(computer));
  ::setenv("KESTRAVA_NETWORK_NTLM_USERS", state.network.c_str(), 1);
  ::setenv("NTLM_USER_FILE", state.own.c_str(), 1);
}

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The same file, unchanged: a rewrite in place of the same length moves its change time, which no writer
// sets back, once the file system's clock has ticked; the writers replace the file by a rename, which
// gives it another inode.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

DWORD RefreshOwnNtlmUsers(std::u16string_view computer, std::u16string_view domain) {
  OwnFile& state = Own();
  std::unique_lock hold(state.lock);
  if (state.own.empty()) return 0;
  struct stat now {};
  if (::stat(state.network.c_str(), &now) != 0 && errno == ENOENT) return 0;
  if (state.written && SameFile(now, state.seen) && state.computer == computer && state.domain == domain) return 0;
  std::string network;
  if (const DWORD error = kes::fs::readNtlmUserFile(state.network, network, now))
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  std::string why;
  if (const DWORD error = kes::fs::writeNtlmUsers(state.own, OwnNtlmUsers(network, computer, domain), &why)) {
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    return error;
  }
  state.seen = now;
  state.computer = computer;
  state.domain = domain;
  state.written = true;
  return 0;
}

std::shared_lock<std::shared_mutex> HoldOwnNtlmUsers() { return std::shared_lock(Own().lock); }

namespace {

bool LineIs(const std::filesystem::path& file, std::u16string_view domain, std::u16string_view user,
            std::u16string_view accountDomain, std::uint32_t rid) {
  std::string text;
  struct stat held {};
  if (kes::fs::readNtlmUserFile(file, text, held)) return false;
  for (const kes::fs::NtlmFileEntry& line : kes::fs::readNtlmUserText(text).entries) {
    const std::u16string lineDomain = kes::text::toUtf16(line.domain);
    // A line without a domain is the package's for any domain: it must be the account's too.
    if (!kes::text::equalsNoCase(kes::text::toUtf16(line.name), user) ||
        (!domain.empty() && !lineDomain.empty() && !kes::text::equalsNoCase(lineDomain, domain)))
      continue;
    return !line.ntHash.empty() && kes::text::equalsNoCase(lineDomain, accountDomain) && line.id == std::to_string(rid);
  }
  return false;
}

}  // namespace

bool OwnNtlmLineIs(std::u16string_view domain, std::u16string_view user, std::u16string_view accountDomain,
                   std::uint32_t rid) {
  const OwnFile& state = Own();
  return state.own.empty() || LineIs(state.own, domain, user, accountDomain, rid);
}

bool NetworkNtlmLineIs(std::u16string_view domain, std::u16string_view user, std::uint32_t rid) {
  const char* file = std::getenv("NTLM_USER_FILE");
  return !file || !*file || LineIs(file, domain, user, domain, rid);
}

}  // namespace kes::agent
