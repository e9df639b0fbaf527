// The system handlers through real agentwright processes on a copy of the fixture network: every read
// command answers what its collector returns on the same root (one producer), and the actions show in
// the stores and the journal; refusals, wrong counts and hostile requests change nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "collectors/agentinfo.h"
#include "collectors/devices.h"
#include "collectors/environment.h"
#include "collectors/firewall.h"
#include "collectors/hardware.h"
#include "collectors/network.h"
#include "collectors/osinfo.h"
#include "collectors/sessions.h"
#include "collectors/shares.h"
#include "agent/central/settings.h"
#include "platform/devices/devices.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"
#include "platform/netapi/shares.h"
#include "platform/network/adapters.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;
namespace col = kes::collectors;
namespace op = Services::KCoS::Operator;

// gss-ntlmssp keeps its NTLM contexts' OpenSSL state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

constexpr char16_t kSystemNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr char16_t kLan[] = u"Local Area Connection";
constexpr DWORD kBadArgs = 0x80070057u;
constexpr DWORD kDeniedHr = 0x80070005u;

KesCSFrame Request(int id, std::vector<std::u16string> items = {}) {
  KesCSFrame frame;
  frame.ID = id;
  for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
  return frame;
}

std::string Narrow(std::u16string_view text) { return kes::text::toUtf8(text); }

// A record key for key, with the keys that move with the clock set to 0.
std::string Steady(CoreObjects::ODataObject record) {
  CoreObjects::ODataObject copy = record.Clone();
  if (copy.GetPropertyType("LocalDateTime") != 0) copy.SetTime("LocalDateTime", 0);
  copy.RemoveProperty("oltag");  // an empty list's tag, made anew by each process
  return op::PrintRecord(copy);
}


class AgentSystemTest : public AgentHarnessTest {
 protected:
  void Start(const std::u16string& computer) {
    AgentHarness::Options options;
    options.environment["KESTRAVA_PROGRAM_DIR"] = AgentwrightPath().parent_path().string();
    ASSERT_EQ(harness_->Start(computer, options), 0u);
  }
  KesCSFrame Call(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u) << request.ID;
    EXPECT_EQ(answer.frameType, 1) << request.ID;
    return answer;
  }
};

// One read command: the request, and the answer the collector gives on the same root.
struct ReadCase {
  int id;
  std::vector<std::u16string> items;
  std::function<void(const Machine&, KesCSFrame&)> expected;  // fills the answer's items and result
};

template <class Record>
std::function<void(const Machine&, KesCSFrame&)> Object(const char16_t* name,
                                                        std::function<HRESULT(const Machine&, Record)> collect) {
  return [name, collect](const Machine& m, KesCSFrame& f) {
    Record record;
    const HRESULT hr = collect(m, record);
    f.resultCode = static_cast<DWORD>(hr);
    if (hr >= 0) f.AddDataObject(record, name);
  };
}

std::function<void(const Machine&, KesCSFrame&)> List(
    const char16_t* name, std::function<DWORD(const Machine&, CoreObjects::ODataObjectList&)> collect, bool hr) {
  return [name, collect, hr](const Machine& m, KesCSFrame& f) {
    CoreObjects::ODataObjectList list;
    const DWORD rc = collect(m, list);
    f.resultCode = hr ? rc : (rc ? 0x80070000u | rc : 0);
    if (hr ? static_cast<std::int32_t>(rc) >= 0 : rc == 0) f.AddDataObjectList(list, name);
  };
}

void OsInfo(const Machine& m, KesCSFrame& f, bool extended) {
  op::OOSInfoSnapshot record;
  col::BuildOsInfoRecord(m, record, extended);
  col::CWFirewallSettings firewall(m);
  bool on = false;
  const bool read = firewall.Initialize() >= 0 && firewall.IsFirewallOn(on) >= 0;
  record.SetIsFWon(read && on ? 1 : 0);
  f.AddDataObject(record, u"osinfo");
}

