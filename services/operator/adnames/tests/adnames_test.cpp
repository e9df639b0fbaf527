#include <gtest/gtest.h>

#include <string>

#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"
#include "services/operator/adnames/adnames.h"

using Services::KCoS::Operator::LDAPPathToNTAccount;
using Services::KCoS::Operator::NTAccountToLDAPPath;

namespace {

std::string utf8(const char16_t* s) { return s ? kes::text::toUtf8(s) : "(null)"; }

struct Case {
  const char16_t* input;
  DWORD code;
  const char16_t* output;  // empty on failure
};

class AdNamesTest : public kes::testing::DirectoryRootTest {
 protected:
  // Runs one conversion over a table, with an output that holds stale text beforehand.
  template <typename Convert>
  void check(Convert convert, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      std::u16string out = u"stale";
      const retcode rc = convert(c.input, &out);
      EXPECT_EQ(rc.GetKind(), RCK_WIN32) << utf8(c.input);
      EXPECT_EQ(rc.GetCode(), c.code) << utf8(c.input);
      EXPECT_EQ(out, c.output) << utf8(c.input);
    }
  }
};

constexpr const char16_t* kAnna = u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
constexpr const char16_t* kSmith = u"LDAP://CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test";
constexpr const char16_t* kMueller = u"LDAP://CN=M\u00fcller\\, J\u00f6rg,OU=Sales,DC=kestrava,DC=test";
constexpr const char16_t* kLab = u"LDAP://CN=R&D/Lab \\+ Test,CN=Groups,DC=kestrava,DC=test";
constexpr const char16_t* kWs01 = u"LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test";
constexpr const char16_t* kAdmins = u"LDAP://CN=Domain Admins,CN=Groups,DC=kestrava,DC=test";
constexpr const char16_t* kLind = u"LDAP://CN=Anna Lind,DC=emea,DC=kestrava,DC=test";

}  // namespace

TEST_F(AdNamesTest, AccountNamesBecomeTheDirectorysPaths) {
  check(NTAccountToLDAPPath, {
                                 {u"KESTRAVA\\anna", ERROR_SUCCESS, kAnna},
                                 {u"kestrava\\ANNA", ERROR_SUCCESS, kAnna},
                                 {u"EMEA\\anna", ERROR_SUCCESS, kLind},
                                 {u"KESTRAVA\\jsmith", ERROR_SUCCESS, kSmith},
                                 {u"KESTRAVA\\jmueller", ERROR_SUCCESS, kMueller},
                                 {u"KESTRAVA\\WS01$", ERROR_SUCCESS, kWs01},
                                 {u"KESTRAVA\\ws01$", ERROR_SUCCESS, kWs01},
                                 {u"KESTRAVA\\Domain Admins", ERROR_SUCCESS, kAdmins},
                                 {u"KESTRAVA\\rd-lab", ERROR_SUCCESS, kLab},
                                 {u"KESTRAVA\\WS01", ERROR_NONE_MAPPED, u""},
                                 {u"KESTRAVA\\nobody", ERROR_NONE_MAPPED, u""},
                                 {u"KESTRAVA\\anna ", ERROR_NONE_MAPPED, u""},
                                 {u"EMEA\\JSmith", ERROR_NONE_MAPPED, u""},
                                 {u"OTHER\\anna", ERROR_NO_SUCH_DOMAIN, u""},
                                 {u"kestrava.test\\anna", ERROR_NO_SUCH_DOMAIN, u""},
                                 {u"anna", ERROR_INVALID_ACCOUNT_NAME, u""},
                                 {u"\\anna", ERROR_INVALID_ACCOUNT_NAME, u""},
                                 {u"KESTRAVA\\", ERROR_INVALID_ACCOUNT_NAME, u""},
                                 {u"KESTRAVA\\a\\b", ERROR_INVALID_ACCOUNT_NAME, u""},
                                 {u"", ERROR_INVALID_ACCOUNT_NAME, u""},
                                 {nullptr, ERROR_INVALID_PARAMETER, u""},
                             });
}

