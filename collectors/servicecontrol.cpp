#include "collectors/servicecontrol.h"

#include <string>
#include <vector>

#include "collectors/accounts.h"
#include "core/trace.h"
#include "platform/accounts/accounts.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

using services::Service;
using services::ServiceManager;

constexpr DWORD kManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
constexpr DWORD kDefaultWaitMs = 30000;
constexpr DWORD kDeleteStopWaitMs = 3000;

DWORD OpenManager(const machine::Machine& computer, ServiceManager& out) {
  return ServiceManager::open(computer, kManagerAccess, out);
}

DWORD OpenService(const machine::Machine& computer, std::u16string_view name, DWORD access, Service& out) {
  ServiceManager manager;
  if (const DWORD rc = OpenManager(computer, manager)) return rc;
  return manager.openService(name, access, out);
}

DWORD WaitForServiceState(const Service& service, DWORD state, DWORD limitMs) {
  const DWORD rc = service.waitForState(state, limitMs == INFINITE ? kDefaultWaitMs : limitMs);
  return rc ? ERROR_TIMEOUT : 0;
}

DWORD ReadWithManager(const ServiceManager& manager, std::u16string_view name, OMacService& record) {
  record.SetName(std::u16string(name));
  Service service;
  if (const DWORD rc = manager.openService(name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, service)) return rc;
  services::ServiceConfig config;
  if (const DWORD rc = service.config(config)) return rc;
  record.SetStartup(static_cast<std::int32_t>(config.startType));
  record.SetErrCtrl(static_cast<std::int32_t>(config.errorControl));
  record.SetBinPathName(config.binaryPathName);
  record.SetTagID(static_cast<std::int32_t>(config.tagId));
  record.SetStartLoginName(config.serviceStartName);
  record.SetDisplayName(config.displayName);
  record.SetSrvType(static_cast<std::int32_t>(config.serviceType));
  record.SetDependsNames(config.dependencies);
  std::u16string description;
  if (service.description(description)) description.clear();
  record.SetDescription(description);
  SERVICE_STATUS_PROCESS status{};
  if (service.status(status) == 0) record.SetStatus(static_cast<std::int32_t>(status.dwCurrentState));
  if (!config.binaryPathName.empty() && config.binaryPathName.starts_with(u"\\??\\"))
    record.SetBinPathName(config.binaryPathName.substr(4));
  return 0;
}

DWORD Control(const machine::Machine& computer, std::u16string_view name, DWORD access, DWORD control,
              DWORD waitState, bool wait, DWORD limitMs) {
  Service service;
  if (const DWORD rc = OpenService(computer, name, access | SERVICE_QUERY_STATUS, service)) return rc;
  SERVICE_STATUS_PROCESS status{};
  if (const DWORD rc = service.control(control, status)) return rc;
  return wait ? WaitForServiceState(service, waitState, limitMs) : 0;
}

constexpr std::u16string_view kServiceLogonRight = u"SeServiceLogonRight";

// The system's own account, which runs services without being granted anything.
bool NamesLocalSystem(std::u16string_view account) {
  return text::equalsNoCase(account, u"LocalSystem") || text::equalsNoCase(account, u".\\LocalSystem");
}

// The right to run services, given to an account that does not hold it yet. `granted` names the account when
// it was given here, for a change that then fails to take it back. An account the computer cannot name gets
// nothing: the service store accepts such a name only for an account of its own.
DWORD GrantServiceLogon(const machine::Machine& computer, std::u16string_view account, accounts::Sid& granted) {
  granted = accounts::Sid();
  accounts::Sid sid;
  std::u16string domain;
  DWORD rc = LookupAccountSidByName(computer, account, sid, domain);
  if (rc == ERROR_NONE_MAPPED) return 0;
  if (rc) return rc;
  const accounts::LocalAccounts lsa(computer);
  std::vector<std::u16string> held;
  rc = lsa.rights(sid, held);
  if (rc && rc != ERROR_FILE_NOT_FOUND) return rc;
  for (const std::u16string& right : held)
    if (text::equalsNoCase(right, kServiceLogonRight)) return 0;
  if (const DWORD added = lsa.addRights(sid, {std::u16string(kServiceLogonRight)})) return added;
  granted = sid;
  return 0;
}

}  // namespace

DWORD ListServices(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool drivers) {
  list.RemoveAll();
  ServiceManager manager;
  if (const DWORD rc = OpenManager(computer, manager)) return rc;
  std::vector<services::ServiceEntry> entries;
  if (const DWORD rc = manager.enumerate(drivers ? SERVICE_DRIVER : SERVICE_WIN32, SERVICE_STATE_ALL, entries))
    return rc;
  for (const services::ServiceEntry& entry : entries) {
    OMacService record;
    if (ReadWithManager(manager, entry.serviceName, record) == 0) list.AddTail(record);
  }
  return 0;
}

