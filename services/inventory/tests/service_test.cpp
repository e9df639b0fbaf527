#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/process.h"
#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

using kes::text::toUtf8;

void ExpectResult(const retcode& rc, std::uint8_t kind, std::int64_t code, const char* what = "") {
  EXPECT_EQ(rc.GetKind(), kind) << what << " " << toUtf8(rc.GetText());
  EXPECT_EQ(rc.GetCode(), code) << what << " " << toUtf8(rc.GetText());
}

TEST_F(InventoryTest, InitializeCreatesTheSchemaWithItsVersionFlagAndSettings) {
  IInventoryDataImpl& service = Service();
  ExpectResult(service.Initialize(true), RCK_HRESULT, 0);

  EXPECT_EQ(sql_.Text(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'InventoryService'"), "02.01.00");
  EXPECT_TRUE(service.IsEnabled());
  EXPECT_EQ(Count(u"InventoryUpdateRefresh"), 30);

  ODataObjectList settings;
  ASSERT_TRUE(service.GetInventorySettings(settings, false).IsSuccess());
  ASSERT_EQ(settings.GetCount(), 30);
  for (int i = 1; i <= 30; ++i) {
    const ODataObject setting = settings.GetAt(i);
    EXPECT_EQ(setting.GetInt32("Type"), i);
    EXPECT_EQ(setting.GetInt32("Enabled"), 1);
    EXPECT_EQ(setting.GetInt32("Threshold"), 300);
  }
  EXPECT_EQ(service.GetSettingsCache().GetCount(), 30);

  // A second start finds the schema current and changes nothing.
  ExpectResult(Service().Initialize(true), RCK_HRESULT, 0);
  EXPECT_EQ(Count(u"InventoryUpdateRefresh"), 30);
  EXPECT_EQ(Count(u"ServiceDBVersion"), 1);
}

// Programs started at once on a fresh central database (scheduled runs due together) each find the
// inventory schema missing; whichever makes it, every one of them starts and keeps its rows.
TEST_F(InventoryTest, ServicesStartingAtOnceOnAFreshDatabaseAllKeepTheirRows) {
  constexpr int kRounds = 3, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const KestravaDL::DBConnectionSettings settings(
        (dir_.path() + QStringLiteral("/fresh%1.db3").arg(round)).toStdU16String(), u"", u"", u"", 3);
    KestravaDL::DBAdapterPool fresh;
    fresh.SetWaiter(std::make_shared<KestravaDL::testing::InstantWaiter>());
    ASSERT_TRUE(fresh.Initialize(settings, true).IsSuccess());
    Sql sql(fresh);
    ASSERT_TRUE(sql.Run(u"CREATE TABLE FakeRows (Owner INTEGER, Type INTEGER, Value TEXT)").IsSuccess());

    // All of them look for the schema at the same moment.
    const std::vector<int> statuses = kes::testing::RunAtOnce(kProcesses, [&](int i) {
      KestravaDL::DBAdapterPool pool;
      pool.SetWaiter(std::make_shared<KestravaDL::testing::InstantWaiter>());
      InventoryServiceHooks hooks;
      hooks.now = [] { return std::int64_t{1700000000}; };
      const std::u16string name = kes::text::toUtf16("PC" + std::to_string(i));
      const NETOBJ_INFO node{1, u"LDAP://CN=" + name + u",DC=example,DC=net", name};
      if (!pool.Initialize(settings, false).IsSuccess()) return 4;
      IInventoryDataImpl service(pool, hooks);
      if (!service.Initialize(true).IsSuccess()) return 1;
      return service.UpdateInventory(node, 15, Objects({u"C:", u"D:"}), false).IsSuccess() ? 0 : 2;
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0))
        << "1: the start failed, 2: the update failed, 4: the pool did not open";
    EXPECT_EQ(sql.Number(u"SELECT count(*) FROM NetworkObjects"), kProcesses);
    EXPECT_EQ(sql.Number(u"SELECT count(DISTINCT Owner) FROM FakeRows WHERE Type = 15"), kProcesses);
    EXPECT_EQ(sql.Number(u"SELECT count(*) FROM FakeRows"), 2 * kProcesses);
    EXPECT_EQ(sql.Number(u"SELECT count(*) FROM InventoryUpdateRefresh"), 30);
    EXPECT_EQ(sql.Number(u"SELECT count(*) FROM ServiceDBVersion WHERE ServiceName = 'InventoryService'"), 1);
  }
}

TEST_F(InventoryTest, WithoutTheFlagAMissingSchemaStaysMissingAndUpdatesAreNeverDue) {
  IInventoryDataImpl& service = Service();
  const retcode rc = service.Initialize(false);
  EXPECT_FALSE(rc.IsSuccess());
  EXPECT_FALSE(service.IsEnabled());
  EXPECT_EQ(service.GetSettingsCache().GetCount(), 0);
  EXPECT_EQ(Count(u"sqlite_master WHERE name = 'NetworkObjects'"), 0);
}

TEST_F(InventoryTest, AnUpdateIsStoredWithItsTimestampAndThrottled) {
  IInventoryDataImpl& service = Initialized();
  ExpectResult(service.UpdateInventory(pc1_, 15, Objects({u"C:", u"D:"}), false), RCK_HRESULT, 0);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 15"), 2);
  EXPECT_EQ(Count(u"NetworkObjects"), 1);
  EXPECT_EQ(sql_.Number(u"SELECT LastUpdatedOn FROM InventoryUpdateTimestamps WHERE InventoryType = 15"), now_.load());
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps WHERE UserID IS NULL"), 1);

  // Within the same second the update is not due: success, nothing written.
  ExpectResult(service.UpdateInventory(pc1_, 15, Objects({u"E:"}), false), RCK_HRESULT, 0);
  EXPECT_EQ(stores_.Updates(15), 1);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 15"), 2);

  // One second later the default threshold of 300 ms has passed.
  ++now_;
  ExpectResult(service.UpdateInventory(pc1_, 15, Objects({u"E:"}), false), RCK_HRESULT, 0);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 15"), 1);
  EXPECT_EQ(sql_.Number(u"SELECT LastUpdatedOn FROM InventoryUpdateTimestamps WHERE InventoryType = 15"), now_.load());
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 1);
}

