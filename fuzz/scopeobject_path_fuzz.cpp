// Arbitrary dotted paths through Find_Property on each of the 30 scope-object descriptors, for each item
// type: the first byte picks the class, the second the type, the rest is the path (UTF-8). A member found
// must carry a locator that begins with its object's type name; the same bytes are also read as a
// descriptor table, which must either parse or name the line it refuses.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/startup.h"
#include "fuzz/scope_classes.h"
#include "platform/text/utf.h"
#include "scopeaction/objects/baseobject.h"

namespace {

class PathObject : public SA_baseObject {
 public:
  explicit PathObject(const OBJECT_DEF* def) : SA_baseObject(def, 0) {}
  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER*) override { return S_OK; }
  HRESULT SetObjectProperty(SAO_MEMBER*) override { return S_OK; }
  HRESULT SetObjectPropertiesApply() override { return S_OK; }
  HRESULT ExecObjectMethod(SAO_MEMBER*, QString*) override { return S_OK; }
  HRESULT InstanciateObjectChildMembers(const char16_t*, SA_OBJECT_LIST*) override { return S_OK; }
};

struct Setup {
  LibraryStartup startup;
  kes::fuzzing::RegisteredScopeClasses<PathObject, 30> classes;
  std::vector<std::unique_ptr<PathObject>> objects;

  Setup() {
    startup.Add(SAO_DescriptorsStep());
    startup.Start();
    classes.Register();
    for (const auto& entry : SAO_ObjectDefs()) objects.push_back(std::make_unique<PathObject>(&entry.def));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  PathObject& object = *setup.objects[data[0] % setup.objects.size()];
  const auto type = static_cast<SAO_ACTION_ITEM_TYPE>(data[1] % 3);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::u16string path = kes::text::toUtf16(bytes);

  SAO_MEMBER found;
  if (object.Find_Property(path.c_str(), type, &found) == 1) {
    if (!found.locator.startsWith(object.m_csObjectType + u'.')) __builtin_trap();
    if (found.type == SMT_NONE) __builtin_trap();
  }

  SAO_ObjectDefTable table;
  std::string error;
  if (!table.Parse(bytes, &error) && error.rfind("descriptor table line ", 0) != 0) __builtin_trap();
  return 0;
}
