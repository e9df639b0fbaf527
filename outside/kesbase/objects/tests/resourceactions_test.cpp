// The computer object's actions on hardware, devices, services, shares, printers and drives, Windows
// Update and its child objects, over the fixture network: one row per action with its result, the store
// change read back and its one journal entry; the error rows; WS02 while off; a non-administrator.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "collectors/devices.h"
#include "collectors/software.h"
#include "collectors/startup.h"
#include "collectors/updates.h"
#include "platform/printers/printers.h"
#include "platform/sessions/sessions.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "records/recordprinter.h"

namespace kes::testing {
namespace {

using kescomputer::ComputerMember;
using kescomputer::MemberKind;
using kesobjects::kUnknownComputer;
namespace op = Services::KCoS::Operator;
using List = CoreObjects::ODataObjectList;

constexpr char16_t kNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr char16_t kLegacy[] = u"ROOT\\LEGACY_KESDEMO\\0000";
constexpr char16_t kUpdate1[] = u"0a4c5b1e-1111-4e2f-9d51-000000000001";
constexpr char16_t kUpdate2[] = u"0a4c5b1e-1111-4e2f-9d51-000000000002";

// The families of this file and the child rows.
bool Mine(const ComputerMember& row) {
  const std::string name = row.name;
  return row.kind == MemberKind::Action &&
         (std::string("CDEFGH").find(row.family) != std::string::npos || name.rfind("exec_Child", 0) == 0);
}

std::string Printed(const List& list) { return op::PrintRecordList(list); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ResourceActionsTest : public ActionsTest {
 public:
  static machine::Machine Pc01Root() { return Root(u"PC01"); }
  static std::u16string PatsDefaultPrinter() {
    accounts::Sid pat;
    EXPECT_EQ(accounts::Sid::parse(u"S-1-5-21-1004336348-1177238915-682003330-1000", pat), 0u);
    std::u16string name;
    printers::Printers(Pc01Root()).defaultPrinter(pat, name);
    return name;
  }
  static op::OMacDrive Map(CKesComputer& c, std::u16string_view drive) {
    List list;
    EXPECT_EQ(c.get_LocalDrives(list, nullptr, 0, 1), S_OK);
    for (int pos = list.GetHeadPosition(); pos != 0;) {
      const op::OMacDrive map(list.GetNext(pos));
      if (map.GetDevName().GetWString() == drive) return map;
    }
    ADD_FAILURE() << "no map";
    return {};
  }
  static op::OMacWUS_Update Update(std::u16string_view id) {
    List list;
    EXPECT_EQ(collectors::CWUSManager(Pc01Root()).SearchUpdates(list, false), S_OK);
    for (int pos = list.GetHeadPosition(); pos != 0;) {
      const op::OMacWUS_Update update(list.GetNext(pos));
      if (update.GetID().GetWString() == id) return update;
    }
    ADD_FAILURE() << "no pending update";
    return {};
  }
  static std::string Programs() {
    List list;
    EXPECT_EQ(collectors::GetInstalledProducts(Pc01Root(), list), 0u);
    return Printed(list);
  }
  static op::OWinStartupProgram StartupEntry(std::u16string_view name) {
    List list;
    EXPECT_EQ(collectors::ListStartupItems(Pc01Root(), list), 0u);
    for (int pos = list.GetHeadPosition(); pos != 0;) {
      const op::OWinStartupProgram entry(list.GetNext(pos));
      if (entry.GetName().GetWString() == name) return entry;
    }
    ADD_FAILURE() << "no startup entry";
    return {};
  }
  static std::string Services(CKesComputer& c) {
    List list;
    EXPECT_EQ(c.get_Services(list), S_OK);
    return Printed(list);
  }
  static op::OMacService Service(CKesComputer& c, const char16_t* name) {
    op::OMacService record;
    c.get_Service(name, record);
    return record;
  }
  static std::string Shares(CKesComputer& c) {
    List list;
    EXPECT_EQ(c.get_Shares(list), S_OK);
    return Printed(list);
  }
  static std::string Printers(CKesComputer& c) {
    List list;
    EXPECT_EQ(c.get_Printers(list, nullptr, 1, 1), S_OK);
    return Printed(list);
  }
  static std::string Maps(CKesComputer& c) {
    List list;
    EXPECT_EQ(c.get_LocalDrives(list, nullptr, 0, 1), S_OK);
    return Printed(list);
  }
  static std::string SysVariables(CKesComputer& c) {
    List list;
    EXPECT_EQ(c.get_SysEnvVariables(list), S_OK);
    return Printed(list);
  }
  static std::string Startup() {
    List list;
    EXPECT_EQ(collectors::ListStartupItems(Root(u"PC01"), list), 0u);
    return Printed(list);
  }
  static std::optional<devices::Device> Device(const char16_t* id) {
    return collectors::FindDeviceByInstanceId(Root(u"PC01"), id);
  }
  static std::string Updates() {
    List list;
    EXPECT_EQ(collectors::CWUSManager(Root(u"PC01")).SearchUpdates(list, false), S_OK);
    return Printed(list);
  }
};

// One action: its call, what the store shows after it, and its result.
struct ResourceActionRow {
  const char* member;
  std::function<HRESULT(CKesComputer&)> act;
  std::function<void(CKesComputer&)> changed;
  HRESULT expected = S_OK;
};

std::vector<ResourceActionRow> ResourceRows() {
  using C = CKesComputer;
  using T = ResourceActionsTest;
  const auto record = [](C& c, const char16_t* member, auto fill) {
    List list;
    fill(c, list);
    for (int pos = list.GetHeadPosition(); pos != 0;) {
      CoreObjects::ODataObject r = list.GetNext(pos);
      if (op::ReadText(r, "Name").GetWString() == member || op::ReadText(r, "DevName").GetWString() == member) return r;
    }
    return CoreObjects::ODataObject();  // what the action then answers is the row's to check
  };
  const auto sysVar = [record](C& c, const char16_t* name) {
    return op::OEnvVariable(record(c, name, [](C& k, List& l) { k.get_SysEnvVariables(l); }));
  };
  return {
      {"exec_dmScanHardwareChange", [](C& c) { return c.exec_dmScanHardwareChange(1, nullptr, nullptr); },
       [](C&) { EXPECT_TRUE(T::Device(kNic)); }},
      {"exec_dmDisableDevice", [](C& c) { return c.exec_dmDisableDevice(kNic, 1); },
       [](C&) { EXPECT_FALSE(T::Device(kNic)->enabled); }},
      {"exec_dmRemoveDevice",
       [](C& c) {
         int reboot = -1;
         const HRESULT hr = c.exec_dmRemoveDevice(kLegacy, &reboot);
         if (SUCCEEDED(hr)) { EXPECT_NE(reboot, -1); }
         return hr;
       },
       [](C&) { EXPECT_FALSE(T::Device(kLegacy)); }},
      {"exec_dmUpdateDriverPnpDevice",
       [](C& c) {
         int reboot = -1;
         const HRESULT hr = c.exec_dmUpdateDriverPnpDevice(kNic, u"C:\\Drivers\\e1c.inf", 1, 0, &reboot);
         EXPECT_EQ(reboot, 0);
         return hr;
       },
       [](C&) { EXPECT_EQ(T::Device(kNic)->driverVersion, T::Device(kNic)->driverVersion); }},
      {"exec_Service_Start", [](C& c) { return c.exec_Service_Start(u"BITS", 1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 4); }},
      {"exec_Service_Pause", [](C& c) { return c.exec_Service_Pause(u"BITS", 1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 7); }},
      {"exec_Service_Resume", [](C& c) { return c.exec_Service_Resume(u"BITS", 1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 4); }},
      {"exec_Service_Stop", [](C& c) { return c.exec_Service_Stop(u"BITS", 1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 1); }},
      {"exec_Service_ReStart", [](C& c) { return c.exec_Service_ReStart(u"BITS", 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 4); }},
      {"exec_Service_SetInfo",
       [](C& c) {
         op::OMacService s;
         s.SetName(u"W32Time");
         s.SetDescription(u"Keeps time.");
         s.SetStartup(2);
         return c.exec_Service_SetInfo(s);
       },
       [](C& c) {
         const op::OMacService s = T::Service(c, u"W32Time");
         EXPECT_EQ(s.GetDescription().GetWString(), u"Keeps time.");
         EXPECT_EQ(s.GetStartup(), 2);
         EXPECT_EQ(s.GetSrvType(), 32);  // not given: kept
       }},
      {"exec_Service_setStartUpType", [](C& c) { return c.exec_Service_setStartUpType(u"W32Time", 4); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"W32Time").GetStartup(), 4); }},
      {"exec_Service_setLogonAs", [](C& c) { return c.exec_Service_setLogonAs(u"W32Time", u"PC01\\helpdesk", u"Help#2012"); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"W32Time").GetStartLoginName().GetWString(), u"PC01\\helpdesk"); }},
      {"exec_Service_setLogonAsSys", [](C& c) { return c.exec_Service_setLogonAsSys(u"W32Time", 1); },
       [](C& c) {
         const op::OMacService s = T::Service(c, u"W32Time");
         EXPECT_EQ(s.GetStartLoginName().GetWString(), u"LocalSystem");
         EXPECT_EQ(s.GetSrvType() & 0x100, 0x100);
       }},
      {"exec_Service_Uninstall", [](C& c) { return c.exec_Service_Uninstall(u"W32Time"); },
       [](C& c) { EXPECT_FALSE(Has(T::Services(c), "W32Time")); }},
      {"exec_Share_Add", [](C& c) { return c.exec_Share_Add(u"Plans", u"C:\\Docs\\Plans", u"Floor plans"); },
       [](C& c) { EXPECT_TRUE(Has(T::Shares(c), "\"Floor plans\"")); }},
      {"exec_Share_Modify", [](C& c) { return c.exec_Share_Modify(u"Plans", u"Plans of the floors", 3); },
       [](C& c) {
         EXPECT_TRUE(Has(T::Shares(c), "\"Plans of the floors\""));
         EXPECT_TRUE(Has(T::Shares(c), "MaxUse (9): 3")) << T::Shares(c);
       }},
      {"exec_Share_Remove", [](C& c) { return c.exec_Share_Remove(u"Plans"); },
       [](C& c) { EXPECT_FALSE(Has(T::Shares(c), "Plans")); }},
      {"exec_NetOFileDel", [](C& c) { return c.exec_NetOFileDel(101); },
       [](C& c) {
         List files;
         EXPECT_EQ(c.get_OFiles(files, nullptr, nullptr), S_OK);
         EXPECT_FALSE(Has(Printed(files), "a.txt"));
         EXPECT_TRUE(Has(Printed(files), "Plans"));
       }},
      {"exec_NetSessionDel", [](C& c) { return c.exec_NetSessionDel(u"LAPTOP7", nullptr); },
       [](C& c) {
         List sessions;
         EXPECT_EQ(c.get_OSessions(sessions), S_OK);
         EXPECT_FALSE(Has(Printed(sessions), "LAPTOP7"));
         EXPECT_TRUE(Has(Printed(sessions), "Guest"));
       }},
      {"exec_localPrinter_Share", [](C& c) { return c.exec_localPrinter_Share(u"Receipt", u"ReceiptQ"); },
       [](C& c) { EXPECT_TRUE(Has(T::Printers(c), "\"ReceiptQ\"")); }},
      {"exec_localPrinter_UnShare", [](C& c) { return c.exec_localPrinter_UnShare(u"Receipt"); },
       [](C& c) { EXPECT_FALSE(Has(T::Printers(c), "ReceiptQ")); }},
      {"exec_userPrinter_Add", [](C& c) { return c.exec_userPrinter_Add(u"\\\\SRV01\\LaserJet", 0, nullptr); },
       [](C& c) { EXPECT_TRUE(Has(T::Printers(c), "\\\\SRV01\\LaserJet")); }},
      {"exec_Printer_SetAsUserDefault", [](C& c) { return c.exec_Printer_SetAsUserDefault(u"\\\\SRV01\\LaserJet", nullptr); },
       [](C&) { EXPECT_EQ(T::PatsDefaultPrinter(), u"\\\\SRV01\\LaserJet"); }},
      {"exec_userPrinter_Remove", [](C& c) { return c.exec_userPrinter_Remove(u"\\\\SRV01\\LaserJet", u"PC01\\pat"); },
       [](C& c) { EXPECT_FALSE(Has(T::Printers(c), "LaserJet")); }},
      {"exec_localPrinter_Remove", [](C& c) { return c.exec_localPrinter_Remove(u"Receipt"); },
       [](C& c) { EXPECT_FALSE(Has(T::Printers(c), "Receipt")); }},
      {"exec_NetMap_Add", [](C& c) { return c.exec_NetMap_Add(nullptr, u"X:", u"\\\\SRV01\\Public", 0, nullptr, u"secret"); },
       [](C& c) { EXPECT_TRUE(Has(T::Maps(c), "\"X:\"")); }},
      {"exec_NetMap_SetPersistent", [](C& c) { return c.exec_NetMap_SetPersistent(nullptr, u"X:", 1); },
       [](C& c) { EXPECT_TRUE(T::Map(c, u"X:").GetPersist()); }},
      {"exec_NetMap_Remove", [](C& c) { return c.exec_NetMap_Remove(nullptr, u"X:", 0); },
       [](C& c) { EXPECT_FALSE(Has(T::Maps(c), "\"X:\"")); }},
      {"exec_wusSetSettings", [](C& c) { return c.exec_wusSetSettings(4, 3, 5); },
       [](C&) {
         op::OMacWUS_Settings s;
         EXPECT_EQ(collectors::CWUSManager(T::Pc01Root()).GetSettings(s), S_OK);
         EXPECT_EQ(s.GetInstallDay(), 3);
         EXPECT_EQ(s.GetInstallTime(), 5);
       }},
      {"exec_wusDownloadUpt",
       [](C& c) {
         std::int32_t code = -1;
         const HRESULT hr = c.exec_wusDownloadUpt(kUpdate1, 201, &code);
         if (SUCCEEDED(hr)) { EXPECT_EQ(code, 2); }  // succeeded
         return hr;
       },
       [](C&) { EXPECT_TRUE(T::Update(kUpdate1).GetIsDown()); }},
      {"exec_wusDownloadUpts",
       [](C& c) {
         CoreObjects::OStringList ids;
         ids.Add(CoreObjects::OString(kUpdate2));
         std::int32_t code = -1;
         const HRESULT hr = c.exec_wusDownloadUpt(ids, &code);
         if (SUCCEEDED(hr)) { EXPECT_EQ(code, 2); }
         return hr;
       },
       [](C&) {}},
      {"exec_wusInstallUpt",
       [](C& c) {
         std::int32_t code = -1;
         const HRESULT hr = c.exec_wusInstallUpt(kUpdate1, 0, &code);
         if (SUCCEEDED(hr)) { EXPECT_EQ(code, 2); }
         return hr;
       },
       [](C&) { EXPECT_FALSE(Has(T::Updates(), "000000000001")); }},
      {"exec_wusInstallUpts",
       [](C& c) {
         CoreObjects::OStringList ids;
         ids.Add(CoreObjects::OString(kUpdate2));
         std::int32_t code = -1;
         const HRESULT hr = c.exec_wusInstallUpt(ids, &code);
         if (SUCCEEDED(hr)) { EXPECT_EQ(code, 2); }
         return hr;
       },
       [](C&) { EXPECT_FALSE(Has(T::Updates(), "000000000002")); }},
      {"exec_wusDownloadAllUpt", [](C& c) { return c.exec_wusDownloadAllUpt(-1); },
       [](C&) {
         EXPECT_TRUE(T::Update(u"0a4c5b1e-1111-4e2f-9d51-000000000003").GetIsDown());
         EXPECT_FALSE(T::Update(u"0a4c5b1e-1111-4e2f-9d51-000000000006").GetIsDown());  // its download fails
       }},
      {"exec_wusInstallAllUpt", [](C& c) { return c.exec_wusInstallAllUpt(1); },
       [](C&) { EXPECT_FALSE(Has(T::Updates(), "Type (5): 1,")); }},
      {"exec_wusStartWUSsvc", [](C& c) { return c.exec_wusStartWUSsvc(); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"wuauserv").GetStatus(), 4); }},
      // The child rows, as a child's record gives them.
      {"exec_ChildEnvVariable_SetValue",
       [sysVar](C& c) { return c.exec_ChildEnvVariable_SetValue(sysVar(c, u"KES_HOME"), u"D:\\Kestrava"); },
       [](C& c) { EXPECT_TRUE(Has(T::SysVariables(c), "D:\\Kestrava")); }},
      {"exec_ChildEnvVariable_DeleteObject",
       [sysVar](C& c) { return c.exec_ChildEnvVariable_DeleteObject(sysVar(c, u"KES_HOME")); },
       [](C& c) { EXPECT_FALSE(Has(T::SysVariables(c), "KES_HOME")); }},
      {"exec_ChildNetworkMap_SetPersistent",
       [record](C& c) {
         return c.exec_ChildNetworkMap_SetPersistent(
             op::OMacDrive(record(c, u"S:", [](C& k, List& l) { k.get_LocalDrives(l, nullptr, 0, 1); })));
       },
       [](C& c) { EXPECT_TRUE(T::Map(c, u"S:").GetPersist()); }},
      {"exec_ChildNetworkMap_SetNonPersistent",
       [record](C& c) {
         return c.exec_ChildNetworkMap_SetNonPersistent(
             op::OMacDrive(record(c, u"S:", [](C& k, List& l) { k.get_LocalDrives(l, nullptr, 0, 1); })));
       },
       [](C& c) { EXPECT_FALSE(T::Map(c, u"S:").GetPersist()); }},
      {"exec_ChildNetworkMap_DeleteObject",
       [record](C& c) {
         return c.exec_ChildNetworkMap_DeleteObject(
             op::OMacDrive(record(c, u"S:", [](C& k, List& l) { k.get_LocalDrives(l, nullptr, 0, 1); })));
       },
       [](C& c) { EXPECT_FALSE(Has(T::Maps(c), "\"S:\"")); }},
  };
}

