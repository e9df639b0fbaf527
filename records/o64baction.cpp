#include "records/o64baction.h"

#include <string>

namespace SRVBRIDGE_32to64 {
namespace {

constexpr char kAction[] = "action";
constexpr char kDevId[] = "_devid";

}  // namespace

void O64bAction::SetAction(std::int32_t action) { SetInt32(kAction, action); }

void O64bAction::SetDevId(std::u16string_view instanceId) { SetStringW(kDevId, std::u16string(instanceId)); }

bool O64bAction::GetAction(std::int32_t& action) const {
  if (GetPropertyType(kAction) != CoreObjects::DT_INT32) return false;
  std::int32_t value = 0;
  std::uint64_t size = sizeof value;
  if (!GetProperty(kAction, &value, size) || size != sizeof value) return false;
  action = value;
  return true;
}

CoreObjects::OString O64bAction::GetDevId() const {
  CoreObjects::OString out;
  CoreObjects::OMemObject raw;
  if (!ReadBinary(kDevId, raw)) return out;
  const std::uint8_t type = GetPropertyType(kDevId);
  const std::uint64_t size = raw.GetSize();
  const std::uint8_t* bytes = raw.Bytes();
  if (type == CoreObjects::DT_OSTRINGA || type == CoreObjects::DT_OSTRINGW) {
    CoreObjects::OString stored;
    stored.SetData(bytes, size);
    if (stored.IsValid()) return stored;
  }
  if (size == 0 || !bytes) return out;
  if (size % 2 == 1) {
    std::string narrow;
    for (std::uint64_t i = 0; i < size && bytes[i]; ++i) narrow.push_back(static_cast<char>(bytes[i]));
    out.SetString(narrow.c_str());
    return out;
  }
  std::u16string wide;
  for (std::uint64_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (!c) break;
    wide.push_back(c);
  }
  out.SetString(wide.c_str());
  return out;
}

bool O64bAction::LoadHexText(std::u16string_view hex) {
  Clear();
  if (!FromStringW(hex, false)) return false;
  const CoreObjects::OMemObject bytes = Serialize();
  if (!bytes.IsEmpty() && CoreObjects::WholeRecordsDeep(bytes.Bytes(), bytes.GetSize())) return true;
  Clear();
  return false;
}

}  // namespace SRVBRIDGE_32to64
