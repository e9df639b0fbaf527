// The subset of Windows Update search criteria the system sends: IsInstalled and IsHidden = 0 or 1,
// UpdateID='...', RevisionNumber=n, Type='Software' or 'Driver', joined with "and", "or" and parentheses
// (names and operators without case). Parsed once, then matched against updates. Pure; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::updates {

// WU_E_INVALID_CRITERIA
constexpr HRESULT kInvalidCriteria = static_cast<HRESULT>(0x80240032u);

// What a criterion looks at.
struct UpdateFacts {
  std::u16string updateId;
  LONG revision = 0;
  LONG type = 1;  // 1 software, 2 driver
  bool installed = false;
  bool hidden = false;
};

class Criteria {
 public:
  // kInvalidCriteria for anything outside the subset (an empty text matches every update).
  static HRESULT parse(std::u16string_view text, Criteria& out);
  bool matches(const UpdateFacts& update) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace kes::updates
