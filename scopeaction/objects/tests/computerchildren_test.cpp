// The computer's child objects listed on the fixture workstation through the real Operator service and
// KesBase: every kind with its count, order and class, the one listing result all children share,
// failures (a share request, KesBase's own listings) and the wait of "Available Updates" on the run's
// abort.
#include <gtest/gtest.h>

#include "collectors/loginhistory.h"
#include "platform/machine/machine.h"
#include "platform/services/services.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/objects/childtables.h"
#include "scopeaction/objects/runstate.h"
#include "scopeaction/objects/tests/computer_fixture.h"
#include "scopeaction/objects/tests/record_reader.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

class ComputerChildrenTest : public ComputerObjectsTest {
 protected:
  void SetUp() override {
    ComputerObjectsTest::SetUp();
    // The workstation's agent recorded one login and one remote-control session.
    op::OWinLoginEvent login;
    login.SetStringW("Computer", u"WS01");
    login.SetStringW("UserName", u"lholm");
    login.SetStringW("UserDomain", u"KESTRAVA");
    login.SetTime("TimeStart", 1357545600);
    ASSERT_EQ(collectors::AddMachineLoginEvent(Machine(), login, 50), ERROR_SUCCESS);
    op::ORCEvent session;
    session.SetStringW("consUser", u"KESTRAVA\\lholm");
    session.SetStringW("adminUser", u"KESTRAVA\\anna");
    session.SetStringW("adminMac", u"SRV01");
    session.SetTime("startTime", 1357549200);
    session.SetInt32("SessionID", 1);
    ASSERT_EQ(collectors::AppendRemoteControlHistory(Machine(), session, 50), ERROR_SUCCESS);
  }
  void TearDown() override {
    SAO_RunState::ResetRun();
    ComputerObjectsTest::TearDown();
  }

  static machine::Machine Machine() {
    machine::Machine ws;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws), ERROR_SUCCESS);
    return ws;
  }

  // The children of a kind as "<bind string>" joined by "|".
  static QString Names(const SA_OBJECT_LIST& list) {
    QStringList names;
    for (const auto& child : list) names << child->GetBindstring();
    return names.join(u'|');
  }
};

TEST_F(ComputerChildrenTest, EveryKindOnTheWorkstation) {
  struct Case {
    const char* kind;  // as a definition would name it, in lower case
    const char16_t* definition;
    std::size_t count;
    const char* names;  // all of them, or the first ones followed by "..."
  };
  const Case cases[] = {
      {"local users", u"Local User", 4,
       "WinNT://KESTRAVA/WS01/Administrator|WinNT://KESTRAVA/WS01/Guest|WinNT://KESTRAVA/WS01/kiosk|"
       "WinNT://KESTRAVA/WS01/labtech"},
      {"local groups", u"Local Group", 6, "WinNT://KESTRAVA/WS01/Administrators|WinNT://KESTRAVA/WS01/Guests|..."},
      {"shares", u"Share", 4, "ADMIN$|C$|IPC$|Lab"},
      {"local drives", u"Local Drive", 3, "C:|E:|L:"},
      {"devices", u"Device", 3, "PCI Express Root Complex|ACPI x64-based PC|Intel(R) 82579LM Gigabit Network Connection"},
      {"board devices", u"Board Device", 2, "Intel HD Graphics 2500|Adaptec AIC-7892 Ultra160M"},
      {"processors", u"Processor", 1, "Intel(R) Core(TM) i5-3470 CPU @ 3.20GHz"},
      {"video adapters", u"Video Output", 1, "AMD FirePro V4900"},
      {"system variables", u"System Environment Variable", 10, "ComSpec|OS|Path|..."},
      {"user variables", u"User Environment Variable", 3, "BENCH_PROFILE|TEMP|TMP"},
      // Only 64-bit programs: the missing key of the 32-bit view lists nothing and fails nothing.
      {"software products", u"Program", 2, "..."},
      {"update history", u"Update History", 200, "Update for Windows 7 (KB2700205)|Update for Windows 7 (KB2700204)|..."},
      {"available updates", u"Available Update", 2,
       "Security Update for Windows 7 (KB2785220)|Update for Windows 7 (KB2791765)"},
      {"network maps", u"Network Map", 1, "R:"},
      {"printers", u"Printer", 4, "Bench Labels|Fax|Microsoft XPS Document Writer|\\\\SRV01\\Plotter"},
      {"network adapters", u"Network Adapter", 2, "Local Area Connection|Bench Network"},
      {"processes", u"Process", 2, "System Idle Process|explorer.exe"},
      {"startup programs", u"Startup Program", 2, "BenchTray|LabNotes"},
      {"software services", u"Service", 23, "BenchUI|BFE|BITS|..."},
      {"driver services", u"Device Driver Service", 4, "disk|labflt|mpsdrv|Tcpip"},
      {"user login history", u"User Login Event", 1, "WS01"},
      {"remote control session history", u"Remote Control Session", 1, "KESTRAVA\\anna"},
      {"logged-in users", u"User", 2,
       "LDAP://CN=Lena Holm,OU=Contractors,OU=Staff,DC=kestrava,DC=test|LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test"},
      {"wmi objects", u"WMI Properties", 1, "WS01"},
      {"registry value", u"Registry", 1, "WS01"},
      {"file system", u"File & Directory Object", 1, "WS01"},
  };
  ASSERT_EQ(std::size(cases), SA_GetChildTables().Kinds().size());
  auto ws = Bound(u"WS01");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SA_OBJECT_LIST list;
    ASSERT_EQ(ws->InstanciateObjectChildMembers(W(QString::fromUtf8(c.kind)), &list), S_OK);
    ASSERT_EQ(list.size(), c.count) << Names(list).toStdString();
    QString expected = QString::fromUtf8(c.names);
    const QString names = Names(list);
    if (expected.endsWith(QStringLiteral("...")))
      EXPECT_TRUE(names.startsWith(expected.chopped(3))) << names.toStdString();
    else
      EXPECT_EQ(names, expected);
    // One listing result, live and successful, shared by every child of the listing.
    const op::OQryResult first = list.front()->getQueryResultCode();
    EXPECT_TRUE(first.Succeeded());
    for (const auto& child : list) {
      ASSERT_NE(child->m_pObjectDef, nullptr);
      EXPECT_EQ(QString::fromUtf16(child->m_pObjectDef->name), QString::fromUtf16(c.definition));
      EXPECT_EQ(child->getQueryResultCode().GetRefId(), first.GetRefId());
    }
  }
}

