#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

CoreObjects::OString ReadText(const CoreObjects::ODataObject& bag, const char* key) {
  switch (bag.GetPropertyType(key)) {
    case CoreObjects::DT_OSTRINGA:
    case CoreObjects::DT_OSTRINGW:
      return bag.GetOString(key);
    case 0:
      return {};
    default:
      // Read as UTF-16 by the record's type: texts whose first character has a low byte of 0 or 1
      // (U+0100, U+4E00 …) would otherwise pass for an OString layout.
      return CoreObjects::OString(bag.GetStringW(key));
  }
}

}  // namespace Services::KCoS::Operator