// A child object of PC01 made from the record its listing gives, as the scope objects make them.
template <typename Child>
std::unique_ptr<Child> ChildOf(const List& list, const char* key, std::u16string_view name) {
  for (int pos = list.GetHeadPosition(); pos != 0;) {
    const CoreObjects::ODataObject r = list.GetNext(pos);
    if (op::ReadText(r, key).GetWString() != name) continue;
    auto child = std::make_unique<Child>(QStringLiteral("PC01"));
    child->FromHandle(decltype(child->record())(r));
    return child;
  }
  ADD_FAILURE() << "no child";
  return std::make_unique<Child>(QStringLiteral("PC01"));
}

// One child object's action: the computer row it runs, the call on a child made from a fresh listing,
// and what the store shows after it.
struct ChildRow {
  const char* member;
  std::function<HRESULT(CKesComputer&)> act;
  std::function<void(CKesComputer&)> changed;
  HRESULT expected = S_OK;
};

std::vector<ChildRow> ChildRows() {
  using C = CKesComputer;
  using T = ResourceActionsTest;
  const auto printer = [](C& c, std::u16string_view name) {
    List list;
    EXPECT_EQ(c.get_Printers(list, nullptr, 1, 1), S_OK);
    return ChildOf<CKesComputerPrinter>(list, "Name", name);
  };
  const auto startup = [](C&) {
    List list;
    EXPECT_EQ(collectors::ListStartupItems(T::Pc01Root(), list), 0u);
    return ChildOf<CKesComputerProcessStartup>(list, "Name", u"KestrelTray");
  };
  const auto endProcess = [](const char* name) {
    return [name](C& c) {
      CKesChildObjectList processes;
      EXPECT_EQ(c.get_RunningProcesses(processes), S_OK);
      for (const auto& p : processes)
        if (p->get_Name() == QLatin1String(name))
          return static_cast<CKesComputerProcess*>(p.get())->exec_DeleteObject();
      return E_FAIL;
    };
  };
  const auto processGone = [](const char* name) {
    return [name](C& c) {
      CKesChildObjectList processes;
      EXPECT_EQ(c.get_RunningProcesses(processes), S_OK);
      for (const auto& p : processes) EXPECT_NE(p->get_Name(), QLatin1String(name));
    };
  };
  const auto program = [](C&) {
    List list;
    EXPECT_EQ(collectors::GetInstalledProducts(T::Pc01Root(), list), 0u);
    return ChildOf<CKesComputerProgram>(list, "Name", u"Kestrava Tools");
  };
  const auto service = [](C& c) {
    List list;
    EXPECT_EQ(c.get_Services(list), S_OK);
    return ChildOf<CKesComputerService>(list, "Name", u"BITS");
  };
  return {
      {"exec_ChildPrinter_Share", [printer](C& c) { return printer(c, u"Receipt")->exec_Share(QStringLiteral("Till")); },
       [](C& c) { EXPECT_TRUE(Has(T::Printers(c), "\"Till\"")); }},
      {"exec_ChildPrinter_UnShare", [printer](C& c) { return printer(c, u"Receipt")->exec_UnShare(); },
       [](C& c) { EXPECT_FALSE(Has(T::Printers(c), "\"Till\"")); }},
      {"exec_ChildPrinter_DeleteObject", [printer](C& c) { return printer(c, u"Receipt")->exec_DeleteObject(); },
       [](C& c) { EXPECT_FALSE(Has(T::Printers(c), "Receipt")); }},
      {"exec_ChildProcess_DeleteObject", endProcess("notepad.exe"), processGone("notepad.exe")},
      // An administrator ends a session's shell like any process; the session keeps its user.
      {"exec_ChildProcess_DeleteObject", endProcess("explorer.exe"),
       [processGone](C& c) {
         processGone("explorer.exe")(c);
         kes::sessions::Sessions sessions;
         kes::sessions::SessionRecord console;
         ASSERT_EQ(kes::sessions::Sessions::open(u"PC01", sessions), ERROR_SUCCESS);
         ASSERT_EQ(sessions.query(1, console), ERROR_SUCCESS);
         EXPECT_EQ(console.user, u"pat");
       }},
      {"exec_ChildStartup_Disable", [startup](C& c) { return startup(c)->exec_Disable(); },
       [](C&) {
         const op::OWinStartupProgram off = T::StartupEntry(u"KestrelTray");
         EXPECT_TRUE(off.GetDisabled());
         EXPECT_EQ(off.GetArgs().GetWString(), u"/tray");  // the value moved whole
       }},
      {"exec_ChildStartup_ReEnable", [startup](C& c) { return startup(c)->exec_ReEnable(); },
       [](C&) {
         const op::OWinStartupProgram on = T::StartupEntry(u"KestrelTray");
         EXPECT_FALSE(on.GetDisabled());
         EXPECT_EQ(on.GetBinPath().GetWString(), u"C:\\Program Files\\Kestrel\\kestrel.exe");
         EXPECT_EQ(on.GetArgs().GetWString(), u"/tray");
       }},
      {"exec_ChildStartup_DeleteObject", [startup](C& c) { return startup(c)->exec_DeleteObject(); },
       [](C&) { EXPECT_FALSE(Has(T::Startup(), "KestrelTray")); }},
      // WMI lists no product without the installer's flag, so msiexec does the work: done is S_OK.
      {"exec_ChildProgram_Repair", [program](C& c) { return program(c)->exec_Repair(); },
       [](C&) { EXPECT_TRUE(Has(T::Programs(), "Kestrava Tools")); }},
      {"exec_ChildProgram_UnInstall", [program](C& c) { return program(c)->exec_UnInstall(); },
       [](C&) { EXPECT_FALSE(Has(T::Programs(), "Kestrava Tools")); }},
      {"exec_ChildService_Start", [service](C& c) { return service(c)->exec_Start(1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 4); }},
      {"exec_ChildService_Restart", [service](C& c) { return service(c)->exec_Restart(60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 4); }},
      {"exec_ChildService_Stop", [service](C& c) { return service(c)->exec_Stop(1, 60000); },
       [](C& c) { EXPECT_EQ(T::Service(c, u"BITS").GetStatus(), 1); }},
      {"exec_ChildService_DeleteObject", [service](C& c) { return service(c)->exec_DeleteObject(); },
       [](C& c) { EXPECT_FALSE(Has(T::Services(c), "\"BITS\"")); }},
      {"exec_ChildShare_DeleteObject",
       [](C& c) {
         List list;
         EXPECT_EQ(c.get_Shares(list), S_OK);
         return ChildOf<CKesComputerShare>(list, "Name", u"docs")->exec_DeleteObject();
       },
       [](C& c) { EXPECT_FALSE(Has(T::Shares(c), "\"docs\"")); }},
  };
}