std::vector<ReadCase> ReadCases() {
  using L = CoreObjects::ODataObjectList;
  return {
      {13, {}, Object<op::OMacMemoryInfo>(u"inf", [](const Machine& m, op::OMacMemoryInfo r) { return col::CollectMemoryInfo(m, r); })},
      {14, {u"0"}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectProcessors(m, l, false)); }, true)},
      {14, {u"1"}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectProcessors(m, l, true)); }, true)},
      {24, {}, [](const Machine& m, KesCSFrame& f) {
         std::u16string share, local;
         if (col::FindTempFolderShare(m, share, local)) {
           f.AddDataString(std::u16string_view(share));
           f.AddDataString(std::u16string_view(local));
         } else {
           f.resultCode = 0x80070660u;
         }
       }},
      {37, {}, Object<op::OSysNetConfig>(u"netinfo", [](const Machine& m, op::OSysNetConfig r) {
         const DWORD rc = col::CSysNetConfigReader(m).GetNetConfig(r);
         return rc ? HRESULT(0x80070000u | rc) : HRESULT(0);
       })},
      {40, {}, [](const Machine& m, KesCSFrame& f) {
         std::u16string name;
         const DWORD rc = col::GetLoggedOnUser(m, name, static_cast<DWORD>(-1));
         f.resultCode = rc ? 0x80070000u | rc : 0;
         if (!rc) f.AddDataString(std::u16string_view(name));
       }},
      {41, {}, [](const Machine& m, KesCSFrame& f) {
         std::vector<col::TS_SESSION_INFO> sessions;
         const DWORD rc = col::GetLoggedOnSessions(m, sessions);
         f.resultCode = rc ? 0x80070000u | rc : 0;
         for (const auto& s : sessions) f.AddDataString(std::u16string_view(col::FormatSessionLine(s)));
       }},
      {63, {u"0"}, [](const Machine& m, KesCSFrame& f) { OsInfo(m, f, false); }},
      {63, {u"1"}, [](const Machine& m, KesCSFrame& f) { OsInfo(m, f, true); }},
      {64, {u"0"}, List(u"vars", [](const Machine& m, L& l) { return col::ListEnvironmentVariables(m, false, {}, l); }, false)},
      {64, {u"1", u"pat"}, List(u"vars", [](const Machine& m, L& l) { return col::ListEnvironmentVariables(m, true, u"pat", l); }, false)},
      {67, {}, List(u"inf", [](const Machine& m, L& l) { return col::ListShares(m, l); }, false)},
      {68, {}, List(u"inf", [](const Machine& m, L& l) { return col::ListShareConnections(m, {}, l); }, false)},
      {68, {u"docs"}, List(u"inf", [](const Machine& m, L& l) { return col::ListShareConnections(m, u"docs", l); }, false)},
      {69, {}, List(u"inf", [](const Machine& m, L& l) { return col::ListNetSessions(m, l); }, false)},
      {70, {u"C:\\Docs", u""}, List(u"inf", [](const Machine& m, L& l) { return col::ListOpenFiles(m, u"C:\\Docs", {}, l); }, false)},
      {111, {}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectPnPDevices(m, l)); }, true)},
      {117, {}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectSystemSlots(m, l)); }, true)},
      {118, {}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectBusDevices(m, l)); }, true)},
      {119, {}, Object<op::OMacBaseBoardInfo>(u"inf", [](const Machine& m, op::OMacBaseBoardInfo r) { return col::CollectBaseBoardInfo(m, r); })},
      {120, {}, List(u"inf", [](const Machine& m, L& l) { return DWORD(col::CollectPortConnectors(m, l)); }, true)},
      {149, {}, [](const Machine& m, KesCSFrame& f) {
         op::OAgentInstallInfo record;
         // No computer of the fixture sets a protection type: the catalogue's default.
         const auto protection = kes::agent::central::DecimalField(FindSettingDefinition(43)->defaultValue);
         col::BuildAgentInstallInfo(m, static_cast<int>(protection), record);
         f.AddDataObject(record, u"inf");
       }},
      {152, {}, [](const Machine& m, KesCSFrame& f) {
         op::OWAutoLoginInfo info;
         const DWORD rc = col::QueryAutoLogon(m, info);
         f.resultCode = rc ? 0x80070000u | rc : 0;
         if (!rc) f.AddDataObject(info, u"inf");
       }},
  };
}

