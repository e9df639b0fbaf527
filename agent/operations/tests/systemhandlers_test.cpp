// The software, firewall, update, startup, registry, launch, power and scheduled-event handlers through
// the dispatcher on the fixture network: each answer against what its collector says on the same root,
// the changes in the stores and the journal (acting as the client or as the agent), the session routes
// they choose (a scripted stand-in for the helpers), and the requests they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/operations/systemhandlers.h"
#include "collectors/firewall.h"
#include "collectors/launch.h"
#include "collectors/registrypath.h"
#include "collectors/scheduledevents.h"
#include "collectors/servicecontrol.h"
#include "collectors/software.h"
#include "collectors/startup.h"
#include "collectors/tests/collector_test.h"
#include "collectors/updates.h"
#include "core/timestamp.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/firewall/firewall.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/tests/sanitized.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::agent;
using namespace kes::agent::operations;
namespace collectors = kes::collectors;
using kes::accounts::TokenPtr;
using kes::agent::host::CommandRow;
using kes::agent::host::HelperKind;
using kes::machine::Machine;
using Services::KCoS::Operator::OAppPackageInfo;
using Services::KCoS::Operator::OMacWUS_Settings;
using Services::KCoS::Operator::OPowerActionSettings;
using Services::KCoS::Operator::ORegistryObject;

namespace {

constexpr std::u16string_view kPatSid = u"S-1-5-21-1004336348-1177238915-682003330-1000";
constexpr DWORD kDenied = 0x80070005u, kBadArgs = 0x80070057u;

// One request a helper stand-in received.
struct Routed {
  std::int32_t id = 0;
  std::int32_t session = -1;
  bool allSessions = false;
  HelperKind kind = HelperKind::None;
  DWORD limitMs = 0;
  bool wait = false;
  std::vector<std::u16string> items;
  TokenPtr client;  // the client the helper is asked for, if any
  bool clientIsAdmin = false;
};

// The helpers as scripted: every request is recorded and answered by `answer` (default: result 0).
struct FakeHelpers {
  std::vector<Routed> routed;
  std::function<void(KesCSFrame&, const Routed&)> answer;

  SessionRoutes Routes() {
    auto forward = [this](bool all) {
      return [this, all](KesCSFrame& frame, RequestContext& context, const CommandRow& row) {
        Routed r{frame.ID, frame.session, all, row.helper, row.helperLimitMs, row.allSessionsWait, {},
                 context.clientToken, context.clientIsAdmin};
        for (const auto& item : frame.Items()) r.items.push_back(item.value);
        routed.push_back(r);
        if (answer) {
          answer(frame, r);
        } else {
          frame.RemoveAllData();
          frame.SetWin32Result(0);
        }
      };
    };
    return SessionRoutes(forward(false), forward(true));
  }
};

// The agent of one computer in this process: its dispatcher with this set of handlers registered.
struct LocalAgent {
  Machine computer;
  FakeHelpers helpers;
  std::unique_ptr<host::AgentDispatcher> dispatcher;
  std::unique_ptr<SystemHandlers> handlers;
  collectors::FirewallPortSettings firewall{true, 21158};

  explicit LocalAgent(std::u16string_view name) {
    EXPECT_EQ(Machine::open(name, computer), 0u);
    dispatcher = std::make_unique<host::AgentDispatcher>(computer);
    SystemHandlerSeams seams;
    seams.routes = helpers.Routes();
    seams.firewallSettings = [this] { return firewall; };
    handlers = std::make_unique<SystemHandlers>(computer, seams);
    EXPECT_TRUE(handlers->Register(*dispatcher));
  }
};

KesCSFrame Request(int id, std::vector<std::u16string> items = {}, std::int32_t session = -1) {
  KesCSFrame frame;
  frame.ID = id;
  frame.session = session;
  for (const auto& item : items) frame.AddDataString(item);
  return frame;
}

std::u16string Hex(std::span<const BYTE> bytes) { return BytesToHexString(bytes.data(), bytes.size()); }

// The record's text with one more field, "Schl", cut short after its name.
std::u16string CutShort(const CoreObjects::ODataObject& record) {
  const CoreObjects::OMemObject bytes = record.Serialize();
  return BytesToHexString(bytes.Bytes(), bytes.GetSize()) + u"0C04" + u"5363686C" + u"0800";
}

class SoftwarePowerHandlersTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    kes::accounts::setServiceProcess(true);
    pc_ = std::make_unique<LocalAgent>(u"PC01");
    ASSERT_EQ(kes::accounts::logonUser(pc_->computer, u"Administrator", u".", u"Admin#PC01", LOGON32_LOGON_NETWORK,
                                       admin_, kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::accounts::logonUser(pc_->computer, u"pat", u".", u"Pat#2012", LOGON32_LOGON_NETWORK, pat_,
                                       kes::accounts::LogonOrigin::Local),
              0u);
  }
  void TearDown() override {
    pc_.reset();
    kes::accounts::setServiceProcess(false);
    CollectorTest::TearDown();
  }

  // Sends the frame as the client; the frame holds the answer.
  static void Send(LocalAgent& agent, KesCSFrame& frame, const TokenPtr& client, bool admin) {
    RequestContext context;
    context.clientToken = client;
    context.clientIsAdmin = admin;
    EXPECT_EQ(agent.dispatcher->Dispatch(frame, context), 0);
    EXPECT_EQ(frame.frameType, 1);
  }
  void AsAdmin(KesCSFrame& frame) { Send(*pc_, frame, admin_, true); }
  void AsPat(KesCSFrame& frame) { Send(*pc_, frame, pat_, false); }

  std::int64_t LastSeq(const Machine& m) {
    std::int64_t seq = 0;
    EXPECT_EQ(m.journal().lastSeq(seq), 0u);
    return seq;
  }
  // "facility/op actor" of the journal's entries after seq.
  std::vector<std::string> Journal(const Machine& m, std::int64_t after) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(m.journal().entries(after, entries), 0u);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(kes::text::toUtf8(e.facility + u"/" + e.op + u" " + e.actor));
    return out;
  }
  static bool Has(const std::vector<std::string>& journal, const std::string& prefix) {
    return std::any_of(journal.begin(), journal.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  }
  std::string AdminSid() const { return kes::text::toUtf8(admin_->user().text()); }

  kes::registry::Value ReadValue(const Machine& m, kes::registry::Hive hive, std::u16string_view key,
                                 std::u16string_view name) {
    kes::registry::Registry store;
    kes::registry::Key opened;
    kes::registry::Value value;
    EXPECT_EQ(m.registry(store), 0u);
    if (store.openKey(hive, key, KEY_READ, opened) == 0) opened.queryValue(name, value);
    return value;
  }
  std::filesystem::path OnDrive(const Machine& m, const std::string& relative) {
    return m.folder() / "drive_c" / relative;
  }
  static KESTIMESTAMP In(std::int64_t seconds) {
    KESTIMESTAMP stamp;
    stamp.SetTime(static_cast<std::int64_t>(kes::machine::fileTimeNow() / 10000000ULL) - 11644473600LL + seconds);
    return stamp;
  }

  std::unique_ptr<LocalAgent> pc_;
  TokenPtr admin_, pat_;
};

