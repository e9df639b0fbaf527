// A stored DACL from arbitrary bytes: the well-formedness check, the entry search and the append of the
// desktop grant's entries must stay inside the bytes; an appended ACL must be well formed, and none is
// built on a present DACL that is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "collectors/desktopgrant.h"
#include "platform/sessions/userobjects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::collectors;
  const std::span<const BYTE> acl(data, size);
  const bool wellFormed = kes::sessions::IsWellFormedAcl(acl);
  const kes::accounts::Sid users(5, {21, 1, 2, 3, 513});
  const auto station = WindowStationAces(users);
  const std::vector<std::vector<BYTE>> aces{station[0].bytes(), station[1].bytes(), DesktopAce(users).bytes()};
  for (const auto& ace : aces) (void)AclHasAce(acl, ace);
  for (const bool present : {true, false}) {
    std::vector<BYTE> out;
    if (!AppendMissingAces(acl, present, aces, out)) continue;
    // Nothing is built over stored entries that cannot be read.
    if (!kes::sessions::IsWellFormedAcl(out) || (present && !wellFormed)) std::abort();
  }
  return 0;
}
