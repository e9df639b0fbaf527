#include "agent/protocol/ntlmusers.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/provider.h>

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
    if (!entry.hasClass(u"user") || entry.hasClass(u"computer")) continue;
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
    if (const std::string hash = NtHashHex(u.password); !hash.empty())
      text += u.domain + "\\" + u.user + ":0::" + hash + ":::\n";
    text += u.domain + ":" + u.user + ":" + u.password + "\n";
  }
  return kes::fs::writeNtlmUserText(file, text);
}

std::string NtHashHex(std::string_view password) {
  // MD4 is in the legacy provider alone: loaded once, into a library context of its own, and kept.
  static EVP_MD* const md4 = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context || !OSSL_PROVIDER_load(context, "legacy")) return static_cast<EVP_MD*>(nullptr);
    return EVP_MD_fetch(context, "MD4", nullptr);
  }();
  if (!md4) return {};
  const std::u16string wide = CoreObjects::StringToWString(password);
  std::string bytes;
  for (char16_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, md4, nullptr)) return {};
  std::fill(bytes.begin(), bytes.end(), '\0');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace kes::agent
