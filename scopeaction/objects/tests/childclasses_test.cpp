// The hardware and system child classes: attribute tables per class from records (drive types,
// percentages, DHCP choices, device states, video memory, service texts, printer times, flags), the
// child table's checks against the descriptors, and the children's methods on the fixture workstation
// with the change each makes there.
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/mfc/exception.h"
#include "platform/text/utf.h"
#include "scopeaction/objects/childtables.h"
#include "scopeaction/objects/hardwareobjects.h"
#include "scopeaction/objects/systemobjects.h"
#include "scopeaction/objects/tests/computer_fixture.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

class ChildClassesTest : public ComputerObjectsTest {
 protected:
  // "<value>" of one attribute, "<none>" without one.
  static QString Read(SA_baseObject& object, const char16_t* className, const char* name) {
    SAO_MEMBER member = Member(className, QString::fromUtf8(name));
    EXPECT_EQ(object.QueryObjectProperty(&member), S_OK) << name;
    return ValueText(member);
  }
  template <typename Class, typename Record>
  static std::unique_ptr<Class> Data(const Record& record) {
    auto object = std::make_unique<Class>(1);
    object->FromHandle(record);
    return object;
  }
  template <typename Class, typename Child, typename Record>
  static std::unique_ptr<Class> Holding(const Record& record) {
    auto child = std::make_unique<Child>(QStringLiteral("WS01"));
    child->FromHandle(record);
    auto object = std::make_unique<Class>(1);
    object->FromHandle(std::move(child));
    return object;
  }

  // The workstation's child of that kind and name; null when there is none.
  std::unique_ptr<SA_baseObject> Child(const char16_t* kind, const QString& name) {
    if (!ws_) ws_ = Bound(u"WS01");
    SA_OBJECT_LIST list;
    ws_->InstanciateObjectChildMembers(kind, &list);
    for (auto& child : list)
      if (child->GetBindstring() == name) return std::move(child);
    return nullptr;
  }
  QString ChildValue(const char16_t* kind, const QString& name, const char16_t* className, const char* attribute) {
    std::unique_ptr<SA_baseObject> child = Child(kind, name);
    return child ? Read(*child, className, attribute) : QStringLiteral("<gone>");
  }

  static std::int64_t LastJournalSeq() {
    machine::Machine ws;
    std::int64_t seq = 0;
    if (machine::Machine::open(u"WS01", ws) == ERROR_SUCCESS) machine::Journal(ws).lastSeq(seq);
    return seq;
  }
  // "<facility> <op>" of each entry after `seq` that changed something, joined by ", ".
  static std::string JournalSince(std::int64_t seq) {
    machine::Machine ws;
    std::vector<machine::JournalEntry> entries;
    if (machine::Machine::open(u"WS01", ws) == ERROR_SUCCESS) machine::Journal(ws).entries(seq, entries);
    std::string text;
    for (const machine::JournalEntry& entry : entries)
      text += (text.empty() ? "" : ", ") + kes::text::toUtf8(entry.facility) + " " + kes::text::toUtf8(entry.op);
    return text;
  }

  std::unique_ptr<SA_ComputerObject> ws_;
};