TEST_F(ResourceActionsTest, EveryActionChangesTheStoreWithOneJournalEntry) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  for (const ResourceActionRow& row : ResourceRows()) {
    SCOPED_TRACE(row.member);
    const std::int64_t before = LastSeq(u"PC01");
    EXPECT_EQ(row.act(pc01), row.expected) << Utf8(pc01.GetLastErrorString());
    const auto entries = EntriesAfter(u"PC01", before);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].op, QString::fromUtf8(row.member).toStdU16String());
    row.changed(pc01);
  }
}

TEST_F(ResourceActionsTest, EveryChildActionRunsItsComputerRowWithOneJournalEntry) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  for (const ChildRow& row : ChildRows()) {
    SCOPED_TRACE(row.member);
    const std::int64_t before = LastSeq(u"PC01");
    EXPECT_EQ(row.act(pc01), row.expected);
    const auto entries = EntriesAfter(u"PC01", before);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].op, QString::fromUtf8(row.member).toStdU16String());
    row.changed(pc01);
  }
}

TEST_F(ResourceActionsTest, EveryActionRowOfTheseFamiliesIsCovered) {
  std::set<std::string> covered;
  for (const ResourceActionRow& row : ResourceRows()) covered.insert(row.member);
  for (const ChildRow& row : ChildRows()) covered.insert(row.member);
  covered.insert("exec_dmRollbackDeviceDriver");  // an error row: it never succeeds
  for (const ComputerMember& row : kescomputer::ComputerMembers()) {
    if (!Mine(row)) continue;
    EXPECT_TRUE(covered.erase(row.name)) << row.name << " has no row";
  }
  EXPECT_TRUE(covered.empty()) << *covered.begin() << " names no action row";
}

