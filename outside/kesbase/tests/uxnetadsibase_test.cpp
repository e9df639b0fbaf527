#include <gtest/gtest.h>

#include <QStringList>

#include <string>
#include <vector>

#include "outside/kesbase/uxnetadsibase.h"
#include "outside/kesbase/uxsecurity.h"
#include "platform/power/power.h"
#include "platform/testing/network_root.h"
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

class UxNetADSIbaseNetworkTest : public kes::testing::NetworkRootTest {};

TEST_F(UxNetADSIbaseNetworkTest, ValidatesOnlyARunningDomainController) {
  struct Case {
    const char16_t* server;
    DWORD error;
  };
  const Case cases[] = {
      {u"DC01", ERROR_SUCCESS},
      {u"192.168.10.5", ERROR_SUCCESS},
      {u"dc01.kestrava.test", ERROR_SUCCESS},
      {u"SRV01", ERROR_DS_SERVER_DOWN},           // a member server
      {u"192.168.10.80", ERROR_DS_SERVER_DOWN},   // a name of dns.json, no computer of the directory
      {u"DC02", ERROR_DS_SERVER_DOWN},            // a controller that is off
      {u"nosuch.invalid", ERROR_BAD_NETPATH},
      {u"", ERROR_BAD_NETPATH},
      {nullptr, ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server ? QString::fromStdU16String(c.server).toStdString() : "null");
    QString domain;
    EXPECT_EQ(UxNetADSIbase::ValidateLDAPServer(c.server, &domain), c.error);
    EXPECT_EQ(domain, c.error == ERROR_SUCCESS ? QString("kestrava.test") : QString());
  }

  kes::power::Power dc01;
  ASSERT_EQ(kes::power::Power::open(u"DC01", dc01), ERROR_SUCCESS);
  ASSERT_EQ(dc01.powerOff(u"test"), ERROR_SUCCESS);
  QString domain;
  EXPECT_EQ(UxNetADSIbase::ValidateLDAPServer(u"DC01", &domain), ERROR_DS_SERVER_DOWN);
}

TEST_F(UxNetADSIbaseNetworkTest, ListsASitesSubnetsWithTheirHostRange) {
  std::vector<SITE_SUBNET> subnets;
  ASSERT_EQ(UxNetADSIbase::QuerySiteSubnets(u"LDAP://CN=Branch,CN=Sites,CN=Configuration,DC=kestrava,DC=test", &subnets),
            S_OK);
  std::vector<std::string> rows;
  for (const SITE_SUBNET& s : subnets)
    rows.push_back(QStringList{s.m_Name, s.m_DN, s.m_Description, s.m_FirstAddress, s.m_LastAddress}.join(u'|').toStdString());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "192.168.10.0/24|CN=192.168.10.0/24,CN=Subnets,CN=Sites,CN=Configuration,DC=kestrava,DC=test|"
                      "Branch floor|192.168.10.1|192.168.10.254",
                      "192.168.20.0/31|CN=192.168.20.0/31,CN=Subnets,CN=Sites,CN=Configuration,DC=kestrava,DC=test||"
                      "192.168.20.0|192.168.20.1",
                      "192.168.30.7/32|CN=192.168.30.7/32,CN=Subnets,CN=Sites,CN=Configuration,DC=kestrava,DC=test||"
                      "192.168.30.7|192.168.30.7",
                  }));
  ASSERT_EQ(UxNetADSIbase::QuerySiteSubnets(u"cn=default-first-site-name,CN=Sites,CN=Configuration,DC=kestrava,DC=test",
                                            &subnets),
            S_OK);
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0].m_FirstAddress + u'-' + subnets[0].m_LastAddress, u"10.1.0.1-10.1.255.254");

  const HRESULT noSuchObject = static_cast<HRESULT>(0x80072030);
  EXPECT_EQ(UxNetADSIbase::QuerySiteSubnets(u"CN=Nowhere,CN=Sites,CN=Configuration,DC=kestrava,DC=test", &subnets),
            noSuchObject);
  EXPECT_EQ(UxNetADSIbase::QuerySiteSubnets(u"CN=Sites,CN=Configuration,DC=kestrava,DC=test", &subnets), noSuchObject);
  EXPECT_EQ(UxNetADSIbase::QuerySiteSubnets(u"CN=a,,DC=x", &subnets), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(subnets.size(), 1u);
}

