// The computer scope object over the fixture network through the real Operator service: binding and its
// handles, every attribute row on a running workstation and on a computer that is off, the rows with
// rules of their own, and answers from the inventory when the service reads only the inventory.
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/scheduledevents.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/objects/container.h"
#include "scopeaction/objects/rowtables.h"
#include "scopeaction/objects/tests/computer_fixture.h"
#include "scopeaction/model/scope.h"
#include "scopeaction/objects/userobjects.h"
#include "services/operator/inventorytypes.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

constexpr HRESULT kOff = static_cast<HRESULT>(0x80070035u);
constexpr HRESULT kUnknownRow = static_cast<HRESULT>(0x80070648u);

class ComputerObjectTest : public ComputerObjectsTest {
 protected:
  // The member of the computer's attribute row; a member no row has for a separator row.
  static SAO_MEMBER Row(const SA_COMPUTER_ROW& row) {
    if (!row.name.empty()) return Member(u"SA_ComputerObject", QString::fromStdU16String(row.name));
    SAO_MEMBER member = Member(u"SA_ComputerObject", QStringLiteral("NT Account Name"));
    member.name.clear();
    return member;
  }
  static SAO_MEMBER Named(const char* name) { return Member(u"SA_ComputerObject", QString::fromUtf8(name)); }

  struct Read {
    QString value;
    HRESULT hr;
    bool live;
  };
  static Read Query(SA_ComputerObject& computer, SAO_MEMBER member) {
    const HRESULT hr = computer.QueryObjectProperty(&member);
    const op::OQryResult status = member.GetObjectStatus();
    // The status is the one the call answers with.
    EXPECT_EQ(status.Succeeded() ? S_OK : status.GetListRetcode().ToHRESULT(), hr) << member.name.toStdString();
    return {ValueText(member), hr, status.IsInfoLoaded()};
  }
  static Read Query(SA_ComputerObject& computer, const char* name) { return Query(computer, Named(name)); }

  static Services::KCoS::Datastore::NETOBJ_INFO Node(const SA_ComputerObject& computer) {
    return {op::ONetworkObjectHandle::kComputer, kesbase::ToWide(computer.GetComputer()->get_Bindstring()),
            kesbase::ToWide(computer.GetComputer()->get_DisplayName())};
  }
  static void Store(const SA_ComputerObject& computer, std::int32_t type, const CoreObjects::ODataObject& record) {
    CoreObjects::ODataObjectList rows;
    rows.AddTail(record);
    ASSERT_TRUE(Services::KCoS::Datastore::GetInventoryService()->UpdateInventory(Node(computer), type, rows, false)
                    .IsSuccess());
  }
  static machine::Machine Root(const char16_t* name) {
    machine::Machine computer;
    EXPECT_EQ(machine::Machine::open(name, computer), ERROR_SUCCESS);
    return computer;
  }
};