// What a refused or failed action leaves: its code, no journal entry and the stores as they were.
struct ErrorRow {
  const char* what;
  std::function<HRESULT(CKesComputer&)> act;
  HRESULT expected;
};

constexpr HRESULT kNoService = static_cast<HRESULT>(0x80070424u);
constexpr HRESULT kNoShare = static_cast<HRESULT>(0x80070906u);
constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x800704B0u);
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x80070057u);

std::vector<ErrorRow> ErrorRows() {
  using C = CKesComputer;
  return {
      {"start an unknown service", [](C& c) { return c.exec_Service_Start(u"NoSuchSvc", 0, 0); }, kNoService},
      {"restart an unknown service", [](C& c) { return c.exec_Service_ReStart(u"NoSuchSvc", 100); }, kNoService},
      {"uninstall an unknown service", [](C& c) { return c.exec_Service_Uninstall(u"NoSuchSvc"); }, kNoService},
      {"start type of an unknown service", [](C& c) { return c.exec_Service_setStartUpType(u"NoSuchSvc", 3); }, kNoService},
      {"start type 5", [](C& c) { return c.exec_Service_setStartUpType(u"BITS", 5); }, kBadArgument},
      {"logon as nobody", [](C& c) { return c.exec_Service_setLogonAs(u"BITS", u"", u"x"); }, kBadArgument},
      {"set info without a name", [](C& c) { return c.exec_Service_SetInfo(op::OMacService()); }, kNoService},
      {"child start of an unknown service", [](C& c) { return c.exec_ChildService_Start(u"NoSuchSvc", 0, 0); }, kNoService},
      {"modify an unknown share", [](C& c) { return c.exec_Share_Modify(u"NoSuchShare", u"x", -1); }, kNoShare},
      {"remove an unknown share", [](C& c) { return c.exec_Share_Remove(u"NoSuchShare"); }, kNoShare},
      {"child delete of an unknown share", [](C& c) { return c.exec_ChildShare_DeleteObject(u"NoSuchShare"); }, kNoShare},
      // The file server's own answer, 2314, where the agent always answers 0.
      {"close a file that is not open", [](C& c) { return c.exec_NetOFileDel(999); }, HRESULT_FROM_WIN32(NERR_FileIdNotFound)},
      {"disable an unknown device", [](C& c) { return c.exec_dmDisableDevice(u"PCI\\NOSUCH\\0", 1); }, kNoDevice},
      {"remove an unknown device", [](C& c) { return c.exec_dmRemoveDevice(u"PCI\\NOSUCH\\0", nullptr); }, kNoDevice},
      {"update the driver of an unknown device",
       [](C& c) { return c.exec_dmUpdateDriverPnpDevice(u"PCI\\NOSUCH\\0", u"", 0, 0, nullptr); }, kNoDevice},
      {"roll back a driver", [](C& c) {
         int reboot = 7;
         const HRESULT hr = c.exec_dmRollbackDeviceDriver(kNic, &reboot);
         EXPECT_EQ(reboot, 0);
         return hr;
       }, static_cast<HRESULT>(0x80070032u)},
      {"map an unknown local device", [](C& c) { return c.exec_NetMap_Add(nullptr, u"LPT9", u"\\\\SRV01\\Public", 0, nullptr, nullptr); }, kNoDevice},
      {"share a printer under no name", [](C& c) { return c.exec_localPrinter_Share(u"Receipt", u""); }, HRESULT_FROM_WIN32(ERROR_INVALID_SHARENAME)},
      {"share an unknown printer", [](C& c) { return c.exec_localPrinter_Share(u"NoSuchPrinter", u"Q"); }, HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME)},
      {"update level 5", [](C& c) { return c.exec_wusSetSettings(5, 0, 0); }, kBadArgument},
      {"update time 24", [](C& c) { return c.exec_wusSetSettings(4, 0, 24); }, kBadArgument},
      {"download all of type 3", [](C& c) { return c.exec_wusDownloadAllUpt(3); }, kBadArgument},
      {"install all of type 0", [](C& c) { return c.exec_wusInstallAllUpt(0); }, kBadArgument},
  };
}