TEST_F(UxNetADSIbaseNetworkTest, SchemaListingHoldsSuperclassesSortedBySetThenName) {
  std::vector<ADsProperty> properties;
  ASSERT_EQ(UxNetADSIbase::schema_GetObjectProperties(u"Computer", &properties), S_OK);
  std::vector<std::string> listed;
  for (const ADsProperty& p : properties)
    listed.push_back((p.m_PropertySet + u'/' + p.m_Name + u'/' + p.m_Syntax).toStdString());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "Account Restrictions/pwdLastSet/2.5.5.16", "Account Restrictions/userAccountControl/2.5.5.9",
                        "General Information/cn/2.5.5.12", "General Information/sAMAccountName/2.5.5.12",
                        "Other/description/2.5.5.12", "Other/dNSHostName/2.5.5.12", "Other/lastLogon/2.5.5.16",
                        "Other/objectClass/2.5.5.2", "Other/objectSid/2.5.5.17",
                        "Personal Information/telephoneNumber/2.5.5.12"}));
  EXPECT_EQ(UxNetADSIbase::schema_GetObjectProperties(u"printQueue", &properties), static_cast<HRESULT>(0x80072030));
  EXPECT_TRUE(UxNetADSI::IsActiveDirectoryEnabled());

  // Equal keys keep their order.
  auto property = [](const char* name, const char* set) {
    ADsProperty p;
    p.m_Name = name;
    p.m_PropertySet = set;
    p.m_FriendlyName = QString(name) + set;
    return p;
  };
  std::vector<ADsProperty> sorted{property("b", "Set"), property("A", "set"), property("a", "SET"), property("z", "Other")};
  UxNetADSIbase::schema_SortObjectProperties(&sorted);
  std::vector<std::string> order;
  for (const ADsProperty& p : sorted) order.push_back(p.m_FriendlyName.toStdString());
  EXPECT_EQ(order, (std::vector<std::string>{"zOther", "Aset", "aSET", "bSet"}));
}

TEST(UxNetADSIbaseStamps, FileTimesAndLocalStampsConvertBothWays) {
  // 2013-01-07 07:45:00 UTC is 08:45 in Berlin (CTest sets TZ).
  const ULONGLONG winter = 130020183000000000ull;
  const KESTIMESTAMP stamp = UxNetADSIbase::GetTimeStampFromLI(winter);
  EXPECT_EQ(QString::fromStdU16String(stamp.GetString()).left(14), u"20130107084500");
  EXPECT_EQ(UxNetADSIbase::GetLiFromGTimeStamp(stamp), winter);
  // Summer time: 2012-07-01 12:00:00 UTC.
  const ULONGLONG summer = 129856176000000000ull;
  EXPECT_EQ(QString::fromStdU16String(UxNetADSIbase::GetTimeStampFromLI(summer).GetString()).left(14), u"20120701140000");
  EXPECT_EQ(UxNetADSIbase::GetLiFromGTimeStamp(UxNetADSIbase::GetTimeStampFromLI(summer)), summer);

  for (ULONGLONG never : {0ull, 0x7FFFFFFFFFFFFFFFull}) EXPECT_FALSE(UxNetADSIbase::GetTimeStampFromLI(never).IsValid());
  EXPECT_EQ(UxNetADSIbase::GetLiFromGTimeStamp(KESTIMESTAMP()), 0u);
  KESTIMESTAMP span;
  span.SetTimeSpan(3600);
  EXPECT_EQ(UxNetADSIbase::GetLiFromGTimeStamp(span), 0u);
}

TEST(UxsecurityTest, SidBytesGiveTheirText) {
  const BYTE admin[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};
  QString text;
  ASSERT_EQ(Uxsecurity::GetStringfromSIDBytes(admin, sizeof admin, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"S-1-5-32-544");
  QString untouched = "kept";
  EXPECT_EQ(Uxsecurity::GetStringfromSIDBytes(admin, sizeof admin - 1, &untouched), ERROR_INVALID_SID);
  EXPECT_EQ(Uxsecurity::GetStringfromSIDBytes(admin, 0, &untouched), ERROR_INVALID_SID);
  EXPECT_EQ(untouched, u"kept");
  EXPECT_EQ(Uxsecurity::GetStringfromSIDBytes(nullptr, 16, &text), ERROR_INVALID_PARAMETER);
}

}  // namespace