// The answer's list item, decoded, as the collector's own list, record for record and key for key.
template <class Collect>
void ExpectSameList(const KesCSFrame& answer, const char16_t* name, Collect collect) {
  CoreObjects::ODataObjectList list, sent;
  ASSERT_EQ(collect(list), 0u);
  ASSERT_EQ(answer.Items().size(), 1u);
  EXPECT_EQ(answer.Items()[0].name, name);
  ASSERT_TRUE(answer.GetDataObjectListByName(name, sent));
  EXPECT_EQ(Services::KCoS::Operator::PrintRecordList(sent), Services::KCoS::Operator::PrintRecordList(list));
  EXPECT_GT(list.GetCount(), 0);
}

// ---- Software ----

TEST_F(SoftwarePowerHandlersTest, SoftwareListingIsTheCollectors) {
  KesCSFrame frame = Request(76);
  AsPat(frame);
  EXPECT_EQ(frame.resultCode, 0u);
  ExpectSameList(frame, u"prods", [&](auto& list) { return collectors::GetInstalledProducts(pc_->computer, list); });
}

TEST_F(SoftwarePowerHandlersTest, InstallsMsiPackagesAsTheClientAndOthersInTheHelper) {
  const auto package = [](std::u16string path) {
    OAppPackageInfo info;
    info.SetPath(path);
    KesCSFrame frame = Request(79);
    frame.AddDataObject(info);
    return frame;
  };
  std::filesystem::create_directories(OnDrive(pc_->computer, "Packages"));
  std::ofstream(OnDrive(pc_->computer, "Packages/viewer.MSI"))
      << R"({"ProductCode": "{6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}", "Name": "Kestrava Viewer", "Version": "2.0.1"})";

  // A non-administrator: nothing runs.
  std::int64_t seq = LastSeq(pc_->computer);
  KesCSFrame refused = package(u"C:\\Packages\\viewer.MSI");
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, kDenied);
  EXPECT_TRUE(Journal(pc_->computer, seq).empty());

  KesCSFrame msi = package(u"C:\\Packages\\viewer.MSI");
  AsAdmin(msi);
  EXPECT_EQ(msi.resultCode, 0u);
  EXPECT_TRUE(pc_->helpers.routed.empty());
  EXPECT_TRUE(Has(Journal(pc_->computer, seq), "installer/Install " + AdminSid()));

  // A setup program goes to the system helper without a limit; its answer is the answer.
  pc_->helpers.answer = [](KesCSFrame& f, const Routed&) {
    f.RemoveAllData();
    f.AddDataString(u"from the helper");
    f.frameType = 1;
    f.resultCode = 0x80070002u;
  };
  KesCSFrame setup = package(u"C:\\Packages\\setup.exe");
  AsAdmin(setup);
  ASSERT_EQ(pc_->helpers.routed.size(), 1u);
  EXPECT_EQ(pc_->helpers.routed[0].kind, HelperKind::System);
  EXPECT_EQ(pc_->helpers.routed[0].limitMs, host::kNoLimit);
  EXPECT_EQ(setup.resultCode, 0x80070002u);
  ASSERT_EQ(setup.Items().size(), 1u);

  // Nobody to run it in that session: the agent runs it itself.
  pc_->helpers.answer = [](KesCSFrame& f, const Routed&) { f.SetWin32Result(1365); };
  seq = LastSeq(pc_->computer);
  KesCSFrame fallback = package(u"C:\\Windows\\System32\\cmd.exe");
  AsAdmin(fallback);
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);
  EXPECT_NE(fallback.resultCode, 0x80070555u);
  EXPECT_TRUE(fallback.Items().empty());

  // Not an object, or one cut short.
  OAppPackageInfo viewer;
  viewer.SetPath(u"C:\\Packages\\viewer.MSI");
  seq = LastSeq(pc_->computer);
  for (const std::u16string& text : {std::u16string(u"not an object"), CutShort(viewer)}) {
    KesCSFrame unreadable = Request(79, {text});
    AsAdmin(unreadable);
    EXPECT_EQ(unreadable.resultCode, kBadArgs);
  }
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);
  EXPECT_TRUE(Journal(pc_->computer, seq).empty());
}

