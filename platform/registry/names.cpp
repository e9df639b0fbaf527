#include "platform/registry/names.h"

#include "platform/text/utf.h"

namespace kes::registry {
namespace {

struct HiveNames {
  Hive hive;
  std::u16string_view name;
  std::u16string_view shortName;
};

constexpr HiveNames kHives[] = {
    {Hive::ClassesRoot, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {Hive::CurrentUser, u"HKEY_CURRENT_USER", u"HKCU"},
    {Hive::LocalMachine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {Hive::Users, u"HKEY_USERS", u"HKU"},
    {Hive::CurrentConfig, u"HKEY_CURRENT_CONFIG", u"HKCC"},
};

}  // namespace

std::u16string_view hiveName(Hive hive) {
  for (const auto& h : kHives)
    if (h.hive == hive) return h.name;
  return {};
}

bool hiveFromName(std::u16string_view name, Hive& out) {
  for (const auto& h : kHives) {
    if (text::equalsNoCase(name, h.name) || text::equalsNoCase(name, h.shortName)) {
      out = h.hive;
      return true;
    }
  }
  return false;
}

DWORD splitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& names) {
  names.clear();
  if (path.empty()) return ERROR_SUCCESS;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.size(), path.find(u'\\', start));
    const std::u16string_view name = path.substr(start, end - start);
    if (name.empty() || name.size() > kMaxKeyNameLength || name.find(u'\0') != std::u16string_view::npos ||
        names.size() == kMaxKeyDepth)
      return ERROR_INVALID_PARAMETER;
    names.push_back(name);
    if (end == path.size()) return ERROR_SUCCESS;
    start = end + 1;
  }
}

bool validValueName(std::u16string_view name) {
  return name.size() <= kMaxValueNameLength && name.find(u'\0') == std::u16string_view::npos;
}

}  // namespace kes::registry