TEST_F(AgentSystemTest, ReadCommandsAnswerWhatTheCollectorsReturn) {
  for (const std::u16string computer : {u"PC01", u"SRV01"}) {
    SCOPED_TRACE(Narrow(computer));
    Start(computer);
    const Machine m = Open(computer);
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, computer, Account::Administrator), 0);
    for (const ReadCase& c : ReadCases()) {
      SCOPED_TRACE(c.id);
      KesCSFrame request = Request(c.id, c.items);
      if (c.id == 152) request.AddDataUInt(1, u"query");
      const KesCSFrame answer = Call(client, request);
      KesCSFrame expected;
      c.expected(m, expected);
      EXPECT_EQ(answer.resultCode, expected.resultCode);
      ASSERT_EQ(answer.Items().size(), expected.Items().size());
      for (std::size_t i = 0; i < answer.Items().size(); ++i) {
        EXPECT_EQ(Narrow(answer.Items()[i].name), Narrow(expected.Items()[i].name));
        CoreObjects::ODataObject got, want;
        CoreObjects::ODataObjectList gotList, wantList;
        const std::u16string name = answer.Items()[i].name;
        if (!name.empty() && answer.GetDataObjectListByName(name, gotList) &&
            expected.GetDataObjectListByName(name, wantList)) {
          EXPECT_EQ(op::PrintRecordList(gotList), op::PrintRecordList(wantList));
        } else if (!name.empty() && answer.GetDataObjectByName(name, got) && expected.GetDataObjectByName(name, want)) {
          EXPECT_EQ(Steady(got), Steady(want));
        } else {
          EXPECT_EQ(Narrow(answer.GetDataString(i)), Narrow(expected.GetDataString(i)));
        }
      }
    }
    EXPECT_EQ(harness_->Stop(computer), 0u);
  }
}

