// The services collector over the fixture network: the listing of PC01 and SRV01 against golden files,
// changes checked in the service store, and the codes of missing services and non-administrators.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "collectors/servicecontrol.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/faults.h"
#include "platform/text/utf.h"
#include "platform/win32/services.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::PrintRecordList;

namespace {

std::string Golden(const std::string& name) {
  std::ifstream file(std::string(KES_COLLECTORS_GOLDEN) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ServiceCollectorTest : public kes::testing::CollectorTest {
 protected:
  // A local account a service may be moved to.
  void AddUser(const Machine& computer, const char16_t* name) {
    kes::accounts::NewUser user;
    user.name = name;
    user.password = u"Ops#2012";
    ASSERT_EQ(kes::accounts::LocalAccounts(computer).addUser(user), 0u);
  }
};

TEST_F(ServiceCollectorTest, ListsEachComputersServices) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    CoreObjects::ODataObjectList list;
    ASSERT_EQ(ListServices(computer, list, false), 0u) << host;
    EXPECT_EQ(PrintRecordList(list), Golden(std::string("services_") + host + ".txt")) << host;
  }
}

TEST_F(ServiceCollectorTest, ChangesStartsStopsAndDeletes) {
  const Machine pc = Open(u"PC01");
  OMacService spooler;
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", spooler), 0u);
  OMacService requested(spooler.Clone());
  requested.SetStartup(SERVICE_DISABLED);
  requested.SetDescription(u"Queues print jobs.");
  ASSERT_EQ(ChangeServiceConfiguration(pc, requested), 0u);
  OMacService after;
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", after), 0u);
  EXPECT_EQ(after.GetStartup(), static_cast<std::int32_t>(SERVICE_DISABLED));
  EXPECT_EQ(after.GetDescription().GetWString(), u"Queues print jobs.");
  EXPECT_EQ(after.GetDisplayName().GetWString(), spooler.GetDisplayName().GetWString());

  EXPECT_EQ(StopServiceByName(pc, u"Spooler", true, INFINITE), 0u);
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", after), 0u);
  EXPECT_EQ(after.GetStatus(), static_cast<std::int32_t>(SERVICE_STOPPED));
  EXPECT_EQ(RestartService(pc, u"BITS", INFINITE), 0u);
  ASSERT_EQ(ReadServiceConfig(pc, u"BITS", after), 0u);
  EXPECT_EQ(after.GetStatus(), static_cast<std::int32_t>(SERVICE_RUNNING));
  EXPECT_EQ(DeleteServiceByName(pc, u"NoSuchService"), 0u);
  EXPECT_EQ(StartServiceByName(pc, u"NoSuchService", false, 0), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(ReadServiceConfig(pc, u"NoSuchService", after), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Whether the computer's own rights list gives the account the right to run services.
bool HoldsServiceLogon(const Machine& computer, std::u16string_view account) {
  const kes::accounts::LocalAccounts lsa(computer);
  kes::accounts::AccountName found;
  std::vector<std::u16string> rights;
  EXPECT_EQ(lsa.lookupName(account, found), 0u) << kes::text::toUtf8(account);
  if (lsa.rights(found.sid, rights)) return false;
  return std::find(rights.begin(), rights.end(), u"SeServiceLogonRight") != rights.end();
}

// A service moved to an account runs only with the right to log on as a service: that is granted before the
// configuration changes, its failure is the answer, and a grant made for a change that then fails goes again.
TEST_F(ServiceCollectorTest, ANewAccountIsGrantedTheServiceLogonRightFirst) {
  const Machine pc = Open(u"PC01");
  ASSERT_NO_FATAL_FAILURE(AddUser(pc, u"localsystemops"));
  const struct {
    const char16_t* account;
    DWORD grantFault;  // scripted on the grant
    std::int32_t startup;
    DWORD expected;
    const char16_t* accountAfter;
    const char16_t* holder;  // as the computer's accounts name it
    bool holdsRight;
  } cases[] = {
      {u"PC01\\localsystemops", ERROR_DISK_FULL, SERVICE_AUTO_START, ERROR_DISK_FULL, u"LocalSystem",
       u"PC01\\localsystemops", false},
      {u"PC01\\localsystemops", 0, 99, ERROR_INVALID_PARAMETER, u"LocalSystem", u"PC01\\localsystemops", false},
      {u"PC01\\localsystemops", 0, SERVICE_AUTO_START, 0, u"PC01\\localsystemops", u"PC01\\localsystemops", true},
      {u"localsystem", 0, SERVICE_AUTO_START, 0, u"localsystem", u"NT AUTHORITY\\SYSTEM", false},
      // Named as the service store knows it, which the accounts do not: it holds the right already.
      {u"NT AUTHORITY\\NetworkService", 0, SERVICE_AUTO_START, 0, u"NT AUTHORITY\\NetworkService",
       u"NT AUTHORITY\\NETWORK SERVICE", true},
  };
  for (const auto& c : cases) {
    const std::string label = kes::text::toUtf8(c.account) + " " + std::to_string(c.expected);
    if (c.grantFault) {
      ASSERT_EQ(pc.faults().add({u"accounts", u"LsaAddAccountRights", u"", c.grantFault, 1, 0}), 0u);
    }
    OMacService requested;
    ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", requested), 0u);
    requested.SetStartLoginName(std::u16string(c.account));
    requested.SetStartup(c.startup);
    EXPECT_EQ(ChangeServiceConfiguration(pc, requested), c.expected) << label;
    OMacService after;
    ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", after), 0u);
    EXPECT_EQ(after.GetStartLoginName().GetWString(), c.accountAfter) << label;
    EXPECT_EQ(HoldsServiceLogon(pc, c.holder), c.holdsRight) << label;
  }
}

// A grant made for a change that fails and that cannot be taken back is traced; the change's failure stays the
// answer.
TEST_F(ServiceCollectorTest, AGrantLeftAfterAFailedChangeIsTraced) {
  const Machine pc = Open(u"PC01");
  ASSERT_NO_FATAL_FAILURE(AddUser(pc, u"ops"));
  ASSERT_EQ(pc.faults().add({u"accounts", u"LsaRemoveAccountRights", u"", ERROR_DISK_FULL, 1, 0}), 0u);
  OMacService requested;
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", requested), 0u);
  requested.SetStartLoginName(std::u16string(u"PC01\\ops"));
  requested.SetStartup(99);
  kes::testing::TraceCapture trace(true);
  EXPECT_EQ(ChangeServiceConfiguration(pc, requested), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(HoldsServiceLogon(pc, u"PC01\\ops"));
  EXPECT_NE(trace.Text().find("PC01\\ops keeps the right to log on as a service (112)"), std::string::npos)
      << trace.Text();
}

TEST_F(ServiceCollectorTest, NonAdministratorsChangeNothing) {
  using namespace kes::accounts;
  const Machine pc = Open(u"PC01");
  TokenPtr pat;
  ASSERT_EQ(logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
            0u);
  OMacService before;
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", before), 0u);
  {
    ScopedImpersonation asPat(pat);
    OMacService requested(before.Clone());
    requested.SetStartup(SERVICE_DISABLED);
    EXPECT_EQ(ChangeServiceConfiguration(pc, requested), ERROR_ACCESS_DENIED);
    EXPECT_EQ(StopServiceByName(pc, u"Spooler", false, 0), ERROR_ACCESS_DENIED);
  }
  OMacService after;
  ASSERT_EQ(ReadServiceConfig(pc, u"Spooler", after), 0u);
  EXPECT_EQ(after.GetStartup(), before.GetStartup());
  EXPECT_EQ(after.GetStatus(), before.GetStatus());
}

}  // namespace