// PC01 is a running workstation of a workgroup (a console session, AMT, one memory array of two full
// slots); WS02 is a domain computer that is off. "(none)": no value.
TEST_F(ComputerObjectTest, EveryRowOnARunningWorkstationAndOnAComputerThatIsOff) {
  struct Expected {
    const char* pc01;
    const char* ws02;
    HRESULT ws02Result;  // PC01 answers every row but the separators
  };
  const Expected expected[81] = {
      /* 0 */ {"PC01", "WS02", S_OK},
      /* 1 */ {"WORKGROUP\\PC01", "KESTRAVA\\WS02", S_OK},
      /* 2 */ {"PC01", "CN=WS02", S_OK},
      /* 3 */ {"PC01", "", kOff},
      /* 4 */ {"Microsoft Windows 7 Professional", "", kOff},
      /* 5 */ {"", "", S_OK},
      /* 6 */ {"", "", S_OK},
      /* 7 */ {"(none)", "(none)", kUnknownRow},
      /* 8 */ {"True", "False", S_OK},  // an echo answers or not; asking never fails
      /* 9 */ {"False", "False", S_OK},
      /* 10 */ {"False", "True", kOff},  // no answer reads as a domain member
      /* 11 */ {"True", "(none)", kOff},
      /* 12 */ {"Standalone Workstation", "(none)", kOff},
      /* 13 */ {"(none)", "(none)", kUnknownRow},
      /* 14 */ {"True", "False", kOff},  // PC01's firewall profiles are on
      /* 15 */ {"", "", kOff},
      /* 16 */ {"False", "False", S_OK},
      /* 17 */ {"0", "0", S_OK},
      /* 18 */ {"False", "True", S_OK},
      /* 19 */ {"", "", S_OK},
      /* 20 */ {"", "", S_OK},
      // Without a snapshot the computer's address is probed live: WS02 has no AMT.
      /* 21 */ {"available/ready", "unavailable", S_OK},
      /* 22 */ {"8.1.40", "", kOff},
      /* 23 */ {"192.168.10.22", "", S_OK},
      /* 24 */ {"True", "False", kOff},
      /* 25 */ {"False", "False", kOff},
      /* 26 */ {"PC01\\pat", "", kOff},
      /* 27 */ {"Microsoft Windows 7 Professional", "", kOff},
      /* 28 */ {"6.1.7601", "0.0.0", kOff},
      /* 29 */ {"6", "0", kOff},
      /* 30 */ {"1", "0", kOff},
      /* 31 */ {"9.10.9200.16384", "", kOff},
      /* 32 */ {"64", "0", kOff},
      /* 33 */ {"Service Pack 1", "", kOff},
      /* 34 */ {"Single User Terminal Services", "", kOff},
      /* 35 */ {"", "", kOff},
      /* 36 */ {"Pat Miller", "", kOff},
      /* 37 */ {"", "", kOff},
      /* 38 */ {"", "", kOff},
      /* 39 */ {"@1336983300", "", kOff},
      /* 40 */ {"@1357819200", "", kOff},
      /* 41 */ {"@1357543800", "", kOff},
      /* 42 */ {"Normal boot", "", kOff},
      /* 43 */ {"Power Switch", "Reserved", kOff},
      /* 44 */ {"Multiprocessor Free", "", kOff},
      /* 45 */ {"7601", "0", kOff},
      /* 46 */ {"English (United States)", "Unknown (0x0000)", kOff},
      /* 47 */ {"@1348437600", "", kOff},  // a local date, in the tests' zone
      /* 48 */ {"DELL   - 1072009", "", kOff},
      /* 49 */ {"A12", "", kOff},
      /* 50 */ {"Dell Inc.", "", kOff},
      /* 51 */ {"True", "False", kOff},
      /* 52 */ {"False", "False", kOff},
      /* 53 */ {"Notify Before Installation", "Not Configured", kOff},
      /* 54 */ {"Every Day", "Every Day", kOff},
      /* 55 */ {"3", "0", kOff},
      /* 56 */ {"False", "False", kOff},
      /* 57 */ {"@1357538400", "", kOff},
      /* 58 */ {"@1352862300", "", kOff},
      /* 59 */ {"@1357611120", "", kOff},  // a local time, in the tests' zone
      /* 60 */ {"1", "0", kOff},
      /* 61 */ {"1", "0", kOff},
      /* 62 */ {"OptiPlex 7010", "", kOff},
      /* 63 */ {"Dell Inc.", "", kOff},
      /* 64 */ {"7XK2V5J", "", kOff},
      /* 65 */ {"Desktop, Notebook", "Unknown", kOff},
      /* 66 */ {"Dell Inc.", "", kOff},
      /* 67 */ {"0MN1TX", "", kOff},
      /* 68 */ {"", "", kOff},
      /* 69 */ {"4C4C4544-0058-4B10-8032-B7C04F56354A", "", kOff},
      /* 70 */ {"8388608", "0", kOff},
      /* 71 */ {"1048576", "0", kOff},
      /* 72 */ {"16684144", "0", kOff},
      /* 73 */ {"2097152", "0", kOff},
      /* 74 */ {"1", "0", kOff},
      /* 75 */ {"2", "0", kOff},
      /* 76 */ {"0", "0", kOff},
      /* 77 */ {"True", "False", kOff},  // the fixture's agent service, with no version registered
      /* 78 */ {"True", "False", kOff},
      /* 79 */ {"", "", kOff},
      /* 80 */ {"no encryption", "no encryption", kOff},
  };
  const std::vector<SA_COMPUTER_ROW>& rows = SA_GetRowTables().ComputerRows();
  ASSERT_EQ(rows.size(), std::size(expected));
  auto pc01 = Bound(u"PC01");
  auto ws02 = Bound(u"WS02");
  for (const SA_COMPUTER_ROW& row : rows) {
    SCOPED_TRACE(std::to_string(row.row) + " " + QString::fromStdU16String(row.name).toStdString());
    const Expected& e = expected[row.row];
    const Read running = Query(*pc01, Row(row));
    EXPECT_EQ(running.value, QString::fromUtf8(e.pc01));
    EXPECT_EQ(running.hr, row.name.empty() ? kUnknownRow : S_OK);
    EXPECT_TRUE(running.live);
    const Read off = Query(*ws02, Row(row));
    EXPECT_EQ(off.value, QString::fromUtf8(e.ws02));
    EXPECT_EQ(off.hr, e.ws02Result);
    // A failed live query went on to the inventory; the account rows come from the directory.
    if (off.hr == kOff && row.row != 15) {
      EXPECT_FALSE(off.live);
    }
  }
}

