// The software, registry, update and power handlers through a real agentwright serving PC01: answers as
// the shared client decodes them equal the collectors' on the same root, changes act as the client, and
// hostile requests (odd hex, a 1 MB object, 100,000 update ids) are refused or served while the
// connection stays usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <tuple>

#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/frame.h"
#include "collectors/software.h"
#include "platform/machine/journal.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/processes/processes.h"
#include "platform/services/services.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"
#include "records/recordprinter.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

namespace {

class SoftwarePowerAgentTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    harness_ = std::make_unique<AgentHarness>(root_);
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
    ASSERT_EQ(harness_->Connect(admin_, u"PC01", Account::Administrator), 0);
    ASSERT_EQ(harness_->Connect(pat_, u"PC01", Account::PlainUser), 0);
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
    harness_.reset();
    TempRootTest::TearDown();
  }

  static KesCSFrame Request(int id, std::vector<std::u16string> items = {}) {
    KesCSFrame frame;
    frame.ID = id;
    for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
    return frame;
  }
  static KesCSFrame Call(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u);
    return answer;
  }
  // The agent still answers on this connection.
  static void ExpectUsable(AgentClient& client) {
    const KesCSFrame version = Call(client, Request(3));
    ASSERT_EQ(version.Items().size(), 1u);
    EXPECT_EQ(version.GetDataString(0), u"8.05.04");
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc01_.journal().lastSeq(seq), 0u);
    return seq;
  }
  std::vector<kes::machine::JournalEntry> Since(std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> out;
    EXPECT_EQ(pc01_.journal().entries(seq, out), 0u);
    return out;
  }

  // helpdesk logs on in a new RDP session: its id.
  DWORD LogonHelpdesk() {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(pc01_, u"helpdesk", u".", u"Help#2012", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest logon;
    logon.token = token;
    logon.station = u"RDP-Tcp#0";
    DWORD rdp = 0;
    EXPECT_EQ(kes::sessions::Sessions(pc01_).logon(logon, rdp), 0u);
    return rdp;
  }

  std::unique_ptr<AgentHarness> harness_;
  AgentClient admin_, pat_;
  Machine pc01_;
};

TEST_F(SoftwarePowerAgentTest, AnswersAsTheCollectorsAndActsAsTheClient) {
  const KesCSFrame products = Call(pat_, Request(76));
  EXPECT_EQ(products.resultCode, 0u);
  CoreObjects::ODataObjectList sent, local;
  ASSERT_TRUE(products.GetDataObjectListByName(u"prods", sent));
  ASSERT_EQ(kes::collectors::GetInstalledProducts(pc01_, local), 0u);
  EXPECT_EQ(Services::KCoS::Operator::PrintRecordList(sent), Services::KCoS::Operator::PrintRecordList(local));

  // A registry file imported by the administrator: rewritten, imported and deleted as the client.
  std::ofstream(pc01_.folder() / "drive_c" / "import.reg", std::ios::binary)
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Imported]\r\n\"A\"=\"1\"\r\n";
  const KesCSFrame refused = Call(pat_, Request(23, {u"C:\\import.reg", u"1"}));
  EXPECT_EQ(refused.resultCode, 0x80070005u);
  EXPECT_TRUE(std::filesystem::exists(pc01_.folder() / "drive_c" / "import.reg"));
  const std::int64_t seq = LastSeq();
  const KesCSFrame imported = Call(admin_, Request(23, {u"C:\\import.reg", u"1"}));
  EXPECT_EQ(imported.resultCode, 0u);
  EXPECT_FALSE(std::filesystem::exists(pc01_.folder() / "drive_c" / "import.reg"));
  bool importedAsClient = false, deletedAsClient = false;
  for (const auto& e : Since(seq)) {
    const bool client = e.actor.starts_with(u"S-1-5-21-") && e.actor.ends_with(u"-500");
    importedAsClient = importedAsClient || (e.op == u"RegImport" && client);
    deletedAsClient = deletedAsClient || (e.op == u"delete" && client);
  }
  EXPECT_TRUE(importedAsClient);
  EXPECT_TRUE(deletedAsClient);

  // Administrator rows in their own forms.
  EXPECT_EQ(Call(pat_, Request(122, {u"1"})).resultCode, 0x80070005u);
  KesCSFrame power = Request(43);
  Services::KCoS::Operator::OPowerActionSettings settings;
  settings.SetActType(7);
  power.AddDataObject(settings, u"inf");
  EXPECT_EQ(Call(pat_, power).resultCode, 5u);
  const KesCSFrame report = Call(admin_, power);
  EXPECT_EQ(report.resultCode, 0u);
  ASSERT_EQ(report.Items().size(), 1u);
  EXPECT_EQ(report.GetDataInt(0), 0);
}

