#include "platform/registry/registry.h"
#include "services/operator/tests/operations_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using CoreObjects::DT_OBJECT;
using CoreObjects::DT_STRINGW;
using CoreObjects::OString;

class ResourceQueryTest : public OperationsTest {
 protected:
  // PC02 (reads failing) holds these rows of the type in the inventory.
  void Store(std::int32_t type, int rows) {
    ODataObjectList list;
    for (int i = 0; i < rows; ++i) {
      ODataObject row;
      row.SetStringW("Name", u"stored");
      row.SetInt32("InstallDay", 3);
      list.AddTail(row);
    }
    ASSERT_TRUE(Inventory().UpdateInventory(Node(u"PC02"), type, list, false).IsSuccess());
  }
  std::int64_t Stamp(std::int32_t type) { return WaitForInventory(Node(u"PC01"), type); }
};

TEST_F(ResourceQueryTest, HistoryCountsAreCachedApartAndSettingsComeFromTheInventoryWithTheirTime) {
  ODataObjectList history;
  ASSERT_TRUE(Service().getComputer_wusGetHistory(pc01_, history, 10, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_wusGetHistory(pc01_, history, 20, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_wusGetHistory(pc01_, history, 10, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_wusGetHistory"), 2u);
  EXPECT_EQ(requests_.Last("getComputer_wusGetHistory").GetPropertyType("_mc"), CoreObjects::DT_UINT32);

  Store(25, 1);
  std::int64_t stamp = 0;
  ODataObjectList rows;
  ASSERT_TRUE(Inventory().QueryInventory(Node(u"PC02"), 25, rows, &stamp).IsSuccess());
  OMacWUS_Settings settings;
  const OQryResult result = Service().getComputer_wusSettings(pc02_, settings, OSignal());
  EXPECT_EQ(result.GetListRetcode(), HR(kOffline));
  EXPECT_FALSE(result.IsInfoLoaded());
  EXPECT_TRUE(result.GetInventoryRetcode().IsSuccess());
  EXPECT_EQ(static_cast<std::int64_t>(result.GetLastUpdate()), stamp);
  EXPECT_EQ(settings.GetInstallDay(), 3);

  // The available updates have no inventory: a failure brings nothing, and "irc" is 50.
  ODataObjectList updates;
  updates.AddTail(ODataObject());
  const OQryResult none = Service().getComputer_wusGetUpdates(pc02_, updates, 3, OSignal());
  EXPECT_TRUE(none.IsInfoLoaded());
  EXPECT_EQ(none.GetInventoryRetcode(), HR(50));
  EXPECT_FALSE(none.Succeeded());
  EXPECT_EQ(updates.GetCount(), 0);
}

TEST_F(ResourceQueryTest, ANullShareNameAsksForEveryShareUnderSubKeyZero) {
  ODataObjectList all, docs, again;
  ASSERT_TRUE(Service().getComputer_ShareConnections(pc01_, all, nullptr, OSignal()).Succeeded());
  EXPECT_EQ(all.GetCount(), 2);  // docs and IPC$
  EXPECT_EQ(requests_.Last("getComputer_ShareConnections").GetPropertyType("_sn"), DT_STRINGW);
  ASSERT_TRUE(Service().getComputer_ShareConnections(pc01_, docs, u"docs", OSignal()).Succeeded());
  EXPECT_EQ(docs.GetCount(), 1);
  // The empty name shares the null name's entry.
  ASSERT_TRUE(Service().getComputer_ShareConnections(pc01_, again, u"", OSignal()).Succeeded());
  EXPECT_EQ(again.GetCount(), 2);
  EXPECT_EQ(requests_.Count("getComputer_ShareConnections"), 2u);
}

TEST_F(ResourceQueryTest, AnUnbindableSessionStateGives13AndAnEmptyRecord) {
  const ONetworkObjectHandle pat = Open(u"PC01\\pat", ONetworkObjectHandle::kUser);
  for (const ONetworkObjectHandle& handle : {pat, ONetworkObjectHandle()}) {
    OWinSessionState state;
    state.SetConsoleUser(u"earlier");
    EXPECT_EQ(Service().getComputer_WinSessionState(handle, state, OSignal()), HR(13));
    EXPECT_TRUE(state.IsEmpty());
    OMacService service;
    service.SetName(u"earlier");
    EXPECT_EQ(Service().getComputer_ServiceInfo(handle, u"Spooler", service, OSignal()), HR(13));
    EXPECT_TRUE(service.IsEmpty());
  }
  // A failing read still copies back what KesBase left.
  OMacService missing;
  missing.SetName(u"earlier");
  EXPECT_FALSE(Service().getComputer_ServiceInfo(pc01_, u"NoSuchService", missing, OSignal()).IsSuccess());
  EXPECT_NE(Utf8(missing.GetName()), "earlier");
}

TEST_F(ResourceQueryTest, DriversAndServicesAreCachedAndStoredApart) {
  ODataObjectList services, drivers;
  ASSERT_TRUE(Service().getComputer_Services(pc01_, false, services, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_Services(pc01_, true, drivers, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_Services(pc01_, true, drivers, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_Services"), 2u);
  const ODataObject spooler = [&] {
    for (int i = 1; i <= drivers.GetCount(); ++i)
      if (drivers.GetAt(i).GetStringW("Name") == u"Spooler") return drivers.GetAt(i);
    return ODataObject();
  }();
  EXPECT_TRUE(spooler.IsEmpty());

  Store(9, 1);
  Store(10, 3);
  Service().SetQueryMode(2, false);
  ODataObjectList stored;
  const OQryResult result = Service().getComputer_Services(pc02_, true, stored, OSignal());
  EXPECT_EQ(result.GetListRetcode(), HR(50));
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(stored.GetCount(), 3);
  EXPECT_NE(result.GetLastUpdate(), 0u);
}

TEST_F(ResourceQueryTest, ASnapshotWritesItsFourTypesInOrderAndIsCachedApartFromTheProcessors) {
  OSysHardwareInfo info;
  const OQryResult result = Service().getComputer_HardwareSnapshot(pc01_, info, OSignal());
  ASSERT_TRUE(result.Succeeded());
  EXPECT_TRUE(result.GetInventoryRetcode().IsSuccess());
  const std::int64_t cpus = Stamp(11), video = Stamp(12), drives = Stamp(15), memory = Stamp(27);
  EXPECT_LT(0, cpus);
  EXPECT_LT(cpus, video);
  EXPECT_LT(video, drives);
  EXPECT_LT(drives, memory);

  ODataObjectList processors;
  ASSERT_TRUE(Service().getComputer_CPUs(pc01_, processors, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_CPUs"), 1u);
  ASSERT_TRUE(Service().getComputer_HardwareSnapshot(pc01_, info, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_HardwareSnapshot"), 1u);
}

TEST_F(ResourceQueryTest, ASnapshotFromTheInventoryNeedsItsVideoOutputs) {
  Store(11, 2);
  Store(15, 1);
  Store(27, 0);
  OSysHardwareInfo info;
  info.SetStringW("marker", u"before");
  const OQryResult missing = Service().getComputer_HardwareSnapshot(pc02_, info, OSignal());
  EXPECT_EQ(missing.GetInventoryRetcode(), MakeDatabaseRetcode(16));
  EXPECT_EQ(Utf8(info.GetStringW("marker")), "before");

  Store(12, 1);
  cacheNow_ += 100;
  OSysHardwareInfo stored;
  const OQryResult found = Service().getComputer_HardwareSnapshot(pc02_, stored, OSignal());
  ASSERT_TRUE(found.Succeeded());
  EXPECT_EQ(stored.GetCPUs().GetCount(), 2);
  EXPECT_EQ(stored.GetVideoInf().GetCount(), 1);
  EXPECT_EQ(stored.GetDrives().GetCount(), 1);
  EXPECT_EQ(stored.GetObject("memInf").CountProperty("Name"), 0);
  EXPECT_NE(found.GetLastUpdate(), 0u);

  // In mode 3 nothing is read.
  Service().SetQueryMode(3, false);
  cacheNow_ += 100;
  const OQryResult mode3 = Service().getComputer_HardwareSnapshot(pc02_, stored, OSignal());
  EXPECT_EQ(mode3.GetInventoryRetcode(), HR(50));
  EXPECT_EQ(mode3.GetLastUpdate(), 0u);
}

TEST_F(ResourceQueryTest, WithoutASessionRecordASnapshotLeavesTheInventoryResultUnset) {
  SetGlobalIKCoS(nullptr);
  OSysHardwareInfo info;
  const OQryResult result = Service().getComputer_HardwareSnapshot(pc01_, info, OSignal());
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.CountProperty("irc"), 0);
}

TEST_F(ResourceQueryTest, AFailedVideoQueryEmptiesTheCallersList) {
  ODataObjectList outputs;
  outputs.AddTail(ODataObject());
  Service().SetQueryMode(3, false);
  EXPECT_FALSE(Service().getComputer_VideoOuts(pc02_, outputs, OSignal()).Succeeded());
  EXPECT_EQ(outputs.GetCount(), 0);
}

TEST_F(ResourceQueryTest, PrintersAndDriveMapsPerUser) {
  const OUserObjectHandle pat(Open(u"PC01\\pat", ONetworkObjectHandle::kUser));
  const OUserObjectHandle helpdesk(Open(u"PC01\\helpdesk", ONetworkObjectHandle::kUser));
  ASSERT_NE(Utf8(pat.GetUNCName()), Utf8(helpdesk.GetUNCName()));
  ODataObjectList printers;
  ASSERT_TRUE(Service().getComputer_Printers(pc01_, pat, printers, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_Printers(pc01_, helpdesk, printers, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_Printers(pc01_, pat, printers, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_Printers"), 2u);
  ExpectKeys("getComputer_Printers", {{"_oh", DT_OBJECT}, {"_usr", DT_OBJECT}});

  ODataObjectList maps;
  ASSERT_TRUE(Service().getComputer_UserDriveMaps(pc01_, pat, maps, OSignal()).Succeeded());
  bool backup = false;
  for (int i = 1; i <= maps.GetCount(); ++i) backup = backup || maps.GetAt(i).GetStringW("DevName") == u"S:";
  EXPECT_TRUE(backup);
  ODataObjectList rows;
  std::int64_t stamp = 0;
  const NETOBJ_INFO user{ONetworkObjectHandle::kUser, pat.GetBindString().GetWString(), pat.GetUNCName().GetWString()};
  for (int i = 0; i < 1000 && stamp == 0; ++i) {
    Inventory().QueryUserInventory(Node(u"PC01"), user, 16, rows, &stamp);
    if (stamp == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rows.GetCount(), maps.GetCount());
}

TEST_F(ResourceQueryTest, AnUnboundUserHandleReadsNothingInAnyMode) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    Service().SetQueryMode(mode, false);
    cacheNow_ += 100;
    ODataObjectList printers, maps;
    const OQryResult printersResult = Service().getComputer_UserPrinters(pc02_, OUserObjectHandle(), printers, OSignal());
    EXPECT_EQ(printersResult.GetInventoryRetcode(), MakeDatabaseRetcode(16));
    const OQryResult mapsResult = Service().getComputer_UserDriveMaps(pc02_, OUserObjectHandle(), maps, OSignal());
    EXPECT_EQ(mapsResult.GetInventoryRetcode(), MakeDatabaseRetcode(16));
  }
  // Live, nothing is written for nobody, and the entry is the one of sub-key 0.
  Service().SetQueryMode(1, false);
  ODataObjectList printers;
  const OQryResult live = Service().getComputer_UserPrinters(pc01_, OUserObjectHandle(), printers, OSignal());
  EXPECT_TRUE(live.Succeeded());
  EXPECT_EQ(live.GetInventoryRetcode(), HR(0));
  OUserObjectHandle nameless;
  nameless.SetUNCName(u"PC01\\pat");
  ASSERT_TRUE(Service().getComputer_UserPrinters(pc01_, nameless, printers, OSignal()).Succeeded());
  // Without a bind string the user's name plays no part: the live answer above is the cached one.
  EXPECT_EQ(requests_.Count("getComputer_UserPrinters"), 4u);
}

// The computer is asked for the user an unbound handle names: two such names are not one cache entry, or
// one user would be shown the other's printers, drive mappings or variables.
TEST_F(ResourceQueryTest, UnboundUserHandlesOfTwoNamesAreCachedApart) {
  using Ask = OQryResult (IOperatorImpl::*)(ONetworkObjectHandle, OUserObjectHandle, ODataObjectList, OSignal);
  const struct {
    const char* name;
    Ask ask;
  } cases[] = {
      {"getComputer_Printers", &IOperatorImpl::getComputer_Printers},
      {"getComputer_UserDriveMaps", &IOperatorImpl::getComputer_UserDriveMaps},
      {"getComputer_EnvVar_Usr", &IOperatorImpl::getComputer_EnvVar_Usr},
  };
  OUserObjectHandle pat, helpdesk;
  pat.SetUNCName(u"PC01\\pat");
  helpdesk.SetUNCName(u"PC01\\helpdesk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ODataObjectList list;
    for (const OUserObjectHandle* user : {&helpdesk, &pat, &helpdesk}) (Service().*c.ask)(pc01_, *user, list, OSignal());
    EXPECT_EQ(requests_.Count(c.name), 2u);
  }
  ODataObjectList maps;
  ASSERT_TRUE(Service().getComputer_UserDriveMaps(pc01_, pat, maps, OSignal()).Succeeded());
  bool backup = false;
  for (int i = 1; i <= maps.GetCount(); ++i) backup = backup || maps.GetAt(i).GetStringW("DevName") == u"S:";
  EXPECT_TRUE(backup) << "pat's own drive mappings";
}

TEST_F(ResourceQueryTest, TheSystemRootComesFromTheRegistryAndAMissingValueGivesKind1) {
  OString root(u"earlier");
  ASSERT_TRUE(Service().getComputer_SystemRoot(pc01_, root, OSignal()).IsSuccess());
  EXPECT_EQ(Utf8(root), "C:\\Windows");

  kes::registry::Registry registry;
  ASSERT_EQ(kes::registry::Registry::open(registry, u"PC02"), 0u);
  kes::registry::Key key;
  ASSERT_EQ(registry.openKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                             KEY_SET_VALUE, key),
            0u);
  ASSERT_EQ(key.deleteValue(u"SystemRoot"), 0u);
  const retcode missing = Service().getComputer_SystemRoot(pc02_, root, OSignal());
  EXPECT_EQ(missing.GetKind(), RCK_WIN32);
  EXPECT_NE(missing.GetCode(), 0);
  EXPECT_EQ(Utf8(root), "");
}

TEST_F(ResourceQueryTest, TheScheduledPowerActionAsksTheComputerEvenInMode2) {
  OPowerActionSettings plan;
  plan.SetActType(2);
  plan.SetSchl(4'102'444'800);
  ASSERT_TRUE(Service().execComputer_PowerAction(pc01_, plan, OSignal()).IsSuccess());
  Service().SetQueryMode(2, false);
  std::int32_t scheduled = 0, type = 0;
  std::int64_t time = 0;
  const OQryResult result = Service().getComputer_PowerActionScheduled(pc01_, &scheduled, &time, &type, OSignal());
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(time, 4'102'444'800);
  EXPECT_EQ(type, 2);

  // A failure leaves the action type and zeroes the rest.
  type = 42;
  const OQryResult failed = Service().getComputer_PowerActionScheduled(pc02_, &scheduled, &time, &type, OSignal());
  EXPECT_FALSE(failed.Succeeded());
  EXPECT_EQ(scheduled, 0);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(type, 42);
}

TEST_F(ResourceQueryTest, OnlyActionType5CopiesTheSettingsBack) {
  OPowerActionSettings report;
  report.SetActType(5);
  ASSERT_TRUE(Service().execComputer_PowerAction(pc01_, report, OSignal()).IsSuccess());
  EXPECT_EQ(report.GetActType(), 0);  // nothing pending

  OPowerActionSettings plan;
  plan.SetActType(1);
  plan.SetSchl(4'102'444'800);
  ASSERT_TRUE(Service().execComputer_PowerAction(pc01_, plan, OSignal()).IsSuccess());
  OPowerActionSettings pending;
  pending.SetActType(5);
  ASSERT_TRUE(Service().execComputer_PowerAction(pc01_, pending, OSignal()).IsSuccess());
  EXPECT_EQ(pending.GetActType(), 1);
  EXPECT_EQ(pending.GetSchl(), 4'102'444'800u);

  OPowerActionSettings unbound;
  unbound.SetActType(5);
  EXPECT_EQ(Service().execComputer_PowerAction(ONetworkObjectHandle(), unbound, OSignal()), HR(13));
  EXPECT_TRUE(unbound.IsEmpty());
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
