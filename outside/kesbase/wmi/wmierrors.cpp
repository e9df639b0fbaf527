// The texts of WMI's own results, kept as one table.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/wmi/wmi.h"

namespace {

struct WbemText {
  std::uint32_t code;
  const char* text;
};

// In code order.
constexpr WbemText kWbemTexts[] = {
    {0x80041001u, "Generic failure"},
    {0x80041002u, "Object not found"},
    {0x80041003u, "Access denied"},
    {0x80041004u, "Provider failure"},
    {0x80041005u, "Type mismatch"},
    {0x80041006u, "Out of memory"},
    {0x80041007u, "Invalid context"},
    {0x80041008u, "Invalid parameter"},
    {0x80041009u, "Resource not available"},
    {0x8004100Au, "Critical error in the WMI service"},
    {0x8004100Bu, "Invalid stream"},
    {0x8004100Cu, "Not supported"},
    {0x8004100Du, "Invalid superclass"},
    {0x8004100Eu, "Invalid namespace"},
    {0x8004100Fu, "Invalid object"},
    {0x80041010u, "Invalid class"},
    {0x80041011u, "Provider not found"},
    {0x80041012u, "Invalid provider registration"},
    {0x80041013u, "Provider load failure"},
    {0x80041014u, "Initialization failure"},
    {0x80041015u, "Transport failure"},
    {0x80041016u, "Invalid operation"},
    {0x80041017u, "Invalid query"},
    {0x80041018u, "Invalid query language"},
    {0x80041019u, "Object already exists"},
    {0x8004101Au, "Override not allowed"},
    {0x8004101Bu, "Propagated qualifier"},
    {0x8004101Cu, "Propagated property"},
    {0x8004101Du, "Unexpected error"},
    {0x8004101Eu, "Illegal operation"},
    {0x8004101Fu, "Cannot be a key"},
    {0x80041020u, "Incomplete class"},
    {0x80041021u, "Invalid syntax"},
    {0x80041022u, "Nondecorated object"},
    {0x80041023u, "Read-only"},
    {0x80041024u, "Provider not capable"},
    {0x80041025u, "Class has children"},
    {0x80041026u, "Class has instances"},
    {0x80041027u, "Query not implemented"},
    {0x80041028u, "Illegal null value"},
    {0x80041029u, "Invalid qualifier type"},
    {0x8004102Au, "Invalid property type"},
    {0x8004102Bu, "Value out of range"},
    {0x8004102Cu, "Cannot be a singleton"},
    {0x8004102Du, "Invalid CIM type"},
    {0x8004102Eu, "Invalid method"},
    {0x8004102Fu, "Invalid method parameters"},
    {0x80041030u, "System property"},
    {0x80041031u, "Invalid property"},
    {0x80041032u, "Call cancelled"},
    {0x80041033u, "Shutting down"},
    {0x80041034u, "Propagated method"},
    {0x80041035u, "Unsupported parameter"},
    {0x80041036u, "Missing parameter ID"},
    {0x80041037u, "Invalid parameter ID"},
    {0x80041038u, "Nonconsecutive parameter IDs"},
    {0x80041039u, "Parameter ID on return value"},
    {0x8004103Au, "Invalid object path"},
    {0x8004103Bu, "Out of disk space"},
    {0x8004103Cu, "Buffer too small"},
    {0x8004103Du, "Unsupported put extension"},
    {0x8004103Eu, "Unknown object type"},
    {0x8004103Fu, "Unknown packet type"},
    {0x80041040u, "Marshal version mismatch"},
    {0x80041041u, "Marshal invalid signature"},
    {0x80041042u, "Invalid qualifier"},
    {0x80041043u, "Invalid duplicate parameter"},
    {0x80041044u, "Too much data"},
    {0x80041045u, "Server too busy"},
    {0x80041046u, "Invalid flavor"},
    {0x80041047u, "Circular reference"},
    {0x80041048u, "Unsupported class update"},
    {0x80041049u, "Cannot change key inheritance"},
    {0x80041050u, "Cannot change index inheritance"},
    {0x80041051u, "Too many properties"},
    {0x80041052u, "Update type mismatch"},
    {0x80041053u, "Update override not allowed"},
    {0x80041054u, "Update propagated method"},
    {0x80041055u, "Method not implemented"},
    {0x80041056u, "Method disabled"},
};

static_assert(std::is_sorted(std::begin(kWbemTexts), std::end(kWbemTexts),
                             [](const WbemText& a, const WbemText& b) { return a.code < b.code; }));

}  // namespace

QString CWMI_Base::GetErrorString(HRESULT code) {
  const auto bits = static_cast<std::uint32_t>(code);
  const auto found = std::lower_bound(std::begin(kWbemTexts), std::end(kWbemTexts), bits,
                                      [](const WbemText& t, std::uint32_t c) { return t.code < c; });
  if (found != std::end(kWbemTexts) && found->code == bits) return QString::fromUtf8(found->text);
  return Uxwin32::GetErrorString(code);
}
