#include "platform/registry/accountrules.h"

#include <atomic>

namespace kes::registry::accounts {
namespace {

std::atomic<DWORD (*)(std::u16string_view)> writeRule{nullptr};
std::atomic<DWORD (*)(std::u16string&)> userHiveRule{nullptr};

}  // namespace

bool handInRules(Rules rules) {
  writeRule.store(rules.authorizeRegistryWrite);
  userHiveRule.store(rules.currentUserHive);
  return true;
}

DWORD authorizeRegistryWrite(std::u16string_view userHive) {
  const auto rule = writeRule.load();
  return rule ? rule(userHive) : ERROR_ACCESS_DENIED;
}

DWORD currentUserHive(std::u16string& out) {
  const auto rule = userHiveRule.load();
  if (rule) return rule(out);
  out.clear();
  return ERROR_INVALID_PARAMETER;
}

std::u16string appDataFolder(std::u16string_view profile, bool local) {
  return std::u16string(profile) + u"\\" + std::u16string(local ? kLocalAppDataBelowProfile : kAppDataBelowProfile);
}

}  // namespace kes::registry::accounts
