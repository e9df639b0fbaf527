#include <gtest/gtest.h>

#include "outside/kesbase/uxnetadsibase.h"
#include "platform/tests/directory_root.h"

namespace {

class UxNetADSIbaseTest : public kes::testing::DirectoryRootTest {};

TEST_F(UxNetADSIbaseTest, BindStringsToNTNames) {
  struct Case {
    const char16_t* path;
    DWORD error;
    const char16_t* account;
  };
  const Case cases[] = {
      {u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_SUCCESS, u"KESTRAVA\\anna"},
      {u"ldap://dc01/CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_SUCCESS, u"KESTRAVA\\anna"},
      {u"WinNT://KESTRAVA/anna,user", ERROR_SUCCESS, u"KESTRAVA\\anna"},
      {u"WinNT://WS01,computer/Administrators", ERROR_SUCCESS, u"WS01\\Administrators"},
      {u"winnt://KESTRAVA/WS01/Guest", ERROR_SUCCESS, u"WS01\\Guest"},
      {u"WinNT://KESTRAVA", ERROR_DS_NAME_ERROR_NO_MAPPING, u""},
      {u"LDAP://CN=Nobody,DC=kestrava,DC=test", ERROR_DS_NO_SUCH_OBJECT, u""},
      {u"LDAP://CN=a,,DC=x", ERROR_DS_INVALID_DN_SYNTAX, u""},
      {u"WinNT://a,user,group/b", ERROR_BAD_PATHNAME, u""},
      {u"NDS://x", ERROR_BAD_PATHNAME, u""},
  };
  for (const Case& c : cases) {
    QString account;
    EXPECT_EQ(UxNetADSIbase::ADPath_toNTPath(c.path, &account), c.error) << QString::fromStdU16String(c.path).toStdString();
    EXPECT_EQ(account.toStdU16String(), c.account) << QString::fromStdU16String(c.path).toStdString();
  }
}

}  // namespace
