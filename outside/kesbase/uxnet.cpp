#include "outside/kesbase/uxnet.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "outside/kesbase/uxnetadsibase.h"
#include "outside/kesbase/widetext.h"
#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
#include "platform/accounts/ntview.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"

namespace {

namespace dir = kes::directory;

constexpr HRESULT kServerDown = HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
constexpr HRESULT kNetNoSuchObject = HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT);

struct ProcessServer {
  std::mutex lock;
  std::u16string server;
  DWORD status = ERROR_SUCCESS;
};

ProcessServer& processServer() {
  static ProcessServer state;
  return state;
}

using Entries = std::vector<std::unique_ptr<ADSNETOBJECT>>;

std::int32_t typeOf(const dir::DirectoryEntry& entry) {
  if (entry.hasClass(u"computer")) return ADSNETOBJECT_COMPUTER;
  if (entry.hasClass(u"group")) return ADSNETOBJECT_GROUP;
  if (entry.hasClass(u"contact")) return ADSNETOBJECT_CONTACT;
  if (entry.hasClass(u"user")) return ADSNETOBJECT_USER;
  if (entry.hasClass(u"organizationalUnit")) return ADSNETOBJECT_OU;
  if (entry.hasClass(u"domainDNS") || entry.hasClass(u"domain")) return ADSNETOBJECT_DOMAIN;
  if (entry.hasClass(u"container")) return ADSNETOBJECT_CONTAINER;
  return ADSNETOBJECT_OTHER;
}

std::u16string withoutDollar(std::u16string name) {
  if (!name.empty() && name.back() == u'$') name.pop_back();
  return name;
}

// "kestrava.test/Staff/Anna Berg": the domain's DNS name, then each name below its root, "/" escaped.
std::u16string canonicalName(const dir::Directory& directory, const dir::DirectoryEntry& entry) {
  const dir::DirectoryDomain* domain = directory.domainOf(entry);
  const std::vector<dir::Rdn>& rdns = entry.name().rdns();
  std::size_t below = rdns.size();
  std::u16string out;
  if (domain) {
    out = dir::dnsNameOf(directory, *domain);
    below = rdns.size() - directory.entries()[domain->entry].name().rdns().size();
    if (below == 0) return out + u'/';
  }
  for (std::size_t i = below; i-- > 0;) {
    if (!out.empty()) out += u'/';
    for (char16_t c : rdns[i].front().value) {
      if (c == u'/') out += u'\\';
      out += c;
    }
  }
  return out;
}

HRESULT listDirectory(const dir::Dn& base, int flag, Entries& out) {
  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return HRESULT_FROM_WIN32(load.error);
  if (!load.directory->find(base)) return kNetNoSuchObject;
  Entries found;
  for (const dir::DirectoryEntry* entry :
       load.directory->search(base, flag ? dir::SearchScope::Subtree : dir::SearchScope::OneLevel))
    found.push_back(kesbase::DescribeDirectoryObject(*load.directory, *entry));
  out = std::move(found);
  return S_OK;
}

HRESULT listDomainAccounts(const dir::NtObject& domain, Entries& out) {
  const dir::Directory& directory = *domain.directory;
  Entries found;
  for (const dir::DirectoryEntry& entry : directory.entries()) {
    const dir::DirectoryDomain* owner = directory.domainOf(entry);
    if (!owner || &directory.entries()[owner->entry] != domain.entry || entry.text(u"sAMAccountName").empty()) continue;
    std::unique_ptr<ADSNETOBJECT> object = kesbase::DescribeDirectoryObject(directory, entry);
    if (object->m_Type != ADSNETOBJECT_USER && object->m_Type != ADSNETOBJECT_COMPUTER &&
        object->m_Type != ADSNETOBJECT_GROUP)
      continue;
    object->m_Name = kesbase::ToQString(withoutDollar(entry.text(u"sAMAccountName")));
    found.push_back(std::move(object));
  }
  out = std::move(found);
  return S_OK;
}

HRESULT listWorkgroup(const dir::NtObject& workgroup, Entries& out) {
  std::vector<std::u16string> computers;
  if (const DWORD error = dir::workgroupComputers(workgroup.domain, computers)) return HRESULT_FROM_WIN32(error);
  Entries found;
  for (const std::u16string& computer : computers)
    found.push_back(kesbase::DescribeRootComputer(workgroup.domain, computer));
  out = std::move(found);
  return S_OK;
}

}  // namespace

