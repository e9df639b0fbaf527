#include "services/operator/adnames/adnames.h"

#include "outside/kesbase/uxnetadsibase.h"

namespace Services::KCoS::Operator {

retcode NTAccountToLDAPPath(const char16_t* ntAccount, std::u16string* path) {
  if (!path) return retcode(ERROR_INVALID_PARAMETER);
  path->clear();
  QString found;
  const DWORD code = UxNetADSIbase::ADNT_toADPath(ntAccount, &found);
  if (code == ERROR_SUCCESS) *path = u"LDAP://" + found.toStdU16String();
  return retcode(code);
}

retcode LDAPPathToNTAccount(const char16_t* ldapPath, std::u16string* ntAccount) {
  if (!ntAccount) return retcode(ERROR_INVALID_PARAMETER);
  ntAccount->clear();
  QString found;
  const DWORD code = UxNetADSIbase::ADPath_toNTPath(ldapPath, &found);
  if (code == ERROR_SUCCESS) *ntAccount = found.toStdU16String();
  return retcode(code);
}

}  // namespace Services::KCoS::Operator
