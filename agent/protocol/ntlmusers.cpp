#include "agent/protocol/ntlmusers.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <fstream>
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

}  // namespace kes::agent