TEST_F(SoftwarePowerHandlersTest, ProductActionsTakeOnlyBracedGuidsAndUnknownProductsFallBackToMsiexec) {
  constexpr char16_t kTools[] = u"{3C6E7F1A-5B2D-4E8F-9A01-7D2C4B6E8F10}";
  const struct {
    int id;
    std::vector<std::u16string> items;
    DWORD result;
  } cases[] = {
      {80, {u"Kestrava Tools", u"{x}' /qn", u"8.1.4"}, ERROR_INVALID_PARAMETER},
      {82, {u"Kestrava Tools", u"3C6E7F1A-5B2D-4E8F-9A01-7D2C4B6E8F10", u"8.1.4"}, ERROR_INVALID_PARAMETER},
      {81, {u"Kestrava Tools", u"{3C6E7F1A-5B2D-4E8F-9A01-7D2C4B6E8F10} /x", u"8.1.4", u"C:\\a.msi", u""},
       ERROR_INVALID_PARAMETER},
      // WMI does not know the product: repair and removal go to msiexec (4203), an upgrade does not.
      {80, {u"Kestrava Tools", kTools, u"8.1.4"}, static_cast<DWORD>(collectors::kInstalledByMsiexec)},
      {81, {u"Kestrava Tools", kTools, u"8.1.4", u"C:\\Packages\\none.msi", u""}, 0x80041002u},
      {82, {u"Kestrava Tools", kTools, u"8.1.4"}, static_cast<DWORD>(collectors::kInstalledByMsiexec)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::int64_t seq = LastSeq(pc_->computer);
    KesCSFrame frame = Request(c.id, c.items);
    AsAdmin(frame);
    EXPECT_EQ(frame.resultCode, c.result);
    EXPECT_TRUE(frame.Items().empty());
    if (c.result == ERROR_INVALID_PARAMETER) {
      EXPECT_TRUE(Journal(pc_->computer, seq).empty());
    }
    KesCSFrame refused = Request(c.id, c.items);
    AsPat(refused);
    EXPECT_EQ(refused.resultCode, kDenied);
  }
}

// ---- Firewall ----

TEST_F(SoftwarePowerHandlersTest, FirewallStateAndSwitch) {
  KesCSFrame state = Request(121);
  AsPat(state);
  EXPECT_EQ(state.resultCode, 0u);
  ASSERT_EQ(state.Items().size(), 1u);
  bool seeded = false;
  collectors::CWFirewallSettings(pc_->computer).IsFirewallOn(seeded);
  EXPECT_EQ(state.GetDataInt(0), seeded ? 1 : 0);

  KesCSFrame on = Request(122, {u"1"});
  AsAdmin(on);
  EXPECT_EQ(on.resultCode, 0u);
  KesCSFrame again = Request(121);
  AsPat(again);
  EXPECT_EQ(again.GetDataInt(0), 1);
  kes::firewall::Firewall store(pc_->computer);
  for (LONG profile : {1, 2, 4}) {
    kes::firewall::FirewallProfile record;
    ASSERT_EQ(store.profile(profile, record), 0);
    EXPECT_TRUE(record.enabled) << profile;
  }
  collectors::CWFirewallSettings settings(pc_->computer);
  ASSERT_EQ(settings.Initialize(), 0);
  bool open = false;
  ASSERT_EQ(settings.IsPortOpen(21158, 6, open), 0);
  EXPECT_TRUE(open);

  KesCSFrame off = Request(122, {u"0"});
  AsAdmin(off);
  EXPECT_EQ(off.resultCode, 0u);
  KesCSFrame after = Request(121);
  AsPat(after);
  EXPECT_EQ(after.GetDataInt(0), 0);

  KesCSFrame refused = Request(122, {u"1"});
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, kDenied);
  KesCSFrame two = Request(122, {u"1", u"1"});
  AsAdmin(two);
  EXPECT_EQ(two.resultCode, kBadArgs);
}

// ---- Windows Update ----

TEST_F(SoftwarePowerHandlersTest, UpdateSettingsHistoryAndSearch) {
  KesCSFrame settings = Request(102);
  AsPat(settings);
  EXPECT_EQ(settings.resultCode, 0u);
  OMacWUS_Settings record;
  ASSERT_TRUE(settings.GetDataObjectByName(u"inf", record));
  EXPECT_EQ(record.GetstartMode(), 3);
  EXPECT_EQ(record.CountProperty("SrvON"), 1);

  OMacWUS_Settings change;
  change.SetstartMode(4);
  change.SetInstallDay(2);
  change.SetInstallTime(5);
  KesCSFrame refused = Request(103);
  refused.AddDataObject(change, u"inf");
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, kDenied);
  KesCSFrame missing = Request(103, {u"1"});
  AsAdmin(missing);
  EXPECT_EQ(missing.resultCode, kBadArgs);
  KesCSFrame set = Request(103);
  set.AddDataObject(change, u"inf");
  AsAdmin(set);
  EXPECT_EQ(set.resultCode, 0u);
  const auto expectChanged = [&] {
    KesCSFrame reread = Request(102);
    AsPat(reread);
    ASSERT_TRUE(reread.GetDataObjectByName(u"inf", record));
    EXPECT_EQ(record.GetstartMode(), 4);
    EXPECT_EQ(record.GetInstallDay(), 2);
    EXPECT_EQ(record.GetInstallTime(), 5);
  };
  expectChanged();
  // Settings cut short: the fields lost would be set to 0.
  OMacWUS_Settings partial;
  partial.SetstartMode(2);
  partial.SetInstallDay(6);
  KesCSFrame cut = Request(103);
  cut.AddDataString(CutShort(partial), u"inf");
  AsAdmin(cut);
  EXPECT_EQ(cut.resultCode, kBadArgs);
  expectChanged();

  KesCSFrame history = Request(104);
  AsPat(history);
  EXPECT_EQ(history.resultCode, 0u);
  ExpectSameList(history, u"inf", [&](auto& list) {
    return static_cast<DWORD>(collectors::CWUSManager(pc_->computer).GetHistory(list, 0, 200));
  });
  KesCSFrame one = Request(104, {u"1"});
  AsPat(one);
  CoreObjects::ODataObjectList entries;
  ASSERT_TRUE(one.GetDataObjectListByName(u"inf", entries));
  EXPECT_EQ(entries.GetCount(), 1);

  KesCSFrame search = Request(105);
  AsPat(search);
  EXPECT_EQ(search.resultCode, 0u);
  ExpectSameList(search, u"inf", [&](auto& list) {
    return static_cast<DWORD>(collectors::CWUSManager(pc_->computer).SearchUpdates(list, false));
  });
}

KesCSFrame IdsRequest(int id, const std::vector<std::u16string>& ids, bool named = true) {
  CoreObjects::OStringList list;
  for (const auto& text : ids) list.Add(CoreObjects::OString(text));
  KesCSFrame frame = Request(id);
  frame.AddDataObjectList(list, named ? u"ids" : u"other");
  return frame;
}

