#include "outside/kesbase/uxnetadsibase.h"

#include <string_view>

#include "outside/kesbase/widetext.h"
#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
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
