// Who the computer is on the network: rename, join, leave, the primary DNS suffix. Each runs as a fresh
// copy of the client's token; a change that succeeded with the restart flag set restarts the computer
// at once, forced.
#include "agent/operations/computerhandlers.h"

#include <string>

#include "collectors/identity.h"
#include "collectors/osinfo.h"
#include "collectors/sessionuser.h"

namespace kes::agent::operations::computer {
namespace {

// Impersonates a fresh copy of the client's token for the change: its Win32 code, 5 without a token.
DWORD ActAsClient(const OperationRequest& request) {
  accounts::TokenPtr token = request.clientToken;
  if (!token) return ERROR_ACCESS_DENIED;
  return collectors::ImpersonateWithToken(token);
}

DWORD Finish(DWORD rc, std::int32_t restart, const OperationRequest& request) {
  accounts::revertToSelf();
  if (rc == 0 && restart != 0) collectors::RebootComputer(request.computer(), true);
  return rc;
}

}  // namespace

DWORD RenameComputer(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0), account = frame.GetDataString(2),
                       password = frame.GetDataString(3);
  const bool domainMember = frame.GetDataInt(1) != 0;
  const std::int32_t restart = frame.GetDataInt(4);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  return Finish(collectors::RenameComputer(request.computer(), name, domainMember, account, password), restart, request);
}

DWORD JoinDomain(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string domain = frame.GetDataString(0), account = frame.GetDataString(2),
                       password = frame.GetDataString(3), unit = frame.GetDataString(4);
  const auto options = static_cast<DWORD>(frame.GetDataInt(1));
  const std::int32_t restart = frame.GetDataInt(5);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  return Finish(collectors::JoinDomain(request.computer(), domain, options, account, password, unit), restart, request);
}

DWORD LeaveDomain(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string account = frame.GetDataString(0), password = frame.GetDataString(1);
  const std::int32_t restart = frame.GetDataInt(2);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  return Finish(collectors::UnjoinDomain(request.computer(), account, password), restart, request);
}

DWORD SetPrimaryDnsSuffix(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string suffix = frame.GetDataString(0);
  const std::int32_t restart = frame.GetDataInt(1);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  return Finish(collectors::SetPrimaryDnsSuffix(request.computer(), suffix), restart, request);
}

}  // namespace kes::agent::operations::computer
