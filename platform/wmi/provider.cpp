#include "platform/wmi/provider.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/text/utf.h"

namespace kes::wmi {
namespace {

// Namespace and class, both compared without case.
struct ClassKey {
  std::u16string_view nameSpace, className;
};

struct NoCaseLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (const int c = text::compareNoCase(a.nameSpace, b.nameSpace)) return c < 0;
    return text::compareNoCase(a.className, b.className) < 0;
  }
};

struct OwnedKey {
  std::u16string nameSpace, className;
};

// What is registered at one time. A registration publishes a new one; the ones it replaces stay, so a
// reader holds no lock and no count: registrations are few (start-up, and tests swapping a provider).
struct Snapshot {
  std::map<OwnedKey, std::shared_ptr<const Provider>, NoCaseLess> providers;
  std::vector<const machine::Facility*> facilities;
};

struct Registry {
  std::mutex mu;  // the writers'
  std::once_flag builtins;
  std::vector<void (*)()> registrars;  // with mu
  std::vector<std::unique_ptr<const Snapshot>> published;  // with mu
  std::atomic<const Snapshot*> current{nullptr};
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every user, even those in other statics
  return *r;
}

std::u16string slashes(std::u16string_view nameSpace) {
  std::u16string ns(nameSpace);
  std::replace(ns.begin(), ns.end(), u'/', u'\\');
  return ns;
}

const Snapshot& current() {
  static const Snapshot kEmpty;
  auto& r = registry();
  std::call_once(r.builtins, [&r] {
    registerBuiltinProviders();
    std::vector<void (*)()> registrars;
    {
      std::lock_guard lock(r.mu);
      registrars = r.registrars;
    }
    for (const auto registrar : registrars) registrar();
  });
  const Snapshot* s = r.current.load(std::memory_order_acquire);
  return s ? *s : kEmpty;
}

}  // namespace

HRESULT Provider::enumerateSome(const machine::Machine& machine, const ClassDef& cls, const std::vector<bool>&,
                                std::vector<PropertyValues>& out) const {
  return enumerate(machine, cls, out);
}

HRESULT Provider::put(const machine::Machine&, const ClassDef&, const PropertyValues&, const PropertyValues&) const {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT Provider::execMethod(const machine::Machine&, const ClassDef&, const MethodDef&, const PropertyValues*,
                             const PropertyValues&, PropertyValues&) const {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

bool addBuiltinProviders(void (*registrar)()) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.registrars.push_back(registrar);
  return true;
}

void registerProvider(std::u16string_view nameSpace, std::u16string_view className,
                      std::shared_ptr<const Provider> provider) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const Snapshot* before = r.current.load(std::memory_order_relaxed);
  auto next = std::make_unique<Snapshot>();
  if (before) next->providers = before->providers;
  OwnedKey key{slashes(nameSpace), std::u16string(className)};
  if (provider) next->providers.insert_or_assign(std::move(key), std::move(provider));
  else next->providers.erase(key);
  for (const auto& [k, p] : next->providers) {
    for (const machine::Facility* f : p->facilities())
      if (std::find(next->facilities.begin(), next->facilities.end(), f) == next->facilities.end())
        next->facilities.push_back(f);
  }
  r.current.store(next.get(), std::memory_order_release);
  r.published.push_back(std::move(next));
}

std::shared_ptr<const Provider> findProvider(std::u16string_view nameSpace, std::u16string_view className) {
  const Snapshot& s = current();
  const bool slashed = nameSpace.find(u'/') != std::u16string_view::npos;
  const std::u16string normal = slashed ? slashes(nameSpace) : std::u16string();
  const auto it = s.providers.find(ClassKey{slashed ? std::u16string_view(normal) : nameSpace, className});
  return it == s.providers.end() ? nullptr : it->second;
}

const std::vector<const machine::Facility*>& providerFacilities() { return current().facilities; }

}  // namespace kes::wmi