TEST_F(SoftwarePowerHandlersTest, DownloadsAndInstallsOnlyWellFormedIds) {
  const std::u16string first = u"0a4c5b1e-1111-4e2f-9d51-000000000001|201";
  const struct {
    std::vector<std::u16string> ids;
    bool named;
  } bad[] = {
      {{u"not-a-guid|1"}, true},
      {{first, u"0a4c5b1e-1111-4e2f-9d51-000000000002' or 1=1|1"}, true},
      {{u"0a4c5b1e-1111-4e2f-9d51-000000000001|2x"}, true},
      {{u"0a4c5b1e-1111-4e2f-9d51-000000000001|99999999999"}, true},
      {{u"0a4c5b1e-1111-4e2f-9d51-000000000001|4294967295"}, true},
      {{first}, false},
  };
  for (int id : {106, 107}) {
    for (const auto& c : bad) {
      KesCSFrame frame = IdsRequest(id, c.ids, c.named);
      AsAdmin(frame);
      EXPECT_EQ(frame.resultCode, kBadArgs) << id;
      ASSERT_EQ(frame.Items().size(), 1u);
      EXPECT_EQ(frame.GetDataInt(0), 0);
    }
    KesCSFrame refused = IdsRequest(id, {first});
    AsPat(refused);
    EXPECT_EQ(refused.resultCode, kDenied);
  }
  KesCSFrame download = IdsRequest(106, {first});
  AsAdmin(download);
  EXPECT_EQ(download.resultCode, 0u);
  ASSERT_EQ(download.Items().size(), 1u);
  EXPECT_EQ(download.GetDataInt(0), 2);  // succeeded
  KesCSFrame install = IdsRequest(107, {first, u"0a4c5b1e-1111-4e2f-9d51-000000000002"});
  AsAdmin(install);
  EXPECT_EQ(install.resultCode, 0u);
  EXPECT_EQ(install.GetDataInt(0), 2);

  // A hundred thousand ids are read, checked and answered.
  std::vector<std::u16string> many(100000, first);
  KesCSFrame big = IdsRequest(106, many);
  const auto started = std::chrono::steady_clock::now();
  AsAdmin(big);
  EXPECT_EQ(big.Items().size(), 1u);
  // Under the sanitizers every one of the ids' allocations records its stack: some 30 s.
  const auto guard = kes::testing::kSanitized ? std::chrono::seconds(300) : std::chrono::seconds(20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, guard)
      << "a hang guard, over ten times the usual second (half a minute under the sanitizers)";
}

TEST_F(SoftwarePowerHandlersTest, BackgroundInstallsRunEachUpdateOnce) {
  std::int32_t before = 0;
  {
    CoreObjects::ODataObjectList history;
    ASSERT_EQ(collectors::CWUSManager(pc_->computer).GetHistory(history, 0, 1000), 0);
    before = history.GetCount();
  }
  KesCSFrame first = Request(109, {u"IsInstalled=0"}), second = Request(109, {u"IsInstalled=0"});
  std::thread a([&] { AsAdmin(first); });
  std::thread b([&] { AsAdmin(second); });
  a.join();
  b.join();
  EXPECT_EQ(first.resultCode, 0u);
  EXPECT_EQ(second.resultCode, 0u);
  // The runs go on after the answers; wait for both to be written.
  CoreObjects::ODataObjectList pending;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(collectors::CWUSManager(pc_->computer).SearchUpdates(pending, false), 0);
    CoreObjects::ODataObjectList history;
    ASSERT_EQ(collectors::CWUSManager(pc_->computer).GetHistory(history, 0, 1000), 0);
    if (history.GetCount() > before) {
      std::set<std::u16string> installed;
      bool twice = false;
      for (int p = 1; p <= history.GetCount(); ++p) {
        Services::KCoS::Operator::OMacWUS_History entry(history.GetAt(p));
        if (entry.GetOper() != 1 || entry.GetOCode() != 2) continue;
        twice = !installed.insert(entry.GetTitle().GetWString()).second || twice;
      }
      EXPECT_FALSE(twice);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  KesCSFrame refused = Request(110, {u""});
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, kDenied);
}

TEST_F(SoftwarePowerHandlersTest, StartsTheUpdateServiceAsTheClient) {
  ASSERT_EQ(collectors::StopServiceByName(pc_->computer, u"wuauserv", true, 5000), 0u);
  // Pat may not start services: her request is refused by the service's own rights.
  const std::int64_t seq = LastSeq(pc_->computer);
  KesCSFrame asPat = Request(108);
  AsPat(asPat);
  EXPECT_EQ(asPat.resultCode, kDenied);
  EXPECT_TRUE(Journal(pc_->computer, seq).empty());
  KesCSFrame frame = Request(108);
  AsAdmin(frame);
  EXPECT_EQ(frame.resultCode, 0u);
  const auto journal = Journal(pc_->computer, seq);
  EXPECT_TRUE(Has(journal, "services/")) << ::testing::PrintToString(journal);
  for (const std::string& entry : journal) EXPECT_TRUE(entry.ends_with(AdminSid())) << entry;
}

// ---- Startup programs ----

TEST_F(SoftwarePowerHandlersTest, StartupProgramsListSwitchAndDelete) {
  KesCSFrame list = Request(7);
  AsPat(list);
  EXPECT_EQ(list.resultCode, 0u);
  ExpectSameList(list, u"inf", [&](auto& l) { return collectors::ListStartupItems(pc_->computer, l); });

  constexpr std::u16string_view kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::u16string kRunPath = u"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const kes::registry::Value stored = ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, kRun, u"KesAgentCheck");
  ASSERT_EQ(stored.type, static_cast<DWORD>(REG_EXPAND_SZ));

  KesCSFrame refused = Request(138, {u"KesAgentCheck", u"0", kRunPath, u"1"});
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, kDenied);

  KesCSFrame off = Request(138, {u"KesAgentCheck", u"0", kRunPath, u"1"});
  AsAdmin(off);
  EXPECT_EQ(off.resultCode, 0u);
  KesCSFrame on = Request(138, {u"KesAgentCheck", u"0", kRunPath, u"0"});
  AsAdmin(on);
  EXPECT_EQ(on.resultCode, 0u);
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, kRun, u"KesAgentCheck"), stored);

  // A switched-off entry is moved back, then deleted.
  KesCSFrame again = Request(138, {u"KesAgentCheck", u"0", kRunPath, u"1"});
  AsAdmin(again);
  const std::int64_t seq = LastSeq(pc_->computer);
  KesCSFrame gone = Request(12, {u"KesAgentCheck", u"0", kRunPath});
  AsAdmin(gone);
  EXPECT_EQ(gone.resultCode, 0u);
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, kRun, u"KesAgentCheck").type,
            static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, std::u16string(kRun) + u"\\AutorunsDisabled",
                      u"KesAgentCheck")
                .type,
            static_cast<DWORD>(REG_NONE));
  // Local rows act as the agent.
  for (const std::string& entry : Journal(pc_->computer, seq)) EXPECT_TRUE(entry.ends_with("S-1-5-18")) << entry;
}

// ---- Registry by path ----