TEST_F(ChildClassesTest, DriveTypesAndSpace) {
  struct Case {
    std::int32_t type;
    bool subst;
    std::int32_t deviceType;
    const char* text;
  };
  const Case cases[] = {
      {1, false, 7, "Invalid Root Path"},
      {2, false, 7, "Removable"},
      {2, false, 2, "CD Drive"},
      {3, false, 7, "Fixed"},
      {3, true, 45, "Fixed (Substitution) (Mass Storage)"},
      {3, false, 36, "Fixed (Virtual)"},
      {3, false, 34, "Fixed"},
      {4, false, 6, "Remote (DFS)"},
      {4, false, 54, "Remote (DFS)"},
      {5, false, 31, "Tape Drive"},
      {6, false, 0, "RAM Disk"},
      {7, false, 0, "Unknown"},
      {7, false, 51, "DVD Drive"},
      {0, false, 0, "Unknown"},
  };
  for (const Case& c : cases) {
    op::OMacDrive drive;
    drive.SetInt32("dtType", c.type);
    drive.SetBool("IsSubst", c.subst);
    drive.SetInt32("dtTypeEx", c.deviceType);
    EXPECT_EQ(Read(*Data<SA_ComputerDrive>(drive), u"SA_ComputerDrive", "Drive Type"), QString::fromUtf8(c.text))
        << c.type << " " << c.subst << " " << c.deviceType;
  }

  const std::tuple<std::uint64_t, std::uint64_t, const char*, const char*, const char*> space[] = {
      {1000, 333, "667", "33", "67"},
      {0, 0, "0", "0", "0"},
      {3, 3, "0", "100", "0"},
      {5'000'000'000'000ull, 1, "4999999999999", "0", "100"},
      // The target's record may give more free space than capacity: it counts as all free.
      {0, 5, "0", "0", "0"},
      {100, 150, "0", "100", "0"},
      {1, 1ull << 40, "0", "100", "0"},
  };
  for (const auto& [capacity, free, used, freePercent, usedPercent] : space) {
    op::OMacDrive drive;
    drive.SetUInt64("lCapMB", capacity);
    drive.SetUInt64("lFreeCapMB", free);
    drive.SetStringW("DevName", u"E:");
    auto object = Data<SA_ComputerDrive>(drive);
    EXPECT_EQ(object->GetBindstring(), QStringLiteral("E:"));
    EXPECT_EQ(Read(*object, u"SA_ComputerDrive", "Used Space (MB)"), QString::fromUtf8(used)) << capacity;
    EXPECT_EQ(Read(*object, u"SA_ComputerDrive", "Available Space (Percent)"), QString::fromUtf8(freePercent));
    EXPECT_EQ(Read(*object, u"SA_ComputerDrive", "Used Space (Percent)"), QString::fromUtf8(usedPercent));
  }
}

TEST_F(ChildClassesTest, TheWorkstationsDrivesFromTheFixture) {
  EXPECT_EQ(ChildValue(u"Local Drives", QStringLiteral("E:"), u"SA_ComputerDrive", "Drive Type"), QStringLiteral("Removable"));
  EXPECT_EQ(ChildValue(u"Local Drives", QStringLiteral("E:"), u"SA_ComputerDrive", "Used Space (Percent)"),
            QStringLiteral("0"));
  EXPECT_EQ(ChildValue(u"Local Drives", QStringLiteral("L:"), u"SA_ComputerDrive", "Drive Type"),
            QStringLiteral("Fixed (Substitution)"));
  EXPECT_EQ(ChildValue(u"Local Drives", QStringLiteral("C:"), u"SA_ComputerDrive", "Available Space (Percent)"),
            QStringLiteral("48"));
}

TEST_F(ChildClassesTest, NetworkAdaptersChooseTheirDhcpFields) {
  struct Case {
    bool dhcp;
    const char16_t* nameServer;
    const char16_t* dhcpNameServer;
    const char* mask;
    const char* gateway;
    const char* nameServers;
    const char* wins;
  };
  const Case cases[] = {
      {true, u"10.0.0.5", u"10.9.9.9", "255.255.0.0", "", "10.0.0.5", "10.0.0.7"},
      {true, u"", u"10.9.9.9", "255.255.0.0", "", "10.9.9.9", "10.0.0.7"},
      {false, u"", u"10.9.9.9", "255.0.0.0", "10.0.0.1", "", "10.0.0.7"},
  };
  for (const Case& c : cases) {
    op::OSysNetAdapter adapter;
    adapter.SetStringW("ConName", u"Bench Network");
    adapter.SetBool("IsDHCPOn", c.dhcp);
    adapter.SetStringW("IPSubMsk", u"255.0.0.0");
    adapter.SetStringW("DHCPIPSubnMask", u"255.255.0.0");
    adapter.SetStringW("DefGw", u"10.0.0.1");
    adapter.SetStringW("DHCPDefGw", u"");
    adapter.SetStringW("NameServer", c.nameServer);
    adapter.SetStringW("DHCPNameSrv", c.dhcpNameServer);
    adapter.SetStringW("WINSIPAdr", u"10.0.0.7");
    adapter.SetStringW("DHCPwinsIPAdr", u"10.9.9.8");
    adapter.SetStringW("IPAdr", u"10.0.0.41");
    adapter.SetInt32("NBoverWINS", 2);
    auto object = Data<SA_ComputerNetAdapter>(adapter);
    EXPECT_EQ(object->GetBindstring(), QStringLiteral("Bench Network"));
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "Subnet Mask(s)"), QString::fromUtf8(c.mask)) << c.dhcp;
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "Default Gateway(s)"), QString::fromUtf8(c.gateway));
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "Name Server(s)"), QString::fromUtf8(c.nameServers));
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "WINS Servers"), QString::fromUtf8(c.wins));
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "IP Address(es)"), QStringLiteral("10.0.0.41"));
    EXPECT_EQ(Read(*object, u"SA_ComputerNetAdapter", "NetBIOS over TCP/IP type"), QStringLiteral("2"));
  }
  EXPECT_EQ(ChildValue(u"Network Adapters", QStringLiteral("Bench Network"), u"SA_ComputerNetAdapter", "Is DHCP Enabled"),
            QStringLiteral("False"));
  EXPECT_EQ(ChildValue(u"Network Adapters", QStringLiteral("Local Area Connection"), u"SA_ComputerNetAdapter",
                       "Is DHCP Enabled"),
            QStringLiteral("True"));
}

