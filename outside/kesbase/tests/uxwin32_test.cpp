// KesBase's system helpers: error texts, expansion of this computer's variables, lines, and registry
// values written and read back through the shared helpers.
#include <gtest/gtest.h>

#include <optional>

#include "outside/kesbase/uxwin32.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/testing/temp_root.h"

namespace {

using kes::testing::ScopedEnv;

QString UxQ(const char16_t* text) { return QString::fromUtf16(text); }

TEST(Uxwin32, ErrorTexts) {
  struct Case {
    HRESULT code;
    const char16_t* text;
  } cases[] = {
      {0, u"The operation completed successfully."},
      {5, u"Access is denied."},
      {static_cast<HRESULT>(0x80070005u), u"Access is denied."},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
      {15101, u"One or more Kestrava files could not be found. You may need to re-install Kestrava."},
      {static_cast<HRESULT>(0x80040201u), u"IDispatch error #1"},
      {static_cast<HRESULT>(0x8FFF1234u), u"Unknown error 0x8FFF1234"},
      {77777, u"Unknown error 0x00012FD1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Uxwin32::GetErrorString(c.code), UxQ(c.text)) << std::hex << c.code;
}

class Uxwin32Test : public kes::testing::TempRootTest {
 protected:
  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
};

TEST_F(Uxwin32Test, Expansions) {
  ScopedEnv editor("KES_UXWIN32_EDITOR", "%windir%\\notepad.exe");
  struct Case {
    const char16_t* text;
    const char16_t* expanded;
  } cases[] = {
      {u"%windir%\\system32\\cmd.exe /c \"%APPDATA%\\run.bat\"",
       u"C:\\Windows\\system32\\cmd.exe /c \"C:\\Documents and Settings\\alice\\Application Data\\run.bat\""},
      {u"%ALLUSERSPROFILE%\\Application Data\\Kestrava\\Output",
       u"C:\\Documents and Settings\\All Users\\Application Data\\Kestrava\\Output"},
      {u"%KES_UXWIN32_EDITOR% %COMPUTERNAME%", u"%windir%\\notepad.exe TESTHOST"},
      {u"%NotSet% and 50%", u"%NotSet% and 50%"},
      {u"no variables", u"no variables"},
  };
  for (const Case& c : cases) EXPECT_EQ(Uxwin32::ExpandEnvVarString(UxQ(c.text), 0), UxQ(c.expanded));
}

TEST(Uxwin32, BreakByLines) {
  struct Case {
    const char16_t* text;
    QStringList lines;
  } cases[] = {
      {u"one\r\ntwo\nthree\rfour", {"one", "two", "three", "four"}},
      {u"ends with a break\r\n", {"ends with a break"}},
      {u"a\n\nb", {"a", "", "b"}},
      {u"\n", {""}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    QStringList lines{"stale"};
    EXPECT_EQ(Uxwin32::CStringBreakByLines(UxQ(c.text), lines), c.lines.size());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Uxwin32Test, RegistryValuesThroughTheSharedHelpers) {
  kes::registry::Key key;
  ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::CurrentUser, u"Software\\Halbrook Systems\\Kestrava v8\\adsiExUser",
                                     KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  const QStringList objects{"cn", "description", "mail"};
  ASSERT_EQ(Uxwin32::KesRegSetValue(key, UxQ(u"RootObjects"), objects), ERROR_SUCCESS);
  ASSERT_EQ(Uxwin32::KesRegSetValue(key, UxQ(u"Count"), DWORD{3}), ERROR_SUCCESS);
  ASSERT_EQ(Uxwin32::KesRegSetValue(key, UxQ(u"Folder"), UxQ(u"%SystemRoot%\\Temp"), REG_EXPAND_SZ), ERROR_SUCCESS);
  EXPECT_EQ(Uxwin32::KesRegSetValue(key, UxQ(u"Holes"), QStringList{"a", ""}), ERROR_INVALID_PARAMETER);

  QStringList read;
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"RootObjects"), read), ERROR_SUCCESS);
  EXPECT_EQ(read, objects);
  DWORD count = 0;
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"Count"), count), ERROR_SUCCESS);
  EXPECT_EQ(count, 3u);
  QString text;
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"RootObjects"), text, 0), ERROR_SUCCESS);
  EXPECT_EQ(text, UxQ(u"cn\r\ndescription\r\nmail"));
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"Folder"), text, 1), ERROR_SUCCESS);
  EXPECT_EQ(text, UxQ(u"C:\\Windows\\Temp"));
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"Folder"), text, 0), ERROR_SUCCESS);
  EXPECT_EQ(text, UxQ(u"%SystemRoot%\\Temp"));
  EXPECT_EQ(Uxwin32::KesRegQueryValue(key, UxQ(u"Missing"), read), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(read.isEmpty());
}

class Uxwin32UserTest : public kes::testing::NetworkRootTest {
 protected:
  kes::accounts::TokenPtr Logon(const char16_t* computer, const char16_t* user, const char16_t* domain,
                                const char16_t* password) {
    kes::machine::Machine machine;
    EXPECT_EQ(kes::machine::Machine::open(computer, machine), ERROR_SUCCESS);
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(machine, user, domain, password, LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              ERROR_SUCCESS);
    return token;
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "PC01"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
};

// The thread's impersonated account wins over the process's, and reverting gives the process's back.
TEST_F(Uxwin32UserTest, NamesOfTheActingAccount) {
  struct Case {
    kes::accounts::TokenPtr token;
    const char16_t* name;
    const char16_t* withDomain;
    const char16_t* fullName;
  } cases[] = {
      {nullptr, u"alice", u"PC01\\alice", u""},
      {Logon(u"PC01", u"pat", u".", u"Pat#2012"), u"pat", u"PC01\\pat", u"Pat Miller"},
      {Logon(u"SRV01", u"anna", u"KESTRAVA", u"Anna#2011"), u"anna", u"KESTRAVA\\anna", u"Anna Berg"},
      {kes::accounts::systemToken(), u"SYSTEM", u"NT AUTHORITY\\SYSTEM", u""},
  };
  for (const Case& c : cases) {
    std::optional<kes::accounts::ScopedImpersonation> as;
    if (c.token) as.emplace(c.token);
    EXPECT_EQ(Uxwin32::GetUserNameW(0), UxQ(c.name));
    EXPECT_EQ(Uxwin32::GetUserNameW(1), UxQ(c.withDomain));
    EXPECT_EQ(Uxwin32::GetUserFullName(), UxQ(c.fullName)) << Uxwin32::GetUserNameW(1).toStdString();
  }
  EXPECT_EQ(Uxwin32::GetUserNameW(1), UxQ(u"PC01\\alice"));
}

}  // namespace