DWORD ReadServiceConfig(const machine::Machine& computer, std::u16string_view name, OMacService& record) {
  ServiceManager manager;
  record.SetName(std::u16string(name));
  if (const DWORD rc = OpenManager(computer, manager)) return rc;
  return ReadWithManager(manager, name, record);
}

DWORD ChangeServiceConfiguration(const machine::Machine& computer, const OMacService& requested) {
  const std::u16string name = requested.GetName().GetWString();
  ServiceManager manager;
  if (const DWORD rc = OpenManager(computer, manager)) return rc;
  OMacService current;
  if (const DWORD rc = ReadWithManager(manager, name, current)) return rc;
  Service service;
  if (const DWORD rc = manager.openService(name, SERVICE_CHANGE_CONFIG, service)) return rc;

  const auto number = [](std::int32_t wanted, std::int32_t now) {
    return wanted == now ? SERVICE_NO_CHANGE : static_cast<DWORD>(wanted);
  };
  services::ServiceChange change;
  change.serviceType = number(requested.GetSrvType(), current.GetSrvType());
  change.startType = number(requested.GetStartup(), current.GetStartup());
  change.errorControl = number(requested.GetErrCtrl(), current.GetErrCtrl());
  const std::u16string account = requested.GetStartLoginName().GetWString();
  const bool ownProcess = (static_cast<DWORD>(requested.GetSrvType()) & 0x30) != 0;
  const bool accountChanges = account != current.GetStartLoginName().GetWString();
  if (ownProcess && !account.empty()) {
    if (accountChanges) change.serviceStartName = account;
    change.password = requested.GetStartLoginPwd().GetWString();
  }
  const std::u16string displayName = requested.GetDisplayName().GetWString();
  if (!displayName.empty()) change.displayName = displayName;
  // Granted first: a service moved to an account that may not run it would fail at its next start.
  accounts::Sid granted;
  if (change.serviceStartName && !NamesLocalSystem(account))
    if (const DWORD rc = GrantServiceLogon(computer, account, granted)) return rc;
  if (const DWORD rc = service.change(change)) {
    // The change's own failure stays the answer; a grant that could not be taken back is only traced.
    if (granted)
      if (const DWORD kept = accounts::LocalAccounts(computer).removeRights(granted, {std::u16string(kServiceLogonRight)}))
        TraceLogIfEnabled(u"ChangeServiceConfiguration: %s keeps the right to log on as a service (%u)", account.c_str(),
                          static_cast<unsigned>(kept));
    return rc;
  }

  DWORD result = 0;
  const std::u16string description = requested.GetDescription().GetWString();
  if (description != current.GetDescription().GetWString()) result = service.setDescription(description);
  return result;
}

DWORD StartServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs) {
  Service service;
  if (const DWORD rc = OpenService(computer, name, SERVICE_START | SERVICE_QUERY_STATUS, service)) return rc;
  if (const DWORD rc = service.start(); rc && rc != ERROR_SERVICE_ALREADY_RUNNING) return rc;
  return wait ? WaitForServiceState(service, SERVICE_RUNNING, limitMs) : 0;
}

DWORD StopServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs) {
  return Control(computer, name, SERVICE_STOP, SERVICE_CONTROL_STOP, SERVICE_STOPPED, wait, limitMs);
}

DWORD PauseServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs) {
  return Control(computer, name, SERVICE_PAUSE_CONTINUE, SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, wait, limitMs);
}

DWORD ContinueServiceByName(const machine::Machine& computer, std::u16string_view name, bool wait, DWORD limitMs) {
  return Control(computer, name, SERVICE_PAUSE_CONTINUE, SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, wait, limitMs);
}

DWORD RestartService(const machine::Machine& computer, std::u16string_view name, DWORD limitMs) {
  const DWORD stopped = StopServiceByName(computer, name, true, limitMs);
  if (stopped && stopped != ERROR_SERVICE_NOT_ACTIVE) return stopped;
  return StartServiceByName(computer, name, true, limitMs);
}

DWORD DeleteServiceByName(const machine::Machine& computer, std::u16string_view name) {
  const DWORD stopped = StopServiceByName(computer, name, true, kDeleteStopWaitMs);
  if (stopped == ERROR_SERVICE_DOES_NOT_EXIST) return 0;
  if (stopped && stopped != ERROR_SERVICE_NOT_ACTIVE) return stopped;
  Service service;
  if (const DWORD rc = OpenService(computer, name, SERVICE_ALL_ACCESS, service)) return rc;
  return service.remove();
}

}  // namespace kes::collectors