TEST_F(ChildClassesTest, DeviceStatesAndBoardDevices) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "Device is working properly"},
      {22, "Device is disabled"},
      {25, "Windows is still setting up the device"},
      {26, "Windows is still setting up the device"},
      {31, "Device is not working properly. Windows cannot load the required device drivers"},
      {32, "unknown..."},
      {-1, "unknown..."},
  };
  for (const auto& [code, text] : cases) {
    op::OMacPnPDevice device;
    device.SetStringW("Name", u"Bench Camera");
    device.SetInt32("StatCode", code);
    device.SetTime("DrvDate", 0);
    auto object = Data<SA_ComputerDevice>(device);
    EXPECT_EQ(Read(*object, u"SA_ComputerDevice", "Current State"), QString::fromUtf8(text)) << code;
    EXPECT_EQ(Read(*object, u"SA_ComputerDevice", "Current State Code"), QString::number(code));
    EXPECT_EQ(Read(*object, u"SA_ComputerDevice", "Drive Date"), QString());
  }
  EXPECT_EQ(ChildValue(u"Board Devices", QStringLiteral("Adaptec AIC-7892 Ultra160M"), u"SA_ComputerBoardDevice", "Type"),
            QString(CKesComputer::boarddev_GetTypeString(4)));
  EXPECT_EQ(ChildValue(u"Board Devices", QStringLiteral("Adaptec AIC-7892 Ultra160M"), u"SA_ComputerBoardDevice",
                       "Enabled"),
            QStringLiteral("False"));
}

TEST_F(ChildClassesTest, VideoOutputsAndProcessors) {
  const std::pair<const char16_t*, const char*> memory[] = {
      {u"4294967296", "4294967296"}, {u"", "0"}, {u" 512 MB", "512"}, {u"none", "0"}};
  for (const auto& [text, expected] : memory) {
    op::OMacVideoOut video;
    video.SetStringW("DevName", u"AMD FirePro V4900");
    video.SetStringW("VideoMem", text);
    video.SetStringW("Freq", u"59");
    video.SetBool("IsPrim", true);
    auto object = Data<SA_ComputerVideoOutput>(video);
    EXPECT_EQ(Read(*object, u"SA_ComputerVideoOutput", "Video Memory (Bytes)"), QString::fromUtf8(expected));
    EXPECT_EQ(Read(*object, u"SA_ComputerVideoOutput", "Screen Frequency"), QStringLiteral("59"));
    EXPECT_EQ(Read(*object, u"SA_ComputerVideoOutput", "Is Primary Monitor"), QStringLiteral("True"));
  }
  EXPECT_EQ(ChildValue(u"Video Adapters", QStringLiteral("AMD FirePro V4900"), u"SA_ComputerVideoOutput", "Monitor Name"),
            QStringLiteral("HP LP2065"));
  EXPECT_EQ(ChildValue(u"Processors", QStringLiteral("Intel(R) Core(TM) i5-3470 CPU @ 3.20GHz"), u"SA_ComputerProcessor",
                       "Number Of Cores"),
            QStringLiteral("4"));
}

