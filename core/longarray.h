// OLongArray: an ordered list of 32-bit integers as a property bag, one "val" record (type 9) per
// element in order. Its text form is the bag's plain hex text. A handle like every bag; not locked.
#pragma once

#include <string>

#include "core/dataobject.h"

namespace CoreObjects {

class OLongArray : public ODataObject {
 public:
  OLongArray() = default;
  // Shares the bag's records (no copy), so a nested bag read as an array sees exactly its "val" records.
  OLongArray(ODataObject bag) : ODataObject(bag) {}

  // "LongArray[<count>] = " and "<value> " for each element.
  virtual std::u16string ToDebugStringW() const;
};

}  // namespace CoreObjects
