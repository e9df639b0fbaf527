#include <functional>

#include "outside/kesbase/objects/credentials.h"
#include "platform/amt/amt.h"
#include "platform/firewall/firewall.h"
#include "services/operator/tests/operations_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using CoreObjects::DT_BOOL;
using CoreObjects::DT_INT32;
using CoreObjects::DT_LIST;
using CoreObjects::DT_OBJECT;
using CoreObjects::DT_STRINGW;
using CoreObjects::DT_UINT32;
using CoreObjects::OString;
using CoreObjects::OStringList;

// One operation through its client half on PC01: the request it sends (name and stored key types), what
// it answers, and its effect in PC01's stores, journal or the caller's out-values.
struct OperationRow {
  const char* label;  // slot and operation
  const char* request;
  std::vector<KeyType> keys;
  std::function<bool(OperationsTest&, IOperatorImpl&, const ONetworkObjectHandle&)> run;  // true: success
  std::function<void(OperationsTest&)> effect;
};

class OperationTableTest : public OperationsTest {
 public:
  using OperationsTest::JournalMark;
  using OperationsTest::JournalSince;
  std::int64_t mark = 0;
};

ODataObject Find(const ODataObjectList& list, const char* key, const char16_t* value) {
  for (int i = 1; i <= list.GetCount(); ++i)
    if (list.GetAt(i).GetStringW(key) == value) return list.GetAt(i);
  return {};
}