TEST_F(ComputerObjectTest, DomainRowsOnADomainWorkstationAndAController) {
  struct Case {
    const char16_t* computer;
    const char* row;
    const char* value;
  } cases[] = {
      {kWs01, "AD Account Name", "CN=WS01"},
      {kWs01, "Create Time Stamp", "@1330594200"},  // 2012-03-01 09:30 UTC
      {kWs01, "Modify Time Stamp", "@1354348800"},  // 2012-12-01 08:00 UTC
      {kWs01, "Is Domain Machine", "True"},
      {kWs01, "Domain Role", "Member Workstation"},
      {kWs01, "Is Domain Controller", "False"},
      {kWs01, "Location", "Building 2, lab"},
      {u"DC01", "Is Domain Controller", "True"},
      {u"DC01", "Domain Role", "Primary Domain Controller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " of " + QString::fromUtf16(c.computer).toStdString());
    auto computer = Bound(c.computer);
    const Read read = Query(*computer, c.row);
    EXPECT_EQ(read.value, QString::fromUtf8(c.value));
    EXPECT_EQ(read.hr, S_OK);
  }
}

// DC01 has no session: the live answer is 0x800704DD. Without an inventory to store the answer in, the
// query as a whole fails and the row still reads FALSE; with one, it succeeds.
TEST_F(ComputerObjectTest, NobodyLoggedOnReadsFalseWithTheLiveAnswerInTheStatus) {
  using Services::KCoS::ServiceKind;
  Services::KCoS::RegisterServiceFactory(ServiceKind::Inventory, nullptr);
  auto dc01 = Bound(u"DC01");
  for (const HRESULT expected : {static_cast<HRESULT>(0x800704DDu), S_OK}) {
    SCOPED_TRACE(expected);
    SAO_MEMBER member = Named("Is User Logged-in");
    EXPECT_EQ(dc01->QueryObjectProperty(&member), expected);
    EXPECT_EQ(ValueText(member), "False");
    const op::OQryResult status = member.GetObjectStatus();
    EXPECT_TRUE(status.IsInfoLoaded());
    EXPECT_EQ(static_cast<std::uint32_t>(status.GetListRetcode().GetCode()), 0x800704DDu);
    Services::KCoS::RegisterServiceFactory(ServiceKind::Inventory, op::testing::MakeTestInventory);
  }
}

TEST_F(ComputerObjectTest, EachScheduledPowerActionHasItsText) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {1, "A shutdown or reboot action is scheduled for "},
      {2, "A shutdown or reboot action is scheduled for "},
      {3, "A logoff action is scheduled for "},
      {4, "A stand-by action is scheduled for "},
      {5, "An unknown action is scheduled for "},
      {8, "An unknown action is scheduled for "},
      {9, "A reboot to safe mode action is scheduled for "},
      {10, "A hibernate action is scheduled for "},
  };
  auto pc01 = Bound(u"PC01");
  const machine::Machine root = Root(u"PC01");
  // 2013-01-10 14:00 UTC, two hours after the machines' clock.
  KESTIMESTAMP when;
  when.SetTime(1357826400);
  const QString shown = QString::fromStdU16String(when.GetDisplayString(true));
  ASSERT_FALSE(shown.isEmpty());
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(type);
    ASSERT_EQ(collectors::ScheduleShutdown(root, when, type, u"", false, true, false), 0u);
    const Read read = Query(*pc01, "Scheduled Shutdown or Logoff Event");
    EXPECT_EQ(read.value, QString::fromUtf8(text) + shown);
    EXPECT_EQ(read.hr, S_OK);
  }
  ASSERT_EQ(collectors::RemoveShutdownEvent(root), 0u);
  EXPECT_EQ(Query(*pc01, "Scheduled Shutdown or Logoff Event").value, "");
}