// One time stamp per machine, user and type: a second type of the same machine gets its own row and its
// own throttling.
TEST_F(InventoryTest, EveryTypeOfAMachineKeepsItsOwnTimestamp) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 3);

  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({u"PATH", u"TEMP"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"HOME"}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(3), 1);
  EXPECT_EQ(stores_.Updates(4), 1);
}

TEST_F(InventoryTest, TypesWithoutAStoreOrASetting) {
  IInventoryDataImpl& service = Initialized();
  ExpectResult(service.UpdateInventory(pc1_, 30, Objects({u"x"}), false), RCK_HRESULT, 50, "type 30");
  ExpectResult(service.UpdateInventory(pc1_, 0, Objects({u"x"}), false), RCK_HRESULT, 0, "type 0");
  ExpectResult(service.UpdateInventory(pc1_, 4, Objects({u"x"}), false), RCK_HRESULT, 50, "user type, machine slot");
  ExpectResult(service.UpdateUserInventory(pc1_, alice_, 15, Objects({u"x"}), false), RCK_HRESULT, 50,
               "machine type, user slot");
  // Everything was rolled back, the node rows included.
  EXPECT_EQ(Count(u"NetworkObjects"), 0);
  EXPECT_EQ(Count(u"FakeRows"), 0);
  ExpectResult(service.UpdateInventory(NETOBJ_INFO{1, u"", u""}, 15, Objects({u"x"}), false), RCK_DATABASE, 14);
}

TEST_F(InventoryTest, AFailingStoreRollsBackTheNodeRowsItCameWith) {
  IInventoryDataImpl& service = Initialized();
  stores_.failuresLeft[4] = 1;
  ExpectResult(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false), RCK_INVENTORY, 3);
  EXPECT_EQ(Count(u"NetworkObjects"), 0);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 0);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 0);

  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  EXPECT_EQ(Count(u"NetworkObjects"), 2);
  EXPECT_EQ(Count(u"NetworkObjUsers"), 1);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps WHERE UserID IS NOT NULL"), 1);
}