TEST_F(SoftwarePowerHandlersTest, RegistryWritesAsTheClient) {
  std::vector<BYTE> big(600);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  KesCSFrame set = Request(19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Big", u"Blob", u"3", Hex(big)});
  AsAdmin(set);
  EXPECT_EQ(set.resultCode, 0u);
  const kes::registry::Value value =
      ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, u"SOFTWARE\\Kes\\Big", u"Blob");
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(value.data, big);

  const struct {
    int id;
    std::vector<std::u16string> items;
    bool admin;
    DWORD result;
  } cases[] = {
      {19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Odd", u"V", u"3", u"ABC"}, true, kBadArgs},
      {19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Odd", u"V", u"3", u"zz"}, true, kBadArgs},
      {19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Odd", u"V", u"3"}, true, kBadArgs},
      {19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Pat", u"V", u"4", u"01000000"}, false, kDenied},
      {21, {u"HKLM\\x"}, true, 0x800703F2u},
      {21, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\New"}, true, 0},
      {20, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Big", u"Blob"}, true, 0},
      {19, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Big", u"Other", u"1", u"41000000"}, true, 0},
      {22, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Big", u"1"}, true, 0x80070091u},
      {22, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes\\Big", u"0"}, true, 0},
      // The current user is pat, at the console: she writes her own hive.
      {19, {u"HKEY_CURRENT_USER\\Software\\Kes", u"Mine", u"4", u"07000000"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.items[0]));
    KesCSFrame frame = Request(c.id, c.items);
    if (c.admin) {
      AsAdmin(frame);
    } else {
      AsPat(frame);
    }
    EXPECT_EQ(frame.resultCode, c.result);
  }
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::LocalMachine, u"SOFTWARE\\Kes\\Odd", u"V").type,
            static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::Users, std::u16string(kPatSid) + u"\\Software\\Kes", u"Mine")
                .data,
            (std::vector<BYTE>{7, 0, 0, 0}));

  KesCSFrame listed = Request(99, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes"});
  AsPat(listed);
  EXPECT_EQ(listed.resultCode, 0u);
  ExpectSameList(listed, u"inf", [&](auto& list) {
    return collectors::ListRegistryKey(pc_->computer, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes", list);
  });

  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"PC01", sessions), 0u);
  ASSERT_EQ(sessions.endAll(), 0u);
  KesCSFrame nobody = Request(21, {u"HKEY_CURRENT_USER\\Software\\Kes"});
  AsAdmin(nobody);
  EXPECT_EQ(nobody.resultCode, kBadArgs);
}

TEST_F(SoftwarePowerHandlersTest, RegistryFilesAreRewrittenImportedAndDeletedAsTheClient) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Imported]\r\n\"Name\"=\"pat's\"\r\n";
  for (const bool admin : {false, true}) {
    std::ofstream(OnDrive(pc_->computer, "import.reg"), std::ios::binary) << text;
    const std::int64_t seq = LastSeq(pc_->computer);
    KesCSFrame frame = Request(23, {u"C:\\import.reg", u"1"});
    if (admin) {
      AsAdmin(frame);
    } else {
      AsPat(frame);
    }
    if (!admin) {
      EXPECT_EQ(frame.resultCode, 0x80070005u);
      EXPECT_TRUE(std::filesystem::exists(OnDrive(pc_->computer, "import.reg")));
      EXPECT_TRUE(Journal(pc_->computer, seq).empty());
      continue;
    }
    EXPECT_EQ(frame.resultCode, 0u);
    EXPECT_FALSE(std::filesystem::exists(OnDrive(pc_->computer, "import.reg")));
    EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::Users, std::u16string(kPatSid) + u"\\Software\\Imported",
                        u"Name")
                  .type,
              static_cast<DWORD>(REG_SZ));
    const auto journal = Journal(pc_->computer, seq);
    EXPECT_TRUE(Has(journal, "registry/RegImport " + AdminSid())) << ::testing::PrintToString(journal);
    EXPECT_TRUE(Has(journal, "files/delete " + AdminSid())) << ::testing::PrintToString(journal);
  }
  KesCSFrame missing = Request(23, {u"C:\\missing.reg", u"0"});
  AsAdmin(missing);
  EXPECT_EQ(missing.resultCode, 0x80070002u);
}

// ---- Program launch ----

TEST_F(SoftwarePowerHandlersTest, RunProgramGoesToTheHelperOfItsModeThenRunsLocally) {
  KesCSFrame refused = Request(18, {u"cmd.exe", u"", u"", u"AS_LOCAL_SYSTEM", u"", u"1", u"5", u"0", u"1", u"1", u"0"});
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, 5u);
  EXPECT_TRUE(pc_->helpers.routed.empty());

  KesCSFrame user = Request(18, {u"notepad.exe", u"", u"", u"as_remote_user", u"", u"0", u"-1", u"0", u"0", u"0", u"0"});
  AsAdmin(user);
  ASSERT_EQ(pc_->helpers.routed.size(), 1u);
  EXPECT_EQ(pc_->helpers.routed[0].kind, HelperKind::User);
  EXPECT_EQ(pc_->helpers.routed[0].limitMs, host::kNoLimit);
  EXPECT_EQ(user.resultCode, 0u);

  // No interactive session: the agent runs it, for session -1 or 0 only.
  pc_->helpers.answer = [](KesCSFrame& f, const Routed&) {
    f.RemoveAllData();
    f.SetWin32Result(1365);
  };
  KesCSFrame other = Request(18, {u"cmd.exe", u"", u"", u"AS_LOCAL_SYSTEM", u"", u"1", u"5", u"0", u"1", u"0", u"1"}, 3);
  AsAdmin(other);
  EXPECT_EQ(other.resultCode, 0x80070555u);
  EXPECT_EQ(pc_->helpers.routed.back().kind, HelperKind::System);

  KesCSFrame local = Request(18, {u"cmd.exe", u"/c echo hi", u"", u"AS_LOCAL_SYSTEM", u"", u"1", u"5", u"0", u"1", u"0",
                                  u"0"},
                             0);
  AsAdmin(local);
  EXPECT_EQ(pc_->helpers.routed.size(), 3u);
  std::u16string output;
  std::u16string direct;
  const DWORD rc = collectors::RunProgram(pc_->computer, u"cmd.exe", u"/c echo hi", u"", u"AS_LOCAL_SYSTEM", u"", true,
                                          5000, false, true, direct, false, false);
  EXPECT_EQ(local.resultCode, rc == 0 ? 0u : (0x80070000u | rc));
  if (!direct.empty()) {
    ASSERT_EQ(local.Items().size(), 1u);
    EXPECT_TRUE(local.GetDataString(0).starts_with(u"*****")) << kes::text::toUtf8(local.GetDataString(0));
  }
}

TEST_F(SoftwarePowerHandlersTest, GroupPolicyAndPrinterConnectionsChooseTheirRoutes) {
  // The user side is a plain user's only in his own session, which none is here: nothing is asked.
  KesCSFrame plain = Request(151, {}, 1);
  plain.AddDataUInt(1, u"UsrSide");
  AsPat(plain);
  EXPECT_EQ(plain.resultCode, 0x80070005u);
  EXPECT_TRUE(pc_->helpers.routed.empty());

  KesCSFrame all = Request(151);
  all.AddDataUInt(1, u"UsrSide");
  all.AddDataUInt(1, u"Wait");
  AsAdmin(all);
  ASSERT_EQ(pc_->helpers.routed.size(), 1u);
  EXPECT_TRUE(pc_->helpers.routed[0].allSessions);
  EXPECT_TRUE(pc_->helpers.routed[0].wait);
  EXPECT_EQ(pc_->helpers.routed[0].kind, HelperKind::User);

  KesCSFrame one = Request(151, {}, 1);
  one.AddDataUInt(1, u"UsrSide");
  one.AddDataUInt(1, u"Wait");
  AsAdmin(one);
  ASSERT_EQ(pc_->helpers.routed.size(), 2u);
  EXPECT_FALSE(pc_->helpers.routed[1].allSessions);
  EXPECT_EQ(pc_->helpers.routed[1].limitMs, 60000u);
  // In a session of his own pat's refresh goes to its user helper asked for him, no administrator: where
  // that session's user has gone by then, the agent's own helper does not stand in.
  pc_->dispatcher->SetSessionOwner(
      [this](std::int32_t& session, const TokenPtr& client) { return session == 1 && client == pat_; });
  KesCSFrame own = Request(151, {}, 1);
  own.AddDataUInt(1, u"UsrSide");
  AsPat(own);
  ASSERT_EQ(pc_->helpers.routed.size(), 3u);
  EXPECT_EQ(pc_->helpers.routed[2].session, 1);
  EXPECT_EQ(pc_->helpers.routed[2].client, pat_);
  EXPECT_FALSE(pc_->helpers.routed[2].clientIsAdmin);
  pc_->helpers.routed.pop_back();

  const std::int64_t seq = LastSeq(pc_->computer);
  KesCSFrame machineSide = Request(151);
  machineSide.AddDataUInt(1, u"MacSide");
  AsAdmin(machineSide);
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);
  EXPECT_EQ(machineSide.resultCode, 0u);
  EXPECT_FALSE(Journal(pc_->computer, seq).empty());

  // Printer connections: with the flag as the client in the agent, without it the policies, then the
  // user's helper.
  KesCSFrame refused = Request(33, {u"x|\\\\SRV01\\LaserJet", u"1"});
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, 5u);
  const std::int64_t before = LastSeq(pc_->computer);
  KesCSFrame machine = Request(33, {u"x|\\\\SRV01\\LaserJet", u"1"});
  AsAdmin(machine);
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);
  EXPECT_FALSE(Journal(pc_->computer, before).empty());
  for (const std::string& entry : Journal(pc_->computer, before)) EXPECT_TRUE(entry.ends_with(AdminSid())) << entry;
  KesCSFrame noPrinter = Request(33, {u"x", u"1"});
  AsAdmin(noPrinter);
  EXPECT_EQ(noPrinter.resultCode, kBadArgs);

  KesCSFrame user = Request(33, {u"x|\\\\SRV01\\LaserJet", u"0"});
  AsAdmin(user);
  ASSERT_EQ(pc_->helpers.routed.size(), 3u);
  EXPECT_EQ(pc_->helpers.routed[2].kind, HelperKind::User);
  EXPECT_EQ(pc_->helpers.routed[2].limitMs, host::kNoLimit);
  EXPECT_EQ(ReadValue(pc_->computer, kes::registry::Hive::LocalMachine,
                      u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers\\PointAndPrint", u"Restricted")
                .data,
            (std::vector<BYTE>{1, 0, 0, 0}));
}