std::vector<OperationRow> Rows() {
  return {
      {"13 getIVP_IsAMTReady", "getIVP_IsAMTReady", {{"_oh", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto&) {
         bool tls = false;
         return s.getIVP_IsAMTReady(u"PC01", &tls, OSignal()) && tls;
       },
       {}},
      {"14 getIVP_WebPortalURL", "getIVP_WebPortalURL", {{"_oh", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto&) {
         return Utf8(s.getIVP_WebPortalURL(u"PC01", OSignal())) == "https://192.168.10.22:16993";
       },
       {}},
      {"15 getIVP_PowerState", "getIVP_PowerState", {{"_oh", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto&) {
         IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
         return s.getIVP_PowerState(u"PC01", state, OSignal()).IsSuccess() && state == IntelVPro::PowerState_On;
       },
       {}},
      {"19 execIVP_PowerOff", "execIVP_PowerOff", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execIVP_PowerOff(pc01, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
         ASSERT_TRUE(CKesComputer::get_IVPro_PowerState(u"PC01", state).IsSuccess());
         EXPECT_EQ(state, IntelVPro::PowerState_Off);
       }},
      {"23 execIVP_PowerMountImage", "execIVP_PowerMountImage", {{"_oh", DT_OBJECT}, {"_img", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         return s.execIVP_PowerMountImage(pc01, u"\\\\SRV01\\images\\rescue.iso", OSignal()).IsSuccess();
       },
       [](OperationsTest&) {
         EXPECT_EQ(Utf8(CKesComputer::get_IVPro_IsPowerMountedImage(u"PC01").toStdU16String()),
                   "\\\\SRV01\\images\\rescue.iso");
       }},
      {"16 getIVP_IsPowerMountedImageHost", "getIVP_IsPowerMountedImageHost", {{"_oh", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto&) {
         OString image(u"old");
         return s.getIVP_IsPowerMountedImageHost(u"PC01", image, OSignal()).IsSuccess() &&
                Utf8(image) == "\\\\SRV01\\images\\rescue.iso";
       },
       {}},
      {"17 getIVP_PowerImageMountedHosts", "getIVP_PowerImageMountedHosts", {},
       [](auto&, IOperatorImpl& s, auto&) {
         OStringList hosts;
         hosts.Add(OString(u"stale"));
         return s.getIVP_PowerImageMountedHosts(hosts, OSignal()).IsSuccess() && hosts.GetCount() == 1 &&
                Utf8(hosts.GetAt(1)) == "PC01";
       },
       {}},
      {"24 execIVP_PowerUnMountImage", "execIVP_PowerUnMountImage", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execIVP_PowerUnMountImage(pc01, OSignal()).IsSuccess(); },
       [](OperationsTest&) { EXPECT_TRUE(CKesComputer::get_IVPro_IsPowerMountedImage(u"PC01").isEmpty()); }},
      {"18 execIVP_PowerOn", "execIVP_PowerOn", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execIVP_PowerOn(pc01, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
         ASSERT_TRUE(CKesComputer::get_IVPro_PowerState(u"PC01", state).IsSuccess());
         EXPECT_EQ(state, IntelVPro::PowerState_On);
       }},
      {"25 getComputer_PingStatus", "getComputer_PingStatus", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OString address;
         std::int32_t time = -1;
         return s.getComputer_PingStatus(pc01, address, &time, OSignal()) && Utf8(address) == "192.168.10.21" &&
                time == 3;
       },
       {}},
      {"26 get_NetworkFriendlyName", "get_NetworkFriendlyName", {{"_oh", DT_OBJECT}, {"_ca", DT_BOOL}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return Utf8(s.get_NetworkFriendlyName(pc01, false, OSignal())) == "PC01"; },
       {}},
      {"29 agentsInstallUpdate", "agentsInstallUpdate", {{"_oh", DT_OBJECT}, {"_fr", DT_BOOL}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.agentsInstallUpdate(pc01, false, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         OKesAgentInfo info;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_AgentsInfo(info, 1), S_OK);
         EXPECT_TRUE(info.GetIsInst());
       }},
      {"31 getComputer_AgentsInfo", "getComputer_AgentsInfo", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OKesAgentInfo info;
         return s.getComputer_AgentsInfo(pc01, info, OSignal()).Succeeded() && info.GetIsInst() &&
                Utf8(info.GetvCurrent()) == "8.05.04";
       },
       {}},
      {"30 agentsRemove", "agentsRemove", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.agentsRemove(pc01, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         OKesAgentInfo info;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_AgentsInfo(info, 1), S_OK);
         EXPECT_FALSE(info.GetIsInst());
       }},
      {"32 getComputer_AccountInfo", "getComputer_AccountInfo", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacAccountInfo info;
         const OQryResult result = s.getComputer_AccountInfo(pc01, info, OSignal());
         return result.Succeeded() && result.GetInventoryRetcode() == HR(50) && !info.GetSamActName().IsEmpty();
       },
       {}},
      {"34 execComputer_SetAutoLoginInfo", "execComputer_SetAutoLoginInfo", {{"_oh", DT_OBJECT}, {"_info", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OWAutoLoginInfo info;
         info.SetAutoLogin(true);
         info.SetAutoLoginUser(u"helpdesk");
         info.SetAutoLoginPwd(u"Help#2012");
         return s.execComputer_SetAutoLoginInfo(pc01, info, OSignal()).IsSuccess();
       },
       {}},
      {"33 getComputer_AutoLoginInfo", "getComputer_AutoLoginInfo", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OWAutoLoginInfo info;
         return s.getComputer_AutoLoginInfo(pc01, info, OSignal()).Succeeded() && info.GetAutoLogin() &&
                Utf8(info.GetAutoLoginUser()) == "helpdesk";
       },
       {}},
      {"45 getComputer_WinStartupPrograms", "getComputer_WinStartupPrograms", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList programs;
         return s.getComputer_WinStartupPrograms(pc01, programs, OSignal()).Succeeded() && programs.GetCount() > 0;
       },
       {}},
      {"35 getComputer_wusSettings", "getComputer_wusSettings", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacWUS_Settings settings;
         return s.getComputer_wusSettings(pc01, settings, OSignal()).Succeeded() && !settings.IsEmpty();
       },
       {}},
      {"36 getComputer_wusGetUpdates", "getComputer_wusGetUpdates", {{"_oh", DT_OBJECT}, {"_oo", DT_INT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList updates;
         return s.getComputer_wusGetUpdates(pc01, updates, 0, OSignal()).Succeeded() && updates.GetCount() > 0;
       },
       {}},
      {"37 getComputer_wusGetHistory", "getComputer_wusGetHistory", {{"_oh", DT_OBJECT}, {"_mc", DT_UINT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList history;
         return s.getComputer_wusGetHistory(pc01, history, 10, OSignal()).Succeeded();
       },
       {}},
      {"38 getComputer_Services", "getComputer_Services", {{"_oh", DT_OBJECT}, {"_dv", DT_BOOL}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList services;
         return s.getComputer_Services(pc01, false, services, OSignal()).Succeeded() &&
                !Find(services, "Name", u"Spooler").IsEmpty();
       },
       {}},
      {"39 getComputer_ServiceInfo", "getComputer_ServiceInfo", {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacService service;
         return s.getComputer_ServiceInfo(pc01, u"Spooler", service, OSignal()).IsSuccess() &&
                Utf8(service.GetDisplayName()) == "Print Spooler";
       },
       {}},
      {"40 getComputer_WinSessionState", "getComputer_WinSessionState", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OWinSessionState state;
         return s.getComputer_WinSessionState(pc01, state, OSignal()).IsSuccess() && state.GetSessionCount() >= 1;
       },
       {}},
      {"64 getComputer_Shares", "getComputer_Shares", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList shares;
         return s.getComputer_Shares(pc01, shares, OSignal()).Succeeded() && !Find(shares, "Name", u"docs").IsEmpty();
       },
       {}},
      {"65 getComputer_ShareConnections", "getComputer_ShareConnections", {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList connections;
         return s.getComputer_ShareConnections(pc01, connections, u"docs", OSignal()).Succeeded() &&
                connections.GetCount() == 1;
       },
       {}},
      {"66 getComputer_OpenedSessions", "getComputer_OpenedSessions", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList sessions;
         return s.getComputer_OpenedSessions(pc01, sessions, OSignal()).Succeeded() && sessions.GetCount() == 2;
       },
       {}},
      {"67 getComputer_OpenedFiles", "getComputer_OpenedFiles", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList files;
         return s.getComputer_OpenedFiles(pc01, files, OSignal()).Succeeded() && files.GetCount() == 2;
       },
       {}},
      {"69 execComputer_IsPingable", "execComputer_IsPingable", {{"_oh", DT_OBJECT}, {"_nc", DT_BOOL}, {"_to", DT_INT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_IsPingable(pc01, true, 500, OSignal()); },
       {}},
      {"48 getComputer_HardwareSnapshot", "getComputer_HardwareSnapshot", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OSysHardwareInfo info;
         return s.getComputer_HardwareSnapshot(pc01, info, OSignal()).Succeeded() && info.GetCPUs().GetCount() > 0;
       },
       {}},
      {"49 getComputer_VideoOuts", "getComputer_VideoOuts", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList outputs;
         return s.getComputer_VideoOuts(pc01, outputs, OSignal()).Succeeded() && outputs.GetCount() > 0;
       },
       {}},
      {"50 getComputer_MemoryInfo", "getComputer_MemoryInfo", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacMemoryInfo info;
         return s.getComputer_MemoryInfo(pc01, info, OSignal()).Succeeded() && !info.IsEmpty();
       },
       {}},
      {"51 getComputer_MOBOInformation", "getComputer_MOBOInformation", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacBaseBoardInfo info;
         return s.getComputer_MOBOInformation(pc01, info, OSignal()).Succeeded() && !info.IsEmpty();
       },
       {}},
      {"52 getComputer_CPUs", "getComputer_CPUs", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList cpus;
         return s.getComputer_CPUs(pc01, cpus, OSignal()).Succeeded() && cpus.GetCount() > 0;
       },
       {}},
      {"53 getComputer_SystemSlots", "getComputer_SystemSlots", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList slotList;
         return s.getComputer_SystemSlots(pc01, slotList, OSignal()).Succeeded();
       },
       {}},
      {"54 getComputer_BusDevices", "getComputer_BusDevices", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList devices;
         return s.getComputer_BusDevices(pc01, devices, OSignal()).Succeeded();
       },
       {}},
      {"55 getComputer_PnPDevices", "getComputer_PnPDevices", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList devices;
         return s.getComputer_PnPDevices(pc01, devices, OSignal()).Succeeded() &&
                !Find(devices, "DevID", u"ROOT\\LEGACY_KESDEMO\\0000").IsEmpty();
       },
       {}},
      {"56 getComputer_PortConnectors", "getComputer_PortConnectors", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList connectors;
         return s.getComputer_PortConnectors(pc01, connectors, OSignal()).Succeeded();
       },
       {}},
      {"59 getComputer_Drives", "getComputer_Drives", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList drives;
         return s.getComputer_Drives(pc01, drives, OSignal()).Succeeded() && !Find(drives, "DevName", u"C:").IsEmpty();
       },
       {}},
      {"57 getComputer_Printers", "getComputer_Printers", {{"_oh", DT_OBJECT}, {"_usr", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         ODataObjectList printers;
         return s.getComputer_Printers(pc01, OUserObjectHandle(), printers, OSignal()).Succeeded() &&
                !Find(printers, "Name", u"Receipt").IsEmpty();
       },
       {}},
      {"61 getComputer_SystemRoot", "getComputer_SystemRoot", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OString root;
         return s.getComputer_SystemRoot(pc01, root, OSignal()).IsSuccess() && Utf8(root) == "C:\\Windows";
       },
       {}},
      {"86 execComputer_PowerAction", "execComputer_PowerAction", {{"_oh", DT_OBJECT}, {"_po", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OPowerActionSettings settings;
         settings.SetActType(1);
         settings.SetSchl(4'102'444'800);  // 2100-01-01: planned, not run
         settings.SetMsgTxt(u"Maintenance");
         return s.execComputer_PowerAction(pc01, settings, OSignal()).IsSuccess();
       },
       {}},
      {"68 getComputer_PowerActionScheduled", "getComputer_PowerActionScheduled", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         std::int32_t scheduled = 0, type = 0;
         std::int64_t time = 0;
         return s.getComputer_PowerActionScheduled(pc01, &scheduled, &time, &type, OSignal()).Succeeded() &&
                scheduled == 1 && time == 4'102'444'800 && type == 1;
       },
       {}},
      {"87 execComputer_CancelPowerActionSched", "execComputer_CancelPowerActionSched", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_CancelPowerActionSched(pc01, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         OPowerActionSettings pending;
         ASSERT_EQ(pc01.exec_GetShutdownActionScheduled(pending), S_OK);
         EXPECT_EQ(pending.GetSchl(), 0u);
       }},
      {"70 execComputer_fwSetFirewallOn", "execComputer_fwSetFirewallOn", {{"_oh", DT_OBJECT}, {"_to", DT_BOOL}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_fwSetFirewallOn(pc01, false, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         kes::firewall::Firewall firewall;
         ASSERT_EQ(kes::firewall::Firewall::open(u"PC01", firewall), 0u);
         LONG type = 0;
         ASSERT_EQ(firewall.currentProfileType(type), S_OK);
         kes::firewall::FirewallProfile profile;
         ASSERT_EQ(firewall.profile(type, profile), S_OK);
         EXPECT_FALSE(profile.enabled);
       }},
      {"71 execComputer_Service_Action", "execComputer_Service_Action",
       {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}, {"_sa", DT_INT32}, {"_wc", DT_BOOL}, {"_to", DT_UINT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         return s.execComputer_Service_Action(pc01, u"Spooler", 3, true, 10000, OSignal()).IsSuccess();
       },
       [](OperationsTest&) {
         OMacService spooler;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_Service(u"Spooler", spooler), S_OK);
         EXPECT_EQ(spooler.GetStatus(), 1);  // stopped
       }},
      {"75 execComputer_Service_setLogonAs", "execComputer_Service_setLogonAs",
       {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}, {"_an", DT_STRINGW}, {"_ap", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         return s.execComputer_Service_setLogonAs(pc01, u"W32Time", u"PC01\\helpdesk", u"Help#2012", OSignal())
             .IsSuccess();
       },
       [](OperationsTest&) {
         OMacService service;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_Service(u"W32Time", service), S_OK);
         EXPECT_EQ(Utf8(service.GetStartLoginName()), "PC01\\helpdesk");
       }},
      {"72 execComputer_Service_SetInfo", "execComputer_Service_SetInfo", {{"_oh", DT_OBJECT}, {"_sv", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OMacService service;
         if (!s.getComputer_ServiceInfo(pc01, u"W32Time", service, OSignal()).IsSuccess()) return false;
         service.SetDescription(u"Keeps time");
         return s.execComputer_Service_SetInfo(pc01, service, OSignal()).IsSuccess();
       },
       [](OperationsTest&) {
         OMacService service;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_Service(u"W32Time", service), S_OK);
         EXPECT_EQ(Utf8(service.GetDescription()), "Keeps time");
       }},
      {"73 execComputer_Service_setStartUpType", "execComputer_Service_setStartUpType",
       {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}, {"_st", DT_INT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         return s.execComputer_Service_setStartUpType(pc01, u"W32Time", 4, OSignal()).IsSuccess();
       },
       [](OperationsTest&) {
         OMacService service;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_Service(u"W32Time", service), S_OK);
         EXPECT_EQ(service.GetStartup(), 4);
       }},
      {"76 execComputer_Service_Uninstall", "execComputer_Service_Uninstall", {{"_oh", DT_OBJECT}, {"_sn", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_Service_Uninstall(pc01, u"W32Time", OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         OMacService service;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         EXPECT_FALSE(SUCCEEDED(pc01.get_Service(u"W32Time", service)));
       }},
      {"77 execComputer_wusSetSettings", "execComputer_wusSetSettings",
       {{"_oh", DT_OBJECT}, {"_sm", DT_INT32}, {"_id", DT_INT32}, {"_it", DT_INT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_wusSetSettings(pc01, 4, 3, 5, OSignal()).IsSuccess(); },
       [](OperationsTest&) {
         OMacWUS_Settings settings;
         CKesComputer pc01;
         ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
         ASSERT_EQ(pc01.get_wusSettings(settings), S_OK);
         EXPECT_EQ(settings.GetInstallDay(), 3);
         EXPECT_EQ(settings.GetInstallTime(), 5);
       }},
      {"80 execComputer_wusDownloadUpt", "execComputer_wusDownloadUpt",
       {{"_oh", DT_OBJECT}, {"_uid", DT_STRINGW}, {"_rid", DT_INT32}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OperationResultCode code = orcNotStarted;
         return s.execComputer_wusDownloadUpt(pc01, u"0a4c5b1e-1111-4e2f-9d51-000000000001", 201, &code, OSignal())
                    .IsSuccess() &&
                code == orcSucceeded;
       },
       {}},
      {"83 execComputer_wusInstallUpts", "execComputer_wusInstallUpts", {{"_oh", DT_OBJECT}, {"_uids", DT_LIST}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         OStringList ids;
         ids.Add(OString(u"0a4c5b1e-1111-4e2f-9d51-000000000001"));
         OperationResultCode code = orcNotStarted;
         return s.execComputer_wusInstallUpts(pc01, ids, &code, OSignal()).IsSuccess() && code == orcSucceeded;
       },
       {}},
      {"84 execComputer_wusStartWUSsvc", "execComputer_wusStartWUSsvc", {{"_oh", DT_OBJECT}},
       [](auto&, IOperatorImpl& s, auto& pc01) { return s.execComputer_wusStartWUSsvc(pc01, OSignal()).IsSuccess(); },
       {}},
      {"89 execComputer_PnPScanHardwareChange", "execComputer_PnPScanHardwareChange",
       {{"_oh", DT_OBJECT}, {"_nui", DT_BOOL}, {"_did", DT_STRINGW}, {"_cid", DT_STRINGW}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         return s.execComputer_PnPScanHardwareChange(pc01, 256, nullptr, nullptr, OSignal()).IsSuccess();
       },
       {}},
      {"92 execComputer_PnPUpdateDriverPnpDevice", "execComputer_PnPUpdateDriverPnpDevice",
       {{"_oh", DT_OBJECT}, {"_did", DT_STRINGW}, {"_fip", DT_STRINGW}, {"_fup", DT_BOOL}, {"_roi", DT_BOOL}},
       [](auto&, IOperatorImpl& s, auto& pc01) {
         std::int32_t reboot = -1;
         return s.execComputer_PnPUpdateDriverPnpDevice(pc01, u"ROOT\\LEGACY_KESDEMO\\0000", u"C:\\Drivers\\kes.inf", 1,
                                                        0, &reboot, OSignal())
                    .IsSuccess() &&
                reboot == 0;
       },
       {}},
  };
}

TEST_F(OperationTableTest, EveryOperationSendsItsKeysAnswersAndActsOnPC01) {
  for (const OperationRow& row : Rows()) {
    SCOPED_TRACE(row.label);
    cacheNow_ += 100;
    mark = JournalMark(u"PC01");
    EXPECT_TRUE(row.run(*this, Service(), pc01_));
    ExpectKeys(row.request, row.keys);
    if (row.effect) row.effect(*this);
  }
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
