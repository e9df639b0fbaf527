// Test support for the computer object: one row per read member of the member table, each calling the
// member and reporting its result and output, so that the same rows run bound, unbound, on a computer
// that is off and from many threads.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "records/catalogue.h"
#include "records/recordprinter.h"

namespace kes::testing {

namespace op = Services::KCoS::Operator;

// What one member call gave: its result, one record or list, and a text for members that answer one.
struct MemberAnswer {
  HRESULT hr = S_OK;
  CoreObjects::ODataObject record;
  CoreObjects::ODataObjectList list;
  bool isList = false;
  QString text;

  // Everything the call gave, as comparable text.
  std::string Print() const {
    std::string out = std::to_string(static_cast<std::uint32_t>(hr)) + "|" + text.toStdString() + "\n";
    return out + (isList ? op::PrintRecordList(list) : op::PrintRecord(record));
  }
};

// A member as a row: `value` members answer a text or a number (their hr is S_OK for an answer, S_FALSE
// for none) instead of a result.
struct MemberRow {
  const char* member;
  std::function<void(CKesComputer&, const char16_t* host, MemberAnswer&)> call;
  bool value = false;
};

inline HRESULT ValueResult(bool answered) { return answered ? S_OK : S_FALSE; }

inline QString Names(const CKesRootObjectList& objects) {
  QStringList names;
  for (const auto& o : objects) names << o->get_Name();
  return names.join(QLatin1Char(','));
}

inline QString Names(const CKesChildObjectList& children) {
  QStringList names;
  for (const auto& c : children) names << c->get_Name();
  return names.join(QLatin1Char(','));
}

inline std::vector<MemberRow> ReadRows() {
  using A = MemberAnswer;
  using C = CKesComputer;
  const auto rec = [](auto fn) {
    return [fn](C& c, const char16_t* host, A& a) { a.hr = fn(c, host, a.record); };
  };
  const auto lst = [](auto fn) {
    return [fn](C& c, const char16_t* host, A& a) {
      a.isList = true;
      a.hr = fn(c, host, a.list);
    };
  };
  return {
      {"get_NetworkName", [](C& c, const char16_t*, A& a) { a.text = c.get_NetworkName(); a.hr = ValueResult(!a.text.isEmpty()); }, true},
      {"get_NetworkFriendlyName", [](C& c, const char16_t*, A& a) { a.text = c.get_NetworkFriendlyName(1); a.hr = ValueResult(!a.text.isEmpty()); }, true},
      {"get_IPAddress", [](C& c, const char16_t*, A& a) { a.hr = c.get_IPAddress(a.text); }},
      {"IsPingable", [](C& c, const char16_t*, A& a) {
         NetworkCom::ONetAddress address;
         a.hr = ValueResult(c.IsPingable(1, -1, address, nullptr) == 1);
         a.text = QString::fromStdU16String(address.GetResolvedAddress(0));
       }, true},
      {"fastcheck_CanConnectViaAgents", [](C&, const char16_t* host, A& a) {
         a.hr = ValueResult(C::fastcheck_CanConnectViaAgents(host, 200) == 1);
       }, true},
      {"get_CredentialsRealm", [](C& c, const char16_t*, A& a) {
         KesCredentials::KESCRED_REALM realm;
         a.hr = c.get_CredentialsRealm(realm);
         a.text = realm.csComputer + "|" + realm.csDomain + "|" + realm.csDnsDomain;
       }},
      {"get_ActInfo", rec([](C& c, const char16_t*, auto r) { return c.get_ActInfo(r); })},
      {"get_OSInfo", rec([](C& c, const char16_t*, auto r) { return c.get_OSInfo(r); })},
      {"fastget_OSInformation", rec([](C&, const char16_t* host, auto r) { return C::fastget_OSInformation(host, r); })},
      {"get_autoLoginInfo", rec([](C& c, const char16_t*, auto r) { return c.get_autoLoginInfo(r); })},
      {"get_SysEnvVariables", lst([](C& c, const char16_t*, auto& l) { return c.get_SysEnvVariables(l); })},
      {"get_UserEnvVariables", lst([](C& c, const char16_t*, auto& l) { return c.get_UserEnvVariables(l, nullptr); })},
      {"exec_GetShutdownActionScheduled", rec([](C& c, const char16_t*, auto r) { return c.exec_GetShutdownActionScheduled(r); })},
      {"get_HardwareSnapshot", rec([](C& c, const char16_t*, auto r) { return c.get_HardwareSnapshot(r); })},
      {"get_VideoAdapters", lst([](C& c, const char16_t*, auto& l) { return c.get_VideoAdapters(l); })},
      {"get_MemoryInformation", rec([](C& c, const char16_t*, auto r) { return c.get_MemoryInformation(r); })},
      {"get_MainBoardInformation", rec([](C& c, const char16_t*, auto r) { return c.get_MainBoardInformation(r); })},
      {"get_Processors", lst([](C& c, const char16_t*, auto& l) { return c.get_Processors(l, 1); })},
      {"get_dmGetSystemSlots", lst([](C& c, const char16_t*, auto& l) { return c.get_dmGetSystemSlots(l); })},
      {"get_dmGetBusDevices", lst([](C& c, const char16_t*, auto& l) { return c.get_dmGetBusDevices(l); })},
      {"get_dmGetDevices", lst([](C& c, const char16_t*, auto& l) { return c.get_dmGetDevices(l); })},
      {"get_dmGetPortConnectors", lst([](C& c, const char16_t*, auto& l) { return c.get_dmGetPortConnectors(l); })},
      {"get_Services", lst([](C& c, const char16_t*, auto& l) { return c.get_Services(l); })},
      {"get_Devices", lst([](C& c, const char16_t*, auto& l) { return c.get_Devices(l); })},
      {"get_Service", rec([](C& c, const char16_t*, auto r) { return c.get_Service(u"BFE", r); })},
      {"get_Shares", lst([](C& c, const char16_t*, auto& l) { return c.get_Shares(l); })},
      {"get_ShareConnections", lst([](C& c, const char16_t*, auto& l) { return c.get_ShareConnections(l, nullptr); })},
      {"get_OSessions", lst([](C& c, const char16_t*, auto& l) { return c.get_OSessions(l); })},
      {"get_OFiles", lst([](C& c, const char16_t*, auto& l) { return c.get_OFiles(l, nullptr, nullptr); })},
      {"get_Printers", lst([](C& c, const char16_t*, auto& l) { return c.get_Printers(l, nullptr, 1, 0); })},
      {"get_LocalDrives", lst([](C& c, const char16_t*, auto& l) { return c.get_LocalDrives(l, nullptr, 1, 1); })},
      {"get_LoggedInUsersInfo", lst([](C& c, const char16_t*, auto& l) { return c.get_LoggedInUsersInfo(l); })},
      {"get_WinSessionState", rec([](C& c, const char16_t*, auto r) { return c.get_WinSessionState(r); })},
      {"get_NetSettingsInfo", rec([](C& c, const char16_t*, auto r) { return c.get_NetSettingsInfo(r); })},
      {"get_LocalUsers", [](C& c, const char16_t*, A& a) {
         CKesRootObjectList users;
         a.hr = c.get_LocalUsers(users);
         a.text = Names(users);
       }},
      {"get_LocalGroups", [](C& c, const char16_t*, A& a) {
         CKesRootObjectList groups;
         a.hr = c.get_LocalGroups(groups);
         a.text = Names(groups);
       }},
      {"get_IVPro_IsAMTReadyIP", [](C&, const char16_t* host, A& a) {
         int tls = 0;
         a.hr = ValueResult(C::get_IVPro_IsAMTReadyIP(host, &tls, 0) == 1);
         a.text = QString::number(tls);
       }, true},
      {"get_IVPro_WebPortalURL", [](C&, const char16_t* host, A& a) {
         a.text = C::get_IVPro_WebPortalURL(host);
         a.hr = ValueResult(!a.text.isEmpty());
       }, true},
      {"get_IVPro_PowerState", [](C&, const char16_t* host, A& a) {
         IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
         const retcode rc = C::get_IVPro_PowerState(host, state);
         a.hr = ValueResult(rc.IsSuccess());
         a.text = QString::number(state);
       }, true},
      {"get_IVPro_IsPowerMountedImage", [](C&, const char16_t* host, A& a) {
         a.text = C::get_IVPro_IsPowerMountedImage(host);
         a.hr = ValueResult(!a.text.isEmpty());
       }, true},
      {"get_IVPro_PowerImageMountedHosts", [](C&, const char16_t*, A& a) {
         QStringList hosts;
         a.hr = ValueResult(C::get_IVPro_PowerImageMountedHosts(hosts).IsSuccess());
         a.text = hosts.join(QLatin1Char(','));
       }, true},
      {"get_AgentsInfo", rec([](C& c, const char16_t*, auto r) { return c.get_AgentsInfo(r, 1); })},
      {"get_FileSystemObjects", [](C& c, const char16_t*, A& a) {
         CKesChildObjectList children;
         a.hr = c.get_FileSystemObjects(u"C:\\Docs", 1, children, op::ORunAsMode());
         a.isList = true;
         for (const auto& child : children) a.list.AddTail(child->data());
       }},
      {"get_RegistryObjects", [](C& c, const char16_t*, A& a) {
         CKesChildObjectList children;
         a.hr = c.get_RegistryObjects(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, children);
         a.isList = true;
         for (const auto& child : children) a.list.AddTail(child->data());
       }},
      {"get_RunningProcesses", [](C& c, const char16_t*, A& a) {
         CKesChildObjectList children;
         a.hr = c.get_RunningProcesses(children);
         a.text = Names(children);
       }},
      {"get_StartupPrograms", lst([](C& c, const char16_t*, auto& l) { return c.get_StartupPrograms(l); })},
      {"get_wusSettings", rec([](C& c, const char16_t*, auto r) { return c.get_wusSettings(r); })},
      {"get_wusGetUpdates", lst([](C& c, const char16_t*, auto& l) { return c.get_wusGetUpdates(l, 1); })},
      {"get_wusGetHistory", lst([](C& c, const char16_t*, auto& l) { return c.get_wusGetHistory(l, 10); })},
      {"get_LoginHistory", lst([](C& c, const char16_t*, auto& l) { return c.get_LoginHistory(l); })},
      {"get_RMCLogHistory", lst([](C& c, const char16_t*, auto& l) { return c.get_RMCLogHistory(l); })},
      {"get_Programs", lst([](C& c, const char16_t*, auto& l) { return c.get_Programs(l); })},
  };
}

// The top-level keys of a record with their type codes, as the record printer lists them.
inline std::map<std::string, int> TopKeys(const CoreObjects::ODataObject& record) {
  std::map<std::string, int> keys;
  std::istringstream lines(op::PrintRecord(record));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ') continue;
    const std::size_t open = line.find(" (");
    const std::size_t close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    keys[line.substr(0, open)] = std::stoi(line.substr(open + 2, close - open - 2));
  }
  return keys;
}

}  // namespace kes::testing