// ---- Power actions ----

KesCSFrame PowerRequest(std::int32_t type, std::int64_t schl = 0, bool force = false, std::int32_t session = -1) {
  OPowerActionSettings settings;
  settings.SetActType(type);
  if (schl) settings.SetSchl(static_cast<std::uint64_t>(schl));
  settings.SetFORCE(force);
  settings.SetMsgTxt(u"Going down");
  KesCSFrame frame = Request(43, {}, session);
  frame.AddDataObject(settings, u"inf");
  return frame;
}

TEST_F(SoftwarePowerHandlersTest, PowerAnswersMergeByRank) {
  const auto merged = [](std::vector<std::uint32_t> answers) {
    KesCSFrame frame;
    for (auto a : answers) frame.AddDataUInt(a);
    return PowerActions::MergePowerAnswers(frame);
  };
  EXPECT_EQ(merged({}), 7);
  EXPECT_EQ(merged({2, 4}), 4);
  EXPECT_EQ(merged({9, 2, 4}), 7);
  EXPECT_EQ(merged({1, 3}), 3);
  EXPECT_EQ(merged({3, 9, 10}), 3);
  EXPECT_EQ(merged({2, 9}), 2);
  EXPECT_EQ(merged({42, 8}), 8);
  EXPECT_EQ(PowerActions::PowerAnswerRank(0), 0);
}