TEST_F(InventoryTest, NodesAreFoundByTypeAndBindStringAndKeepTheirFirstName) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(NETOBJ_INFO{1, pc1_.sBindstring, u"Renamed"}, 3, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(NETOBJ_INFO{2, pc1_.sBindstring, u"Other"}, 3, Objects({}), false).IsSuccess());
  EXPECT_EQ(Count(u"NetworkObjects"), 2);
  EXPECT_EQ(sql_.Text(u"SELECT DisplayName FROM NetworkObjects WHERE Type = 1"), "PC1");
  EXPECT_EQ(sql_.Number(u"SELECT max(ID) FROM NetworkObjects"), 2);
}

// Writers that meet a new node at the same moment, each on its own connection and without a transaction of
// its own: one makes its row, and the others find that row.
TEST_F(InventoryTest, WritersMeetingANewNodeAtOnceMakeOneRow) {
  Initialized();
  constexpr int kWriters = 4, kNodes = 60;
  std::barrier together(kWriters);
  std::vector<std::vector<std::int32_t>> ids(kWriters, std::vector<std::int32_t>(kNodes, -1));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      KestravaDL::DBAdapterGuard guard(pool_);
      for (int n = 0; n < kNodes; ++n) {
        together.arrive_and_wait();
        const NETOBJ_INFO node{1, kes::text::toUtf16("PC" + std::to_string(n)), u""};
        if (!guard) continue;
        EXPECT_TRUE(IInventoryDataImpl::FindOrCreateNetworkObject(guard.GetAdapter(), node, ids[w][n]).IsSuccess());
      }
    });
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(Count(u"NetworkObjects"), kNodes);
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_GT(ids[0][n], 0) << n;
    for (int w = 1; w < kWriters; ++w) EXPECT_EQ(ids[w][n], ids[0][n]) << "node " << n << ", writer " << w;
  }
}

// While an update holds its transaction open, with a node row of its own written, the other connections
// go on: reads answer at once, and a write outside any transaction waits for the commit instead of failing.
TEST_F(InventoryTest, OthersReadAndWriteWhileAnUpdateHoldsItsTransaction) {
  using namespace std::chrono_literals;
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc2_, 15, Objects({u"D:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc2_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  std::binary_semaphore holding(0), commit(0);
  stores_.onUpdate = [&](std::int32_t type) {
    if (type != 3) return;
    holding.release();
    EXPECT_TRUE(commit.try_acquire_for(60s));  // a hang guard only
  };
  retcode held;
  std::thread holder([&] { held = service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false); });
  const bool open = holding.try_acquire_for(60s);
  EXPECT_TRUE(open);

  ODataObjectList rows, users, settings;
  const retcode read = service.QueryInventory(pc2_, 15, rows, nullptr);
  EXPECT_TRUE(read.IsSuccess()) << toUtf8(read.GetText());
  EXPECT_EQ(rows.GetCount(), 1);
  const retcode readUser = service.QueryUserInventory(pc2_, alice_, 4, users, nullptr);
  EXPECT_TRUE(readUser.IsSuccess()) << toUtf8(readUser.GetText());
  EXPECT_EQ(users.GetCount(), 1);
  const retcode readSettings = service.GetInventorySettings(settings, false);
  EXPECT_TRUE(readSettings.IsSuccess()) << toUtf8(readSettings.GetText());

  retcode disabled;
  std::binary_semaphore writing(0);
  std::thread writer([&] {
    writing.release();
    disabled = service.SetInventoryEnabled(false);
  });
  EXPECT_TRUE(writing.try_acquire_for(60s));
  // Time for the write to meet the open transaction's lock before it ends.
  if (open) std::this_thread::sleep_for(100ms);
  commit.release();
  holder.join();
  writer.join();
  EXPECT_TRUE(held.IsSuccess()) << toUtf8(held.GetText());
  EXPECT_TRUE(disabled.IsSuccess()) << toUtf8(disabled.GetText());
  EXPECT_EQ(Count(u"NetworkObjects WHERE Type = 1"), 2);
  EXPECT_EQ(Count(u"FakeRows WHERE Type = 3"), 1);
}

TEST_F(InventoryTest, DisabledServiceOrTypeStoresNothing) {
  IInventoryDataImpl& service = Initialized();
  ODataObjectList settings;
  ODataObject setting;
  setting.SetInt32("Type", 15);
  setting.SetInt32("Enabled", 0);
  setting.SetInt32("Threshold", 300);
  settings.AddTail(setting);
  ASSERT_TRUE(service.SetInventorySettings(settings).IsSuccess());
  ExpectResult(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false), RCK_HRESULT, 0);
  EXPECT_EQ(stores_.Updates(15), 0);

  ASSERT_TRUE(service.SetInventoryEnabled(false).IsSuccess());
  ExpectResult(service.UpdateInventory(pc1_, 3, Objects({u"PATH"}), false), RCK_HRESULT, 0);
  EXPECT_EQ(stores_.Updates(3), 0);
  EXPECT_EQ(Count(u"NetworkObjects"), 0);

  // The state was recorded: a new start reads it back.
  service_.reset();
  EXPECT_FALSE(Initialized().IsEnabled());
}

