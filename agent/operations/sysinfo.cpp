// The computer as a whole: memory, processors, the operating-system and agent records, the logged-on
// user and sessions, and automatic logon.
#include "agent/operations/computerhandlers.h"

#include <string>
#include <vector>

#include "collectors/agentinfo.h"
#include "collectors/environment.h"
#include "collectors/firewall.h"
#include "collectors/hardware.h"
#include "collectors/osinfo.h"
#include "platform/machine/identity.h"
#include "collectors/sessions.h"
#include "records/inventoryrecords.h"

namespace kes::agent::operations::computer {
namespace {

namespace op = Services::KCoS::Operator;

constexpr KES_SETTING_UID kProductTypeSetting = 43;

bool FirewallOn(const machine::Machine& computer) {
  collectors::CWFirewallSettings firewall(computer);
  bool on = false;
  if (Failed(firewall.Initialize()) || Failed(firewall.IsFirewallOn(on))) return false;
  return on;
}

}  // namespace

DWORD GetMemoryInformation(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  op::OMacMemoryInfo record;
  const HRESULT hr = collectors::CollectMemoryInfo(request.computer(), record);
  if (!Failed(hr)) frame.AddDataObject(record, u"inf");
  return static_cast<DWORD>(hr);
}

DWORD GetProcessors(KesCSFrame& frame, const OperationRequest& request) {
  const bool useWmi = frame.GetDataInt(0) != 0;
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  const HRESULT hr = collectors::CollectProcessors(request.computer(), list, useWmi);
  if (!Failed(hr)) frame.AddDataObjectList(list, u"inf");
  return static_cast<DWORD>(hr);
}

DWORD GetOsInformation(KesCSFrame& frame, const OperationRequest& request) {
  const bool extended = frame.GetDataInt(0) != 0;
  StartAnswer(frame);
  op::OOSInfoSnapshot record;
  // The firewall flag asks for the version the record has just read.
  const machine::IdentityReading reading(request.computer());
  if (const DWORD damaged = collectors::BuildOsInfoRecord(request.computer(), record, extended))
    return static_cast<DWORD>(HRESULT_FROM_WIN32(damaged));
  record.SetIsFWon(FirewallOn(request.computer()) ? 1 : 0);
  frame.AddDataObject(record, u"osinfo");
  return 0;
}

DWORD GetAgentInformation(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  IKesCentral* settings = request.services.settings;
  const int productType = settings ? settings->GetSettingInt(kProductTypeSetting, nullptr) : -1;
  op::OAgentInstallInfo record;
  collectors::BuildAgentInstallInfo(request.computer(), productType, record);
  frame.AddDataObject(record, u"inf");
  return 0;
}

DWORD GetLoggedOnUser(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  std::u16string name;
  const DWORD rc = collectors::GetLoggedOnUser(request.computer(), name, static_cast<DWORD>(-1));
  if (rc == 0) frame.AddDataString(std::u16string_view(name));
  return rc;
}

DWORD GetLoggedOnSessions(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  std::vector<collectors::TS_SESSION_INFO> sessions;
  const DWORD rc = collectors::GetLoggedOnSessions(request.computer(), sessions);
  for (const collectors::TS_SESSION_INFO& session : sessions)
    frame.AddDataString(std::u16string_view(collectors::FormatSessionLine(session)));
  return rc;
}

DWORD AutomaticLogon(KesCSFrame& frame, const OperationRequest& request) {
  const bool query = frame.GetDataIntByName(u"query", 0) != 0;
  const bool set = frame.GetDataIntByName(u"set", 0) != 0;
  const std::int32_t preventOnce = frame.GetDataIntByName(u"preventOnce", 0);
  CoreObjects::ODataObject given;
  const bool decoded = set && frame.GetDataObjectByName(u"inf", given);
  StartAnswer(frame);
  if (query) {
    op::OWAutoLoginInfo info;
    const DWORD rc = collectors::QueryAutoLogon(request.computer(), info);
    if (rc == 0) frame.AddDataObject(info, u"inf");
    return rc;
  }
  if (set) {
    if (!decoded) return ERROR_INVALID_PARAMETER;
    return collectors::ApplyAutoLogon(request.computer(), op::OWAutoLoginInfo(given));
  }
  collectors::PreventNextAutoLogon(request.computer(), preventOnce != 0);
  return 0;
}

}  // namespace kes::agent::operations::computer