TEST_F(SoftwarePowerHandlersTest, PowerActionsRouteAndRememberTheLastType) {
  LocalAgent ws(u"WS01");
  TokenPtr wsAdmin;
  ASSERT_EQ(kes::accounts::logonUser(ws.computer, u"Administrator", u".", u"Admin#WS01", LOGON32_LOGON_NETWORK, wsAdmin,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  const auto send = [&](KesCSFrame frame) {
    Send(ws, frame, wsAdmin, true);
    return frame;
  };
  // Before any action a state question goes to one helper, whose 9 reads as 6.
  ws.helpers.answer = [](KesCSFrame& f, const Routed&) {
    f.RemoveAllData();
    f.AddDataUInt(9);
    f.SetWin32Result(0);
  };
  KesCSFrame state = send(PowerRequest(5));
  ASSERT_EQ(ws.helpers.routed.size(), 1u);
  EXPECT_FALSE(ws.helpers.routed[0].allSessions);
  EXPECT_EQ(ws.helpers.routed[0].limitMs, 30000u);
  EXPECT_EQ(state.GetDataInt(0), 6);
  EXPECT_EQ(ws.handlers->Power().LastImmediateType(), 6);

  // A shutdown goes to every session without waiting.
  ws.helpers.answer = nullptr;
  KesCSFrame shutdown = send(PowerRequest(1));
  EXPECT_EQ(shutdown.resultCode, 0u);
  EXPECT_TRUE(ws.helpers.routed.back().allSessions);
  EXPECT_FALSE(ws.helpers.routed.back().wait);
  EXPECT_EQ(ws.handlers->Power().LastImmediateType(), 1);

  // Now the state question asks every session and merges; a merged 3 sends type 6 to every session.
  const struct {
    std::vector<std::uint32_t> answers;
    std::int32_t merged;
  } merges[] = {{{2, 4}, 4}, {{9, 2, 4}, 7}, {{1, 3}, 3}};
  for (const auto& m : merges) {
    ws.helpers.answer = [&m](KesCSFrame& f, const Routed& r) {
      f.RemoveAllData();
      if (r.wait)
        for (auto a : m.answers) f.AddDataUInt(a);
      f.frameType = 1;
      f.resultCode = r.wait ? 0x80073A9Bu : 0;  // 15003: a helper that could not be reached
    };
    const std::size_t before = ws.helpers.routed.size();
    KesCSFrame answer = send(PowerRequest(5));
    EXPECT_EQ(answer.resultCode, 0u);
    ASSERT_EQ(answer.Items().size(), 1u);
    EXPECT_EQ(answer.GetDataInt(0), m.merged);
    EXPECT_TRUE(ws.helpers.routed[before].wait);
    if (m.merged == 3) {
      ASSERT_EQ(ws.helpers.routed.size(), before + 2);
      const Routed& six = ws.helpers.routed.back();
      EXPECT_TRUE(six.allSessions);
      EXPECT_FALSE(six.wait);
      OPowerActionSettings settings;
      KesCSFrame copy;
      copy.AddDataString(six.items.at(0), u"inf");
      ASSERT_TRUE(copy.GetDataObjectByName(u"inf", settings));
      EXPECT_EQ(settings.GetActType(), 6);
    } else {
      EXPECT_EQ(ws.helpers.routed.size(), before + 1);
    }
  }

  // Log-off of a disconnected session: with FORCE it is logged off, without it 1365.
  ws.helpers.answer = nullptr;
  const std::size_t routedBefore = ws.helpers.routed.size();
  KesCSFrame noForce = send(PowerRequest(3, 0, false, 2));
  EXPECT_EQ(noForce.resultCode, 1365u);
  KesCSFrame force = send(PowerRequest(3, 0, true, 2));
  EXPECT_EQ(force.resultCode, 0u);
  EXPECT_EQ(ws.helpers.routed.size(), routedBefore);
  EXPECT_EQ(ws.handlers->Power().LastImmediateType(), 3);
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"WS01", sessions), 0u);
  kes::sessions::SessionRecord record;
  EXPECT_NE(sessions.query(2, record) == 0 && !record.user.empty(), true);

  // Type 3 for the active console goes to its helper.
  send(PowerRequest(3, 0, false, 1));
  EXPECT_EQ(ws.helpers.routed.size(), routedBefore + 1);
  EXPECT_FALSE(ws.helpers.routed.back().allSessions);
}

// With nobody logged on, no helper would act on an action now: the agent carries it out itself, after the
// countdown it was given, instead of answering it done and losing it.
TEST_F(SoftwarePowerHandlersTest, ActionsNowWithNobodyLoggedOnAreCarriedOutByTheAgent) {
  LocalAgent ws(u"WS01");
  TokenPtr wsAdmin;
  ASSERT_EQ(kes::accounts::logonUser(ws.computer, u"Administrator", u".", u"Admin#WS01", LOGON32_LOGON_NETWORK, wsAdmin,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  {
    const kes::accounts::ScopedImpersonation system(kes::accounts::systemToken());
    ASSERT_EQ(kes::sessions::Sessions(ws.computer).endAll(), 0u);
  }
  const struct {
    std::int32_t type;
    std::int32_t countdown;
    kes::power::PowerState state;
    bool pending;
  } cases[] = {
      {2, 90, kes::power::PowerState::On, true},  // a restart counted down
      {1, 0, kes::power::PowerState::Off, false},  // a shutdown at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    KesCSFrame frame = PowerRequest(c.type);
    OPowerActionSettings settings;
    ASSERT_TRUE(frame.GetDataObjectByName(u"inf", settings));
    settings.SetTimeO(c.countdown);
    frame.RemoveAllData();
    frame.AddDataObject(settings, u"inf");
    Send(ws, frame, wsAdmin, true);
    EXPECT_EQ(frame.resultCode, 0u);
    EXPECT_TRUE(ws.helpers.routed.empty());
    kes::power::PowerRecord power;
    ASSERT_EQ(kes::power::Power(ws.computer).read(power), 0u);
    EXPECT_EQ(power.state, c.state);
    EXPECT_EQ(power.pending, c.pending);
    if (c.pending) {
      EXPECT_EQ(power.message, u"Going down");
    }
    EXPECT_EQ(ws.handlers->Power().LastImmediateType(), c.type);
  }
}

TEST_F(SoftwarePowerHandlersTest, LogOffEveryoneTakesTheDisconnectedFirst) {
  LocalAgent srv(u"SRV01");
  TokenPtr srvAdmin;
  ASSERT_EQ(kes::accounts::logonUser(srv.computer, u"Administrator", u".", u"Admin#SRV01", LOGON32_LOGON_NETWORK,
                                     srvAdmin, kes::accounts::LogonOrigin::Local),
            0u);
  KesCSFrame frame = PowerRequest(12);
  Send(srv, frame, srvAdmin, true);
  EXPECT_EQ(frame.resultCode, 0u);
  ASSERT_EQ(srv.helpers.routed.size(), 1u);
  EXPECT_TRUE(srv.helpers.routed[0].allSessions);
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"SRV01", sessions), 0u);
  std::vector<kes::sessions::SessionRecord> all;
  ASSERT_EQ(sessions.enumerate(all), 0u);
  for (const auto& s : all) EXPECT_FALSE(s.id == 3 && !s.user.empty()) << "the disconnected session stays";
  EXPECT_EQ(srv.handlers->Power().LastImmediateType(), 12);
}

