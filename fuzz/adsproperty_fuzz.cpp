// Feeds arbitrary text to ADsProperty::DeSerialize as a stored choice of the registry holds it; what it
// accepts must serialise to a line that reads back the same.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "outside/kesbase/adsproperty.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ADsProperty property;
  if (!property.DeSerialize(line)) return 0;
  property.GetVarType();
  property.GetSyntaxName();
  ADsProperty again;
  if (!again.DeSerialize(property.Serialize()) || !(again == property)) std::abort();
  return 0;
}
