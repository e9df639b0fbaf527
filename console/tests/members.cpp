// The members of the scope-object classes, apart from the test that writes definitions: the objects'
// headers and the scope-action document's both declare the SMTP settings record.
#include "console/tests/members.h"

#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/userobjects.h"

namespace kes::testing {

bool ReportMember(SCOPE_TYPE type, const char16_t* path, SAO_MEMBER* member) {
  if (type == ST_COMPUTERS) return SA_ComputerObject(0).Find_Property(path, SAIT_REPORT, member) == 1;
  return SA_UserDomainObject(0).Find_Property(path, SAIT_REPORT, member) == 1;
}

}  // namespace kes::testing
