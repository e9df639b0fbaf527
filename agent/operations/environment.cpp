// Environment variables: listing them, and setting or deleting one as the client, after which the
// session helpers are told (the ID-16 notice).
#include "agent/operations/computerhandlers.h"

#include <string>

#include "collectors/environment.h"
#include "records/inventoryrecords.h"

namespace kes::agent::operations::computer {
namespace {

// Ends the client's impersonation, then tells the helpers of a change that succeeded.
DWORD AfterChange(DWORD rc, std::int32_t session, bool systemVariable, const OperationRequest& request) {
  accounts::revertToSelf();
  if (rc == 0 && request.services.environmentNotice) request.services.environmentNotice(session, systemVariable);
  return rc;
}

}  // namespace

DWORD GetEnvironmentVariables(KesCSFrame& frame, const OperationRequest& request) {
  const bool user = frame.GetDataInt(0) != 0;
  const std::u16string name = user ? frame.GetDataString(1) : std::u16string();
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  const DWORD rc = collectors::ListEnvironmentVariables(request.computer(), user, name, list);
  if (rc == 0) frame.AddDataObjectList(list, u"vars");
  return rc;
}

DWORD SetEnvironmentVariable(KesCSFrame& frame, const OperationRequest& request) {
  CoreObjects::ODataObject given;
  const bool decoded = frame.GetDataObjectByName(u"var", given);
  const std::u16string account = frame.GetDataStringByName(u"usr");
  StartAnswer(frame);
  if (!decoded) return ERROR_INVALID_PARAMETER;
  const collectors::OEnvVariable variable(given);
  const bool system = variable.GetIsSystemVar();
  DWORD rc = 0;
  if (system)
    rc = collectors::SetSystemEnvVariable(request.computer(), variable);
  else if (account.empty())
    rc = ERROR_INVALID_PARAMETER;
  else
    rc = collectors::SetUserEnvVariable(request.computer(), account, variable);
  return AfterChange(rc, frame.session, system, request);
}

DWORD DeleteEnvironmentVariable(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0);
  const bool user = frame.GetDataInt(1) != 0;
  const std::u16string account = frame.GetDataString(2);
  StartAnswer(frame);
  DWORD rc = 0;
  if (name.empty() || (user && account.empty()))
    rc = ERROR_INVALID_PARAMETER;
  else if (user)
    rc = collectors::DeleteUserEnvVariable(request.computer(), account, name);
  else
    rc = collectors::DeleteSystemEnvironmentVariable(request.computer(), name);
  return AfterChange(rc, frame.session, !user, request);
}

}  // namespace kes::agent::operations::computer