TEST_F(InventoryTest, ThresholdsAndAClockSetBack) {
  IInventoryDataImpl& service = Initialized();
  ODataObjectList settings;
  for (const auto& [type, threshold] : {std::pair{15, 0}, std::pair{3, 60000}}) {
    ODataObject setting;
    setting.SetInt32("Type", type);
    setting.SetInt32("Enabled", 5);
    setting.SetInt32("Threshold", threshold);
    settings.AddTail(setting);
  }
  ASSERT_TRUE(service.SetInventorySettings(settings).IsSuccess());
  EXPECT_EQ(sql_.Number(u"SELECT Enabled FROM InventoryUpdateRefresh WHERE Type = 3"), 1);

  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(15), 2);  // threshold 0: due again at once
  now_ -= 10;                          // the clock was set back
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(15), 2);
  now_ += 10;

  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({}), false).IsSuccess());
  now_ += 59;
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(3), 1);
  now_ += 1;
  ASSERT_TRUE(service.UpdateInventory(pc1_, 3, Objects({}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(3), 2);
}

// What a call of the settings names is applied whole or not at all, and the running service then follows
// the table: a type the call does not name keeps its setting, a type named twice is cached as stored, and
// an element that names no type the table holds refuses the call.
TEST_F(InventoryTest, SettingsCallChangesOnlyWhatItNamesAndOnlyWhole) {
  const auto Setting = [](std::int32_t type, std::int32_t enabled, std::int32_t threshold) {
    ODataObject setting;
    setting.SetInt32("Type", type);
    setting.SetInt32("Enabled", enabled);
    setting.SetInt32("Threshold", threshold);
    return setting;
  };
  ODataObject untyped;
  untyped.SetInt32("Enabled", 0);
  struct Case {
    const char* name;
    std::vector<ODataObject> list;
    bool refused;          // the database refuses the update of type 3
    bool succeeds;
    int storedUpdates15;   // of an update of type 15 after the call
    std::int64_t enabled15;  // as stored
  } const cases[] = {
      {"only type 3 named", {Setting(3, 1, 0)}, false, true, 1, 1},
      {"type 15 disabled, then enabled", {Setting(15, 0, 300), Setting(15, 1, 300)}, false, true, 1, 1},
      {"a refused row after a good one", {Setting(15, 0, 300), Setting(3, 0, 0)}, true, false, 1, 1},
      {"a type without a row after a good one", {Setting(15, 0, 300), Setting(99, 0, 0)}, false, false, 1, 1},
      {"an element naming no type", {Setting(15, 0, 300), untyped}, false, false, 1, 1},
  };
  Initialized();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    ASSERT_TRUE(sql_.Run(u"DELETE FROM InventoryUpdateTimestamps").IsSuccess());
    ASSERT_TRUE(sql_.Run(u"UPDATE InventoryUpdateRefresh SET Enabled = 1, Threshold = 300").IsSuccess());
    stores_.updates.clear();
    IInventoryDataImpl& service = Initialized();
    const std::u16string refuse = u"CREATE TRIGGER Refuse BEFORE UPDATE ON InventoryUpdateRefresh WHEN NEW.Type = 3 "
                                  u"BEGIN SELECT RAISE(ABORT, 'refused'); END";
    if (c.refused) {
      ASSERT_TRUE(sql_.Run(refuse).IsSuccess());
    }
    ODataObjectList list;
    for (const ODataObject& setting : c.list) list.AddTail(setting);
    EXPECT_EQ(service.SetInventorySettings(list).IsSuccess(), c.succeeds);
    if (c.refused) {
      ASSERT_TRUE(sql_.Run(u"DROP TRIGGER Refuse").IsSuccess());
    }

    EXPECT_EQ(sql_.Number(u"SELECT Enabled FROM InventoryUpdateRefresh WHERE Type = 15"), c.enabled15);
    ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
    EXPECT_EQ(stores_.Updates(15), c.storedUpdates15);
    EXPECT_EQ(service.GetSettingsCache().GetCount(), 30);
  }
}

