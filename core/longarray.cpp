#include "core/longarray.h"

#include "platform/text/format.h"

namespace CoreObjects {

std::u16string OLongArray::ToDebugStringW() const {
  const int count = CountProperty("val");
  std::u16string text = kes::text::formatW(u"LongArray[%u] = ", static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) text += kes::text::formatW(u"%u ", static_cast<unsigned>(GetInt32("val", i)));
  return text;
}

}  // namespace CoreObjects
