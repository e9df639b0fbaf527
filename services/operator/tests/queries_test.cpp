#include "platform/power/power.h"
#include "platform/tests/await.h"
#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

enum class Query { NetworkConfig, OSFull, OSFast };
enum class Target { Live, Offline };          // PC01 answers; PC02's reads fail with kOffline
enum class Stored { Rows, Empty, Nothing };   // what PC02's inventory holds
enum class Info { Live, Stored, Empty, None };  // what the caller's record receives
constexpr std::int64_t kAnySuccess = -1;

struct ModeCase {
  const char* label;
  Query query;
  int mode;
  Target target;
  Stored stored;
  std::uint32_t lrc;
  std::int64_t irc;  // a kind 2 code, kAnySuccess, or 16 for the inventory's kind 5 "not registered"
  int il;            // -1: absent
  bool luo;
  Info info;
};

constexpr std::uint32_t kOff = 0x80070035u;
constexpr std::int64_t kNotRegistered = 16;

const ModeCase kModeCases[] = {
    {"config live", Query::NetworkConfig, 1, Target::Live, Stored::Nothing, 0, 0, 1, false, Info::Live},
    {"full OS live, mode 3", Query::OSFull, 3, Target::Live, Stored::Nothing, 0, 0, 1, false, Info::Live},
    {"fast OS live", Query::OSFast, 1, Target::Live, Stored::Nothing, 0, 0, 1, false, Info::Live},
    {"config mode 2 from rows", Query::NetworkConfig, 2, Target::Offline, Stored::Rows, 50, kAnySuccess, 0, true, Info::Stored},
    {"config mode 2, unregistered", Query::NetworkConfig, 2, Target::Offline, Stored::Nothing, 50, kNotRegistered, 0, false, Info::None},
    {"config offline from rows", Query::NetworkConfig, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, 0, true, Info::Stored},
    {"config offline, empty", Query::NetworkConfig, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, 0, false, Info::Empty},
    {"config offline, unregistered", Query::NetworkConfig, 1, Target::Offline, Stored::Nothing, kOff, kNotRegistered, 0, false, Info::None},
    {"config offline, mode 3", Query::NetworkConfig, 3, Target::Offline, Stored::Rows, kOff, 50, 0, false, Info::None},
    {"config mode 7", Query::NetworkConfig, 7, Target::Live, Stored::Nothing, 50, 50, 0, false, Info::None},
    {"full OS offline from rows", Query::OSFull, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, 0, true, Info::Stored},
    {"full OS offline, empty", Query::OSFull, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, 0, true, Info::Empty},
    {"full OS mode 2, unregistered", Query::OSFull, 2, Target::Offline, Stored::Nothing, 50, kNotRegistered, 0, false, Info::None},
    {"full OS offline, mode 3", Query::OSFull, 3, Target::Offline, Stored::Rows, kOff, 50, 0, false, Info::None},
    {"fast OS offline from rows", Query::OSFast, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, 0, true, Info::Stored},
    {"fast OS mode 2, empty", Query::OSFast, 2, Target::Offline, Stored::Empty, 50, kAnySuccess, 0, true, Info::Empty},
    {"fast OS offline, mode 3", Query::OSFast, 3, Target::Offline, Stored::Rows, kOff, 50, 0, false, Info::None},
    {"fast OS mode 7", Query::OSFast, 7, Target::Offline, Stored::Rows, 50, 50, 0, false, Info::None},
};

class QueryTest : public OperatorTest {
 protected:
  OQryResult Run(Query query, const ONetworkObjectHandle& handle, ODataObject answer, OSignal abort = OSignal()) {
    switch (query) {
      case Query::NetworkConfig:
        return Service().getComputer_NetworkConfig(handle, OSysNetConfig(answer), abort);
      case Query::OSFull:
        return Service().getComputer_OSInfo(handle, OOSInfoSnapshot(answer), false, abort);
      case Query::OSFast:
        return Service().getComputer_OSInfo(handle, OOSInfoSnapshot(answer), true, abort);
    }
    return {};
  }

  void Store(const NETOBJ_INFO& node, Stored stored) {
    const retcode cleared = Inventory().DeleteInventory(node, 0);
    ASSERT_TRUE(cleared.IsSuccess() || cleared == MakeDatabaseRetcode(16));
    if (stored == Stored::Nothing) return;
    ODataObjectList config, adapters, os;
    if (stored == Stored::Rows) {
      OSysNetConfig row;
      row.SetsysName(u"STORED");
      config.AddTail(row);
      OSysNetAdapter adapter;
      adapter.SetAdpName(u"stored-nic");
      adapter.SetMacAdr(u"00-11-22-33-44-55");
      adapters.AddTail(adapter);
      OOSInfoSnapshot snapshot;
      snapshot.SetCaption(u"Stored OS");
      os.AddTail(snapshot);
    }
    ASSERT_TRUE(Inventory().UpdateInventory(node, 21, config, false).IsSuccess());
    ASSERT_TRUE(Inventory().UpdateInventory(node, 22, adapters, false).IsSuccess());
    ASSERT_TRUE(Inventory().UpdateInventory(node, 6, os, false).IsSuccess());
  }
};