// Rows of one request read one answer within an execution: across its modules, until a change or a
// method (a module reports before it sets), and only an answer that succeeded. Queries outside an
// execution each ask (the tests above).
TEST_F(ComputerObjectTest, AnExecutionAsksOnceForTheRowsOfOneRequest) {
  const auto item = [](const char* name, SAO_ACTION_ITEM_TYPE type, const char16_t* value = nullptr) {
    SAO_ACTION_ITEM item;
    static_cast<SAO_MEMBER&>(item) = Named(name);
    item.actionType = type;
    if (value) item.SetValueAsString(value);
    return item;
  };
  const SAO_ACTION_ITEM name = item("System Computer Name", SAIT_REPORT);
  const SAO_ACTION_ITEM caption = item("OS Display Name", SAIT_REPORT);
  const SAO_ACTION_ITEM role = item("Domain Role", SAIT_REPORT);
  const SAO_ACTION_ITEM description = item("Description", SAIT_SET, u"Lab");
  struct Case {
    const char* what;
    const char16_t* computer;
    std::vector<std::vector<SAO_ACTION_ITEM>> modules;
    int executions;
    std::size_t requests;
  } cases[] = {
      {"rows of one module", u"PC01", {{name, caption, role}}, 1, 1},
      {"rows of two modules", u"PC01", {{name}, {caption, role}}, 1, 1},
      {"a change between them", u"PC01", {{name, description}, {caption}}, 1, 2},
      {"a failed answer", u"WS02", {{name, caption}}, 1, 2},
      {"two executions", u"PC01", {{name}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SAO_ActionModules modules;
    for (const std::vector<SAO_ACTION_ITEM>& items : c.modules) {
      auto module = std::make_unique<SAO_ActionModule>();
      for (const SAO_ACTION_ITEM& each : items) module->GetActions()->AddAction(&each);
      modules.AddModule(std::move(module));
    }
    auto computer = Bound(c.computer);
    const std::size_t before = requests_.Count("getComputer_OSInfo");
    for (int i = 0; i < c.executions; ++i) {
      SAOEXEC_PARAM param;
      param.modules = &modules;
      computer->ExecuteSAO(&param, -1, nullptr, nullptr);
    }
    EXPECT_EQ(requests_.Count("getComputer_OSInfo") - before, c.requests);
    // Each kept answer went with its execution.
    Query(*computer, "System Computer Name");
    EXPECT_EQ(requests_.Count("getComputer_OSInfo") - before, c.requests + 1);
  }
}

// In the inventory-only mode every answer is the inventory's and the status says so: not live, the live
// step not run, the inventory read good. The stored records carry what a live computer does not give.
TEST_F(ComputerObjectTest, InventoryOnlyAnswersShowInTheStatus) {
  auto pc01 = Bound(u"PC01");
  op::OMacMemoryInfo memory;
  CoreObjects::ODataObjectList arrays;
  const auto array = [&](std::int32_t slotCount, std::initializer_list<std::uint64_t> modules) {
    op::OMacMemoryArray made;
    made.SetSlotCount(slotCount);
    CoreObjects::ODataObjectList devices;
    for (const std::uint64_t kb : modules) {
      op::OMacMemoryDevice device;
      device.SetCapaKB(kb);
      devices.AddTail(device);
    }
    made.SetMemDevs(devices);
    arrays.AddTail(made);
  };
  array(4, {2097152, 1048576});
  array(2, {});                    // no modules: both slots free, nothing installed
  array(1, {524288, 524288});      // more modules than slots: none free, not one less
  memory.SetMemArrays(arrays);
  memory.SetAvailPhysKB(777);
  Store(*pc01, op::kMemoryType, memory);
  op::OMacWUS_Settings settings;
  settings.SetstartMode(5);
  settings.SetInstallDay(8);
  settings.SetInstallTime(4);
  Store(*pc01, op::kSettingsType, settings);
  op::OOSInfoSnapshot os;
  os.SetHostname(u"PC01-STORED");
  os.SetivpState(0);
  Store(*pc01, op::kOperatingSystemType, os);

  Service().SetQueryMode(2, false);
  const struct {
    const char* row;
    const char* value;
  } cases[] = {
      {"Total Physical RAM (KB)", "4194304"},
      {"Available Physical RAM (KB)", "777"},
      {"Number of Physical Memory Arrays", "3"},
      {"Total Number of Memory Slots", "7"},
      {"Available Number of Memory Slots", "4"},
      {"WUS Notification Level", ""},
      {"WUS Scheduled Install Day", ""},
      {"WUS Scheduled Install Time", "4"},
      {"System Computer Name", "PC01-STORED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    SAO_MEMBER member = Named(c.row);
    EXPECT_EQ(pc01->QueryObjectProperty(&member), S_OK);
    EXPECT_EQ(ValueText(member), QString::fromUtf8(c.value));
    const op::OQryResult status = member.GetObjectStatus();
    EXPECT_FALSE(status.IsInfoLoaded());
    EXPECT_FALSE(status.GetListRetcode().IsSuccess());
    EXPECT_TRUE(status.GetInventoryRetcode().IsSuccess());
  }
  // A snapshot without a vPro state: the computer's address is probed live, and nothing of it is stored.
  // A state above 3 gives no availability at all.
  for (const auto& [row, value] : {std::pair{"Availability", "available/ready"}, {"VPro IP Address", "192.168.10.21"}}) {
    SCOPED_TRACE(row);
    SAO_MEMBER member = Named(row);
    EXPECT_EQ(pc01->QueryObjectProperty(&member), S_OK);
    EXPECT_EQ(ValueText(member), QString::fromUtf8(value));
    const op::OQryResult status = member.GetObjectStatus();
    EXPECT_TRUE(status.IsInfoLoaded());
    EXPECT_TRUE(status.GetListRetcode().IsSuccess());
    EXPECT_EQ(status.GetInventoryRetcode(), MakeDatabaseRetcode(16));
  }
  os.SetivpState(4);
  Store(*pc01, op::kOperatingSystemType, os);
  SAO_MEMBER availability = Named("Availability");
  EXPECT_EQ(pc01->QueryObjectProperty(&availability), S_OK);
  EXPECT_EQ(ValueText(availability), "(none)");
  EXPECT_FALSE(availability.GetObjectStatus().IsInfoLoaded());
}

TEST_F(ComputerObjectTest, RebindingClosesTheOldHandleFirstAndAnUnboundObjectClosesNothing) {
  {
    SA_ComputerObject unbound(1);
    EXPECT_EQ(unbound.GetNetworkName(), "");
    EXPECT_FALSE(unbound.GetHandle().HasBindString());
  }
  EXPECT_EQ(requests_.Count("closeNetworkObjectHandle"), 0u);

  auto computer = std::make_unique<SA_ComputerObject>(1);
  ASSERT_EQ(computer->Bind(u"PC01"), S_OK);
  const std::uint64_t first = computer->GetHandle().Getid();
  EXPECT_EQ(computer->GetNetworkName(), "PC01");
  EXPECT_EQ(computer->m_csObjectName, "PC01");
  ASSERT_EQ(computer->Bind(kWs01), S_OK);
  EXPECT_EQ(computer->GetNetworkName(), "WS01");
  EXPECT_EQ(computer->GetBindstring(), QString::fromUtf16(kWs01));
  EXPECT_NE(computer->GetHandle().Getid(), first);
  const std::uint64_t second = computer->GetHandle().Getid();
  computer.reset();

  std::vector<std::string> handles;
  std::vector<std::uint64_t> closed;
  {
    std::lock_guard guard(requests_.lock);
    for (const auto& [name, params] : requests_.requests) {
      if (name == "getNetworkObjectHandle") handles.push_back(name + " " + kes::text::toUtf8(params.GetStringW("_tn")));
      if (name == "closeNetworkObjectHandle") {
        handles.push_back(name);
        closed.push_back(op::ONetworkObjectHandle(params.GetObject("_oh")).Getid());
      }
    }
  }
  const std::string ws01 = QString::fromUtf16(kWs01).toStdString();
  EXPECT_EQ(handles, (std::vector<std::string>{"getNetworkObjectHandle PC01", "closeNetworkObjectHandle",
                                               "getNetworkObjectHandle " + ws01, "closeNetworkObjectHandle"}));
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{first, second}));
}

TEST_F(ComputerObjectTest, AFailedBindKeepsTheNewObjectsAndReportsTheFailure) {
  auto computer = std::make_unique<SA_ComputerObject>(1);
  EXPECT_EQ(computer->Bind(u"NOSUCH"), kesobjects::kUnknownComputer);
  EXPECT_NE(computer->GetComputer(), nullptr);
  EXPECT_EQ(computer->GetNetworkName(), "");
  SAO_MEMBER member = Named("OS Display Name");
  // The service has no handle for it and answers 13, which the call must not pass on as a success.
  EXPECT_EQ(computer->QueryObjectProperty(&member), static_cast<HRESULT>(0x8007000Du));
  EXPECT_EQ(member.GetObjectStatus().GetListRetcode().GetCode(), 13);
  EXPECT_EQ(ValueText(member), "");
}

TEST_F(ComputerObjectTest, ExtendedAttributesOnRunAndDefinitionInstances) {
  ADsProperty host;
  host.m_Name = QStringLiteral("dNSHostName");
  host.m_Syntax = QStringLiteral("2.5.5.12");
  ADsProperty password;
  password.m_Name = QStringLiteral("pwdLastSet");
  password.m_Syntax = QStringLiteral("2.5.5.16");
  ASSERT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_COMPUTER).adexSaveDefinedAttributes({host, password}), 0u);

  // A run instance declares nothing but lists the stored attributes for the set's exact name.
  auto ws01 = Bound(kWs01);
  EXPECT_TRUE(ws01->m_Members.empty());
  SAO_MEMBER_LIST members;
  EXPECT_EQ(ws01->GetAttributeSetProperties(u"Extended AD Properties", &members), 2);
  ASSERT_EQ(members.size(), 2u);
  QStringList values;
  for (SAO_MEMBER& member : members) {
    EXPECT_GE(member.uID, SA_EXTENDED_MEMBER_BASE);
    EXPECT_EQ(ws01->QueryObjectProperty(&member), S_OK);
    values << ValueText(member);
  }
  EXPECT_EQ(values.join(u' '), "ws01.kestrava.test @1354291200");
  SAO_MEMBER_LIST other;
  EXPECT_EQ(ws01->GetAttributeSetProperties(u"extended AD properties", &other), 0);
  SA_ComputerObject unbound(1);
  EXPECT_EQ(unbound.QueryObjectProperty(&members[0]), kesobjects::kNotBound);

  // A definition instance declared them, after the management function.
  SA_ComputerObject definition(0);
  QStringList declared;
  for (const SAO_MEMBER& member : definition.m_Members)
    if (member.parentSet == "Extended AD Properties") declared << QString::number(member.type) + u' ' + member.name;
  ASSERT_EQ(declared.size(), 3) << declared.join(u'|').toStdString();
  EXPECT_EQ(declared[0], "5 Manage AD Attributes...");

  // Without Active Directory there is neither.
  std::filesystem::remove(root_ / "directory.ldif");
  SA_ComputerObject plain(0);
  for (const SAO_MEMBER& member : plain.m_Members) EXPECT_NE(member.parentSet, "Extended AD Properties");
}

