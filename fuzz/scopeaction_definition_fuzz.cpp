// Arbitrary text as the "xmldef" form of a scope-action definition. Whatever reads must write out and read
// back to the same text: one round settles every value, so a second changes nothing.
#include <cstdint>
#include <string_view>

#include "platform/text/utf.h"
#include "scopeaction/model/definition.h"

namespace {

// The object form of the definition without its action modules (their own target covers them).
std::u16string Saved(KesScopeActionDefinition& definition) {
  CoreObjects::ODataObject object;
  if (!definition.SaveScopeActionObject(object).IsSuccess()) __builtin_trap();
  return object.GetStringW("xmldef");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  CoreObjects::ODataObject source;
  source.SetStringW("xmldef", text);

  KesScopeActionDefinition everything;
  everything.LoadScopeActionObject(source, 1, 1);

  KesScopeActionDefinition first;
  if (!first.LoadScopeActionObject(source, 1, 0).IsSuccess()) return 0;
  CoreObjects::ODataObject written;
  written.SetStringW("xmldef", Saved(first));
  KesScopeActionDefinition second;
  if (!second.LoadScopeActionObject(written, 1, 0).IsSuccess()) __builtin_trap();
  if (Saved(second) != written.GetStringW("xmldef")) __builtin_trap();
  return 0;
}
