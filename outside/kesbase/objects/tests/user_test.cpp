#include "outside/kesbase/objects/user.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "outside/kesbase/objects/tests/smtp_sink.h"
#include "platform/accounts/token.h"
#include "platform/directory/writer.h"
#include "platform/machine/machine.h"
#include "platform/win32/security.h"

namespace {

using namespace kes::testing;
using namespace kesobjects;

class UserTest : public ObjectsTest {
 protected:
  static long long Seconds(const KESTIMESTAMP& stamp) { return stamp.IsValid() ? stamp.GetTime64() : -1; }
};

// Each getter as text, so one table shows every row.
using Getter = std::function<HRESULT(CKesUser&, std::string&)>;

template <typename Method>
Getter TextOf(Method method) {
  return [method](CKesUser& u, std::string& out) {
    QString v;
    const HRESULT hr = (u.*method)(v);
    out = v.toStdString();
    return hr;
  };
}
template <typename Method>
Getter IntOf(Method method) {
  return [method](CKesUser& u, std::string& out) {
    int v = 0;
    const HRESULT hr = (u.*method)(v);
    out = std::to_string(v);
    return hr;
  };
}
template <typename Method>
Getter DwordOf(Method method) {
  return [method](CKesUser& u, std::string& out) {
    DWORD v = 0;
    const HRESULT hr = (u.*method)(v);
    out = std::to_string(v);
    return hr;
  };
}
Getter Stamp(std::function<HRESULT(CKesUser&, KESTIMESTAMP&)> get) {
  return [get](CKesUser& u, std::string& out) {
    KESTIMESTAMP stamp;
    const HRESULT hr = get(u, stamp);
    out = stamp.IsValid() ? std::to_string(stamp.GetTime64()) : "never";
    return hr;
  };
}

struct Row {
  const char* name;
  Getter get;
  const char* expected;
  HRESULT result = S_OK;
};

TEST_F(UserTest, EveryAccountValueOfADomainUser) {
  CKesUser lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  const Row rows[] = {
      {"User Principal Name", TextOf(&CKesUser::get_UPName), "lena.holm@kestrava.test"},
      {"First Name", TextOf(&CKesUser::get_FirstName), "Lena"},
      {"Last Name", TextOf(&CKesUser::get_LastName), "Holm"},
      {"Display Name", TextOf(&CKesUser::get_FullName), "Lena Holm (contractor)"},
      {"Description", TextOf(&CKesUser::get_Description), "Network contractor"},
      {"Title", TextOf(&CKesUser::get_Title), "Consultant"},
      {"Company", TextOf(&CKesUser::get_Company), "Holm IT"},
      {"Office", TextOf(&CKesUser::get_Office), "Room 4.12"},
      {"Department", TextOf(&CKesUser::get_Department), "Infrastructure"},
      {"Email", TextOf(&CKesUser::get_Email), "lena.holm@kestrava.test"},
      {"Telephone", TextOf(&CKesUser::get_Telephone), "+46 8 555 0142"},
      {"Profile Path",
       [](CKesUser& u, std::string& out) {
         QString v;
         const HRESULT hr = u.get_AccountProfilePath(v, 0, 0);
         out = v.toStdString();
         return hr;
       },
       "\\\\SRV01\\Profiles\\lholm"},
      {"Logon Script", TextOf(&CKesUser::get_AccountLogonScript), "logon.cmd"},
      {"Home Folder", TextOf(&CKesUser::get_AccountHomeFolder), "H: \\\\SRV01\\Home\\lholm"},
      {"Account Disabled", IntOf(&CKesUser::get_AccountDisabled), "0"},
      {"Account Expires", IntOf(&CKesUser::get_AccountExpires), "1"},
      {"Account Expiration Time Stamp", Stamp([](CKesUser& u, KESTIMESTAMP& s) { return u.get_AccountExpirationDate(s); }),
       "1372550400"},
      {"Account Locked Out", IntOf(&CKesUser::get_AccountLocked), "0"},
      {"Dial-in Permission", IntOf(&CKesUser::get_DialInPermission), "1"},
      {"User Cannot Change Password", IntOf(&CKesUser::get_PasswordCannotChange), "0"},
      {"Password Never Expires", IntOf(&CKesUser::get_PasswordNeverExpires), "0"},
      {"Password Expired", IntOf(&CKesUser::get_PasswordExpired), "0"},
      {"Password Expiration Days", IntOf(&CKesUser::get_PasswordExpirationDays), "32"},
      {"Primary Group ID", DwordOf(&CKesUser::get_AccountPrimaryGroup), "513"},
      {"Roaming Profile Time Stamp", Stamp([](CKesUser& u, KESTIMESTAMP& s) { return u.get_ProfileTimeStamp(s); }),
       "never", HRESULT_FROM_WIN32(ERROR_BAD_NET_NAME)},
      {"Roaming Profile Size (MB)",
       [](CKesUser& u, std::string& out) {
         ULONGLONG v = 0;
         const HRESULT hr = u.get_ProfileSize(v);
         out = std::to_string(v);
         return hr;
       },
       "0", HRESULT_FROM_WIN32(ERROR_BAD_NET_NAME)},
      {"Last Logon Time Stamp", Stamp([](CKesUser& u, KESTIMESTAMP& s) { return u.get_LastLogon(s, 0); }), "1357545600"},
      {"Successful Logon Count",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountSuccess(v, 0);
         out = std::to_string(v);
         return hr;
       },
       "7"},
      {"Failed Logon Count",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountFailure(v, 0);
         out = std::to_string(v);
         return hr;
       },
       "2"},
      {"Password Age", DwordOf(&CKesUser::get_PasswordAge), "9"},
      {"Last Logon Time Stamp (Multi-DC)", Stamp([](CKesUser& u, KESTIMESTAMP& s) { return u.get_LastLogon(s, 1); }),
       "1357545600"},
      {"Successful Logon Count (Multi-DC)",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountSuccess(v, 1);
         out = std::to_string(v);
         return hr;
       },
       "12"},
      {"Failed Logon Count (Multi-DC)",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountFailure(v, 1);
         out = std::to_string(v);
         return hr;
       },
       "2"},
      {"Is Local Account", IntOf(&CKesUser::get_IsLocalAccount), "0"},
  };
  for (const Row& row : rows) {
    std::string value;
    EXPECT_EQ(row.get(lena, value), row.result) << row.name;
    EXPECT_EQ(value, row.expected) << row.name;
  }
  QString unc;
  EXPECT_EQ(lena.get_SamAccountNameUNC(unc), S_OK);
  EXPECT_EQ(unc, QStringLiteral("KESTRAVA\\lholm"));
  EXPECT_EQ(lena.get_RDName(), QStringLiteral("CN=Lena Holm"));
  KESTIMESTAMP created, changed;
  EXPECT_EQ(lena.get_CreateTimeStamp(created), S_OK);
  EXPECT_EQ(lena.get_ModifyTimeStamp(changed), S_OK);
  EXPECT_EQ(Seconds(created), 1330592400);
  EXPECT_EQ(Seconds(changed), 1357380000);
}