// A container's computers and a user's logged-in computers are bound computer objects with handles.
TEST_F(ComputerObjectTest, ContainersAndUsersListComputerObjects) {
  SA_ContainerObject container;
  ASSERT_EQ(container.Bind(u"LDAP://OU=Workstations,DC=kestrava,DC=test", 1), S_OK);
  SA_OBJECT_LIST computers;
  ASSERT_EQ(container.GetComputerObjects(&computers, nullptr), S_OK);
  QStringList names;
  for (const auto& object : computers) {
    auto* computer = dynamic_cast<SA_ComputerObject*>(object.get());
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(computer->GetHandle().HasBindString());
    EXPECT_EQ(computer->GetBindstring(), computer->GetComputer()->get_Bindstring());
    EXPECT_EQ(computer->GetComputer()->m_BoundFlag.load(), 1);
    names << computer->GetNetworkName();
  }
  EXPECT_EQ(names.join(u' '), "WS01 WS02");
  ASSERT_EQ(container.GetComputerObjects(&computers, u"s02"), S_OK);
  ASSERT_EQ(computers.size(), 1u);
  EXPECT_EQ(static_cast<SA_ComputerObject*>(computers[0].get())->GetNetworkName(), "WS02");
  SAO_MEMBER member = Named("Is Domain Machine");
  EXPECT_EQ(computers[0]->QueryObjectProperty(&member), kOff);
}