TEST_F(AgentSystemTest, ActionsShowInTheStoresAndTheJournal) {
  Start(u"PC01");
  const Machine pc = Open(u"PC01");
  kes::accounts::TokenPtr administrator;
  ASSERT_EQ(kes::accounts::logonUser(pc, u"Administrator", u".", u"Admin#PC01", 2, administrator,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  const std::u16string adminSid = administrator->user().text();
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
  const kes::netapi::ShareServer shares(pc);

  // Shares as the client: C: is shared as C:\, changed, deleted; a client's sessions are closed.
  std::int64_t seq = LastSeq(pc);
  EXPECT_EQ(Call(client, Request(71, {u"whole", u"C:", u"all of it"})).resultCode, 0u);
  SHARE_INFO_2 share;
  ASSERT_EQ(shares.get(u"whole", share), 0u);
  EXPECT_EQ(share.shi2_path, u"C:\\");
  EXPECT_EQ(Call(client, Request(72, {u"whole", u"changed", u"3"})).resultCode, 0u);
  ASSERT_EQ(shares.get(u"whole", share), 0u);
  EXPECT_EQ(share.shi2_remark, u"changed");
  EXPECT_EQ(share.shi2_max_uses, 3u);
  EXPECT_EQ(Call(client, Request(73, {u"whole"})).resultCode, 0u);
  EXPECT_EQ(shares.get(u"whole", share), static_cast<DWORD>(NERR_NetNameNotFound));
  // An open file is closed; one that is not open answers W(2314).
  ASSERT_EQ(Call(client, Request(75, {u"102"})).resultCode, 0u);
  FILE_INFO_3 file;
  EXPECT_NE(shares.file(102, file), 0u);
  EXPECT_EQ(Call(client, Request(75, {u"102"})).resultCode, 0x8007090Au);
  EXPECT_EQ(Call(client, Request(74, {u"LAPTOP7", u""})).resultCode, 0u);
  std::vector<SESSION_INFO_502> sessions;
  ASSERT_EQ(shares.sessions(u"LAPTOP7", {}, sessions), 0u);
  EXPECT_TRUE(sessions.empty());
  const auto entries = Since(pc, seq, u"shares");
  ASSERT_GE(entries.size(), 5u);
  for (const auto& e : entries) EXPECT_EQ(e.actor, adminSid) << Narrow(e.op);


  // Environment variables as the client: two "%" make REG_EXPAND_SZ; a user variable needs "usr".
  KesCSFrame set = Request(65);
  op::OEnvVariable variable;
  variable.SetName(u"KES_PATH");
  variable.SetValue(u"%SystemRoot%\\kes");
  variable.SetIsSystemVar(true);
  set.AddDataObject(variable, u"var");
  seq = LastSeq(pc);
  EXPECT_EQ(Call(client, set).resultCode, 0u);
  CoreObjects::ODataObjectList vars;
  ASSERT_EQ(col::ListEnvironmentVariables(pc, false, {}, vars), 0u);
  bool found = false;
  for (int i = 1; i <= vars.GetCount(); ++i) found = found || op::OEnvVariable(vars.GetAt(i)).GetName().GetWString() == u"KES_PATH";
  EXPECT_TRUE(found);
  // The agent's own background writes may land in the same window as SYSTEM: only the variable's entries count.
  std::size_t written = 0;
  for (const auto& e : Since(pc, seq, u"registry")) {
    if (e.args.find(u"KES_PATH") == std::u16string::npos) continue;
    ++written;
    EXPECT_EQ(e.actor, adminSid) << Narrow(e.op) << " " << Narrow(e.args);
  }
  EXPECT_GT(written, 0u);
  variable.SetIsSystemVar(false);
  KesCSFrame user = Request(65);
  user.AddDataObject(variable, u"var");
  EXPECT_EQ(Call(client, user).resultCode, kBadArgs);
  EXPECT_EQ(Call(client, Request(66, {u"KES_PATH", u"0", u""})).resultCode, 0u);
  EXPECT_EQ(Call(client, Request(66, {u"KES_PATH", u"0", u""})).resultCode, 0u);  // already gone

  // Devices: disabled through the bridge and seen by this process; removal answers its restart flag;
  // rescans by id, by class and of the whole tree.
  seq = LastSeq(pc);
  EXPECT_EQ(Call(client, Request(112, {kSystemNic, u"5"})).resultCode, 0u);
  const auto changes = Since(pc, seq, u"devices");
  ASSERT_FALSE(changes.empty());
  for (const auto& e : changes) EXPECT_EQ(e.actor, u"S-1-5-18") << Narrow(e.op);  // the bridge runs as SYSTEM
  kes::devices::Device nic;
  ASSERT_EQ(kes::devices::DeviceManager(pc).find(kSystemNic, nic), 0u);
  EXPECT_FALSE(nic.enabled);
  EXPECT_EQ(Call(client, Request(112, {kSystemNic, u"0"})).resultCode, 0u);
  ASSERT_EQ(kes::devices::DeviceManager(pc).find(kSystemNic, nic), 0u);
  EXPECT_TRUE(nic.enabled);
  for (const auto& items : std::vector<std::vector<std::u16string>>{{u"1"}, {u"0"}}) {
    KesCSFrame scan = Request(116, items);
    EXPECT_EQ(Call(client, scan).resultCode, 0u);
  }
  KesCSFrame byId = Request(116, {u"1"});
  byId.AddDataString(std::u16string_view(kSystemNic), u"DID");
  EXPECT_EQ(Call(client, byId).resultCode, 0u);
  KesCSFrame byClass = Request(116, {u"1"});
  byClass.AddDataString(u"{4d36e972-e325-11ce-bfc1-08002be10318}", u"CGUID");
  EXPECT_EQ(Call(client, byClass).resultCode, 0u);
  const KesCSFrame removed = Call(client, Request(113, {kSystemNic}));
  EXPECT_EQ(removed.resultCode, 0u);
  ASSERT_EQ(removed.Items().size(), 1u);
  EXPECT_LE(removed.GetDataInt(0), 1);
  EXPECT_FALSE(col::FindDeviceByInstanceId(pc, kSystemNic));
  EXPECT_EQ(Call(client, Request(113, {kSystemNic})).resultCode, 0x800704B0u);

  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentSystemTest, RefusalsAndWrongRequestsChangeNothing) {
  Start(u"PC01");
  const Machine pc = Open(u"PC01");
  AgentClient pat, admin;
  ASSERT_EQ(harness_->Connect(pat, u"PC01", Account::PlainUser), 0);
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  const std::int64_t seq = LastSeq(pc);

  KesCSFrame autoSet = Request(152);
  autoSet.AddDataUInt(1, u"set");
  op::OWAutoLoginInfo info;
  info.SetAutoLoginUser(u"PC01\\pat");
  autoSet.AddDataObject(info, u"inf");
  std::vector<KesCSFrame> refused = {Request(112, {kSystemNic, u"1"}), Request(113, {kSystemNic}), Request(116, {u"1"}), autoSet};
  for (KesCSFrame& frame : refused) EXPECT_EQ(Call(pat, frame).resultCode, kDeniedHr) << frame.ID;
  for (int id = 123; id <= 132; ++id) EXPECT_EQ(Call(pat, Request(id, {u"PRIMARY", u"1"})).resultCode, kDeniedHr) << id;

  std::vector<std::u16string> many(1000, u"x");
  const std::vector<KesCSFrame> wrongCounts = {
      Request(112, {kSystemNic, u"1", u"extra"}), Request(113, {kSystemNic, u"x"}), Request(113, many),
      Request(134, {u"A", u"0", u"", u""}), Request(135, {u"D", u"0", u"", u"", u""}), Request(136, {u"", u""}),
      Request(137, {u""}), Request(137, {u"", u"0", u"x"})};
  for (KesCSFrame frame : wrongCounts) EXPECT_EQ(Call(admin, frame).resultCode, kBadArgs) << frame.ID;

  // Device ids: one differing in case, and one far too long, name no device.
  EXPECT_EQ(Call(admin, Request(112, {kes::text::toLower(kSystemNic), u"1"})).resultCode, 0x800704B0u);
  EXPECT_EQ(Call(admin, Request(112, {std::u16string(70000, u'A'), u"1"})).resultCode, 0x800704B0u);
  KesCSFrame badClass = Request(116, {u"1"});
  badClass.AddDataString(u"{not-a-guid", u"CGUID");
  EXPECT_EQ(Call(admin, badClass).resultCode, kBadArgs);
  KesCSFrame undecodable = Request(152);
  undecodable.AddDataUInt(1, u"set");
  undecodable.AddDataString(u"ABCD", u"inf");
  EXPECT_EQ(Call(admin, undecodable).resultCode, kBadArgs);

  // An address count of 4294967295 is refused at once.
  std::vector<std::u16string> huge{u"PRIMARY", u"4294967295"};
  huge.insert(huge.end(), 1000, u"1|2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(admin, Request(126, huge)).resultCode, kBadArgs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "a hang guard: a refusal takes milliseconds, the count's entries minutes";
  EXPECT_EQ(Call(admin, Request(133)).resultCode, 0x80071A2Du);  // nothing was started

  kes::devices::Device nic;
  ASSERT_EQ(kes::devices::DeviceManager(pc).find(kSystemNic, nic), 0u);
  EXPECT_TRUE(nic.enabled);
  EXPECT_TRUE(Since(pc, seq, u"devices").empty());
  EXPECT_TRUE(Since(pc, seq, u"network").empty());
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// 133 until the action has ended: its result.
DWORD Collect(AgentClient& client) {
  for (int i = 0; i < 200; ++i) {
    KesCSFrame request = Request(133), answer;
    if (client.Call(request, answer) != 0) return 0xFFFFFFFFu;
    if (answer.resultCode != 259) return answer.resultCode;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 259;
}

TEST_F(AgentSystemTest, EnvironmentChangesTellTheSessionHelpers) {
  // pat is at the console (session 1); helpdesk logs on over RDP.
  const Machine pc = Open(u"PC01");
  kes::accounts::TokenPtr helpdesk;
  ASSERT_EQ(
      kes::accounts::logonUser(pc, u"helpdesk", u".", u"Help#2012", 2, helpdesk, kes::accounts::LogonOrigin::Local),
      0u);
  kes::sessions::LogonRequest logon;
  logon.token = helpdesk;
  logon.station = u"RDP-Tcp#0";
  DWORD rdp = 0;
  ASSERT_EQ(kes::sessions::Sessions(pc).logon(logon, rdp), 0u);
  Start(u"PC01");
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);

  // The sessions whose helpers were told since seq, once `count` have been (the fan-out does not wait).
  auto told = [&](std::int64_t seq, std::size_t count) {
    std::vector<std::string> sessions;
    for (int i = 0; i < 250; ++i) {
      sessions.clear();
      for (const auto& e : Since(pc, seq))
        if (e.op == u"EnvironmentChange") sessions.push_back(Narrow(e.args));
      if (sessions.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(sessions.begin(), sessions.end());
    return sessions;
  };
  auto session = [](DWORD id) { return "\"session\":\"" + std::to_string(id) + "\""; };
  auto variable = [](bool system, std::int32_t requestSession, std::u16string_view user) {
    KesCSFrame frame = Request(65);
    frame.session = requestSession;
    op::OEnvVariable v;
    v.SetName(u"KES_NOTICE");
    v.SetValue(u"1");
    v.SetIsSystemVar(system);
    frame.AddDataObject(v, u"var");
    if (!user.empty()) frame.AddDataString(user, u"usr");
    return frame;
  };

  // A system variable: every session's helper.
  std::int64_t seq = LastSeq(pc);
  EXPECT_EQ(Call(client, variable(true, -1, {})).resultCode, 0u);
  auto sessions = told(seq, 2);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0].find(session(1)), std::string::npos);
  EXPECT_NE(sessions[1].find(session(rdp)), std::string::npos);

  // A user variable: the request's session's helper only; a refused change tells nobody.
  seq = LastSeq(pc);
  EXPECT_EQ(Call(client, variable(false, static_cast<std::int32_t>(rdp), u"helpdesk")).resultCode, 0u);
  EXPECT_EQ(Call(client, variable(false, 1, {})).resultCode, kBadArgs);
  KesCSFrame remove = Request(66, {u"KES_NOTICE", u"1", u"helpdesk"});
  remove.session = static_cast<std::int32_t>(rdp);
  EXPECT_EQ(Call(client, remove).resultCode, 0u);
  sessions = told(seq, 2);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& args : sessions) EXPECT_NE(args.find(session(rdp)), std::string::npos) << args;
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentSystemTest, AdapterActionsRunOneAtATimeAndAreCollectedOnce) {
  Start(u"PC01");
  const Machine pc = Open(u"PC01");
  auto lan = [&] {
    std::vector<kes::network::Adapter> adapters;
    EXPECT_EQ(kes::network::Adapters(pc).list(adapters), 0u);
    return adapters.at(0);
  };
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);

  // Started, still running, busy, its result once.
  EXPECT_EQ(Call(client, Request(123, {kLan, u"0"})).resultCode, 0u);
  EXPECT_EQ(Call(client, Request(133)).resultCode, 259u);
  EXPECT_EQ(Call(client, Request(127, {u"PRIMARY"})).resultCode, 0x800700AAu);
  EXPECT_EQ(Collect(client), 0u);
  EXPECT_EQ(Call(client, Request(133)).resultCode, 0x80071A2Du);
  EXPECT_FALSE(lan().enabled);
  EXPECT_EQ(Call(client, Request(123, {kLan, u"1"})).resultCode, 0u);
  EXPECT_EQ(Collect(client), 0u);
  EXPECT_TRUE(lan().enabled);
  // "primary" in any case is the first adapter.
  EXPECT_EQ(Call(client, Request(130, {u"pRIMARY", u"2", u"134744072|0", u"134743044|0"})).resultCode, 0u);
  EXPECT_EQ(Collect(client), 0u);
  EXPECT_EQ(lan().dnsServers, (std::vector<std::u16string>{u"8.8.8.8", u"8.8.4.4"}));

  // Addresses without gateways, and an empty list where one is needed, change nothing.
  const kes::network::Adapter before = lan();
  const DWORD started = Call(client, Request(126, {kLan, u"1", u"167772161|4294967040", u"0", u"0"})).resultCode;
  EXPECT_EQ(started == 0 ? Collect(client) : started, kBadArgs);
  EXPECT_EQ(Call(client, Request(129, {kLan, u"0", u"0"})).resultCode, kBadArgs);
  EXPECT_EQ(Call(client, Request(129, {kLan, u"1", u"167772161|4294967040", u"0"})).resultCode, kBadArgs);
  EXPECT_EQ(Call(client, Request(133)).resultCode, 0x80071A2Du);
  EXPECT_EQ(kes::network::formatIpList(lan().addresses), kes::network::formatIpList(before.addresses));

  // A name holding a quote matches no adapter and changes nothing.
  EXPECT_EQ(Call(client, Request(127, {u"Local' OR 'a'='a"})).resultCode, 0u);
  EXPECT_NE(Collect(client), 0u);
  EXPECT_EQ(lan().dhcp, before.dhcp);

  // A client that leaves after starting an action: the action still ends and the next client collects it.
  {
    AgentClient leaving;
    ASSERT_EQ(harness_->Connect(leaving, u"PC01", Account::Administrator), 0);
    EXPECT_EQ(Call(leaving, Request(130, {kLan, u"1", u"134744072|0"})).resultCode, 0u);
  }
  AgentClient next;
  ASSERT_EQ(harness_->Connect(next, u"PC01", Account::Administrator), 0);
  EXPECT_EQ(Collect(next), 0u);
  EXPECT_EQ(lan().dnsServers, std::vector<std::u16string>{u"8.8.8.8"});
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentSystemTest, IdentityChangesAndTheirRestart) {
  Start(u"PC01");
  Start(u"SRV01");
  const Machine pc = Open(u"PC01"), srv = Open(u"SRV01");
  AgentClient client, server;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(server, u"SRV01", Account::Administrator), 0);
  const kes::machine::ComputerIdentity pcIdentity(pc), srvIdentity(srv);

  // The workgroup rename waits for the restart.
  std::int64_t seq = LastSeq(pc);
  EXPECT_EQ(Call(client, Request(134, {u"PC01-NEW", u"0", u"", u"", u"0"})).resultCode, 0u);
  std::u16string name;
  ASSERT_EQ(pcIdentity.getComputerNameEx(ComputerNamePhysicalNetBIOS, name), 0u);
  EXPECT_EQ(name, u"PC01");
  EXPECT_TRUE(Since(pc, seq, u"power").empty());

  // A failed join with the restart flag does not restart; the join itself tolerates the unjoin's 2692.
  EXPECT_NE(Call(client, Request(135, {u"KESTRAVA", u"3", u"KESTRAVA\\anna", u"wrong", u"", u"1"})).resultCode, 0u);
  EXPECT_TRUE(Since(pc, seq, u"power").empty());
  EXPECT_EQ(Call(client, Request(135, {u"KESTRAVA", u"3", u"KESTRAVA\\anna", u"Anna#2011", u"  ", u"0"})).resultCode, 0u);
  std::u16string domain;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  ASSERT_EQ(pcIdentity.netGetJoinInformation(domain, status), 0u);
  EXPECT_EQ(status, NetSetupDomainName);
  EXPECT_EQ(Call(client, Request(137, {u"", u"0"})).resultCode, 0u);

  // SRV01 leaves its domain and restarts: the power store shows the restart.
  seq = LastSeq(srv);
  EXPECT_EQ(Call(server, Request(136, {u"KESTRAVA\\anna", u"Anna#2011", u"1"})).resultCode, 0u);
  ASSERT_EQ(srvIdentity.netGetJoinInformation(domain, status), 0u);
  EXPECT_EQ(status, NetSetupWorkgroupName);
  const auto power = Since(srv, seq, u"power");
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(power.back().op, u"ExitWindowsEx");
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

TEST_F(AgentSystemTest, HostilePeersHoldOnlyTheirOwnWorker) {
  Start(u"PC01");
  const Machine pc = Open(u"PC01");
  const std::int64_t seq = LastSeq(pc);
  // A peer that never authenticates sends a request's text, and one stops in the middle of a frame.
  auto raw = [&](const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(harness_->Port(u"PC01"));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const int unauthenticated = raw(std::string("\x10\x00\x00\x00<ID>73</ID>C$", 16));
  const int midFrame = raw(std::string("\x00\x01\x00", 3));
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  EXPECT_EQ(Call(admin, Request(67)).resultCode, 0u);
  char byte;
  EXPECT_TRUE(::recv(midFrame, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN)
      << "the administrator was answered only once the peer stopped mid-frame was dropped";
  ::close(unauthenticated);
  ::close(midFrame);
  SHARE_INFO_2 share;
  EXPECT_EQ(kes::netapi::ShareServer(pc).get(u"C$", share), 0u);
  EXPECT_TRUE(Since(pc, seq, u"shares").empty());
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentSystemTest, ReadersAndActionsTogetherOnOneRoot) {
  Start(u"PC01");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      AgentClient client;
      if (harness_->Connect(client, u"PC01", Account::Administrator) != 0) return void(++failures);
      const int ids[] = {37, 63, 111};
      for (int i = 0; i < 15; ++i) {
        KesCSFrame request = Request(ids[(i + t) % 3], {u"0"}), answer;
        if (client.Call(request, answer) != 0 || answer.resultCode != 0 || answer.Items().size() != 1) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    AgentClient client;
    if (harness_->Connect(client, u"PC01", Account::Administrator) != 0) return void(++failures);
    for (int i = 0; i < 6; ++i) {
      KesCSFrame device = Request(112, {kSystemNic, i % 2 ? u"0" : u"1"}), answer;
      if (client.Call(device, answer) != 0 || answer.resultCode != 0) ++failures;
      KesCSFrame scan = Request(116, {u"1"});
      if (client.Call(scan, answer) != 0 || answer.resultCode != 0) ++failures;
    }
  });
  threads.emplace_back([&] {
    AgentClient client;
    if (harness_->Connect(client, u"PC01", Account::Administrator) != 0) return void(++failures);
    for (int i = 0; i < 3; ++i) {
      KesCSFrame start = Request(124, {u"PRIMARY", u"x"}), answer;
      if (client.Call(start, answer) != 0) ++failures;
      // Only one action at a time: a second start while it runs is refused as busy.
      KesCSFrame again = Request(128, {u"PRIMARY"});
      if (client.Call(again, answer) != 0 || answer.resultCode != 0x800700AAu) ++failures;
      if (Collect(client) != 0) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