std::string Utf8(const CoreObjects::OString& text) { return kes::text::toUtf8(text.GetWString()); }

TEST_F(QueryTest, ModesLiveResultsAndInventoryGiveTheirResults) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02");
  const NETOBJ_INFO node02 = Node(u"PC02");
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.label);
    Store(node02, c.stored);
    Service().SetQueryMode(c.mode, false);
    cacheNow_ += 100;  // nothing from an earlier case is fresh
    ODataObject answer;
    answer.SetStringW("marker", u"before");
    const OQryResult result = Run(c.query, c.target == Target::Live ? pc01 : pc02, answer);

    EXPECT_EQ(result.GetListRetcode(), HR(c.lrc));
    const retcode irc = result.GetInventoryRetcode();
    if (c.irc == kAnySuccess) {
      EXPECT_TRUE(irc.IsSuccess()) << irc.GetKind() << "/" << irc.GetCode();
    } else if (c.irc == kNotRegistered) {
      EXPECT_EQ(irc, MakeDatabaseRetcode(16));
    } else {
      EXPECT_EQ(irc, HR(static_cast<std::uint32_t>(c.irc)));
    }
    EXPECT_EQ(result.GetBool("il"), c.il == 1);
    EXPECT_EQ(result.CountProperty("luo") > 0, c.luo);
    if (c.luo) {
      std::int64_t stamp = 0;
      ODataObjectList rows;
      Inventory().QueryInventory(node02, c.query == Query::NetworkConfig ? 21 : 6, rows, &stamp);
      EXPECT_EQ(static_cast<std::int64_t>(result.GetLastUpdate()), stamp);
    }

    const std::string marker = kes::text::toUtf8(answer.GetStringW("marker"));
    switch (c.info) {
      case Info::Live:
        EXPECT_EQ(marker, "");
        if (c.query == Query::NetworkConfig) {
          EXPECT_EQ(Utf8(OSysNetConfig(answer).GetsysName()), "PC01");
          EXPECT_GT(OSysNetConfig(answer).GetNetAdapters().GetCount(), 0);
        } else {
          EXPECT_EQ(Utf8(OOSInfoSnapshot(answer).GetHostname()), "PC01");
        }
        break;
      case Info::Stored:
        EXPECT_EQ(marker, "");
        if (c.query == Query::NetworkConfig) {
          EXPECT_EQ(Utf8(OSysNetConfig(answer).GetsysName()), "STORED");
          const ODataObjectList adapters = OSysNetConfig(answer).GetNetAdapters();
          ASSERT_EQ(adapters.GetCount(), 1);
          EXPECT_EQ(Utf8(OSysNetAdapter(adapters.GetHead()).GetAdpName()), "stored-nic");
        } else {
          EXPECT_EQ(Utf8(OOSInfoSnapshot(answer).GetCaption()), "Stored OS");
        }
        break;
      case Info::Empty:
        EXPECT_TRUE(answer.IsEmpty());
        break;
      case Info::None:
        EXPECT_EQ(marker, "before");
        break;
    }
  }
}

TEST_F(QueryTest, LiveAnswersAreStoredInEveryModeButTheFastForm) {
  Service().SetQueryMode(3, false);
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const NETOBJ_INFO node = Node(u"PC01");

  ODataObject fast;
  ASSERT_TRUE(Run(Query::OSFast, pc01, fast).Succeeded());
  ODataObject config;
  ASSERT_TRUE(Run(Query::NetworkConfig, pc01, config).Succeeded());
  // One writer takes the queue in order: once the adapters are in, the fast snapshot would be too.
  ASSERT_NE(WaitForInventory(node, 21), 0);
  ASSERT_NE(WaitForInventory(node, 22), 0);
  ODataObjectList rows;
  std::int64_t stamp = 0;
  EXPECT_FALSE(Inventory().QueryInventory(node, 6, rows, &stamp).IsSuccess());
  EXPECT_EQ(stamp, 0);

  ASSERT_TRUE(Inventory().QueryInventory(node, 21, rows, &stamp).IsSuccess());
  ASSERT_EQ(rows.GetCount(), 1);
  EXPECT_EQ(Utf8(OSysNetConfig(rows.GetHead()).GetsysName()), "PC01");
  ODataObjectList adapters;
  ASSERT_TRUE(Inventory().QueryInventory(node, 22, adapters, &stamp).IsSuccess());
  EXPECT_EQ(adapters.GetCount(), OSysNetConfig(config).GetNetAdapters().GetCount());

  ODataObject full;
  ASSERT_TRUE(Run(Query::OSFull, pc01, full).Succeeded());
  ASSERT_NE(WaitForInventory(node, 6), 0);
  ODataObjectList os;
  ASSERT_TRUE(Inventory().QueryInventory(node, 6, os, &stamp).IsSuccess());
  ASSERT_EQ(os.GetCount(), 1);
  EXPECT_EQ(Utf8(OOSInfoSnapshot(os.GetHead()).GetCaption()), Utf8(OOSInfoSnapshot(full).GetCaption()));
}

