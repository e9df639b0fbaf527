// Arbitrary text as a previous-generation scope record ("serialization"), parsed alone and through the
// section reader: a parsed record is always a valid container or bind-string record, and the reader keeps
// exactly what the parser accepts.
#include <cstdint>
#include <string>
#include <string_view>

#include "outside/kesdog/kesdog.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "scopeaction/model/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  // The document takes texts as C strings.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  SAO_SCP_OBJECT record;
  const bool parsed = SAO_Scope::ParseSerialization(kes::text::toQString(text), &record);
  if (parsed && (!record.IsValid() || (record.Type != SOT_CONTAINER && record.Type != SOT_BINDSTRING)))
    __builtin_trap();

  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  if (document.InitializeWrite(init) != ERROR_SUCCESS) __builtin_trap();
  const LONG scope = document.InsertObject(u"Scope", 0);
  const LONG objects = document.InsertObject(u"scopeObjects", scope);
  const LONG object = document.InsertObject(u"scopeObject", objects);
  // Text XML cannot carry is refused by the document; the reader then sees no record.
  const bool stored = document.AddProperty(object, u"serialization", text.c_str()) == ERROR_SUCCESS;

  SAO_Scope loaded;
  loaded.Load_v2(&document, 1, u"Fuzz Scope");
  if (loaded.GetModules().size() != 1) __builtin_trap();
  const SAO_SCP_OBJECT_LIST& records = loaded.GetModules()[0]->objects;
  if (records.size() != (stored && parsed ? 1u : 0u)) __builtin_trap();
  if (!records.empty() && !(records[0] == record)) __builtin_trap();
  return 0;
}