TEST_F(ComputerObjectTest, AUsersLoggedInComputersAreComputerObjects) {
  SA_UserDomainObject anna(1);
  ASSERT_EQ(anna.Bind(kAnna), S_OK);
  SA_OBJECT_LIST list;
  ASSERT_EQ(anna.InstanciateObjectChildMembers(u"Logged-In Computers", &list), S_OK);
  QStringList names;
  for (const auto& object : list) {
    auto* computer = dynamic_cast<SA_ComputerObject*>(object.get());
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(computer->GetHandle().HasBindString());
    names << computer->GetNetworkName() + u'/' + computer->m_csObjectType;
  }
  EXPECT_EQ(names.join(u' '), "SRV01/Computer WS01/Computer");
}

// A computers scope of a container, a name and an address range resolves to bound computer objects with
// their handles, duplicates kept.
TEST_F(ComputerObjectTest, AComputersScopeResolvesToComputerObjects) {
  SAO_Scope scope;
  scope.SetScopeType(ST_COMPUTERS);
  SAO_SCP_OBJECT container;
  container.Type = SOT_CONTAINER;
  container.Name = QStringLiteral("Workstations");
  container.container.BindString = QStringLiteral("LDAP://OU=Workstations,DC=kestrava,DC=test");
  container.container.RecurseSubDirectory = 1;
  scope.AddScopeObject(container, u"M");
  SAO_SCP_OBJECT named;
  named.Type = SOT_BINDSTRING;
  named.Name = QStringLiteral("PC01");
  named.object.BindString = QStringLiteral("PC01");
  scope.AddScopeObject(named, u"M");
  SAO_SCP_OBJECT range;
  range.Type = SOT_IP_RANGE;
  range.Name = QStringLiteral("Lab");
  range.Source = QStringLiteral("192.168.10.41-192.168.10.42");
  range.ipRange.IP_StartStr = QStringLiteral("192.168.10.41");
  range.ipRange.IP_EndStr = QStringLiteral("192.168.10.42");
  scope.AddScopeObject(range, u"M");

  SAO_SCOPE_OBJECT_LIST objects;
  ASSERT_EQ(scope.GetScopeObjects(objects, nullptr), S_OK);
  QStringList names;
  for (SA_baseObject* object : objects) {
    auto* computer = dynamic_cast<SA_ComputerObject*>(object);
    EXPECT_NE(computer, nullptr);
    if (computer) names << computer->GetNetworkName() + u'/' + QString::number(computer->GetHandle().HasBindString());
    delete object;
  }
  // The scan finds only WS01 of the range: WS02 is off.
  EXPECT_EQ(names.join(u' '), "WS01/1 WS02/1 PC01/1 WS01/1") << Console().join(u'\n').toStdString();
}

}  // namespace
}  // namespace kes::testing
