#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>

#include "platform/accounts/ntview.h"
#include "platform/directory/writer.h"
#include "platform/machine/identity.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace {

using kes::directory::NtObject;
using Kind = NtObject::Kind;

class NtViewTest : public kes::testing::NetworkRootTest {};

std::string viewUtf8(std::u16string_view text) { return kes::text::toUtf8(text); }

TEST_F(NtViewTest, ResolvesEachForm) {
  struct Case {
    const char16_t* path;
    DWORD error;
    Kind kind = Kind::Domain;
    const char16_t* domain = u"";
    const char16_t* computer = u"";
    const char16_t* entry = u"";    // the directory entry's name, "" for none
    const char16_t* account = u"";  // "DOMAIN\name" of a local account
  };
  const Case cases[] = {
      {u"WinNT://KESTRAVA", ERROR_SUCCESS, Kind::Domain, u"KESTRAVA", u"", u"DC=kestrava,DC=test", u""},
      {u"winnt://kestrava,domain", ERROR_SUCCESS, Kind::Domain, u"KESTRAVA", u"", u"DC=kestrava,DC=test", u""},
      {u"WinNT://workgroup", ERROR_SUCCESS, Kind::Workgroup, u"WORKGROUP", u"", u"", u""},
      {u"WinNT://KESTRAVA/anna", ERROR_SUCCESS, Kind::Account, u"KESTRAVA", u"",
       u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u""},
      {u"WinNT://KESTRAVA/ANNA,user", ERROR_SUCCESS, Kind::Account, u"KESTRAVA", u"",
       u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u""},
      {u"WinNT://KESTRAVA/Helpdesk,group", ERROR_SUCCESS, Kind::Account, u"KESTRAVA", u"",
       u"CN=Helpdesk,CN=Groups,DC=kestrava,DC=test", u""},
      {u"WinNT://KESTRAVA/SRV01", ERROR_SUCCESS, Kind::Computer, u"KESTRAVA", u"SRV01",
       u"CN=SRV01,CN=Computers,DC=kestrava,DC=test", u""},
      {u"WinNT://KESTRAVA/WS01,computer", ERROR_SUCCESS, Kind::Computer, u"KESTRAVA", u"WS01",
       u"CN=WS01,OU=Workstations,DC=kestrava,DC=test", u""},
      {u"WinNT://KESTRAVA/SRV01/Administrator", ERROR_SUCCESS, Kind::LocalAccount, u"", u"SRV01", u"",
       u"SRV01\\Administrator"},
      {u"WinNT://KESTRAVA/SRV01,computer/svc_backup,user", ERROR_SUCCESS, Kind::LocalAccount, u"", u"SRV01", u"",
       u"SRV01\\svc_backup"},
      {u"WinNT://PC01,computer/Administrators", ERROR_SUCCESS, Kind::LocalAccount, u"", u"PC01", u"",
       u"BUILTIN\\Administrators"},
      {u"WinNT://pc01,computer/Kiosk Operators,group", ERROR_SUCCESS, Kind::LocalAccount, u"", u"PC01", u"",
       u"PC01\\Kiosk Operators"},
      {u"WinNT://PC01/pat", ERROR_SUCCESS, Kind::LocalAccount, u"", u"PC01", u"", u"PC01\\pat"},
      {u"WinNT://WORKGROUP/PC01", ERROR_SUCCESS, Kind::Computer, u"", u"PC01", u"", u""},
      {u"WinNT://PC01,computer", ERROR_SUCCESS, Kind::Computer, u"", u"PC01", u"", u""},
      {u"WinNT://PC01", ERROR_SUCCESS, Kind::Computer, u"", u"PC01", u"", u""},
      // Wrong classes, unknown names and malformed texts.
      {u"WinNT://KESTRAVA/anna,group", ERROR_NONE_MAPPED},
      {u"WinNT://KESTRAVA/SRV01,user", ERROR_NONE_MAPPED},
      {u"WinNT://KESTRAVA/nobody", ERROR_NONE_MAPPED},
      {u"WinNT://PC01,computer/Kiosk Operators,user", ERROR_NONE_MAPPED},
      {u"WinNT://PC01,computer/nobody", ERROR_NONE_MAPPED},
      {u"WinNT://WORKGROUP/SRV01", ERROR_BAD_NETPATH},
      {u"WinNT://KESTRAVA/NOHOST/Administrator", ERROR_BAD_NETPATH},
      // A host of another domain or workgroup than the path names.
      {u"WinNT://WORKGROUP/PC01/pat", ERROR_SUCCESS, Kind::LocalAccount, u"", u"PC01", u"", u"PC01\\pat"},
      {u"WinNT://KESTRAVA/PC01/pat", ERROR_BAD_NETPATH},
      {u"WinNT://WORKGROUP/SRV01/Administrator", ERROR_BAD_NETPATH},
      {u"WinNT://EMEA/SRV01/Administrator", ERROR_BAD_NETPATH},
      {u"WinNT://PC01,user", ERROR_BAD_NETPATH},
      {u"WinNT://NOWHERE", ERROR_BAD_NETPATH},
      {u"WinNT://a/b/c/d", ERROR_BAD_PATHNAME},
      {u"WinNT://PC01,computer,user/pat", ERROR_BAD_PATHNAME},
      {u"LDAP://DC=kestrava,DC=test", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(viewUtf8(c.path));
    NtObject object;
    ASSERT_EQ(kes::directory::resolveNtPath(c.path, object), c.error);
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(object.kind, c.kind);
    EXPECT_EQ(viewUtf8(object.domain), viewUtf8(c.domain));
    EXPECT_EQ(viewUtf8(object.computer), viewUtf8(c.computer));
    EXPECT_EQ(viewUtf8(object.entry ? object.entry->dn() : u""), viewUtf8(c.entry));
    const std::u16string account =
        object.account.name.empty() ? u"" : object.account.domain + u'\\' + object.account.name;
    EXPECT_EQ(viewUtf8(account), viewUtf8(c.account));
    EXPECT_EQ(object.account.sid.empty(), c.kind != Kind::LocalAccount);
  }
}

// Two domains may each have a computer of one name: the path's domain says which account it is.
TEST_F(NtViewTest, AComputerIsTheAccountOfThePathsDomain) {
  ASSERT_EQ(kes::directory::DirectoryWriter().create(
                u"CN=WS01,DC=emea,DC=kestrava,DC=test",
                {{u"objectClass", {"top", "user", "computer"}}, {u"sAMAccountName", {"WS01$"}}}),
            ERROR_SUCCESS);
  // The computer WS01 on the network is KESTRAVA's: EMEA's account of that name does not reach it.
  for (const auto& [path, domain, entry, reachesComputer] :
       {std::tuple{u"WinNT://EMEA/WS01", u"EMEA", u"CN=WS01,DC=emea,DC=kestrava,DC=test", false},
        std::tuple{u"WinNT://KESTRAVA/WS01", u"KESTRAVA", u"CN=WS01,OU=Workstations,DC=kestrava,DC=test", true}}) {
    SCOPED_TRACE(viewUtf8(path));
    NtObject object;
    ASSERT_EQ(kes::directory::resolveNtPath(path, object), ERROR_SUCCESS);
    EXPECT_EQ(object.kind, Kind::Computer);
    EXPECT_EQ(viewUtf8(object.domain), viewUtf8(domain));
    ASSERT_TRUE(object.entry);
    EXPECT_EQ(viewUtf8(object.entry->dn()), viewUtf8(entry));
    EXPECT_EQ(!object.computer.empty(), reachesComputer);
  }
}

// Without a domain in the path, a computer's account is the one its own domain holds, never a namesake's.
TEST_F(NtViewTest, AComputerNamedAloneIsTheAccountOfItsOwnDomain) {
  const auto computerAccount = [](const char16_t* dn, const char* sam) {
    return kes::directory::DirectoryWriter().create(
        dn, {{u"objectClass", {"top", "user", "computer"}}, {u"sAMAccountName", {sam}}});
  };
  ASSERT_EQ(computerAccount(u"CN=WS01,DC=emea,DC=kestrava,DC=test", "WS01$"), ERROR_SUCCESS);
  ASSERT_EQ(computerAccount(u"CN=PC01,CN=Computers,DC=kestrava,DC=test", "PC01$"), ERROR_SUCCESS);
  ASSERT_EQ(computerAccount(u"CN=LAB8,DC=emea,DC=kestrava,DC=test", "LAB8$"), ERROR_SUCCESS);
  ASSERT_EQ(computerAccount(u"CN=LAB9,CN=Computers,DC=kestrava,DC=test", "LAB9$"), ERROR_SUCCESS);
  ASSERT_EQ(computerAccount(u"CN=LAB9,DC=emea,DC=kestrava,DC=test", "LAB9$"), ERROR_SUCCESS);
  // WS01 is EMEA's member, the second of the directory's domains; WS02 is a member of a domain it lacks.
  const auto joinTo = [&](const char* computer, const char* domain) {
    std::ofstream(root_ / "hosts" / computer / "seed" / "identity.json")
        << R"({"identity": [{"joinStatus": 3, "domainName": ")" << domain << R"("}]})";
  };
  joinTo("WS01", "EMEA");
  joinTo("WS02", "FARAWAY");
  constexpr const char16_t* kEmeaWs01 = u"CN=WS01,DC=emea,DC=kestrava,DC=test";
  const struct {
    const char16_t* path;
    DWORD error;
    const char16_t* domain = u"";
    const char16_t* computer = u"";
    const char16_t* entry = u"";
  } cases[] = {
      {u"WinNT://WS01", ERROR_SUCCESS, u"EMEA", u"WS01", kEmeaWs01},
      {u"WinNT://ws01,computer", ERROR_SUCCESS, u"EMEA", u"WS01", kEmeaWs01},
      {u"WinNT://ws01.emea.kestrava.test", ERROR_SUCCESS, u"EMEA", u"WS01", kEmeaWs01},
      {u"WinNT://WS02,computer", ERROR_SUCCESS, u"", u"WS02"},
      // A workgroup's computer has no account, whatever a domain holds of its name.
      {u"WinNT://WORKGROUP/PC01", ERROR_SUCCESS, u"", u"PC01"},
      {u"WinNT://PC01", ERROR_SUCCESS, u"", u"PC01"},
      {u"WinNT://PC01,computer", ERROR_SUCCESS, u"", u"PC01"},
      // Without a machine root, only an account no other domain shares names the computer.
      {u"WinNT://LAB8,computer", ERROR_SUCCESS, u"EMEA", u"", u"CN=LAB8,DC=emea,DC=kestrava,DC=test"},
      {u"WinNT://LAB9,computer", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(viewUtf8(c.path));
    NtObject object;
    ASSERT_EQ(kes::directory::resolveNtPath(c.path, object), c.error);
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(object.kind, Kind::Computer);
    EXPECT_EQ(viewUtf8(object.domain), viewUtf8(c.domain));
    EXPECT_EQ(viewUtf8(object.computer), viewUtf8(c.computer));
    EXPECT_EQ(viewUtf8(object.entry ? object.entry->dn() : u""), viewUtf8(c.entry));
  }
}

// A renamed computer keeps its folder: the network names it by its new name.
TEST_F(NtViewTest, ARenamedComputerIsFoundByItsNewName) {
  kes::machine::ComputerIdentity identity;
  ASSERT_EQ(kes::machine::ComputerIdentity::open(u"PC01", identity), ERROR_SUCCESS);
  ASSERT_EQ(identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"PC07"), ERROR_SUCCESS);
  ASSERT_EQ(identity.applyPendingNames(), ERROR_SUCCESS);
  for (const char16_t* path : {u"WinNT://PC07,computer", u"WinNT://PC07", u"WinNT://WORKGROUP/pc07"}) {
    SCOPED_TRACE(viewUtf8(path));
    NtObject object;
    ASSERT_EQ(kes::directory::resolveNtPath(path, object), ERROR_SUCCESS);
    EXPECT_EQ(object.kind, Kind::Computer);
    EXPECT_EQ(viewUtf8(object.computer), "PC01");
  }
  NtObject account;
  ASSERT_EQ(kes::directory::resolveNtPath(u"WinNT://WORKGROUP/PC07/pat", account), ERROR_SUCCESS);
  EXPECT_EQ(viewUtf8(account.computer), "PC01");
  std::vector<std::u16string> computers;
  ASSERT_EQ(kes::directory::workgroupComputers(u"WORKGROUP", computers), ERROR_SUCCESS);
  EXPECT_THAT(computers, testing::Contains(u"PC07"));
  EXPECT_THAT(computers, testing::Not(testing::Contains(u"PC01")));
}

TEST_F(NtViewTest, WorkgroupListsItsMachineRoots) {
  std::vector<std::u16string> computers;
  ASSERT_EQ(kes::directory::workgroupComputers(u"Workgroup", computers), ERROR_SUCCESS);
  ASSERT_EQ(computers, std::vector<std::u16string>{u"PC01"});
  EXPECT_EQ(kes::directory::workgroupComputers(u"KESTRAVA", computers), ERROR_BAD_NETPATH);
  EXPECT_EQ(computers, std::vector<std::u16string>{u"PC01"});
}

}  // namespace
