#include "scopeaction/model/objectclass.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::u16string, const SAO_RUNTIME_CLASS*, std::less<>> classes;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void SAO_RegisterObjectClass(const SAO_RUNTIME_CLASS* objectClass) {
  if (!objectClass || !objectClass->className) return;
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  registry.classes.insert_or_assign(std::u16string(objectClass->className), objectClass);
}

void SAO_UnregisterObjectClass(const char16_t* className) {
  if (!className) return;
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  registry.classes.erase(std::u16string(className));
}

const SAO_RUNTIME_CLASS* SAO_GetObjectClass(const char16_t* className) {
  if (!className) return nullptr;
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  const auto found = registry.classes.find(std::u16string_view(className));
  return found == registry.classes.end() ? nullptr : found->second;
}