TEST_F(ChildClassesTest, ServicesSharesPrintersAndPrograms) {
  const std::tuple<std::int32_t, std::int32_t, std::int32_t, const char*, const char*, const char*> services[] = {
      {1, 0, 0x110, "Stopped", "Boot", "True"},     {2, 1, 0x10, "Starting...", "System", "False"},
      {3, 2, 0x100, "Stopping...", "Automatic", "True"}, {4, 3, 0x20, "Started", "Manual", "False"},
      {5, 4, 0, "Resuming...", "Disabled", "False"}, {6, 5, 0, "Pausing...", "Unknown...", "False"},
      {7, -1, 0, "Paused", "Unknown...", "False"},   {0, 0, 0, "Unknown...", "Boot", "False"},
  };
  for (const auto& [status, startup, type, statusText, startText, interactive] : services) {
    op::OMacService service;
    service.SetStringW("Name", u"LabSync");
    service.SetInt32("Status", status);
    service.SetInt32("Startup", startup);
    service.SetInt32("SrvType", type);
    auto object = Holding<SA_ComputerServiceDvc, CKesComputerService>(service);
    EXPECT_EQ(Read(*object, u"SA_ComputerServiceDvc", "Status"), QString::fromUtf8(statusText)) << status;
    EXPECT_EQ(Read(*object, u"SA_ComputerServiceDvc", "Startup Type"), QString::fromUtf8(startText)) << startup;
    EXPECT_EQ(Read(*object, u"SA_ComputerServiceDvc", "Is Interactive"), QString::fromUtf8(interactive)) << type;
  }
  EXPECT_EQ(ChildValue(u"Software Services", QStringLiteral("BenchUI"), u"SA_ComputerServiceSrv", "Is Interactive"),
            QStringLiteral("True"));

  op::OMacShare share;
  share.SetStringW("Name", u"IPC$");
  share.SetInt32("Type", 3);
  share.SetInt32("MaxUse", -1);
  auto shareObject = Holding<SA_ComputerShare, CKesComputerShare>(share);
  EXPECT_EQ(Read(*shareObject, u"SA_ComputerShare", "Type"), QStringLiteral("3"));
  EXPECT_EQ(Read(*shareObject, u"SA_ComputerShare", "Maximum Allowed"), QStringLiteral("-1"));

  const std::tuple<std::int64_t, const char*> times[] = {{0, "00:00"}, {28800, "08:00"}, {45000, "12:30"}, {90000, "01:00"}};
  for (const auto& [seconds, text] : times) {
    op::OPrinter printer;
    printer.SetStringW("Name", u"Bench Labels");
    printer.SetTime("StartT", static_cast<std::uint64_t>(seconds));
    auto object = Holding<SA_ComputerPrinter, CKesComputerPrinter>(printer);
    EXPECT_EQ(Read(*object, u"SA_ComputerPrinter", "Start Time"), QString::fromUtf8(text)) << seconds;
  }
  EXPECT_EQ(ChildValue(u"Printers", QStringLiteral("Bench Labels"), u"SA_ComputerPrinter", "Until Time"),
            QStringLiteral("17:00"));

  EXPECT_EQ(ChildValue(u"Software Products", QStringLiteral("Security Update for Bench Suite (KB2785220)"),
                       u"SA_ComputerProgram", "Is Update"),
            QStringLiteral("True"));
  EXPECT_EQ(ChildValue(u"Software Products", QStringLiteral("Bench Suite"), u"SA_ComputerProgram", "Is Update"),
            QStringLiteral("False"));
  EXPECT_EQ(ChildValue(u"Software Products", QStringLiteral("Bench Suite"), u"SA_ComputerProgram", "URL Update Info"),
            QString());
  EXPECT_EQ(ChildValue(u"Software Products", QStringLiteral("Bench Suite"), u"SA_ComputerProgram", "Estimated Size (MB)"),
            QStringLiteral("20"));
}

TEST_F(ChildClassesTest, ProcessesAnswerThroughTheirGettersAndFields) {
  std::unique_ptr<SA_baseObject> shell = Child(u"Processes", QStringLiteral("explorer.exe"));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(Read(*shell, u"SA_ComputerProcess", "Name"), QStringLiteral("explorer.exe"));
  EXPECT_EQ(Read(*shell, u"SA_ComputerProcess", "Session ID"), QStringLiteral("1"));
  EXPECT_TRUE(Read(*shell, u"SA_ComputerProcess", "User ID").endsWith(QStringLiteral("lholm")));
  EXPECT_NE(Read(*shell, u"SA_ComputerProcess", "PID"), QStringLiteral("0"));
  SAO_MEMBER wrong = Member(u"SA_ComputerProcess", QStringLiteral("PID"));
  wrong.propType = SDT_TEXT;
  EXPECT_EQ(shell->QueryObjectProperty(&wrong), SA_E_UNKNOWN_MEMBER);
  EXPECT_FALSE(wrong.IsValueInitialized());
}