std::unique_ptr<ADSNETOBJECT> kesbase::DescribeDirectoryObject(const dir::Directory& directory,
                                                               const dir::DirectoryEntry& entry) {
  auto object = std::make_unique<ADSNETOBJECT>();
  object->m_Type = typeOf(entry);
  object->m_Name = kesbase::ToQString(entry.leafName());
  object->m_DN = kesbase::ToQString(entry.dn());
  const dir::DirectoryDomain* domain = directory.domainOf(entry);
  const std::u16string sam = entry.text(u"sAMAccountName");
  if (object->m_Type == ADSNETOBJECT_COMPUTER)
    object->m_NTName = kesbase::ToQString(withoutDollar(sam.empty() ? entry.leafName() : sam));
  else if (object->m_Type == ADSNETOBJECT_DOMAIN && domain)
    object->m_NTName = kesbase::ToQString(domain->netbiosName);
  else if (!sam.empty() && domain)
    object->m_NTName = kesbase::ToQString(domain->netbiosName + u'\\' + sam);
  const std::u16string display = entry.text(u"displayName");
  object->m_DisplayName = display.empty() ? object->m_Name : kesbase::ToQString(display);
  object->m_CanonicalName = kesbase::ToQString(canonicalName(directory, entry));
  const std::vector<std::string>& classes = entry.values(u"objectClass");
  if (!classes.empty()) object->m_ObjectClass = QString::fromUtf8(classes.back());
  object->m_Description = kesbase::ToQString(entry.text(u"description"));
  return object;
}

std::unique_ptr<ADSNETOBJECT> kesbase::DescribeRootComputer(const std::u16string& domain, const std::u16string& computer) {
  auto object = std::make_unique<ADSNETOBJECT>();
  object->m_Type = ADSNETOBJECT_COMPUTER;
  object->m_Name = object->m_NTName = object->m_DisplayName = kesbase::ToQString(computer);
  object->m_CanonicalName = kesbase::ToQString(domain + u'/' + computer);
  object->m_ObjectClass = QStringLiteral("computer");
  kes::machine::ComputerIdentity identity;
  kes::machine::IdentityRecord record;
  if (kes::machine::ComputerIdentity::open(computer, identity) == ERROR_SUCCESS && identity.read(record) == ERROR_SUCCESS)
    object->m_Description = kesbase::ToQString(record.serverComment);
  return object;
}

Uxnet::Uxnet() = default;

bool Uxnet::IsBindstring(const QString& text) {
  for (const QLatin1StringView prefix : {QLatin1StringView("LDAP://"), QLatin1StringView("WinNT://")})
    if (text.size() > prefix.size() && text.startsWith(prefix, Qt::CaseInsensitive)) return true;
  return false;
}

Uxnet::Uxnet(const char16_t* server) : processServer_(false) {
  QString domain;
  serverStatus_ = UxNetADSIbase::ValidateLDAPServer(server, &domain);
}

HRESULT Uxnet::NetEnumObjects(int, const char16_t* path, Entries* entries, int flag) {
  if (!path || !entries) return E_INVALIDARG;
  if (serverStatus_ != ERROR_SUCCESS) return HRESULT_FROM_WIN32(serverStatus_);
  const std::u16string_view text(path, kes::text::length(path));

  const bool bindString = text.find(u"://") != std::u16string_view::npos;
  dir::AdsPath parsed;
  if (bindString) {
    const dir::AdsPathResult result = dir::parseAdsPath(text);
    if (!result) return E_ADS_BAD_PATHNAME;
    parsed = result.path;
  } else {
    std::optional<dir::Dn> dn = dir::Dn::parse(text);
    if (!dn) return E_ADS_BAD_PATHNAME;
    parsed.object = std::move(*dn);
  }

  if (parsed.provider == dir::AdsPath::Provider::WinNT) {
    dir::NtObject object;
    if (const DWORD error = dir::resolveNtPath(text, object)) return HRESULT_FROM_WIN32(error);
    if (object.kind == dir::NtObject::Kind::Domain) return listDomainAccounts(object, *entries);
    if (object.kind == dir::NtObject::Kind::Workgroup) return listWorkgroup(object, *entries);
    return E_ADS_BAD_PATHNAME;
  }

  if (!parsed.server.empty()) {
    QString domain;
    if (const DWORD error = UxNetADSIbase::ValidateLDAPServer(parsed.server.c_str(), &domain))
      return HRESULT_FROM_WIN32(error);
  } else if (processServer_) {
    QString server;
    if (const HRESULT hr = GetLDAPServer(&server); hr != S_OK) return hr;
  }
  if (parsed.object.empty()) return E_ADS_BAD_PATHNAME;
  return listDirectory(parsed.object, flag, *entries);
}

HRESULT Uxnet::SetLDAPServer(const char16_t* server) {
  const std::u16string text = server ? std::u16string(server, kes::text::length(server)) : std::u16string();
  DWORD status = ERROR_SUCCESS;
  if (!text.empty()) {
    QString domain;
    status = UxNetADSIbase::ValidateLDAPServer(text.c_str(), &domain);
  }
  ProcessServer& state = processServer();
  const std::lock_guard guard(state.lock);
  state.server = text;
  state.status = status;
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT Uxnet::GetLDAPServer(QString* server) {
  if (!server) return E_INVALIDARG;
  ProcessServer& state = processServer();
  const std::lock_guard guard(state.lock);
  if (state.status != ERROR_SUCCESS) return kServerDown;
  *server = kesbase::ToQString(state.server);
  return S_OK;
}
