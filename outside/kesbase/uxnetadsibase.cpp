#include "outside/kesbase/uxnetadsibase.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "outside/kesbase/widetext.h"
#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
#include "platform/machine/machine.h"
#include "platform/network/names.h"
#include "platform/power/power.h"
#include "platform/text/utf.h"

namespace {

namespace dir = kes::directory;

DWORD ntNameOfLdapObject(const dir::Dn& object, QString* account) {
  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return load.error;
  const dir::DirectoryEntry* entry = load.directory->find(object);
  if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
  const dir::DirectoryDomain* domain = load.directory->domainOf(*entry);
  const std::u16string sam = entry->text(u"sAMAccountName");
  if (!domain || sam.empty()) return ERROR_DS_NAME_ERROR_NO_MAPPING;
  *account = kesbase::ToQString(domain->netbiosName + u'\\' + sam);
  return ERROR_SUCCESS;
}

constexpr unsigned long kServerTrustAccount = 0x2000;
constexpr ULONGLONG kNever = 0x7FFFFFFFFFFFFFFFull;
constexpr HRESULT kNoSuchObject = HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT);

std::u16string_view view(const char16_t* text) { return {text, kes::text::length(text)}; }

bool sharesAddress(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::u16string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

// The directory's computer the server names: by its name or DNS host name, or by an address of its
// machine root.
const dir::DirectoryEntry* serverEntry(const dir::Directory& directory, std::u16string_view server,
                                       const std::vector<std::u16string>& addresses, std::u16string& root) {
  std::vector<std::u16string> roots;
  kes::machine::Machine::computers(roots);
  for (const dir::DirectoryEntry* entry : directory.ofClass(u"computer")) {
    std::u16string name = entry->text(u"sAMAccountName");
    if (!name.empty() && name.back() == u'$') name.pop_back();
    if (name.empty()) continue;
    const auto found = std::find_if(roots.begin(), roots.end(),
                                    [&](const std::u16string& r) { return kes::text::equalsNoCase(r, name); });
    root = found == roots.end() ? std::u16string() : *found;
    if (kes::text::equalsNoCase(server, name) || kes::text::equalsNoCase(server, entry->text(u"dNSHostName")))
      return entry;
    std::vector<std::u16string> own;
    if (!root.empty() && kes::network::resolveName(root, own) == ERROR_SUCCESS && sharesAddress(own, addresses))
      return entry;
  }
  root.clear();
  return nullptr;
}

bool controllerAnswers(const std::u16string& root) {
  kes::power::Power power;
  bool answers = false;
  return !root.empty() && kes::power::Power::open(root, power) == ERROR_SUCCESS &&
         power.answers(answers) == ERROR_SUCCESS && answers;
}

std::optional<std::uint32_t> ipv4(std::u16string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    unsigned part = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 3; ++i, ++digits) part = part * 10 + (text[i] - u'0');
    if (digits == 0 || part > 255) return std::nullopt;
    value = (value << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != u'.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

QString ipv4Text(std::uint32_t value) {
  return QStringLiteral("%1.%2.%3.%4").arg(value >> 24).arg((value >> 16) & 0xFF).arg((value >> 8) & 0xFF).arg(value & 0xFF);
}

// The first and last host address of "a.b.c.d/n"; the directory refused any other name at load.
bool hostRange(std::u16string_view subnet, QString& first, QString& last) {
  const std::size_t slash = subnet.find(u'/');
  if (slash == std::u16string_view::npos) return false;
  const std::optional<std::uint32_t> network = ipv4(subnet.substr(0, slash));
  const QString bits = kesbase::ToQString(subnet.substr(slash + 1));
  bool ok = false;
  const unsigned prefix = bits.toUInt(&ok);
  if (!network || !ok || prefix > 32) return false;
  const std::uint32_t hostMask = prefix == 0 ? 0xFFFFFFFFu : (prefix == 32 ? 0u : (0xFFFFFFFFu >> prefix));
  const std::uint32_t low = *network & ~hostMask;
  const std::uint32_t high = low | hostMask;
  first = ipv4Text(prefix >= 31 ? low : low + 1);
  last = ipv4Text(prefix >= 31 ? high : high - 1);
  return true;
}

std::optional<dir::Dn> siteName(std::u16string_view text) {
  if (text.size() >= 7 && kes::text::equalsNoCase(text.substr(0, 7), u"LDAP://")) {
    const dir::AdsPathResult parsed = dir::parseAdsPath(text);
    if (!parsed || parsed.path.object.empty()) return std::nullopt;
    return parsed.path.object;
  }
  return dir::Dn::parse(text);
}

}  // namespace

DWORD UxNetADSIbase::ADNT_toADPath(const char16_t* account, QString* path) {
  if (!account || !path) return ERROR_INVALID_PARAMETER;
  const std::u16string_view name(account, kes::text::length(account));
  const std::size_t slash = name.find(u'\\');
  if (slash == std::u16string_view::npos || slash == 0 || slash + 1 == name.size() ||
      name.find(u'\\', slash + 1) != std::u16string_view::npos)
    return ERROR_INVALID_ACCOUNT_NAME;

  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return load.error;
  const dir::DirectoryDomain* domain = load.directory->domain(name.substr(0, slash));
  if (!domain) return ERROR_NO_SUCH_DOMAIN;
  const dir::DirectoryEntry* entry = load.directory->findAccount(*domain, name.substr(slash + 1));
  if (!entry) return ERROR_NONE_MAPPED;
  *path = kesbase::ToQString(entry->dn());
  return ERROR_SUCCESS;
}

DWORD UxNetADSIbase::ADPath_toNTPath(const char16_t* path, QString* account) {
  if (!path || !account) return ERROR_INVALID_PARAMETER;
  const dir::AdsPathResult parsed = dir::parseAdsPath(std::u16string_view(path, kes::text::length(path)));
  if (!parsed) return parsed.error;
  if (parsed.path.provider == dir::AdsPath::Provider::Ldap) {
    if (parsed.path.object.empty()) return ERROR_BAD_PATHNAME;
    return ntNameOfLdapObject(parsed.path.object, account);
  }
  const std::vector<std::u16string>& names = parsed.path.names;
  if (names.size() < 2) return ERROR_DS_NAME_ERROR_NO_MAPPING;
  *account = kesbase::ToQString(names[names.size() - 2] + u'\\' + names.back());
  return ERROR_SUCCESS;
}

DWORD UxNetADSIbase::ValidateLDAPServer(const char16_t* server, QString* domain) {
  if (!domain) return ERROR_INVALID_PARAMETER;
  const std::u16string_view name = server ? view(server) : std::u16string_view();
  if (name.empty()) return ERROR_BAD_NETPATH;
  std::vector<std::u16string> addresses;
  if (kes::network::resolveName(name, addresses) != ERROR_SUCCESS) return ERROR_BAD_NETPATH;

  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return load.error;
  std::u16string root;
  const dir::DirectoryEntry* entry = serverEntry(*load.directory, name, addresses, root);
  if (!entry) return ERROR_DS_SERVER_DOWN;
  const unsigned long control = kesbase::ToQString(entry->text(u"userAccountControl")).toULong();
  const dir::DirectoryDomain* owner = load.directory->domainOf(*entry);
  if (!(control & kServerTrustAccount) || !owner || !controllerAnswers(root)) return ERROR_DS_SERVER_DOWN;
  *domain = kesbase::ToQString(dir::dnsNameOf(*load.directory, *owner));
  return ERROR_SUCCESS;
}

HRESULT UxNetADSIbase::QuerySiteSubnets(const char16_t* site, std::vector<SITE_SUBNET>* subnets) {
  if (!site || !subnets) return E_INVALIDARG;
  const std::optional<dir::Dn> siteDn = siteName(view(site));
  if (!siteDn || siteDn->empty()) return E_ADS_BAD_PATHNAME;
  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return HRESULT_FROM_WIN32(load.error);
  const dir::DirectoryEntry* siteEntry = load.directory->find(*siteDn);
  if (!siteEntry || !siteEntry->hasClass(u"site")) return kNoSuchObject;

  std::vector<SITE_SUBNET> found;
  for (const dir::DirectoryEntry* entry : load.directory->ofClass(u"subnet")) {
    const std::optional<dir::Dn> owner = dir::Dn::parse(entry->text(u"siteObject"));
    if (!owner || owner->key() != siteDn->key()) continue;
    SITE_SUBNET subnet;
    subnet.m_Name = kesbase::ToQString(entry->leafName());
    subnet.m_DN = kesbase::ToQString(entry->dn());
    subnet.m_Description = kesbase::ToQString(entry->text(u"description"));
    if (!hostRange(entry->leafName(), subnet.m_FirstAddress, subnet.m_LastAddress)) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    found.push_back(std::move(subnet));
  }
  *subnets = std::move(found);
  return S_OK;
}

HRESULT UxNetADSIbase::schema_GetObjectProperties(const char16_t* className, std::vector<ADsProperty>* properties) {
  if (!className || !properties) return E_INVALIDARG;
  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return HRESULT_FROM_WIN32(load.error);
  std::vector<dir::SchemaAttribute> attributes;
  if (const DWORD error = load.directory->schemaAttributes(view(className), attributes)) return HRESULT_FROM_WIN32(error);
  std::vector<ADsProperty> listed;
  listed.reserve(attributes.size());
  for (const dir::SchemaAttribute& a : attributes) {
    ADsProperty p;
    p.m_Name = kesbase::ToQString(a.name);
    p.m_FriendlyName = kesbase::ToQString(a.friendlyName);
    p.m_Syntax = kesbase::ToQString(a.syntax);
    p.m_PropertySet = kesbase::ToQString(a.propertySet);
    p.m_MultiValued = a.multiValued;
    p.m_SystemOnly = a.systemOnly;
    listed.push_back(std::move(p));
  }
  schema_SortObjectProperties(&listed);
  *properties = std::move(listed);
  return S_OK;
}

void UxNetADSIbase::schema_SortObjectProperties(std::vector<ADsProperty>* properties) {
  if (!properties) return;
  std::stable_sort(properties->begin(), properties->end(), [](const ADsProperty& a, const ADsProperty& b) {
    if (const int set = a.m_PropertySet.compare(b.m_PropertySet, Qt::CaseInsensitive)) return set < 0;
    return a.m_Name.compare(b.m_Name, Qt::CaseInsensitive) < 0;
  });
}

KESTIMESTAMP UxNetADSIbase::GetTimeStampFromLI(ULONGLONG fileTime) {
  KESTIMESTAMP stamp;
  if (fileTime == 0 || fileTime == kNever) return stamp;
  stamp.SetFileTime({static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)});
  return stamp;
}

ULONGLONG UxNetADSIbase::GetLiFromGTimeStamp(const KESTIMESTAMP& stamp) {
  std::tm fields{};
  if (!stamp.IsValid() || stamp.IsInterval() || !stamp.ParseFields(fields)) return 0;
  // The stamp's text ends in its offset from UTC in minutes ("+060").
  const std::u16string text = stamp.GetString();
  const QString offsetText = kesbase::ToQString(std::u16string_view(text).substr(KESTIMESTAMP::kTextLength - 4));
  bool ok = false;
  const int offsetMinutes = offsetText.toInt(&ok);
  if (!ok) return 0;
  const std::int64_t days = kes::win32::daysFromCivil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
  const std::int64_t seconds =
      days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec - std::int64_t{offsetMinutes} * 60;
  const std::int64_t ticks = seconds * 10000000 + kes::win32::kFileTimeUnixEpoch;
  return ticks <= 0 ? 0 : static_cast<ULONGLONG>(ticks);
}

bool UxNetADSI::IsActiveDirectoryEnabled() {
  const dir::DirectoryLoad load = dir::networkDirectory();
  return load && !load.directory->domains().empty();
}