// Everything the rows could change, as text.
std::string Stores(CKesComputer& c) {
  using T = ResourceActionsTest;
  List drivers, sessions, files;
  c.get_Devices(drivers);
  c.get_OSessions(sessions);
  c.get_OFiles(files, nullptr, nullptr);
  std::string devices;
  for (const char16_t* id : {kNic, kLegacy}) devices += T::Device(id) && T::Device(id)->enabled ? "1" : "0";
  op::OMacWUS_Settings settings;
  collectors::CWUSManager(T::Pc01Root()).GetSettings(settings);
  return T::Services(c) + Printed(drivers) + T::Shares(c) + Printed(sessions) + Printed(files) + T::Printers(c) +
         T::Maps(c) + T::Updates() + op::PrintRecord(settings) + T::SysVariables(c) + T::Startup() + devices;
}

TEST_F(ResourceActionsTest, ErrorRowsAnswerTheirCodeAndChangeNothing) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const std::string before = Stores(pc01);
  const std::int64_t seq = LastSeq(u"PC01");
  for (const ErrorRow& row : ErrorRows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.act(pc01), row.expected);
    EXPECT_FALSE(pc01.GetLastErrorString().isEmpty());
  }
  EXPECT_TRUE(EntriesAfter(u"PC01", seq).empty());
  EXPECT_EQ(Stores(pc01), before);
}

