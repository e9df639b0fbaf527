// The members of the user class, apart from the test that writes definitions: the user object's headers
// and the scope-action document's both declare the SMTP settings record.
#include "outside/kesconsole/tests/usermember.h"

#include "scopeaction/objects/userobjects.h"

namespace kes::testing {

bool UserReportMember(const char16_t* path, SAO_MEMBER* member) {
  SA_UserDomainObject definition(0);
  return definition.Find_Property(path, SAIT_REPORT, member) == 1;
}

}  // namespace kes::testing
