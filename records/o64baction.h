// The device bridge's request: one device action ("action" 1 enable or 2 disable, a 32-bit integer) on
// the device whose instance id "_devid" holds. The agent writes it and passes its hex text on the
// bridge's command line; the bridge reads it back. A plain property bag; thread-safety as the bag's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dataobject.h"
#include "core/memobject.h"

namespace SRVBRIDGE_32to64 {

class O64bAction : public CoreObjects::ODataObject {
 public:
  static constexpr std::int32_t kEnable = 1;
  static constexpr std::int32_t kDisable = 2;

  O64bAction() = default;
  explicit O64bAction(const CoreObjects::ODataObject& bag) : CoreObjects::ODataObject(bag) {}

  // "action" as a 32-bit integer (type 9, 4 bytes).
  void SetAction(std::int32_t action);
  // "_devid" as UTF-16 text with its terminating zero (type 17).
  void SetDevId(std::u16string_view instanceId);
  // False unless "action" is present as type 9 with exactly 4 bytes: a shorter value or a text must not
  // become a stray number.
  bool GetAction(std::int32_t& action) const;
  // "_devid": a stored OString as it is, a value of odd length as narrow text, any other as UTF-16; text
  // ends at its first zero or at the value's stored length. Empty when absent.
  CoreObjects::OString GetDevId() const;

  // Reads the hex text form (no decryption) and checks that the records fill the bytes exactly, each
  // with a name, and so do those of every object or list among them; false, with the bag empty, for
  // anything else.
  bool LoadHexText(std::u16string_view hex);
};

}  // namespace SRVBRIDGE_32to64
