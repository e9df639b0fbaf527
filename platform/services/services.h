// The service control manager of a simulated computer: services and drivers with their configuration,
// dependencies and state, opened with access rights, started (dependencies first), stopped, paused,
// continued, created, changed and deleted as the Windows calls do, and the status a service process
// reports itself. Kept in the `services` facility of machine.db. Pending states end by the machines' clock
// (a fixture's start or stop delay), computed when read, so whoever waits sees the end whether or not
// anyone looks meanwhile. ServiceManager and Service are small copyable handles; every operation is
// thread-safe and shared with the computer's other processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/services.h"

namespace kes::services {

// The `services` facility: tables service (one row per service or driver, with the fixture's
// startDelayMs, stopDelayMs and failCode) and service_dep (its dependencies in order; "+Group" names a
// load-order group).
const machine::Facility& servicesFacility();

// QueryServiceConfig's whole record.
struct ServiceConfig {
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::u16string binaryPathName;
  std::u16string loadOrderGroup;
  DWORD tagId = 0;
  std::vector<std::u16string> dependencies;
  std::u16string serviceStartName;  // "LocalSystem", "NT AUTHORITY\LocalService", ".\user", "DOMAIN\user"
  std::u16string displayName;
};

// ChangeServiceConfig: SERVICE_NO_CHANGE and absent fields leave what is there.
struct ServiceChange {
  DWORD serviceType = SERVICE_NO_CHANGE;
  DWORD startType = SERVICE_NO_CHANGE;
  DWORD errorControl = SERVICE_NO_CHANGE;
  std::optional<std::u16string> binaryPathName;
  std::optional<std::u16string> loadOrderGroup;
  std::optional<std::vector<std::u16string>> dependencies;
  std::optional<std::u16string> serviceStartName;
  std::optional<std::u16string> password;
  std::optional<std::u16string> displayName;
};

// EnumServicesStatusEx's entry.
struct ServiceEntry {
  std::u16string serviceName;
  std::u16string displayName;
  SERVICE_STATUS_PROCESS status;
};

class Service;

class ServiceManager {
 public:
  ServiceManager() = default;
  // OpenSCManager: "\\NAME", "NAME" or this computer when empty (Machine::open's codes). An account that is
  // no administrator may ask only to connect, enumerate and query the lock (ERROR_ACCESS_DENIED else).
  static DWORD open(std::u16string_view computer, DWORD access, ServiceManager& out);
  // The same on a computer already open, which spares finding its root again.
  static DWORD open(const machine::Machine& computer, DWORD access, ServiceManager& out);
  explicit operator bool() const { return static_cast<bool>(machine_); }
  const machine::Machine& machine() const { return machine_; }

  // OpenService: ERROR_SERVICE_DOES_NOT_EXIST; an account that is no administrator may ask only to query
  // and interrogate (ERROR_ACCESS_DENIED else).
  DWORD openService(std::u16string_view name, DWORD access, Service& out) const;
  // CreateService (needs SC_MANAGER_CREATE_SERVICE): ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE,
  // ERROR_DUPLICATE_SERVICE_NAME for a display name in use, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER for
  // a type, start type or error control that do not go together, ERROR_INVALID_SERVICE_ACCOUNT,
  // ERROR_CIRCULAR_DEPENDENCY. The new service is stopped; an empty display name is its name.
  DWORD createService(std::u16string_view name, const ServiceConfig& config, std::u16string_view password,
                      DWORD access, Service& out) const;
  // EnumServicesStatusEx (needs SC_MANAGER_ENUMERATE_SERVICE): services whose type has a bit of `type`
  // (SERVICE_WIN32 0x30, SERVICE_DRIVER 0x0B ...) and whose state passes `state`, in name order.
  // ERROR_INVALID_PARAMETER for an empty type or an unknown state filter.
  DWORD enumerate(DWORD type, DWORD state, std::vector<ServiceEntry>& out) const;
  // The restart's part: services marked for deletion go, every other stops, then the boot, system and
  // automatic ones start at once, dependencies first; one that fails (with the services that need it)
  // stays stopped. One journal entry.
  DWORD boot() const;

 private:
  friend class Service;
  ServiceManager(machine::Machine machine, DWORD access) : machine_(std::move(machine)), access_(access) {}
  machine::Machine machine_;
  DWORD access_ = 0;
};

class Service {
 public:
  Service() = default;
  explicit operator bool() const { return static_cast<bool>(machine_); }
  const std::u16string& name() const { return name_; }