TEST_F(SoftwarePowerAgentTest, HostileRequestsLeaveTheConnectionUsable) {
  const std::int64_t seq = LastSeq();
  const KesCSFrame odd = Call(admin_, Request(19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd", u"V", u"3", u"ABC"}));
  EXPECT_EQ(odd.resultCode, 0x80070057u);
  for (const auto& e : Since(seq)) EXPECT_NE(e.facility, u"registry");
  ExpectUsable(admin_);

  // A 1 MB installation request.
  Services::KCoS::Operator::OAppPackageInfo package;
  package.SetPath(u"C:\\Packages\\none.msi");
  package.SetCommandLine(std::u16string(1 << 19, u'A'));
  KesCSFrame big = Request(79);
  big.AddDataObject(package);
  KesCSFrame answer;
  admin_.Call(big, answer);
  ExpectUsable(admin_);

  // A hundred thousand update ids: checked and answered, or refused whole.
  CoreObjects::OStringList ids;
  for (int i = 0; i < 100000; ++i) ids.Add(CoreObjects::OString(u"0a4c5b1e-1111-4e2f-9d51-000000000001|201"));
  KesCSFrame many = Request(106);
  many.AddDataObjectList(ids, u"ids");
  KesCSFrame downloaded;
  if (admin_.Call(many, downloaded) == 0) {
    EXPECT_EQ(downloaded.Items().size(), 1u);
    ExpectUsable(admin_);
  } else {
    AgentClient again;
    ASSERT_EQ(harness_->Connect(again, u"PC01", Account::Administrator), 0);
    ExpectUsable(again);
  }
  ExpectUsable(pat_);
}

TEST_F(SoftwarePowerAgentTest, PowerAndPopupsReachTheRealHelpers) {
  // helpdesk in an RDP session beside pat at the console.
  LogonHelpdesk();

  // A popup for the console's session is shown (journalled) by its helper.
  KesCSFrame popup = Request(49, {u"Title", u"Body", u"x", u"1"});
  popup.session = 1;
  const std::int64_t seq = LastSeq();
  EXPECT_EQ(Call(admin_, popup).resultCode, 0u);
  bool shown = false;
  for (const auto& e : Since(seq)) shown = shown || (e.facility == u"kessrvui" && e.op == u"Popup");
  EXPECT_TRUE(shown);

  // A shutdown reaches every session's helper without waiting; one carries it out. The shutdown ends the
  // sessions, so the other helper may find it under way or be gone before it looks.
  Services::KCoS::Operator::OPowerActionSettings settings;
  settings.SetActType(1);
  KesCSFrame shutdown = Request(43);
  shutdown.AddDataObject(settings, u"inf");
  EXPECT_EQ(Call(admin_, shutdown).resultCode, 0u);
  int carried = 0, underWay = 0;
  for (int i = 0; i < 200 && carried == 0; ++i) {
    carried = underWay = 0;
    for (const auto& e : Since(seq)) {
      if (e.facility == u"kessrvui" && e.op == u"PowerActionUnderWay") ++underWay;
      if (e.facility == u"power") ++carried;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kes::power::PowerRecord record;
  ASSERT_EQ(kes::power::Power(pc01_).read(record), 0u);
  EXPECT_EQ(record.state, kes::power::PowerState::Off);
  EXPECT_GE(carried, 1);
  EXPECT_LE(underWay, 1);
}

constexpr char16_t kProcessPatSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1000";
constexpr char16_t kHelpdeskSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char16_t kAdminSid[] = u"S-1-5-21-1004336348-1177238915-682003330-500";

// "facility/op actor args" of the journal's entries, for failure messages.
std::string Show(const std::vector<kes::machine::JournalEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += kes::text::toUtf8(e.facility + u"/" + e.op + u" " + e.actor + u" " + e.args) + "\n";
  return out;
}

KesCSFrame Run18(std::u16string program, std::u16string arguments, std::u16string mode, bool wait, bool output,
                 std::int32_t session) {
  KesCSFrame frame;
  frame.ID = 18;
  frame.session = session;
  for (const std::u16string& item : {program, arguments, std::u16string(), mode, std::u16string()})
    frame.AddDataString(std::u16string_view(item));
  frame.AddDataUInt(wait ? 1 : 0);
  frame.AddDataUInt(10);
  frame.AddDataUInt(0);
  frame.AddDataUInt(output ? 1 : 0);
  frame.AddDataUInt(1);
  frame.AddDataUInt(0);
  return frame;
}

TEST_F(SoftwarePowerAgentTest, LaunchPolicyAndPrintersThroughTheRealHelpers) {
  const DWORD rdp = LogonHelpdesk();
  auto wordpads = [&] {
    std::vector<kes::processes::ProcessRecord> rows, found;
    EXPECT_EQ(kes::processes::Processes(pc01_).list(rows), 0u);
    for (const auto& row : rows)
      if (row.name == u"wordpad.exe") found.push_back(row);
    return found;
  };

  // AS_REMOTE_USER runs in the user helper of the session asked for, as that session's user.
  EXPECT_EQ(Call(pat_, Run18(u"C:\\Windows\\wordpad.exe", {}, u"AS_REMOTE_USER", false, false, 1)).resultCode, 5u);
  EXPECT_TRUE(wordpads().empty());
  struct Case {
    std::int32_t session;
    std::u16string user;
  } cases[] = {{1, u"pat"}, {static_cast<std::int32_t>(rdp), u"helpdesk"}};
  for (const Case& c : cases) {
    const std::size_t before = wordpads().size();
    const std::int64_t seq = LastSeq();
    EXPECT_EQ(Call(admin_, Run18(u"C:\\Windows\\wordpad.exe", {}, u"AS_REMOTE_USER", false, false, c.session))
                  .resultCode,
              0u)
        << Show(Since(seq));
    const auto rows = wordpads();
    ASSERT_EQ(rows.size(), before + 1) << c.session;
    // Rows come in pid order: the start just made is the last.
    EXPECT_EQ(rows.back().sessionId, static_cast<DWORD>(c.session));
    EXPECT_EQ(rows.back().user, c.user);
  }

  // Two captured runs at once, in the agent (session 0 has no helper), each with its own output.
  AgentClient second;
  ASSERT_EQ(harness_->Connect(second, u"PC01", Account::Administrator), 0);
  KesCSFrame one, two;
  std::thread other([&] {
    KesCSFrame request = Run18(u"C:\\Windows\\System32\\cmd.exe", u"/c echo two", u"AS_LOCAL_SYSTEM", true, true, 0);
    EXPECT_EQ(second.Call(request, two), 0u);
  });
  KesCSFrame request = Run18(u"C:\\Windows\\System32\\cmd.exe", u"/c echo one", u"AS_LOCAL_SYSTEM", true, true, 0);
  EXPECT_EQ(admin_.Call(request, one), 0u);
  other.join();
  for (auto [answer, mine, theirs] : {std::tuple{&one, u"/c echo one", u"two"}, std::tuple{&two, u"/c echo two", u"one"}}) {
    EXPECT_EQ(answer->resultCode, 0u);
    ASSERT_EQ(answer->Items().size(), 1u);
    const std::u16string text = answer->GetDataString(0);
    EXPECT_NE(text.find(std::u16string(u"Arguments:\t") + mine), std::u16string::npos) << kes::text::toUtf8(text);
    EXPECT_EQ(text.find(theirs), std::u16string::npos) << kes::text::toUtf8(text);
  }

  // Group policy: the user side in the users' helpers, as each user (pat's own session only, when he asks);
  // the machine side in the agent.
  auto policy = [&](AgentClient& client, std::int32_t session, const char16_t* side) {
    KesCSFrame frame;
    frame.ID = 151;
    frame.session = session;
    frame.AddDataUInt(1, side);
    frame.AddDataUInt(1, u"Wait");
    const std::int64_t seq = LastSeq();
    EXPECT_EQ(Call(client, frame).resultCode, 0u) << kes::text::toUtf8(side);
    std::vector<std::u16string> actors;
    for (const auto& e : Since(seq))
      if (e.args.find(u"gpupdate") != std::u16string::npos) actors.push_back(e.actor);
    std::sort(actors.begin(), actors.end());
    return actors;
  };
  EXPECT_EQ(policy(pat_, 1, u"UsrSide"), (std::vector<std::u16string>{kProcessPatSid}));
  EXPECT_EQ(policy(pat_, -1, u"UsrSide"), (std::vector<std::u16string>{kProcessPatSid}));
  EXPECT_EQ(policy(admin_, -1, u"UsrSide"), (std::vector<std::u16string>{kProcessPatSid, kHelpdeskSid}));
  EXPECT_EQ(policy(pat_, 1, u"MacSide"), (std::vector<std::u16string>{u"S-1-5-18"}));

  // Printer connections: with the flag the agent connects as the administrator; without it pat's helper
  // connects for her.
  auto printer = [&](std::u16string_view flag) {
    KesCSFrame frame = Request(33, {u"x|\\\\SRV01\\LaserJet", std::u16string(flag)});
    frame.session = 1;
    const std::int64_t seq = LastSeq();
    EXPECT_EQ(Call(admin_, frame).resultCode, 0u);
    const auto entries = Since(seq);
    std::vector<std::u16string> actors;
    for (const auto& e : entries)
      if (e.args.find(u"PrintUIEntry") != std::u16string::npos) actors.push_back(e.actor);
    EXPECT_FALSE(actors.empty()) << Show(entries);
    return actors;
  };
  for (const auto& actor : printer(u"1")) EXPECT_EQ(actor, kAdminSid);
  for (const auto& actor : printer(u"0")) EXPECT_EQ(actor, kProcessPatSid);
}

TEST_F(SoftwarePowerAgentTest, WhatIsNoProgramGoesToTheUsersShellOrToItsAssociation) {
  std::ofstream(pc01_.folder() / "drive_c" / "Docs" / "budget.qqq") << "figures";
  struct Case {
    std::u16string item, mode;
    std::int32_t session;
    DWORD result;
    std::u16string facility;
    std::vector<kes::machine::Arg> journalled;  // the entry the start leaves
  } cases[] = {
      // For a user the shell opens a folder, a URL, a drive root or a document, in the user's session.
      {u"C:\\Docs", u"AS_REMOTE_USER", 1, 0, u"tools", {{u"commandLine", u"explorer.exe C:\\Docs"}}},
      {u"http://intranet.example/news", u"AS_REMOTE_USER", 1, 0, u"tools",
       {{u"commandLine", u"explorer.exe http://intranet.example/news"}}},
      {u"C:", u"AS_REMOTE_USER", 1, 0, u"tools", {{u"commandLine", u"explorer.exe C:"}}},
      {u"C:\\Docs\\budget.qqq", u"AS_REMOTE_USER", 1, 0, u"tools",
       {{u"commandLine", u"explorer.exe C:\\Docs\\budget.qqq"}}},
      // For the system the computer's registered association opens it.
      {u"C:\\Docs", u"AS_LOCAL_SYSTEM", 0, 0, u"tools", {{u"commandLine", u"C:\\Windows\\explorer.exe \"C:\\Docs\""}}},
      {u"C:\\Docs\\a.txt", u"AS_LOCAL_SYSTEM", 0, 0, u"processes",
       {{u"imagePath", u"C:\\Windows\\notepad.exe"},
        {u"commandLine", u"C:\\Windows\\notepad.exe C:\\Docs\\a.txt"},
        {u"sessionId", u"0"}}},
      {u"C:\\Docs\\budget.qqq", u"AS_LOCAL_SYSTEM", 0, ERROR_NO_ASSOCIATION, {}, {}},
      {u"C:\\Docs\\missing.txt", u"AS_LOCAL_SYSTEM", 0, ERROR_FILE_NOT_FOUND, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.mode + u" " + c.item));
    const std::int64_t seq = LastSeq();
    EXPECT_EQ(Call(admin_, Run18(c.item, {}, c.mode, false, false, c.session)).resultCode,
              c.result ? 0x80070000u | c.result : 0u);
    const auto entries = Since(seq);
    const std::u16string expected = kes::machine::journalArgs(c.journalled);
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.facility == c.facility && e.args == expected && (c.session == 0 || e.actor == kProcessPatSid);
    });
    EXPECT_EQ(found, !c.facility.empty()) << Show(entries);
  }
}

TEST_F(SoftwarePowerAgentTest, TheFirewallWithItsServiceStopped) {
  kes::services::ServiceManager scm;
  kes::services::Service firewall;
  ASSERT_EQ(kes::services::ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), 0u);
  ASSERT_EQ(scm.openService(u"MpsSvc", SERVICE_ALL_ACCESS, firewall), 0u);
  SERVICE_STATUS_PROCESS status{};
  ASSERT_EQ(firewall.control(SERVICE_CONTROL_STOP, status), 0u);
  for (int i = 0; i < 1000 && (firewall.status(status) != 0 || status.dwCurrentState != SERVICE_STOPPED); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  const KesCSFrame state = Call(pat_, Request(121));
  EXPECT_EQ(state.resultCode, 0u);
  ASSERT_EQ(state.Items().size(), 1u);
  EXPECT_EQ(state.GetDataInt(0), 0);
  // Switching it on starts the service and every profile.
  EXPECT_EQ(Call(admin_, Request(122, {u"1"})).resultCode, 0u);
  ASSERT_EQ(firewall.status(status), 0u);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Call(pat_, Request(121)).GetDataInt(0), 1);
}

}  // namespace