// Two changes of the settings at once: whichever the table keeps, the running service follows it.
TEST_F(InventoryTest, SettingsChangedAtOnceLeaveTheCacheAsTheTable) {
  IInventoryDataImpl& service = Initialized();
  const auto Threshold = [](const ODataObjectList& settings) {
    for (int i = 1; i <= settings.GetCount(); ++i)
      if (settings.GetAt(i).GetInt32("Type") == 15) return settings.GetAt(i).GetInt32("Threshold");
    return -1;
  };
  // The older change can land in the cache last only in a short gap: rounds give it many chances.
  for (std::int32_t round = 1; round <= 100; ++round) {
    SCOPED_TRACE(round);
    std::latch start(2);
    const auto change = [&](std::int32_t threshold) {
      ODataObjectList list;
      ODataObject setting;
      setting.SetInt32("Type", 15);
      setting.SetInt32("Enabled", 1);
      setting.SetInt32("Threshold", threshold);
      list.AddTail(setting);
      start.arrive_and_wait();
      EXPECT_TRUE(service.SetInventorySettings(list).IsSuccess());
    };
    {
      std::jthread first(change, round * 10), second(change, round * 10 + 1);
    }
    EXPECT_EQ(Threshold(service.GetSettingsCache()),
              sql_.Number(u"SELECT Threshold FROM InventoryUpdateRefresh WHERE Type = 15"));
  }
}

// Settings that could not be read at the start are read again by the next update: the service does
// not go on answering success for updates it never stores.
TEST_F(InventoryTest, SettingsUnreadAtTheStartAreReadByTheNextUpdate) {
  Initialized();
  service_.reset();
  ASSERT_TRUE(sql_.Run(u"ALTER TABLE InventoryUpdateRefresh RENAME TO Hidden").IsSuccess());
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(sql_.Run(u"ALTER TABLE Hidden RENAME TO InventoryUpdateRefresh").IsSuccess());
  EXPECT_EQ(service.GetSettingsCache().GetCount(), 0);

  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  EXPECT_EQ(stores_.Updates(15), 1);
  EXPECT_EQ(Count(u"FakeRows"), 1);
  EXPECT_EQ(service.GetSettingsCache().GetCount(), 30);
}

TEST_F(InventoryTest, SettingsAreCheckedBeforeTheRight) {
  IInventoryDataImpl& service = Initialized();
  right_ = false;
  ExpectResult(service.SetInventorySettings(ODataObjectList()), RCK_INVENTORY, kInvInvalidSettings);
}

TEST_F(InventoryTest, ADeniedRightChangesNothing) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.UpdateInventory(pc1_, 15, Objects({u"C:"}), false).IsSuccess());
  ASSERT_TRUE(service.UpdateUserInventory(pc1_, alice_, 4, Objects({u"TEMP"}), false).IsSuccess());
  right_ = false;

  ODataObjectList settings;
  ODataObject setting;
  setting.SetInt32("Type", 15);
  settings.AddTail(setting);
  struct Case {
    const char* name;
    std::function<retcode()> call;
  } const cases[] = {
      {"DeleteInventory", [&] { return service.DeleteInventory(pc1_, 0); }},
      {"DeleteUserInventory", [&] { return service.DeleteUserInventory(pc1_, alice_, 0); }},
      {"ClearInventoryType", [&] { return service.ClearInventoryType(15); }},
      {"ClearInventoryType 0", [&] { return service.ClearInventoryType(0); }},
      {"SetInventorySettings", [&] { return service.SetInventorySettings(settings); }},
  };
  for (const Case& c : cases) ExpectResult(c.call(), RCK_INVENTORY, kInvNoRight, c.name);
  EXPECT_EQ(Count(u"FakeRows"), 2);
  EXPECT_EQ(Count(u"InventoryUpdateTimestamps"), 2);
  EXPECT_EQ(Count(u"InventoryUpdateRefresh WHERE Threshold = 300"), 30);

  // Reading needs no right.
  ODataObjectList rows;
  std::int64_t stamp = 0;
  EXPECT_TRUE(service.QueryInventory(pc1_, 15, rows, &stamp).IsSuccess());
  EXPECT_EQ(rows.GetCount(), 1);
}