TEST_F(SoftwarePowerHandlersTest, PlannedActionsAreStoredReportedAndCancelled) {
  KesCSFrame report = PowerRequest(7);
  AsAdmin(report);
  EXPECT_EQ(report.resultCode, 0u);
  ASSERT_EQ(report.Items().size(), 1u);
  EXPECT_TRUE(report.Items()[0].name.empty());
  EXPECT_EQ(report.GetDataInt(0), 0);

  const std::int64_t when = In(600).GetTime64();
  KesCSFrame plan = PowerRequest(2, when);
  AsAdmin(plan);
  EXPECT_EQ(plan.resultCode, 0u);
  EXPECT_TRUE(pc_->helpers.routed.empty());
  EXPECT_EQ(pc_->handlers->Power().LastImmediateType(), 6);

  KesCSFrame planned = PowerRequest(7, 12345);
  AsAdmin(planned);
  OPowerActionSettings settings;
  ASSERT_TRUE(planned.GetDataObjectByName(u"inf", settings));
  EXPECT_EQ(settings.GetActType(), 2);
  EXPECT_EQ(static_cast<std::int64_t>(settings.GetSchl()), when);

  KesCSFrame negative = PowerRequest(1, -5);
  AsAdmin(negative);
  EXPECT_EQ(negative.resultCode, 87u);
  // A planned restart whose time is cut short is no restart now.
  OPowerActionSettings untimed;
  untimed.SetActType(2);
  untimed.SetMsgTxt(u"Going down");
  KesCSFrame cut = Request(43, {});
  cut.AddDataString(CutShort(untimed), u"inf");
  AsAdmin(cut);
  EXPECT_EQ(cut.resultCode, 87u);
  EXPECT_TRUE(pc_->helpers.routed.empty());
  EXPECT_EQ(pc_->handlers->Power().LastImmediateType(), 6);
  KesCSFrame cancel = PowerRequest(8);
  AsAdmin(cancel);
  EXPECT_EQ(cancel.resultCode, 0u);
  KesCSFrame none = PowerRequest(7);
  AsAdmin(none);
  EXPECT_EQ(none.GetDataInt(0), 0);

  // No "inf": the items and result come back as they were.
  KesCSFrame bare = Request(43, {u"a", u"b"});
  bare.resultCode = 77;
  AsAdmin(bare);
  EXPECT_EQ(bare.resultCode, 77u);
  EXPECT_EQ(bare.Items().size(), 2u);
  EXPECT_EQ(bare.ID, 43);

  KesCSFrame refused = PowerRequest(1);
  AsPat(refused);
  EXPECT_EQ(refused.resultCode, 5u);
  EXPECT_TRUE(pc_->helpers.routed.empty());
}

// ---- Scheduled events ----

TEST_F(SoftwarePowerHandlersTest, PopupsWaitForTheConsoleAndPlansRunWhenDue) {
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"PC01", sessions), 0u);
  ASSERT_EQ(sessions.endAll(), 0u);

  KesCSFrame first = Request(49, {u"Title, one", u"Body|two", u"x", u"1"});
  AsPat(first);
  EXPECT_EQ(first.resultCode, 0u);
  KesCSFrame second = Request(49, {u"Title, two", u"Body|three", u"y", u"1"});
  AsPat(second);
  EXPECT_TRUE(pc_->helpers.routed.empty());
  std::vector<collectors::SRV_SCHEDULED_EVENT> events;
  ASSERT_EQ(collectors::LoadScheduledEvents(pc_->computer, events), 0u);
  ASSERT_EQ(events.size(), 1u);

  // A session named, or no flag: the helper answers.
  KesCSFrame named = Request(49, {u"a", u"b", u"c", u"1"}, 1);
  AsPat(named);
  KesCSFrame unflagged = Request(49, {u"a", u"b", u"c", u"0"});
  AsPat(unflagged);
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);

  // The pass keeps the popup while nobody is there, and shows it once pat logs on.
  pc_->handlers->ProcessScheduledEvents();
  EXPECT_EQ(pc_->helpers.routed.size(), 2u);
  TokenPtr interactive;
  ASSERT_EQ(kes::accounts::logonUser(pc_->computer, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, interactive,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  kes::sessions::LogonRequest logon;
  logon.token = interactive;
  DWORD id = 0;
  ASSERT_EQ(sessions.logon(logon, id), 0u);
  pc_->handlers->ProcessScheduledEvents();
  ASSERT_EQ(pc_->helpers.routed.size(), 3u);
  const Routed& shown = pc_->helpers.routed.back();
  EXPECT_EQ(shown.id, 49);
  EXPECT_EQ(shown.session, -1);
  EXPECT_EQ(shown.items, (std::vector<std::u16string>{u"Title! two", u"Body!three", u"y"}));
  pc_->handlers->ProcessScheduledEvents();
  EXPECT_EQ(pc_->helpers.routed.size(), 3u);

  // A shutdown ten minutes ahead runs on the first pass under a minute; a failure becomes event 6500.
  KesCSFrame plan = PowerRequest(1, In(600).GetTime64());
  AsAdmin(plan);
  ASSERT_EQ(plan.resultCode, 0u);
  pc_->handlers->ProcessScheduledEvents();
  EXPECT_EQ(pc_->helpers.routed.size(), 3u);
  clock_->advanceMs(545 * 1000);
  pc_->helpers.answer = [](KesCSFrame& f, const Routed&) { f.SetWin32Result(ERROR_NOT_READY); };
  pc_->handlers->ProcessScheduledEvents();
  ASSERT_EQ(pc_->helpers.routed.size(), 4u);
  EXPECT_TRUE(pc_->helpers.routed.back().allSessions);
  EXPECT_EQ(pc_->handlers->Power().LastImmediateType(), 1);
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_->computer).records(u"Application", records), 0u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().eventId, 6500u);
  KESTIMESTAMP when;
  collectors::SRV_EVENT_ACTION action;
  EXPECT_FALSE(collectors::GetScheduledShutdown(pc_->computer, when, action));

  // One planned in the past runs on the next pass.
  KesCSFrame late = PowerRequest(2, In(-3600).GetTime64());
  AsAdmin(late);
  pc_->helpers.answer = nullptr;
  pc_->handlers->ProcessScheduledEvents();
  EXPECT_EQ(pc_->helpers.routed.size(), 5u);
  EXPECT_EQ(pc_->handlers->Power().LastImmediateType(), 2);
}

}  // namespace