TEST_F(ChildClassesTest, VariablesAnswerTheirOwnRowsAndSetTheirValue) {
  std::unique_ptr<SA_baseObject> lab = Child(u"System Variables", QStringLiteral("LAB_HOME"));
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(Read(*lab, u"SA_ComputerEnvVariableSys", "Value"), QStringLiteral("C:\\Lab"));
  SAO_MEMBER owner = Member(u"SA_ComputerEnvVariableUsr", QStringLiteral("User Owner"));
  EXPECT_EQ(lab->QueryObjectProperty(&owner), SA_E_UNKNOWN_MEMBER);
  EXPECT_FALSE(owner.IsValueInitialized());

  SAO_MEMBER value = Member(u"SA_ComputerEnvVariableSys", QStringLiteral("Value"));
  value.SetValueAsString(u"D:\\Lab");
  EXPECT_EQ(lab->SetObjectProperty(&value), S_OK);
  EXPECT_TRUE(value.GetObjectStatus().GetListRetcode().IsSuccess());
  EXPECT_EQ(ChildValue(u"System Variables", QStringLiteral("LAB_HOME"), u"SA_ComputerEnvVariableSys", "Value"),
            QStringLiteral("D:\\Lab"));
  SAO_MEMBER name = Member(u"SA_ComputerEnvVariableSys", QStringLiteral("Name"));
  name.SetValueAsString(u"OTHER");
  EXPECT_EQ(lab->SetObjectProperty(&name), SA_E_UNKNOWN_MEMBER);
  EXPECT_EQ(Status(name), 0x80070648u);
}

