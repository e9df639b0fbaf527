#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QStringList>

#include "outside/kesbase/uxnet.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "platform/power/power.h"
#include "platform/testing/network_root.h"

namespace {

class UxnetTest : public kes::testing::NetworkRootTest {
 protected:
  void TearDown() override {
    Uxnet::SetLDAPServer(u"");
    NetworkRootTest::TearDown();
  }
};

using Entries = std::vector<std::unique_ptr<ADSNETOBJECT>>;

// "name|DN|NT name|display|canonical|class|description|type" per entry.
std::vector<std::string> rows(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(QStringList{e->m_Name, e->m_DN, e->m_NTName, e->m_DisplayName, e->m_CanonicalName, e->m_ObjectClass,
                              e->m_Description, QString::number(e->m_Type)}
                      .join(u'|')
                      .toStdString());
  return out;
}

TEST_F(UxnetTest, ListsContainersDomainsAndWorkgroupsWithEveryText) {
  Uxnet net(u"DC01");
  Entries entries;
  ASSERT_EQ(net.NetEnumObjects(0, u"OU=Staff,DC=kestrava,DC=test", &entries, 0), S_OK);
  EXPECT_EQ(rows(entries),
            (std::vector<std::string>{
                "Anna Berg|CN=Anna Berg,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\anna|Anna Berg|kestrava.test/Staff/Anna Berg|user||5",
                "Former Staff|CN=Former Staff,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\former|Former Staff|"
                "kestrava.test/Staff/Former Staff|user||5",
                "Per Olsen|CN=Per Olsen,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\polsen|Per Olsen|kestrava.test/Staff/Per Olsen|user||5",
                "Contractors|OU=Contractors,OU=Staff,DC=kestrava,DC=test||Contractors|kestrava.test/Staff/Contractors|"
                "organizationalUnit||2",
                "Project Alpha|CN=Project Alpha,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\Project Alpha|Project Alpha|"
                "kestrava.test/Staff/Project Alpha|group|Alpha project team|6",
            }));

  ASSERT_EQ(net.NetEnumObjects(0, u"LDAP://OU=Empty,DC=kestrava,DC=test", &entries, 1), S_OK);
  EXPECT_TRUE(entries.empty());

  ASSERT_EQ(net.NetEnumObjects(0, u"WinNT://KESTRAVA", &entries, 0), S_OK);
  EXPECT_EQ(rows(entries),
            (std::vector<std::string>{
                "anna|CN=Anna Berg,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\anna|Anna Berg|kestrava.test/Staff/Anna Berg|user||5",
                "JSmith|CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test|KESTRAVA\\JSmith|Smith, John|kestrava.test/Sales/Smith, "
                "John|user|Sales lead for the northern region, who keeps the long descriptions that this line folds.|5",
                "jmueller|CN=M\u00fcller\\, J\u00f6rg,OU=Sales,DC=kestrava,DC=test|KESTRAVA\\jmueller|M\u00fcller, "
                "J\u00f6rg|kestrava.test/Sales/M\u00fcller, J\u00f6rg|user||5",
                "WS01|CN=WS01,OU=Workstations,DC=kestrava,DC=test|WS01|WS01|kestrava.test/Workstations/WS01|computer||3",
                "DC01|CN=DC01,OU=Domain Controllers,DC=kestrava,DC=test|DC01|DC01|kestrava.test/Domain Controllers/DC01|"
                "computer||3",
                "DC02|CN=DC02,OU=Domain Controllers,DC=kestrava,DC=test|DC02|DC02|kestrava.test/Domain Controllers/DC02|"
                "computer||3",
                "SRV01|CN=SRV01,CN=Computers,DC=kestrava,DC=test|SRV01|SRV01|kestrava.test/Computers/SRV01|computer||3",
                "RD-Lab|CN=R&D/Lab \\+ Test,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\RD-Lab|R&D/Lab + "
                "Test|kestrava.test/Groups/R&D\\/Lab + Test|group||6",
                "Domain Admins|CN=Domain Admins,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Domain Admins|Domain "
                "Admins|kestrava.test/Groups/Domain Admins|group||6",
                "Helpdesk|CN=Helpdesk,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Helpdesk|Helpdesk|kestrava.test/Groups/Helpdesk|group||6",
                "Tier2|CN=Tier2,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Tier2|Tier2|kestrava.test/Groups/Tier2|group||6",
                "former|CN=Former Staff,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\former|Former Staff|"
                "kestrava.test/Staff/Former Staff|user||5",
                "Domain Users|CN=Domain Users,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Domain Users|Domain "
                "Users|kestrava.test/Groups/Domain Users|group||6",
                "Domain Computers|CN=Domain Computers,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Domain Computers|Domain "
                "Computers|kestrava.test/Groups/Domain Computers|group||6",
                "polsen|CN=Per Olsen,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\polsen|Per Olsen|kestrava.test/Staff/Per Olsen|user||5",
                "lholm|CN=Lena Holm,OU=Contractors,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\lholm|Lena Holm (contractor)|"
                "kestrava.test/Staff/Contractors/Lena Holm|user|Network contractor|5",
                "WS02|CN=WS02,OU=Lab,OU=Workstations,DC=kestrava,DC=test|WS02|WS02|kestrava.test/Workstations/Lab/WS02|"
                "computer||3",
                "Project Alpha|CN=Project Alpha,OU=Staff,DC=kestrava,DC=test|KESTRAVA\\Project Alpha|Project Alpha|"
                "kestrava.test/Staff/Project Alpha|group|Alpha project team|6",
                "Mail Recipients|CN=Mail Recipients,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\Mail Recipients|Mail "
                "Recipients|kestrava.test/Groups/Mail Recipients|group||6",
                "File Readers|CN=File Readers,CN=Groups,DC=kestrava,DC=test|KESTRAVA\\File Readers|File "
                "Readers|kestrava.test/Groups/File Readers|group||6",
            }));

  ASSERT_EQ(net.NetEnumObjects(0, u"winnt://Workgroup", &entries, 0), S_OK);
  // TESTHOST is this computer's own root, made by the first look-up; it is in no domain.
  EXPECT_EQ(rows(entries), (std::vector<std::string>{"PC01||PC01|PC01|WORKGROUP/PC01|computer|Front desk|3",
                                                      "TESTHOST||TESTHOST|TESTHOST|WORKGROUP/TESTHOST|computer||3"}));

  // The subtree of an OU holds its nested entries; one level of the domain holds its containers.
  ASSERT_EQ(net.NetEnumObjects(0, u"LDAP://dc01.kestrava.test/DC=emea,DC=kestrava,DC=test", &entries, 1), S_OK);
  EXPECT_EQ(rows(entries), (std::vector<std::string>{"Anna Lind|CN=Anna Lind,DC=emea,DC=kestrava,DC=test|EMEA\\anna|Anna "
                                                      "Lind|emea.kestrava.test/Anna Lind|user||5",
                                                      "EMEA Staff|CN=EMEA Staff,DC=emea,DC=kestrava,DC=test|EMEA\\EMEA "
                                                      "Staff|EMEA Staff|emea.kestrava.test/EMEA Staff|group||6"}));
  ASSERT_EQ(net.NetEnumObjects(0, u"DC=kestrava,DC=test", &entries, 0), S_OK);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e->m_Name.toStdString() + ":" + std::to_string(e->m_Type));
  EXPECT_EQ(names, (std::vector<std::string>{"Staff:2", "Sales:2", "Workstations:2", "Domain Controllers:2",
                                             "Computers:1", "Groups:1", "Empty:2", "Configuration:0", "emea:8"}));
}