  // QueryServiceConfig and its description (QueryServiceConfig2 SERVICE_CONFIG_DESCRIPTION); need
  // SERVICE_QUERY_CONFIG. Passwords are never handed out.
  DWORD config(ServiceConfig& out) const;
  DWORD description(std::u16string& out) const;
  // QueryServiceStatusEx; needs SERVICE_QUERY_STATUS.
  DWORD status(SERVICE_STATUS_PROCESS& out) const;
  // ChangeServiceConfig and ChangeServiceConfig2 (the description); need SERVICE_CHANGE_CONFIG.
  // ERROR_SERVICE_MARKED_FOR_DELETE, and createService's refusals.
  DWORD change(const ServiceChange& change) const;
  DWORD setDescription(std::u16string_view description) const;
  // StartService (needs SERVICE_START): stopped dependencies start first. ERROR_SERVICE_ALREADY_RUNNING
  // unless stopped, ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_DEPENDENCY_FAIL
  // when a dependency cannot start, ERROR_SERVICE_DEPENDENCY_DELETED when one does not exist,
  // ERROR_CIRCULAR_DEPENDENCY; a fixture's scripted failure answers its code and leaves it stopped. With a
  // fixture's start delay the service (and anything waiting for its dependencies) is START_PENDING until
  // the clock passes it.
  DWORD start() const;
  // ControlService: stop (SERVICE_STOP), pause and continue (SERVICE_PAUSE_CONTINUE), interrogate
  // (SERVICE_INTERROGATE) and the service's own controls 128-255 (SERVICE_USER_DEFINED_CONTROL).
  // ERROR_SERVICE_NOT_ACTIVE when stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while pending,
  // ERROR_INVALID_SERVICE_CONTROL for a control the service does not accept,
  // ERROR_DEPENDENT_SERVICES_RUNNING when stopping what running services need. `out` is the status after.
  DWORD control(DWORD control, SERVICE_STATUS_PROCESS& out) const;
  // DeleteService (needs DELETE): gone at once when stopped, else marked until it stops.
  // ERROR_SERVICE_MARKED_FOR_DELETE when marked already.
  DWORD remove() const;
  // EnumDependentServices (needs SERVICE_ENUMERATE_DEPENDENTS): every service that needs this one,
  // directly or not, those needing others first; filtered by state as enumerate's.
  DWORD dependents(DWORD state, std::vector<ServiceEntry>& out) const;
  // Waits on the machines' clock until the service is in `state`: sleeps to a pending state's end rather
  // than asking again and again. ERROR_TIMEOUT after limitMs (INFINITE waits without end).
  DWORD waitForState(DWORD state, DWORD limitMs) const;

 private:
  friend class ServiceManager;
  Service(machine::Machine machine, std::u16string name, DWORD access)
      : machine_(std::move(machine)), name_(std::move(name)), access_(access) {}
  DWORD check(DWORD needed) const;
  machine::Machine machine_;
  std::u16string name_;
  DWORD access_ = 0;
};

// SetServiceStatus: what a service process reports of itself (a state of its own making ends any pending
// one the clock was running). ERROR_SERVICE_DOES_NOT_EXIST, ERROR_INVALID_PARAMETER for an unknown state.
// A service marked for deletion goes once it reports SERVICE_STOPPED.
DWORD reportStatus(const machine::Machine& machine, std::u16string_view name, const SERVICE_STATUS& status);

// RegisterServiceCtrlHandler's part: the Linux process `processId` now serves the service. From then on a
// control is checked as above and handed to that process as a signal (stop SIGTERM, pause SIGUSR1,
// continue SIGUSR2; interrogate and the codes 128-255 SIGRTMIN with the code as its value) instead of
// changing the state itself; the process reports each state with reportStatus. The service is
// START_PENDING until the first report. A process that ends without reporting SERVICE_STOPPED leaves the
// service stopped with ERROR_PROCESS_ABORTED. ERROR_SERVICE_ALREADY_RUNNING while another live process
// serves it, ERROR_SERVICE_DISABLED for a disabled service, ERROR_INVALID_PARAMETER for no live process.
DWORD attachServiceProcess(const machine::Machine& machine, std::u16string_view name, DWORD processId);

}  // namespace kes::services
