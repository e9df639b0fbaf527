// Every change the collectors make is journalled with the acting account's SID, and a non-administrator
// is refused HKEY_LOCAL_MACHINE and service changes with nothing changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "collectors/environment.h"
#include "collectors/registrypath.h"
#include "collectors/servicecontrol.h"
#include "collectors/sessions.h"
#include "collectors/shares.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/text/utf.h"
#include "platform/win32/services.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::accounts::TokenPtr;
using kes::machine::JournalEntry;
using kes::machine::Machine;

namespace {

struct Action {
  const char* label;
  std::function<DWORD(const Machine&)> run;
  const char16_t* op = u"";  // the first journal entry's
};

OEnvVariable Variable(const char16_t* name, const char16_t* value) {
  OEnvVariable variable;
  variable.SetName(name);
  variable.SetValue(value);
  return variable;
}

OMacService DisabledSpooler(const Machine& computer) {
  OMacService spooler;
  EXPECT_EQ(ReadServiceConfig(computer, u"Spooler", spooler), 0u);
  OMacService requested(spooler.Clone());
  requested.SetStartup(SERVICE_DISABLED);
  return requested;
}

const BYTE kOne[] = {1, 0, 0, 0};

std::u16string WinlogonKey() {
  return u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
}

class JournalCollectorTest : public kes::testing::CollectorTest {
 protected:
  TokenPtr Logon(const Machine& computer, const char16_t* user, const char16_t* password) {
    TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(computer, user, u".", password, LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    return token;
  }
  std::vector<JournalEntry> EntriesAfter(const Machine& computer, std::int64_t seq) {
    std::vector<JournalEntry> entries;
    EXPECT_EQ(computer.journal().entries(seq, entries), 0u);
    return entries;
  }
  std::int64_t LastSeq(const Machine& computer) {
    std::int64_t seq = 0;
    EXPECT_EQ(computer.journal().lastSeq(seq), 0u);
    return seq;
  }
};

TEST_F(JournalCollectorTest, EveryActionIsJournalledWithTheActingSid) {
  const Machine pc = Open(u"PC01");
  const TokenPtr helpdesk = Logon(pc, u"helpdesk", u"Help#2012");
  ASSERT_TRUE(helpdesk);
  const Action actions[] = {
      {"service configuration", [](const Machine& m) { return ChangeServiceConfiguration(m, DisabledSpooler(m)); }, u"ChangeServiceConfig"},
      {"service start", [](const Machine& m) { return StartServiceByName(m, u"BITS", false, 0); }, u"StartService"},
      {"service stop", [](const Machine& m) { return StopServiceByName(m, u"Spooler", false, 0); }, u"ControlService"},
      {"service delete", [](const Machine& m) { return DeleteServiceByName(m, u"RemoteRegistry"); }, u"DeleteService"},
      {"share add", [](const Machine& m) { return AddShare(m, u"win", u"C:\\Windows", u"Windows"); }, u"NetShareAdd"},
      {"share change", [](const Machine& m) { return ChangeShare(m, u"docs", u"Desk papers", 3); }, u"NetShareSetInfo"},
      {"system variable", [](const Machine& m) { return SetSystemEnvVariable(m, Variable(u"KES_NEW", u"%TEMP%\\k")); }, u"RegSetValue"},
      {"user variable", [](const Machine& m) { return SetUserEnvVariable(m, u"pat", Variable(u"MINE", u"1")); }, u"RegSetValue"},
      {"system variable delete", [](const Machine& m) { return DeleteSystemEnvironmentVariable(m, u"KES_HOME"); }, u"RegDeleteValue"},
      {"autologon", [](const Machine& m) { return SetAutoLogon(m, true, false, u"PC01\\pat", nullptr); }, u"RegSetValue"},
      {"registry value", [](const Machine& m) {
         return RegSetValueByPath(m, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava\\Test", u"One", REG_DWORD, kOne);
       }, u"RegSetValue"},
      {"registry key delete",
       [](const Machine& m) { return RegDeleteKeyByPath(m, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava\\Test", false); }, u"RegDeleteKey"},
      {"session logoff", [](const Machine& m) { return LogoffWtsSession(m, 1, false); }, u"WTSLogoffSession"},
  };
  for (const Action& action : actions) {
    const std::int64_t before = LastSeq(pc);
    {
      kes::accounts::ScopedImpersonation asHelpdesk(helpdesk);
      ASSERT_EQ(action.run(pc), 0u) << action.label;
    }
    const std::vector<JournalEntry> entries = EntriesAfter(pc, before);
    ASSERT_FALSE(entries.empty()) << action.label;
    EXPECT_EQ(entries.front().op, action.op) << action.label;
    for (const JournalEntry& e : entries) {
      EXPECT_EQ(e.actor, helpdesk->user().text()) << action.label << ": " << kes::text::toUtf8(e.op);
    }
  }
}

TEST_F(JournalCollectorTest, NonAdministratorsGet5ForMachineKeysAndServicesAndChangeNothing) {
  const Machine pc = Open(u"PC01");
  const TokenPtr pat = Logon(pc, u"pat", u"Pat#2012");
  ASSERT_TRUE(pat);
  CoreObjects::ODataObjectList services;
  ASSERT_EQ(ListServices(pc, services, false), 0u);
  const std::string servicesBefore = Services::KCoS::Operator::PrintRecordList(services);
  CoreObjects::ODataObjectList winlogon;
  const std::u16string winlogonKey = WinlogonKey();
  ASSERT_EQ(ListRegistryKey(pc, winlogonKey, winlogon), 0u);
  const std::string winlogonBefore = Services::KCoS::Operator::PrintRecordList(winlogon);
  const std::int64_t before = LastSeq(pc);

  const Action refused[] = {
      {"service configuration", [](const Machine& m) { return ChangeServiceConfiguration(m, DisabledSpooler(m)); }},
      {"service start", [](const Machine& m) { return StartServiceByName(m, u"BITS", false, 0); }},
      {"service stop", [](const Machine& m) { return StopServiceByName(m, u"Spooler", false, 0); }},
      {"service delete", [](const Machine& m) { return DeleteServiceByName(m, u"RemoteRegistry"); }},
      {"autologon", [](const Machine& m) { return SetAutoLogon(m, false, false, u"pat", nullptr); }},
      {"machine value", [](const Machine& m) { return RegSetValueByPath(m, WinlogonKey(), u"AutoAdminLogon", REG_DWORD, kOne); }},
      {"machine value delete", [](const Machine& m) { return RegDeleteValueByPath(m, WinlogonKey(), u"DefaultUserName"); }},
      {"machine key", [](const Machine& m) { return RegCreateKeyByPath(m, WinlogonKey() + u"\\Mine"); }},
      {"machine key delete", [](const Machine& m) { return RegDeleteKeyByPath(m, WinlogonKey(), false); }},
  };
  for (const Action& action : refused) {
    kes::accounts::ScopedImpersonation asPat(pat);
    EXPECT_EQ(action.run(pc), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << action.label;
  }
  EXPECT_TRUE(EntriesAfter(pc, before).empty());
  ASSERT_EQ(ListServices(pc, services, false), 0u);
  EXPECT_EQ(Services::KCoS::Operator::PrintRecordList(services), servicesBefore);
  ASSERT_EQ(ListRegistryKey(pc, winlogonKey, winlogon), 0u);
  EXPECT_EQ(Services::KCoS::Operator::PrintRecordList(winlogon), winlogonBefore);
}

}  // namespace