TEST_F(UxnetTest, RefusesBadServersPathsAndContainers) {
  Entries entries;
  entries.push_back(std::make_unique<ADSNETOBJECT>());
  struct Case {
    const char16_t* server;
    const char16_t* path;
    HRESULT result;
  };
  const Case cases[] = {
      {u"", u"OU=Staff,DC=kestrava,DC=test", HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)},
      {u"SRV01", u"OU=Staff,DC=kestrava,DC=test", HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)},
      {u"DC01", u"LDAP://SRV01/OU=Staff,DC=kestrava,DC=test", HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)},
      {u"DC01", u"OU=Nowhere,DC=kestrava,DC=test", static_cast<HRESULT>(0x80072030)},
      {u"DC01", u"LDAP://CN=a,,DC=x", E_ADS_BAD_PATHNAME},
      {u"DC01", u"not a name", E_ADS_BAD_PATHNAME},
      {u"DC01", u"WinNT://KESTRAVA/anna", E_ADS_BAD_PATHNAME},
      {u"DC01", u"WinNT://NOWHERE", HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromStdU16String(c.path).toStdString());
    Uxnet net(c.server);
    EXPECT_EQ(net.NetEnumObjects(0, c.path, &entries, 0), c.result);
    EXPECT_EQ(entries.size(), 1u);
  }
  EXPECT_EQ(Uxnet(u"DC01").NetEnumObjects(0, nullptr, &entries, 0), E_INVALIDARG);
}

TEST_F(UxnetTest, TheProcessServerThatFailsItsCheckFailsLaterServerlessBinds) {
  const char16_t* staff = u"LDAP://OU=Staff,DC=kestrava,DC=test";
  Entries entries;
  QString server;
  EXPECT_EQ(Uxnet().NetEnumObjects(0, staff, &entries, 0), S_OK);

  EXPECT_EQ(Uxnet::SetLDAPServer(u"SRV01"), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_EQ(Uxnet::GetLDAPServer(&server), static_cast<HRESULT>(0x8007203A));
  EXPECT_EQ(Uxnet().NetEnumObjects(0, staff, &entries, 0), static_cast<HRESULT>(0x8007203A));
  // A server named in the path, or the object's own, is checked on its own.
  EXPECT_EQ(Uxnet().NetEnumObjects(0, u"LDAP://DC01/OU=Staff,DC=kestrava,DC=test", &entries, 0), S_OK);
  EXPECT_EQ(Uxnet(u"DC01").NetEnumObjects(0, staff, &entries, 0), S_OK);

  EXPECT_EQ(Uxnet::SetLDAPServer(u"192.168.10.5"), S_OK);
  ASSERT_EQ(Uxnet::GetLDAPServer(&server), S_OK);
  EXPECT_EQ(server, u"192.168.10.5");
  EXPECT_EQ(Uxnet::SetLDAPServer(u""), S_OK);
  ASSERT_EQ(Uxnet::GetLDAPServer(&server), S_OK);
  EXPECT_TRUE(server.isEmpty());
  EXPECT_EQ(Uxnet().NetEnumObjects(0, staff, &entries, 0), S_OK);
}

}  // namespace

TEST(UxnetBindstring, RecognisesTheTwoProvidersOnly) {
  const struct {
    const char* text;
    bool bindString;
  } cases[] = {
      {"LDAP://CN=WS01,OU=Computers,DC=kestrava,DC=test", true},
      {"ldap://kestrava.test/CN=Anna", true},
      {"WinNT://KESTRAVA/WS01,computer", true},
      {"winnt://WORKGROUP", true},
      {"LDAP://", false},
      {"WinNT:/KESTRAVA", false},
      {"GC://kestrava.test", false},
      {"KESTRAVA\\anna", false},
      {"WS01", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Uxnet::IsBindstring(QString(c.text)), c.bindString) << c.text;
}