TEST_F(UserTest, DomainSettersWriteOnSetInfoOnly) {
  CKesUser lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  lena.m_CachingPair[0] = lena.m_CachingPair[1] = 0;
  ASSERT_EQ(lena.set_Title(QStringLiteral("Architect")), S_OK);
  ASSERT_EQ(lena.set_Telephone(QString()), S_OK);
  ASSERT_EQ(lena.set_AccountDisabled(1), S_OK);
  ASSERT_EQ(lena.set_PasswordNeverExpires(1), S_OK);
  ASSERT_EQ(lena.set_PasswordCannotChange(1), S_OK);
  ASSERT_EQ(lena.set_DialInPermission(-1), S_OK);
  ASSERT_EQ(lena.set_AccountExpirationDate(KESTIMESTAMP()), S_OK);
  ASSERT_EQ(lena.set_AccountPrimaryGroup(1125), S_OK);
  ASSERT_EQ(lena.set_Password(QStringLiteral("Fresh#2013")), S_OK);

  QString title;
  int disabled = -1;
  lena.get_Title(title);
  lena.get_AccountDisabled(disabled);
  EXPECT_EQ(title, QStringLiteral("Consultant"));
  EXPECT_EQ(disabled, 0);

  ASSERT_EQ(lena.SetInfo(), S_OK);
  const Row rows[] = {
      {"Title", TextOf(&CKesUser::get_Title), "Architect"},
      {"Telephone", TextOf(&CKesUser::get_Telephone), ""},
      {"Account Disabled", IntOf(&CKesUser::get_AccountDisabled), "1"},
      {"Password Never Expires", IntOf(&CKesUser::get_PasswordNeverExpires), "1"},
      {"Password Expiration Days", IntOf(&CKesUser::get_PasswordExpirationDays), "-1"},
      {"User Cannot Change Password", IntOf(&CKesUser::get_PasswordCannotChange), "1"},
      {"Dial-in Permission", IntOf(&CKesUser::get_DialInPermission), "-1"},
      {"Account Expires", IntOf(&CKesUser::get_AccountExpires), "0"},
      {"Primary Group ID", DwordOf(&CKesUser::get_AccountPrimaryGroup), "1125"},
      {"Password Age", DwordOf(&CKesUser::get_PasswordAge), "0"},
  };
  for (const Row& row : rows) {
    std::string value;
    EXPECT_EQ(row.get(lena, value), row.result) << row.name;
    EXPECT_EQ(value, row.expected) << row.name;
  }
  kes::machine::Machine ws01;
  ASSERT_EQ(kes::machine::Machine::open(u"WS01", ws01), ERROR_SUCCESS);
  kes::accounts::TokenPtr token;
  EXPECT_EQ(kes::accounts::logonUser(ws01, u"lholm", u"KESTRAVA", u"Fresh#2013", LOGON32_LOGON_NETWORK, token,
                                     kes::accounts::LogonOrigin::Local),
            ERROR_ACCOUNT_DISABLED);

  // Expired by hand, then unlocked: the password has no time of last change until it is set again.
  ASSERT_EQ(lena.set_PasswordNeverExpires(0), S_OK);
  ASSERT_EQ(lena.set_PasswordExpired(1), S_OK);
  ASSERT_EQ(lena.reset_AccountLocked(), S_OK);
  ASSERT_EQ(lena.SetInfo(), S_OK);
  int expired = 0, days = -1, locked = 1;
  lena.get_PasswordExpired(expired);
  lena.get_PasswordExpirationDays(days);
  lena.get_AccountLocked(locked);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(days, 0);
  EXPECT_EQ(locked, 0);
}

