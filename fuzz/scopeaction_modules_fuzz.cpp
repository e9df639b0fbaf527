// Arbitrary text as a definition document, read by the action-module section reader (current, legacy-cipher
// and second-generation forms) and by the module's object form. Whatever modules were read must write out
// and read back as the same number of modules, and second-generation faults as the same faults.
#include <cstdint>
#include <string_view>

#include "outside/kesdog/kesdog.h"
#include "platform/text/utf.h"
#include "scopeaction/model/action.h"

namespace {

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// The modules written out and read back into reread.
void Reread(const SAO_ActionModules& modules, SAO_ActionModules* reread) {
  KesDOG written;
  KESDOG_INIT init;
  init.mode = 1;
  if (written.InitializeWrite(init) != ERROR_SUCCESS) __builtin_trap();
  modules.Save(&written);
  KesDOG again;
  if (again.InitializeReadXMLstring(W(written.GetXMLstring(0, 1))) != ERROR_SUCCESS) __builtin_trap();
  reread->Load(&again, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  KesDOG document;
  if (document.InitializeReadXMLstring(text.c_str()) != ERROR_SUCCESS) return 0;

  SAO_ActionModules legacy;
  legacy.Load(&document, 1);
  SAO_ActionModules older;
  older.Load_v2(&document, u"Fuzz Actions");
  SAO_ActionModules modules;
  modules.Load(&document, 0);
  modules.GetDefaultModule();
  SAO_MEMBER_LIST members;
  for (int i = 0; i < modules.GetCount(); ++i) {
    modules.GetAt(i)->GetRootDynamicMembers(u"Computer", &members);
    SAO_ActionModules children;
    modules.GetChildObjectsSAO_Actions(u"Share", i, &children);
  }

  SAO_ActionModules reread;
  Reread(modules, &reread);
  if (reread.GetCount() != modules.GetCount()) __builtin_trap();

  // Second-generation lists that did not read are written back in today's form, which reads with the
  // same faults.
  SAO_ActionModules olderReread;
  Reread(older, &olderReread);
  if (!older.LoadFaults().isEmpty() && olderReread.LoadFaults() != older.LoadFaults()) __builtin_trap();

  CoreObjects::ODataObject object;
  object.SetStringW("xmldef", text);
  SAO_ActionModule single;
  SAO_ActionModules::LoadModuleObject(object, &single);
  return 0;
}
