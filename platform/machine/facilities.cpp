#include "platform/machine/facilities.h"

#include "platform/accounts/accounts.h"
#include "platform/amt/amt.h"
#include "platform/devices/devices.h"
#include "platform/eventlog/eventlog.h"
#include "platform/firewall/firewall.h"
#include "platform/files/files.h"
#include "platform/machine/faults.h"
#include "platform/machine/identity.h"
#include "platform/netapi/shares.h"
#include "platform/netuse/netuse.h"
#include "platform/network/adapters.h"
#include "platform/perf/perf.h"
#include "platform/power/power.h"
#include "platform/printers/printers.h"
#include "platform/processes/processes.h"
#include "platform/processes/tools.h"
#include "platform/services/services.h"
#include "platform/sessions/sessions.h"
#include "platform/tasks/tasks.h"
#include "platform/updates/updates.h"
#include "platform/volumes/volumes.h"
#include "platform/wmi/service.h"

namespace kes::machine {

// Each facility adds its row here.
std::span<const Facility* const> facilities() {
  static const Facility* const kFacilities[] = {
      &faultFacility(),
      &identityFacility(),
      &accounts::accountsFacility(),
      &services::servicesFacility(),
      &netapi::sharesFacility(),
      &sessions::sessionsFacility(),
      &devices::deviceFacility(),
      &wmi::wmiFacility(),
      &volumes::volumeFacility(),
      &perf::performanceFacility(),
      &tasks::tasksFacility(),
      &eventlog::eventLogFacility(),
      &firewall::firewallFacility(),
      &updates::updatesFacility(),
      &processes::processesFacility(),
      &power::powerFacility(),
      &network::networkFacility(),
      &processes::toolsFacility(),
      &amt::amtFacility(),
      &printers::printersFacility(),
      &netuse::netUseFacility(),
      &files::filesFacility(),
  };
  return kFacilities;
}

const Facility* findFacility(std::string_view name) {
  for (const Facility* f : facilities())
    if (f->name == name) return f;
  return nullptr;
}

}  // namespace kes::machine