// Unlocked by hand, a directory user's row of wrong passwords starts again: the next wrong one does not
// lock it out at once.
TEST_F(UserTest, UnlockingADomainUserStartsItsRowOfWrongPasswordsAgain) {
  ASSERT_EQ(kes::directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold", {"3"}), 0u);
  kes::machine::Machine ws01;
  ASSERT_EQ(kes::machine::Machine::open(u"WS01", ws01), ERROR_SUCCESS);
  const auto wrongPassword = [&] {
    kes::accounts::TokenPtr token;
    return kes::accounts::logonUser(ws01, u"lholm", u"KESTRAVA", u"guess", LOGON32_LOGON_NETWORK, token,
                                    kes::accounts::LogonOrigin::Network);
  };
  const auto state = [&] {
    CKesUser lena;
    EXPECT_EQ(lena.Bind(kLena), S_OK);
    int locked = -1;
    DWORD count = 0;
    lena.get_AccountLocked(locked);
    lena.get_LogonCountFailure(count, 0);
    return std::pair{locked, count};
  };
  for (int i = 0; i < 3; ++i) wrongPassword();
  ASSERT_EQ(state().first, 1);
  {
    CKesUser lena;
    ASSERT_EQ(lena.Bind(kLena), S_OK);
    ASSERT_EQ(lena.reset_AccountLocked(), S_OK);
    ASSERT_EQ(lena.SetInfo(), S_OK);
  }
  EXPECT_EQ(state(), std::pair(0, DWORD{0}));
  EXPECT_EQ(wrongPassword(), DWORD{ERROR_LOGON_FAILURE});
  EXPECT_EQ(state(), std::pair(0, DWORD{1}));
}

TEST_F(UserTest, EveryValueOfALocalUserComesFromItsComputer) {
  CKesUser labtech;
  ASSERT_EQ(labtech.Bind(kLabtech), S_OK);
  const Row rows[] = {
      {"Display Name", TextOf(&CKesUser::get_FullName), "Lab Technician"},
      {"Description", TextOf(&CKesUser::get_Description), "Bench tests"},
      {"Logon Script", TextOf(&CKesUser::get_AccountLogonScript), "lab.cmd"},
      {"Home Folder", TextOf(&CKesUser::get_AccountHomeFolder), "C:\\Lab"},
      {"Account Disabled", IntOf(&CKesUser::get_AccountDisabled), "0"},
      {"Account Locked Out", IntOf(&CKesUser::get_AccountLocked), "0"},
      {"User Cannot Change Password", IntOf(&CKesUser::get_PasswordCannotChange), "0"},
      {"Password Never Expires", IntOf(&CKesUser::get_PasswordNeverExpires), "0"},
      {"Password Expired", IntOf(&CKesUser::get_PasswordExpired), "0"},
      {"Last Logon Time Stamp", Stamp([](CKesUser& u, KESTIMESTAMP& s) { return u.get_LastLogon(s, 0); }), "1357311600"},
      {"Successful Logon Count",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountSuccess(v, 0);
         out = std::to_string(v);
         return hr;
       },
       "31"},
      {"Failed Logon Count",
       [](CKesUser& u, std::string& out) {
         DWORD v = 0;
         const HRESULT hr = u.get_LogonCountFailure(v, 0);
         out = std::to_string(v);
         return hr;
       },
       "0"},
      {"Password Age", DwordOf(&CKesUser::get_PasswordAge), "40"},
      {"Is Local Account", IntOf(&CKesUser::get_IsLocalAccount), "1"},
      {"Title (no local value)", TextOf(&CKesUser::get_Title), "", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
  };
  for (const Row& row : rows) {
    std::string value;
    EXPECT_EQ(row.get(labtech, value), row.result) << row.name;
    EXPECT_EQ(value, row.expected) << row.name;
  }
  QString unc;
  EXPECT_EQ(labtech.get_SamAccountNameUNC(unc), S_OK);
  EXPECT_EQ(unc, QStringLiteral("WS01\\labtech"));

  ASSERT_EQ(labtech.set_FullName(QStringLiteral("Bench Technician")), S_OK);
  ASSERT_EQ(labtech.set_Description(QStringLiteral("Nights")), S_OK);
  ASSERT_EQ(labtech.set_AccountDisabled(1), S_OK);
  ASSERT_EQ(labtech.set_PasswordNeverExpires(1), S_OK);
  QString name;
  labtech.get_FullName(name);
  EXPECT_EQ(name, QStringLiteral("Lab Technician"));
  ASSERT_EQ(labtech.SetInfo(), S_OK);
  const Row written[] = {
      {"Display Name", TextOf(&CKesUser::get_FullName), "Bench Technician"},
      {"Description", TextOf(&CKesUser::get_Description), "Nights"},
      {"Account Disabled", IntOf(&CKesUser::get_AccountDisabled), "1"},
      {"Password Never Expires", IntOf(&CKesUser::get_PasswordNeverExpires), "1"},
      {"User Cannot Change Password", IntOf(&CKesUser::get_PasswordCannotChange), "0"},
  };
  for (const Row& row : written) {
    std::string value;
    EXPECT_EQ(row.get(labtech, value), row.result) << row.name;
    EXPECT_EQ(value, row.expected) << row.name;
  }
}

TEST_F(UserTest, RoamingProfileFolderGivesItsTimeAndSize) {
  CKesUser lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  lena.m_CachingPair[0] = 0;
  const std::filesystem::path folder = root_ / "hosts" / "SRV01" / "drive_c" / "Profiles" / "lholm";
  std::filesystem::create_directories(folder / "Desktop");
  std::ofstream(folder / "Desktop" / "big.bin", std::ios::binary) << std::string(3 * 1024 * 1024 + 5, 'x');
  ASSERT_EQ(lena.set_AccountProfilePath(QStringLiteral("\\\\SRV01\\C$\\Profiles\\lholm")), S_OK);
  ASSERT_EQ(lena.SetInfo(), S_OK);
  ULONGLONG mb = 0;
  KESTIMESTAMP stamp;
  EXPECT_EQ(lena.get_ProfileSize(mb), S_OK);
  EXPECT_EQ(mb, 3u);
  EXPECT_EQ(lena.get_ProfileTimeStamp(stamp), S_OK);
  EXPECT_TRUE(stamp.IsValid());
}

TEST_F(UserTest, SessionValuesComeFromTheHandle) {
  Services::KCoS::Operator::OUserObjectHandle handle;
  handle.SetBindString(kLena);
  handle.SetStringW("sessName", u"RDP-Tcp#3");
  handle.SetStringW("sessCltName", u"LAPTOP7");
  handle.SetStringW("sessCltNetAdr", u"192.168.10.57");
  handle.SetInt32("sessID", 4);
  handle.SetInt32("sessState", 4);
  CKesUser lena;
  ASSERT_EQ(lena.BindFromHandle(handle), S_OK);
  QString from, station, state;
  int console = -1;
  DWORD id = 0;
  lena.get_loginFromMachineInfo(from);
  lena.get_loginStationName(station);
  lena.get_loginSessionState(state);
  lena.get_loginIsConsoleSession(console);
  lena.get_loginSessionId(id);
  EXPECT_EQ(from, QStringLiteral("LAPTOP7 (192.168.10.57)"));
  EXPECT_EQ(station, QStringLiteral("RDP-Tcp#3"));
  EXPECT_EQ(state, QStringLiteral("Disconnected"));
  EXPECT_EQ(console, 0);
  EXPECT_EQ(id, 4u);
}

TEST_F(UserTest, GroupsAndComputersOfAUser) {
  struct Case {
    const char16_t* user;
    HRESULT computersResult;
    QStringList computers;
    QStringList groups;
  };
  const Case cases[] = {
      {kLena, S_OK, {"WS01"}, {"Project Alpha", "Mail Recipients", "Domain Users"}},
      {kAnna, S_OK, {"SRV01", "WS01"}, {"R&D/Lab + Test", "Domain Admins", "Mail Recipients", "EMEA Staff", "Domain Users"}},
      {kSmith, kNoRoamingProfile, {}, {"R&D/Lab + Test", "Mail Recipients"}},
      {kLabtech, S_OK, {}, {"Lab Operators"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.user)));
    CKesUser user;
    ASSERT_EQ(user.Bind(c.user), S_OK);
    CKesRootObjectList computers, groups;
    EXPECT_EQ(user.get_LoggedInComputers(computers), c.computersResult);
    QStringList names;
    for (const auto& o : computers) {
      EXPECT_EQ(o->kind(), KES_OTYPE_COMPUTER);
      names << o->get_Name();
    }
    EXPECT_EQ(names, c.computers);
    ASSERT_EQ(user.get_GroupMemberships(groups), S_OK);
    names.clear();
    for (const auto& o : groups) names << o->get_DisplayName();
    EXPECT_EQ(names, c.groups);
  }
}