TEST_F(ComputerChildrenTest, AFailingShareRequestGivesItsErrorAndNoObject) {
  ASSERT_EQ(Machine().faults().add({u"shares", u"", u"", ERROR_ACCESS_DENIED, -1, 0}), ERROR_SUCCESS);
  auto ws = Bound(u"WS01");
  SA_OBJECT_LIST list;
  EXPECT_EQ(static_cast<std::uint32_t>(ws->InstanciateObjectChildMembers(u"Shares", &list)), 0x80070005u);
  EXPECT_TRUE(list.empty());
}

TEST_F(ComputerChildrenTest, KesBaseListingsAnswerTheirOwnFailure) {
  ASSERT_EQ(Machine().faults().add({u"accounts", u"", u"", ERROR_ACCESS_DENIED, -1, 0}), ERROR_SUCCESS);
  ASSERT_EQ(Machine().faults().add({u"processes", u"", u"", ERROR_NOT_SUPPORTED, -1, 0}), ERROR_SUCCESS);
  auto ws = Bound(u"WS01");
  for (const char16_t* kind : {u"Local Users", u"Local Groups", u"Processes"}) {
    SA_OBJECT_LIST list;
    const HRESULT hr = ws->InstanciateObjectChildMembers(kind, &list);
    EXPECT_TRUE(FAILED(hr)) << QString::fromUtf16(kind).toStdString();
    EXPECT_NE(static_cast<std::uint32_t>(hr), 0x803D0003u) << QString::fromUtf16(kind).toStdString();
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(ComputerChildrenTest, AnUnknownKindListsNothing) {
  auto ws = Bound(u"WS01");
  SA_OBJECT_LIST list;
  list.push_back(std::make_unique<SA_ComputerObject>(1));
  EXPECT_EQ(static_cast<std::uint32_t>(ws->InstanciateObjectChildMembers(u"Toasters", &list)), 0x803D0003u);
  EXPECT_TRUE(list.empty());
}

TEST_F(ComputerChildrenTest, AvailableUpdatesEndWhenTheRunIsCancelled) {
  auto ws = Bound(u"WS01");
  SAO_RunState::Abort();
  SA_OBJECT_LIST list;
  // The request's cancel (995) as a failure, not as a success code.
  EXPECT_EQ(static_cast<std::uint32_t>(ws->InstanciateObjectChildMembers(u"Available Updates", &list)), 0x800703E3u);
  EXPECT_TRUE(list.empty());
  // Requests with a time limit of their own do not wait on the run.
  EXPECT_EQ(ws->InstanciateObjectChildMembers(u"Update History", &list), S_OK);
  EXPECT_EQ(list.size(), 200u);
}

// "Computers whose service LabSync is stopped: start it" run on the workstation and on PC01 (which has no
// such service) into a run record.
TEST_F(ComputerChildrenTest, StartingAStoppedServiceEndToEnd) {
  const QString folder = QStringLiteral("C:\\Output\\Services");
  const QString name = QStringLiteral("Start LabSync");
  nsScopeActionData::CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(folder, name, QStringLiteral("Start a stopped service"), QStringLiteral("op"),
                                 ST_COMPUTERS, KSAS_NORMAL, 1, 0)
                  .IsSuccess());
  const auto find = [](const char16_t* path, SAO_ACTION_ITEM_TYPE type) {
    SA_ComputerObject definition(0);
    SAO_MEMBER member;
    EXPECT_EQ(definition.Find_Property(path, type, &member), 1) << QString::fromUtf16(path).toStdString();
    return member;
  };
  SAO_ActionModules modules;
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Start LabSync");
  for (const auto& [path, value] : {std::pair{u"Software Services.Name", u"LabSync"},
                                    std::pair{u"Software Services.Status", u"Stopped"}}) {
    SAO_MEMBER condition = find(path, SAIT_REPORT);
    condition.SetValueAsString(value);
    module->GetConditions()->Add(condition, SCT_EQUAL, CS_ANY_INSTANCE);
  }
  SAO_ACTION_ITEM start;
  static_cast<SAO_MEMBER&>(start) = find(u"Software Services.Start Instance", SAIT_EXECUTE);
  start.actionType = SAIT_EXECUTE;
  start.SetArgValueAsString(0, u"1");
  start.SetArgValueAsString(1, u"2000");
  module->GetActions()->AddAction(&start);
  SAO_ACTION_ITEM display;
  static_cast<SAO_MEMBER&>(display) = find(u"Software Services.Display Name", SAIT_REPORT);
  display.actionType = SAIT_REPORT;
  module->GetActions()->AddAction(&display);
  modules.AddModule(std::move(module));

  QStringList results;
  // The workstation bound by its directory path: its children still reach it by its network name.
  for (const char16_t* computer : {u"LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test", u"PC01"}) {
    auto object = Bound(computer);
    SAOEXEC_PARAM param;
    param.modules = &modules;
    param.store = &db;
    results << object->GetNetworkName() + u'=' + QString::number(object->ExecuteSAO(&param, -1, nullptr, nullptr));
  }
  // PC01 runs through: none of its services meets the conditions, so nothing is done or reported there.
  EXPECT_EQ(results.join(u' ').toStdString(), "WS01=1 PC01=1");
  ASSERT_TRUE(db.complete().IsSuccess());

  services::ServiceManager manager;
  ASSERT_EQ(services::ServiceManager::open(u"WS01", SC_MANAGER_CONNECT, manager), ERROR_SUCCESS);
  services::Service labSync;
  ASSERT_EQ(manager.openService(u"LabSync", SERVICE_QUERY_STATUS, labSync), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS status{};
  ASSERT_EQ(labSync.status(status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  const QString log = nsScopeActionData::CKesSA_Database::LogPath(folder, name);
  const QString good = RecordSection(log, u"Good_Nodes").join(u'\n');
  EXPECT_TRUE(good.contains(QStringLiteral("WS01"))) << good.toStdString();
  EXPECT_TRUE(good.contains(QStringLiteral("PC01"))) << good.toStdString();
  EXPECT_TRUE(RecordSection(log, u"Error_Nodes").isEmpty()) << RecordSection(log, u"Error_Nodes").join(u'\n').toStdString();
  const QString data = RecordSection(nsScopeActionData::CKesSA_Database::DataPath(folder, name), u"Data").join(u'\n');
  EXPECT_EQ(data.toStdString(),
            "Computer Name=WS01\n"
            "  Service Name=LabSync\n"
            "    Display_Name Category=Service Information = Lab Sync");
}

}  // namespace
}  // namespace kes::testing