TEST_F(AdNamesTest, PathsBecomeTheDirectorysAccountNames) {
  check(LDAPPathToNTAccount, {
                                 {kAnna, ERROR_SUCCESS, u"KESTRAVA\\anna"},
                                 {kSmith, ERROR_SUCCESS, u"KESTRAVA\\JSmith"},
                                 {kMueller, ERROR_SUCCESS, u"KESTRAVA\\jmueller"},
                                 {kLab, ERROR_SUCCESS, u"KESTRAVA\\RD-Lab"},
                                 {kWs01, ERROR_SUCCESS, u"KESTRAVA\\WS01$"},
                                 {kAdmins, ERROR_SUCCESS, u"KESTRAVA\\Domain Admins"},
                                 {kLind, ERROR_SUCCESS, u"EMEA\\anna"},
                                 // Other spellings of the same objects.
                                 {u"ldap://cn=anna berg,ou=STAFF,dc=Kestrava,dc=TEST", ERROR_SUCCESS, u"KESTRAVA\\anna"},
                                 {u"LDAP://CN=Anna Berg, OU=Staff, DC=kestrava, DC=test", ERROR_SUCCESS, u"KESTRAVA\\anna"},
                                 {u"LDAP://dc1.kestrava.test/CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_SUCCESS,
                                  u"KESTRAVA\\anna"},
                                 {u"LDAP://CN=Smith\\2C John,OU=Sales,DC=kestrava,DC=test", ERROR_SUCCESS,
                                  u"KESTRAVA\\JSmith"},
                                 {u"LDAP://CN=R&D\\/Lab \\+ Test,CN=Groups,DC=kestrava,DC=test", ERROR_SUCCESS,
                                  u"KESTRAVA\\RD-Lab"},
                                 // NT-style paths already hold the name; local accounts are not in the directory.
                                 {u"WinNT://KESTRAVA/anna,user", ERROR_SUCCESS, u"KESTRAVA\\anna"},
                                 {u"WinNT://PC7\\localadmin", ERROR_SUCCESS, u"PC7\\localadmin"},
                                 {u"WinNT://WORKGROUP/PC7/localadmin", ERROR_SUCCESS, u"PC7\\localadmin"},
                                 {u"WinNT://KESTRAVA", ERROR_DS_NAME_ERROR_NO_MAPPING, u""},
                                 // Objects without an account name, and names the directory lacks.
                                 {u"LDAP://OU=Staff,DC=kestrava,DC=test", ERROR_DS_NAME_ERROR_NO_MAPPING, u""},
                                 {u"LDAP://DC=kestrava,DC=test", ERROR_DS_NAME_ERROR_NO_MAPPING, u""},
                                 {u"LDAP://CN=Smith,OU=Sales,DC=kestrava,DC=test", ERROR_DS_NO_SUCH_OBJECT, u""},
                                 {u"LDAP://CN=Anna Berg,DC=kestrava,DC=test", ERROR_DS_NO_SUCH_OBJECT, u""},
                                 // Malformed input.
                                 {u"LDAP://CN=Smith, John,OU=Sales,DC=kestrava,DC=test", ERROR_DS_INVALID_DN_SYNTAX, u""},
                                 {u"LDAP://CN=Anna Berg,,DC=kestrava,DC=test", ERROR_DS_INVALID_DN_SYNTAX, u""},
                                 {u"LDAP://CN=a\\", ERROR_DS_INVALID_DN_SYNTAX, u""},
                                 {u"LDAP://dc1", ERROR_BAD_PATHNAME, u""},
                                 {u"LDAP://", ERROR_BAD_PATHNAME, u""},
                                 {u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_BAD_PATHNAME, u""},
                                 {u"GC://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ERROR_BAD_PATHNAME, u""},
                                 {u"WinNT://", ERROR_BAD_PATHNAME, u""},
                                 {u"", ERROR_BAD_PATHNAME, u""},
                                 {nullptr, ERROR_INVALID_PARAMETER, u""},
                             });
}

TEST_F(AdNamesTest, AnUnreadableDirectoryFailsBothWays) {
  writeDirectory("dn: CN=Anna Berg,OU=Staff,DC=kestrava,DC=test\nsAMAccountName anna\n");
  check(NTAccountToLDAPPath, {{u"KESTRAVA\\anna", ERROR_FILE_CORRUPT, u""}});
  check(LDAPPathToNTAccount, {{kAnna, ERROR_FILE_CORRUPT, u""}});

  writeDirectory("");
  check(NTAccountToLDAPPath, {{u"KESTRAVA\\anna", ERROR_NO_SUCH_DOMAIN, u""}});
  check(LDAPPathToNTAccount, {{kAnna, ERROR_DS_NO_SUCH_OBJECT, u""}});
}

TEST_F(AdNamesTest, ANullOutputIsRefused) {
  EXPECT_EQ(NTAccountToLDAPPath(u"KESTRAVA\\anna", nullptr).GetCode(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LDAPPathToNTAccount(kAnna, nullptr).GetCode(), ERROR_INVALID_PARAMETER);
}
