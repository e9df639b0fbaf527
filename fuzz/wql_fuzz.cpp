// WQL queries and WMI object paths from arbitrary text: parsed, bound to a class (and prepared, with what
// the query keeps and reads), evaluated and written back; a LIKE pattern and CIM values from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text/utf.h"
#include "platform/wmi/object.h"
#include "platform/wmi/path.h"
#include "platform/wmi/schema.h"
#include "platform/wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::wmi;
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  static const auto schema = Schema::base();
  static const auto cls = schema->shared(u"root\\cimv2", u"Win32_PnPEntity");

  WqlQuery query;
  if (SUCCEEDED(parseWql(text, query))) {
    BoundQuery bound;
    if (SUCCEEDED(BoundQuery::bind(query, *cls, bound))) {
      WmiObject o(cls, u"FUZZ", false);
      o.set(u"DeviceID", CimValue::string(u"PCI\\VEN_8086"));
      o.set(u"ConfigManagerErrorCode", CimValue::uint(22));
      (void)bound.matches([&](std::u16string_view name) { return o.value(name); });
    }
    PreparedQuery prepared;
    (void)PreparedQuery::make(query, cls, prepared);
  }

  ObjectPath path;
  if (SUCCEEDED(parseObjectPath(text, path))) {
    std::vector<std::pair<std::u16string, CimValue>> keys;
    for (const auto& k : path.keys) keys.emplace_back(k.name, k.value);
    ObjectPath again;
    (void)parseObjectPath(relativePath(path.className, keys), again);
  }
  std::u16string ns, object;
  (void)splitPath(text, ns, object);

  const std::size_t half = text.size() / 2;
  (void)likeMatch(std::u16string_view(text).substr(0, half), std::u16string_view(text).substr(half));
  for (const CimType type : {CIM_UINT16, CIM_SINT64, CIM_REAL32, CIM_BOOLEAN, CIM_DATETIME, CIM_STRING}) {
    CimValue v;
    (void)parseCimValue(text, type, false, v);
    (void)parseCimValue(text, type, true, v);
  }
  return 0;
}
