#pragma once

#include "scopeaction/model/member.h"

namespace kes::testing {

// The member of the computer class (or else the domain user class) at the dotted path, as a report item
// takes it.
bool ReportMember(SCOPE_TYPE type, const char16_t* path, SAO_MEMBER* member);

}  // namespace kes::testing