TEST_F(ChildClassesTest, TheChildrensMethodsOnTheWorkstation) {
  struct Case {
    const char16_t* kind;
    const char* item;
    const char16_t* className;
    const char* method;
    QStringList arguments;
    std::uint32_t hr;
    const char* attribute;  // read again after the call on the item, listed anew
    const char* after;      // "<gone>" when the item is no longer listed
    const char* journal;    // "<facility> <op>" of the workstation's journal entries the call made
  };
  const Case cases[] = {
      {u"Software Services", "LabSync", u"SA_ComputerServiceSrv", "Start Instance",
       {"1", "2000"}, 0, "Status", "Started", "computer exec_ChildService_Start"},
      {u"Software Services", "LabSync", u"SA_ComputerServiceSrv", "Stop Instance",
       {"1", "2000"}, 0, "Status", "Stopped", "computer exec_ChildService_Stop"},
      {u"Software Services", "BenchUI", u"SA_ComputerServiceSrv", "Uninstall Instance",
       {}, 0, "Status", "<gone>", "computer exec_ChildService_DeleteObject"},
      {u"Driver Services", "labflt", u"SA_ComputerServiceDvc", "Restart Instance",
       {"2000"}, 0, "Status", "Started", "computer exec_ChildService_Restart"},
      {u"Shares", "Lab", u"SA_ComputerShare", "Delete Instance",
       {}, 0, "Path", "<gone>", "computer exec_ChildShare_DeleteObject"},
      {u"Printers", "Bench Labels", u"SA_ComputerPrinter", "Share Instance",
       {"Labels"}, 0, "Share Name", "Labels", "computer exec_ChildPrinter_Share"},
      {u"Printers", "Bench Labels", u"SA_ComputerPrinter", "Unshare Instance",
       {}, 0, "Is Shared", "False", "computer exec_ChildPrinter_UnShare"},
      {u"Printers", "Bench Labels", u"SA_ComputerPrinter", "Delete Instance",
       {}, 0, "Model", "<gone>", "computer exec_ChildPrinter_DeleteObject"},
      {u"Network Maps", "R:", u"SA_ComputerNetworkMap", "Set Instance Non-Persistent",
       {}, 0, "Is Remembered", "False", "computer exec_ChildNetworkMap_SetNonPersistent"},
      {u"Network Maps", "R:", u"SA_ComputerNetworkMap", "Set Instance Persistent",
       {}, 0, "Is Remembered", "True", "computer exec_ChildNetworkMap_SetPersistent"},
      {u"Network Maps", "R:", u"SA_ComputerNetworkMap", "Delete Instance",
       {}, 0, "Device Name", "<gone>", "computer exec_ChildNetworkMap_DeleteObject"},
      {u"Startup Programs", "BenchTray", u"SA_ComputerStartupProgram", "Disable Instance",
       {}, 0, "Name", "BenchTray", "computer exec_ChildStartup_Disable"},
      {u"Startup Programs", "LabNotes", u"SA_ComputerStartupProgram", "Delete Instance",
       {}, 0, "Name", "<gone>", "computer exec_ChildStartup_DeleteObject"},
      {u"System Variables", "LAB_HOME", u"SA_ComputerEnvVariableSys", "Delete Instance",
       {}, 0, "Value", "<gone>", "computer exec_ChildEnvVariable_DeleteObject"},
      {u"User Variables", "BENCH_PROFILE", u"SA_ComputerEnvVariableUsr", "Delete Instance",
       {}, 0, "Value", "<gone>", "computer exec_ChildEnvVariable_DeleteObject"},
      {u"Software Products", "Bench Suite", u"SA_ComputerProgram", "Repair Instance",
       {}, 0, "Product Version", "4.2.0", "computer exec_ChildProgram_Repair"},
      {u"Software Products", "Bench Suite", u"SA_ComputerProgram", "Un-install Instance",
       {}, 0, "Product Version", "<gone>", "computer exec_ChildProgram_UnInstall"},
      // An administrator ends a session's shell like any other process.
      {u"Processes", "explorer.exe", u"SA_ComputerProcess", "Terminate Instance",
       {}, 0, "Name", "<gone>", "computer exec_ChildProcess_DeleteObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const QString item = QString::fromUtf8(c.item);
    std::unique_ptr<SA_baseObject> child = Child(c.kind, item);
    ASSERT_NE(child, nullptr) << c.item;
    SAO_MEMBER method = Method(c.className, QString::fromUtf8(c.method), c.arguments);
    QString error = QStringLiteral("x");
    const std::int64_t before = LastJournalSeq();
    EXPECT_EQ(static_cast<std::uint32_t>(child->ExecObjectMethod(&method, &error)), c.hr);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(JournalSince(before), c.journal);
    EXPECT_EQ(ChildValue(c.kind, item, c.className, c.attribute).toStdString(), c.after) << c.item;
  }
}

TEST_F(ChildClassesTest, MethodsTheClassDoesNotHaveAndShortArgumentLists) {
  std::unique_ptr<SA_baseObject> service = Child(u"Software Services", QStringLiteral("LabSync"));
  ASSERT_NE(service, nullptr);
  QString error;
  SAO_MEMBER start = Method(u"SA_ComputerServiceSrv", QStringLiteral("Start Instance"), {QStringLiteral("0")});
  start.arguments.resize(1);
  EXPECT_THROW(service->ExecObjectMethod(&start, &error), CInvalidArgException);
  EXPECT_EQ(ChildValue(u"Software Services", QStringLiteral("LabSync"), u"SA_ComputerServiceSrv", "Status"),
            QStringLiteral("Stopped"));
  SAO_MEMBER other = Method(u"SA_ComputerShare", QStringLiteral("Delete Instance"), {});
  other.name = QStringLiteral("Pause Instance");
  EXPECT_EQ(service->ExecObjectMethod(&other, &error), SA_E_UNKNOWN_MEMBER);

  // A holder never given its child reaches nothing; a hardware child has no methods at all.
  SA_ComputerShare empty(1);
  SAO_MEMBER remove = Method(u"SA_ComputerShare", QStringLiteral("Delete Instance"), {});
  EXPECT_EQ(empty.ExecObjectMethod(&remove, &error), SA_E_UNKNOWN_MEMBER);
  SA_ComputerDrive drive(1);
  EXPECT_EQ(drive.ExecObjectMethod(&remove, &error), SA_E_UNKNOWN_MEMBER);
}

// A class's rows come from the tables asked and as they were last parsed, however a thread asked before.
TEST_F(ChildClassesTest, RowsComeFromTheTablesAskedAsLastParsed) {
  std::string error;
  SA_ChildTables first, second;
  ASSERT_TRUE(first.Parse(SA_BuiltInChildTableText(), SAO_ObjectDefs(), &error)) << error;
  ASSERT_TRUE(second.Parse(SA_BuiltInChildTableText(), SAO_ObjectDefs(), &error)) << error;
  const std::vector<SA_CHILD_ROW>* fromFirst = first.Rows(u"SA_ComputerShare");
  ASSERT_NE(fromFirst, nullptr);
  const std::vector<SA_CHILD_ROW>* fromSecond = second.Rows(u"SA_ComputerShare");
  ASSERT_NE(fromSecond, nullptr);
  EXPECT_NE(fromFirst, fromSecond);
  EXPECT_EQ(first.Rows(u"SA_ComputerShare"), fromFirst);
  EXPECT_EQ(first.Rows(u"SA_ComputerDrive"), first.Rows(std::u16string(u"SA_ComputerDrive")));
  EXPECT_NE(first.Rows(u"SA_ComputerDrive"), fromFirst);
  EXPECT_FALSE(first.Parse("row 1", SAO_ObjectDefs(), &error));
  EXPECT_EQ(first.Rows(u"SA_ComputerShare"), nullptr);
  EXPECT_EQ(second.Rows(u"SA_ComputerShare"), fromSecond);
}

TEST_F(ChildClassesTest, TheChildTableIsCheckedAgainstTheDescriptors) {
  const SA_ChildTables& tables = SA_GetChildTables();
  ASSERT_EQ(tables.Kinds().size(), 26u);
  EXPECT_EQ(tables.Kinds()[12].source, "getComputer_wusGetUpdates");
  ASSERT_NE(tables.Rows(u"SA_ComputerServiceDvc"), nullptr);
  EXPECT_EQ(tables.Rows(u"SA_ComputerEnvVariableSys")->size(), 3u);
  EXPECT_EQ(tables.CodeText("starttype", 9), QStringLiteral("Unknown..."));

  const std::pair<const char*, const char*> malformed[] = {
      {"field SA_ComputerShare 0 \"Comment\" text \"Name\"", "line 1: the row has another name"},
      {"field SA_ComputerShare 1 \"Comment\" text \"Comment\"", "line 1: the rows of a class must follow"},
      {"field SA_ComputerShare 0 \"Name\" upper \"Name\"", "line 1: unknown reading"},
      {"field SA_ComputerShare 0 \"Name\" dhcpchoice \"Name\"", "line 1: a DHCP reading"},
      {"field SA_ComputerProcess 0 \"Name\" getter \"Owner\"", "line 1: no such getter"},
      {"field SA_ComputerShare 0 \"Name\" text \"Name\"", "do not cover every attribute of SA_ComputerShare"},
      {"field SA_ComputerShare 0 \"Name\" codes:nosuch \"Name\"\nfield SA_ComputerShare 1 \"Comment\" text \"C\"\n"
       "field SA_ComputerShare 2 \"Path\" text \"P\"\nfield SA_ComputerShare 3 \"Type\" number \"T\"\n"
       "field SA_ComputerShare 4 \"Is Special\" bool \"I\"\nfield SA_ComputerShare 5 \"Maximum Allowed\" number \"M\"\n"
       "field SA_ComputerShare 6 \"Current Use\" number \"U\"",
       "no code table nosuch"},
      {"code starttype 0 \"Boot\"\ncode starttype 0 \"Boot\"", "line 2: code given twice"},
      {"kind 1 \"Local Groups\" localgroups - CKesGroup none SA_GroupLocalObject", "line 1: kinds must follow"},
      {"kind 0 \"Local Groups\" localgroups - CKesGroup none SA_GroupLocalObject", "line 1: the kind has another name"},
      {"kind 0 \"Local Users\" localusers - CKesUser none SA_UserDomainObject", "line 1: the kind has another class"},
      {"kind 0 \"Local Users\" ldap - CKesUser none SA_UserLocalObject", "line 1: unknown source"},
      {"kind 0 \"Local Users\" localusers - CKesUser none SA_UserLocalObject", "do not cover every child object"},
      {"same SA_ComputerServiceDvc SA_ComputerShare", "cannot read as"},
      {"field SA_ComputerShare 0 \"Name", "line 1: unterminated"},
      {"row 1", "line 1: unknown record"},
  };
  for (const auto& [text, message] : malformed) {
    SA_ChildTables table;
    std::string error;
    EXPECT_FALSE(table.Parse(text, SAO_ObjectDefs(), &error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_TRUE(table.Kinds().empty());
    EXPECT_EQ(table.Rows(u"SA_ComputerShare"), nullptr);
  }
}

}  // namespace
}  // namespace kes::testing
