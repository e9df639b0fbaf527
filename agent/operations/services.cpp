// Commands 85 to 93: the services of the served computer through collectors/servicecontrol.h, which acts
// as the calling thread's token (the client's on the rows that impersonate).
#include "agent/operations/computerhandlers.h"
#include "agent/operations/monitorhandlers.h"
#include "collectors/servicecontrol.h"

namespace kes::agent::operations {
namespace {

using Context = MonitorDispatcher::Context;
using ServiceControl = DWORD (*)(const machine::Machine&, std::u16string_view, bool, DWORD);

struct ControlRow {
  std::string_view handler;
  ServiceControl control;
};

// 90 to 93: name, wait flag, time limit.
constexpr ControlRow kControls[] = {
    {"StartService", collectors::StartServiceByName},
    {"StopService", collectors::StopServiceByName},
    {"PauseService", collectors::PauseServiceByName},
    {"ContinueService", collectors::ContinueServiceByName},
};

}  // namespace

void RegisterServiceHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer) {
  dispatcher.Register("ListServices", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const bool drivers = frame.GetDataInt(0) != 0;
    frame.RemoveAllData();
    CoreObjects::ODataObjectList list;
    const DWORD rc = collectors::ListServices(computer, list, drivers);
    if (rc == 0) frame.AddDataObjectList(list, u"inf");
    return rc;
  });

  dispatcher.Register("GetServiceConfiguration", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const std::u16string name = frame.GetDataString(0);
    frame.RemoveAllData();
    collectors::OMacService record;
    const DWORD rc = collectors::ReadServiceConfig(computer, name, record);
    if (rc == 0) frame.AddDataObject(record, u"inf");
    return rc;
  });

  dispatcher.Register("ChangeService", [computer](KesCSFrame& frame, Context&) -> DWORD {
    CoreObjects::ODataObject bag;
    const bool decoded = frame.GetDataObjectByName(u"srv", bag);
    frame.RemoveAllData();
    if (!decoded) return ERROR_INVALID_PARAMETER;
    return collectors::ChangeServiceConfiguration(computer, collectors::OMacService(std::move(bag)));
  });

  dispatcher.Register("DeleteService", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const std::u16string name = frame.GetDataString(0);
    frame.RemoveAllData();
    return collectors::DeleteServiceByName(computer, name);
  });

  dispatcher.Register("RestartService", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const std::u16string name = frame.GetDataString(0);
    const auto limit = static_cast<DWORD>(frame.GetDataInt(1));
    frame.RemoveAllData();
    return collectors::RestartService(computer, name, limit);
  });

  for (const ControlRow& row : kControls)
    dispatcher.Register(row.handler, [computer, control = row.control](KesCSFrame& frame, Context&) -> DWORD {
      const std::u16string name = frame.GetDataString(0);
      const bool wait = frame.GetDataInt(1) != 0;
      const auto limit = static_cast<DWORD>(frame.GetDataInt(2));
      frame.RemoveAllData();
      return control(computer, name, wait, limit);
    });
}

}  // namespace kes::agent::operations