TEST_F(UserTest, SendEmailReachesTheServerWithCrLfLinesAndRefusesHeaderInjection) {
  CKesUser lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  SmtpSink sink;
  kesobjects::SMM_SMTP_INFO smtp;
  smtp.iDefined = 1;
  smtp.csServer = QStringLiteral("127.0.0.1");
  smtp.iPort = sink.port();
  ASSERT_EQ(lena.exec_SendEmail(QStringLiteral("Your account"), QStringLiteral("Hello\nsecond line\r\nthird\rlast"), &smtp,
                                QStringLiteral("it@kestrava.test"), QStringLiteral("IT Desk"), QString(), 0),
            S_OK);
  const std::string sent = sink.Received();
  EXPECT_NE(sent.find("RCPT TO:<lena.holm@kestrava.test>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("From: IT Desk <it@kestrava.test>\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Subject: Your account\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\nHello\r\nsecond line\r\nthird\r\nlast\r\n.\r\n"), std::string::npos) << sent;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '\n') {
      ASSERT_TRUE(i > 0 && sent[i - 1] == '\r') << i;
    }
  }

  struct Bad {
    const char* subject;
    const char* to;
    const char* from;
  };
  for (const Bad& bad : {Bad{"Hi\r\nBcc: x@y", "a@b", "it@k"}, Bad{"Hi", "a@b\nBcc: x@y", "it@k"},
                         Bad{"Hi", "a@b", "it@k\r"}, Bad{"Hi", "a@b", ""}})
    EXPECT_EQ(lena.exec_SendEmail(QString::fromUtf8(bad.subject), QStringLiteral("body"), &smtp,
                                  QString::fromUtf8(bad.from), QString(), QString::fromUtf8(bad.to), 0),
              E_INVALIDARG)
        << bad.subject << bad.to;
  CKesUser smith;
  ASSERT_EQ(smith.Bind(kSmith), S_OK);
  EXPECT_EQ(smith.exec_SendEmail(QStringLiteral("Hi"), QStringLiteral("body"), &smtp, QStringLiteral("it@k"), QString(),
                                 QString(), 0),
            kPropertyNotFound);
}

}  // namespace
