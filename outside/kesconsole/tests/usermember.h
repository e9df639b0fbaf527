#pragma once

#include "scopeaction/model/member.h"

namespace kes::testing {

// The member of SA_UserDomainObject at the dotted path, as a report item takes it.
bool UserReportMember(const char16_t* path, SAO_MEMBER* member);

}  // namespace kes::testing
