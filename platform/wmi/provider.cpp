#include "platform/wmi/provider.h"

#include <map>
#include <mutex>

#include "platform/text/utf.h"

namespace kes::wmi {
namespace {

struct Registry {
  std::mutex mu;
  std::once_flag builtins;
  std::map<std::u16string, std::shared_ptr<const Provider>> providers;  // "namespace:class", lower case
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every user, even those in other statics
  return *r;
}

std::u16string keyOf(std::u16string_view nameSpace, std::u16string_view className) {
  std::u16string ns(nameSpace);
  for (auto& c : ns)
    if (c == u'/') c = u'\\';
  return text::toLower(ns) + u":" + text::toLower(className);
}

void ensureBuiltins() {
  std::call_once(registry().builtins, [] { registerBuiltinProviders(); });
}

}  // namespace

HRESULT Provider::put(const machine::Machine&, const ClassDef&, const PropertyValues&, const PropertyValues&) const {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT Provider::execMethod(const machine::Machine&, const ClassDef&, const MethodDef&, const PropertyValues*,
                             const PropertyValues&, PropertyValues&) const {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

void registerProvider(std::u16string_view nameSpace, std::u16string_view className,
                      std::shared_ptr<const Provider> provider) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (provider) r.providers[keyOf(nameSpace, className)] = std::move(provider);
  else r.providers.erase(keyOf(nameSpace, className));
}

std::shared_ptr<const Provider> findProvider(std::u16string_view nameSpace, std::u16string_view className) {
  ensureBuiltins();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.providers.find(keyOf(nameSpace, className));
  return it == r.providers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Provider>> allProviders() {
  ensureBuiltins();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<const Provider>> out;
  for (const auto& [key, p] : r.providers) out.push_back(p);
  return out;
}

}  // namespace kes::wmi
