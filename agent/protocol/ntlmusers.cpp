#include "agent/protocol/ntlmusers.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/textutil.h"
#include "platform/directory/directory.h"
#include "platform/fs/ntlmusers.h"

namespace kes::agent {

namespace {

bool Storable(const std::string& text) { return text.find_first_of(":\r\n") == std::string::npos && !text.empty(); }

void Add(std::vector<NtlmUser>& out, std::string domain, std::string user, std::string password) {
  if (Storable(domain) && Storable(user) && password.find_first_of("\r\n") == std::string::npos)
    out.push_back({std::move(domain), std::move(user), std::move(password)});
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
      Add(out, computer, record.value("name").toString().toStdString(), record.value("password").toString().toStdString());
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
        CoreObjects::WStringToString(entry.text(u"sAMAccountName")), *plain);
  }
  return out;
}

DWORD WriteNtlmUsers(const std::filesystem::path& file, const std::vector<NtlmUser>& users) {
  std::string text;
  for (const NtlmUser& u : users) {
    text += kes::fs::ntHashLine(u.domain, u.user, u.password);
    text += u.domain + ":" + u.user + ":" + u.password + "\n";
  }
  return kes::fs::writeNtlmUserText(file, text);
}

namespace {

struct OwnFile {
  std::mutex lock;
  std::filesystem::path network, own;
  struct stat seen {};  // the network file as last read
  std::u16string computer, domain;
  bool written = false;
};
OwnFile& Own() {
  static OwnFile own;
  return own;
}

// A line's domain and name: "DOMAIN:name:password" or the hash form "DOMAIN\\name:0::HASH:::".
bool LineAccount(std::string_view line, std::u16string& domain, std::u16string& name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::size_t slash = line.substr(0, colon).find('\\');
  const std::size_t end = slash == std::string_view::npos ? colon : slash;
  domain = CoreObjects::StringToWString(line.substr(0, end));
  if (slash != std::string_view::npos) {
    name = CoreObjects::StringToWString(line.substr(slash + 1, colon - slash - 1));
    return true;
  }
  const std::size_t second = line.find(':', colon + 1);
  if (second == std::string_view::npos) return false;
  name = CoreObjects::StringToWString(line.substr(colon + 1, second - colon - 1));
  return true;
}

}  // namespace

std::string OwnNtlmUserText(std::string_view network, std::u16string_view computer, std::u16string_view domain) {
  std::string own, members, account;
  const std::u16string self = std::u16string(computer) + u"$";
  for (std::size_t at = 0; at < network.size();) {
    std::size_t end = network.find('\n', at);
    end = end == std::string_view::npos ? network.size() : end + 1;
    const std::string_view line = network.substr(at, end - at);
    at = end;
    std::u16string lineDomain, name;
    if (!LineAccount(line, lineDomain, name)) continue;
    std::string text(line);
    if (text.back() != '\n') text += '\n';
    if (CoreObjects::EqualsNoCaseW(lineDomain, computer)) own += text;
    else if (!domain.empty() && CoreObjects::EqualsNoCaseW(lineDomain, domain)) members += text;
    else if (CoreObjects::EqualsNoCaseW(name, self)) account += text;
  }
  return own + members + account;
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

DWORD RefreshOwnNtlmUsers(std::u16string_view computer, std::u16string_view domain) {
  OwnFile& state = Own();
  std::lock_guard hold(state.lock);
  if (state.own.empty()) return 0;
  struct stat now {};
  // A network file that cannot be read leaves the computer's own file as it is.
  if (::stat(state.network.c_str(), &now) != 0) return 0;
  if (state.written && now.st_ino == state.seen.st_ino && now.st_size == state.seen.st_size &&
      now.st_mtim.tv_sec == state.seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == state.seen.st_mtim.tv_nsec &&
      state.computer == computer && state.domain == domain)
    return 0;
  if (const DWORD error = kes::fs::writeNtlmUserText(state.own, OwnNtlmUserText(ReadFile(state.network), computer, domain)))
    return error;
  state.seen = now;
  state.computer = computer;
  state.domain = domain;
  state.written = true;
  return 0;
}

}  // namespace kes::agent
