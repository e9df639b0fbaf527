#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

namespace {

bool OStringLayout(std::uint8_t type) { return type == CoreObjects::DT_OSTRINGA || type == CoreObjects::DT_OSTRINGW; }

}  // namespace

CoreObjects::OString ReadText(const CoreObjects::ODataObject& bag, const char* key) {
  const std::uint8_t type = bag.GetPropertyType(key);
  if (OStringLayout(type)) return bag.GetOString(key);
  if (type == 0) return {};
  // Read as UTF-16 by the record's type: texts whose first character has a low byte of 0 or 1
  // (U+0100, U+4E00 …) would otherwise pass for an OString layout.
  return CoreObjects::OString(bag.GetStringW(key));
}

std::u16string ReadTextW(const CoreObjects::ODataObject& bag, const char* key) {
  const std::uint8_t type = bag.GetPropertyType(key);
  if (OStringLayout(type)) return bag.GetOString(key).GetWString();
  if (type == 0) return {};
  return bag.GetStringW(key);  // up to its first zero
}

}  // namespace Services::KCoS::Operator