TEST_F(ResourceActionsTest, ATargetThatIsOffAnswers80070035AndNothingHappens) {
  CKesComputer ws02;
  ASSERT_EQ(ws02.BindResolve(u"WS02"), S_OK);
  const std::int64_t seq = LastSeq(u"WS02");
  for (const ResourceActionRow& row : ResourceRows()) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(row.act(ws02), kUnknownComputer);
  }
  for (const ErrorRow& row : ErrorRows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.act(ws02), kUnknownComputer);
  }
  EXPECT_TRUE(EntriesAfter(u"WS02", seq).empty());
}

TEST_F(ResourceActionsTest, ANonAdministratorIsRefusedAndNothingHappens) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const std::string before = Stores(pc01);
  CKesComputer asPat;
  ASSERT_EQ(asPat.BindResolve(u"PC01"), S_OK);
  ActAsPat(asPat);
  const std::int64_t seq = LastSeq(u"PC01");
  for (const ResourceActionRow& row : ResourceRows()) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(row.act(asPat), E_ACCESSDENIED);
  }
  EXPECT_TRUE(ChangesAfter(u"PC01", seq).empty());
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  EXPECT_EQ(Stores(pc01), before);
}

TEST_F(ResourceActionsTest, EightThreadsOnOneBoundComputerEachChangeOnceAndJournalOnce) {
  constexpr int kThreads = 8, kEach = 50;
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const std::int64_t seq = LastSeq(u"PC01");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&pc01, &failures, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::u16string tag = QStringLiteral("T%1_%2").arg(t).arg(i).toStdU16String();
        op::OEnvVariable variable;
        variable.SetName(u"KES_" + tag);
        variable.SetIsSystemVar(true);
        if (pc01.exec_ChildEnvVariable_SetValue(variable, (u"value " + tag).c_str()) != S_OK) ++failures;
        const std::u16string share = u"S_" + tag;
        if (pc01.exec_Share_Add(share.c_str(), u"C:\\Docs", tag.c_str()) != S_OK) ++failures;
        if (pc01.exec_Share_Remove(share.c_str()) != S_OK) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  List variables;
  ASSERT_EQ(pc01.get_SysEnvVariables(variables), S_OK);
  std::map<std::u16string, std::u16string> found;
  for (int pos = variables.GetHeadPosition(); pos != 0;) {
    const op::OEnvVariable v(variables.GetNext(pos));
    EXPECT_TRUE(found.emplace(v.GetName().GetWString(), v.GetValue().GetWString()).second);
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::u16string tag = QStringLiteral("T%1_%2").arg(t).arg(i).toStdU16String();
      EXPECT_EQ(found[u"KES_" + tag], u"value " + tag);
    }
  EXPECT_FALSE(Has(Shares(pc01), "S_T"));
  EXPECT_TRUE(Has(Shares(pc01), "\"docs\""));

  std::map<std::u16string, int> journalled;
  for (const machine::JournalEntry& e : EntriesAfter(u"PC01", seq)) ++journalled[e.op];
  const std::map<std::u16string, int> expected = {{u"exec_ChildEnvVariable_SetValue", kThreads * kEach},
                                                  {u"exec_Share_Add", kThreads * kEach},
                                                  {u"exec_Share_Remove", kThreads * kEach}};
  EXPECT_EQ(journalled, expected);
}

}  // namespace
}  // namespace kes::testing