TEST_F(QueryTest, WithoutASessionRecordTheInventoryStepsAreSkipped) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02");
  SetGlobalIKCoS(nullptr);

  ODataObject answer;
  const OQryResult live = Run(Query::NetworkConfig, pc01, answer);
  EXPECT_EQ(live.GetListRetcode(), HR(0));
  EXPECT_EQ(live.GetInventoryRetcode(), HR(50));
  EXPECT_TRUE(live.Succeeded());
  EXPECT_EQ(Utf8(OSysNetConfig(answer).GetsysName()), "PC01");

  const OQryResult offline = Run(Query::OSFull, pc02, ODataObject());
  EXPECT_EQ(offline.GetListRetcode(), HR(kOff));
  EXPECT_EQ(offline.GetInventoryRetcode(), HR(50));
  EXPECT_FALSE(offline.Succeeded());
}

TEST_F(QueryTest, UsersAndUnbindableHandlesNeverReachAComputerCall) {
  const ONetworkObjectHandle anna = Open(u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", 2);
  ONetworkObjectHandle stale;
  stale.SetBindString(u"LDAP://CN=Gone,CN=Computers,DC=kestrava,DC=test");
  for (const ONetworkObjectHandle& handle : {anna, stale}) {
    for (Query query : {Query::NetworkConfig, Query::OSFull, Query::OSFast}) {
      cacheNow_ += 100;
      ODataObject answer;
      answer.SetStringW("marker", u"before");
      const OQryResult result = Run(query, handle, answer);
      EXPECT_EQ(result.GetListRetcode(), HR(13));
      EXPECT_EQ(result.CountProperty("irc"), 0);
      EXPECT_EQ(result.CountProperty("il"), 0);
      EXPECT_FALSE(result.Succeeded());
      EXPECT_EQ(kes::text::toUtf8(answer.GetStringW("marker")), "before");
    }
  }
  // The user's state stays a user's: no computer was bound in its place.
  CKesObjectState* state = Service().Objects().FindObjectState(anna);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Computer(), nullptr);
  EXPECT_EQ(state->inUse, 0);
}

TEST_F(QueryTest, AnAbortReturnsAtOnceCachesNothingAndTheWorkerEndsFirst) {
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02", 2000, 1);
  OSignal abort;
  std::chrono::steady_clock::time_point aborted;
  // Aborted once the query's worker has taken the fault and waits out its delay.
  std::thread aborter([&] {
    kes::testing::Await([&] {
      std::vector<kes::machine::Fault> faults;
      return Root(u"PC02").faults().list(faults) == ERROR_SUCCESS && !faults.empty() && faults.front().remaining == 0;
    });
    aborted = std::chrono::steady_clock::now();
    abort.Set();
  });
  ODataObject answer;
  answer.SetStringW("marker", u"before");
  const OQryResult result = Run(Query::NetworkConfig, pc02, answer, abort);
  const auto returned = std::chrono::steady_clock::now();
  aborter.join();

  EXPECT_LT(returned - aborted, std::chrono::milliseconds(1000))
      << "a hang guard over a few 20 ms polls, below the worker's 2 s";
  EXPECT_EQ(result.GetListRetcode(), HR(995));
  EXPECT_EQ(result.GetInventoryRetcode(), HR(995));
  EXPECT_EQ(kes::text::toUtf8(answer.GetStringW("marker")), "before");
  EXPECT_EQ(Service().Cache().ItemCount(), 0u);

  EXPECT_EQ(tap_.Left(), 1u);  // the handle's open; the query's half still waits on PC02
  service_.reset();
  EXPECT_EQ(tap_.Left(), tap_.Count());
}

TEST_F(QueryTest, TheServiceOfTheSessionRecordComesFromItsFactory) {
  LibraryStartup startup;
  startup.Add(OperatorServiceStep());
  startup.Start();
  IOperator* service = GetOperatorService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(GetOperatorService(), service);
  EXPECT_EQ(service->GetQueryMode(), 1);
  service->SetQueryMode(2, true);
  EXPECT_EQ(service->GetQueryMode(), 1);
  EXPECT_EQ(static_cast<IOperatorImpl*>(service)->EffectiveQueryMode(), 2);
  service->ClearTemporaryQueryMode();
  EXPECT_EQ(static_cast<IOperatorImpl*>(service)->EffectiveQueryMode(), 1);
  service->SetQueryMode(3, true);
  service->SetQueryMode(2, false);
  EXPECT_EQ(static_cast<IOperatorImpl*>(service)->EffectiveQueryMode(), 2);
  EXPECT_NE(std::unique_ptr<IActiveDirectory>(service->GetActiveDirectoryService()), nullptr);

  SetGlobalIKCoS(nullptr);
  EXPECT_EQ(GetOperatorService(), nullptr);
  SetGlobalIKCoS(record_.get());
  startup.Shutdown();
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
