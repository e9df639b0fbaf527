// The inventory's shared vocabulary: the twenty-nine inventory types and their levels, the node record
// that names a computer or a user, the data objects that carry refresh settings, queued updates and the
// service's metadata, and the inventory's own result codes (retcode kind 6) with their messages.
// Plain values and constant tables; thread-safe as values are.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace Services::KCoS::Datastore {

inline constexpr int kInventoryTypeCount = 29;
// The refresh settings run one type further than the categories: type 30 has a setting and no store.
inline constexpr int kRefreshSettingCount = 30;

enum class InventoryLevel { Machine, User };

struct InventoryTypeInfo {
  std::int32_t type;
  const char16_t* name;
  InventoryLevel level;
};

// Types 1 to 29 in order.
std::span<const InventoryTypeInfo> InventoryTypes();
// The display name of a type; empty outside 1 to 29.
std::u16string GetInventoryTypeName(std::int32_t type);
// Types 4, 13, 14 and 16.
bool IsUserInventoryType(std::int32_t type);

// A computer or a user, identified by its object type and bind string together.
struct NETOBJ_INFO {
  std::int32_t oType = 0;
  std::u16string sBindstring;
  std::u16string sDisplayName;  // stored only when the node's row is made

  // Keys "oType", "sBindstring", "sDisplayName"; missing ones read as 0 or empty.
  static NETOBJ_INFO FromDataObject(const CoreObjects::ODataObject& object);
  CoreObjects::ODataObject ToDataObject() const;
};

// The refresh setting of one type: "Type", "Enabled" (non-zero: updates are stored) and "Threshold"
// (milliseconds between two stored updates of one node and type). Shares the body it is made from.
class OInventoryTypeSetting : public CoreObjects::ODataObject {
 public:
  OInventoryTypeSetting() = default;
  OInventoryTypeSetting(const CoreObjects::ODataObject& object) : ODataObject(object) {}
};

// The service's settings in its "ServiceDBVersion" row: "IsEnabled" as a one-byte boolean.
class InventoryMetadata : public CoreObjects::ODataObject {
 public:
  InventoryMetadata() = default;
  InventoryMetadata(const CoreObjects::ODataObject& object) : ODataObject(object) {}
};

// The inventory's own failures, kind 6, with the code sign-extended and the text (empty when none).
retcode MakeInventoryRetcode(std::int32_t code, const char16_t* text = nullptr);
// The message of a kind-6 result: the text of codes 1 to 10, else "An inventory operation failed.".
std::u16string FormatInventoryRetcode(retcode rc);

// Codes of MakeInventoryRetcode.
enum InventoryCode : std::int32_t {
  kInvNoConnection = 1,
  kInvNoRight = 2,
  kInvUpdateFailed = 3,
  kInvQueryFailed = 4,
  kInvDeleteFailed = 5,
  kInvThresholdFailed = 6,
  kInvStatisticsFailed = 7,
  kInvInvalidSettings = 8,
  kInvNoSchema = 9,
  kInvSchemaCreationFailed = 10,
};

}  // namespace Services::KCoS::Datastore