TEST_F(InventoryTest, AnExhaustedPoolAnswersCode1) {
  IInventoryDataImpl& service = Initialized();
  std::vector<DBAdapter*> taken;
  while (DBAdapter* adapter = pool_.TryAcquire()) taken.push_back(adapter);

  ODataObjectList list;
  std::int64_t stamp = 7;
  struct Case {
    const char* name;
    std::function<retcode()> call;
  } const cases[] = {
      {"QueryUserInventory", [&] { return service.QueryUserInventory(pc1_, alice_, 4, list, &stamp); }},
      {"QueryInventory", [&] { return service.QueryInventory(pc1_, 15, list, &stamp); }},
      {"UpdateUserInventory", [&] { return service.UpdateUserInventory(pc1_, alice_, 4, list, false); }},
      {"UpdateInventory", [&] { return service.UpdateInventory(pc1_, 15, list, false); }},
      {"DeleteUserInventory", [&] { return service.DeleteUserInventory(pc1_, alice_, 4); }},
      {"ClearInventoryType", [&] { return service.ClearInventoryType(15); }},
      {"DeleteInventory", [&] { return service.DeleteInventory(pc1_, 15); }},
      {"Initialize", [&] { return service.Initialize(true); }},
      {"GetInventorySettings", [&] { return service.GetInventorySettings(list, true); }},
      {"SetInventorySettings", [&] { return service.SetInventorySettings(list); }},
      {"SetInventoryEnabled", [&] { return service.SetInventoryEnabled(false); }},
  };
  for (const Case& c : cases) ExpectResult(c.call(), RCK_INVENTORY, kInvNoConnection, c.name);
  EXPECT_EQ(stamp, 0);
  EXPECT_TRUE(service.IsEnabled());  // the failed SetInventoryEnabled left the state alone
  for (DBAdapter* adapter : taken) pool_.Release(adapter);
}

TEST_F(InventoryTest, SetInventoryEnabledReportsAFailedWrite) {
  IInventoryDataImpl& service = Initialized();
  Messages messages;
  ASSERT_TRUE(sql_.Run(u"DROP TABLE ServiceDBVersion").IsSuccess());
  const retcode rc = service.SetInventoryEnabled(false);
  EXPECT_FALSE(rc.IsSuccess());
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_FALSE(service.IsEnabled());  // this process follows the request all the same
  EXPECT_EQ(messages.Console(), std::vector<std::string>{"Failed to apply inventory enable status in Database."});
}

TEST_F(InventoryTest, MetadataWriteKeepsTheVersion) {
  IInventoryDataImpl& service = Initialized();
  ASSERT_TRUE(service.SetInventoryEnabled(false).IsSuccess());
  EXPECT_EQ(sql_.Text(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'InventoryService'"), "02.01.00");
  EXPECT_EQ(Count(u"ServiceDBVersion"), 1);
}

TEST_F(InventoryTest, StatisticsGoToTheStoreOfEachSetting) {
  IInventoryDataImpl& service = Initialized();
  ODataObjectList settings;
  ASSERT_TRUE(service.GetInventorySettings(settings, true).IsSuccess());
  ASSERT_EQ(settings.GetCount(), 30);
  EXPECT_EQ(settings.GetAt(15).GetObject("Dbstats").GetInt32("inventoryDBRowCnt"), 45);
  EXPECT_EQ(settings.GetAt(4).GetObject("Dbstats").GetInt32("inventoryDBRowCnt"), 45);  // from the user store
  EXPECT_TRUE(settings.GetAt(30).GetObject("Dbstats").IsEmpty());
  EXPECT_EQ(stores_.statisticsTables[15].front(), "NetObjToWinStartupPrograms");
  EXPECT_EQ(stores_.statisticsTables[15].back(), "BoardConnectors");
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
