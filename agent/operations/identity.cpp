// Who the computer is on the network: rename, join, leave, the primary DNS suffix. Each runs as a fresh
// copy of the client's token; a change that succeeded with the restart flag set restarts the computer
// at once, forced.
#include "agent/operations/computerhandlers.h"

#include <functional>
#include <string>

#include "collectors/identity.h"
#include "collectors/osinfo.h"
#include "collectors/sessionuser.h"
#include "platform/machine/identity.h"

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

// A change that may check a domain account's password ("DOMAIN\user", a principal name, or a user of
// `domain`): the connection's count and the brake are asked first, and told what the account's gate said
// of the password the change checked there, if it checked one. A workgroup rename, or a join without the
// domain flag, checks none and settles nothing.
DWORD WithCredentials(const OperationRequest& request, std::u16string_view account, std::u16string_view domain,
                      const std::function<DWORD()>& change) {
  if (account.empty()) return change();
  const std::size_t slash = account.find(u'\\');
  const bool principal = slash == std::u16string_view::npos && account.find(u'@') != std::u16string_view::npos;
  const std::u16string_view user = slash != std::u16string_view::npos ? account.substr(slash + 1) : account;
  const std::u16string_view named = slash != std::u16string_view::npos ? account.substr(0, slash)
                                    : principal                         ? std::u16string_view()
                                                                        : domain;
  // The domain's account, whether or not the computer is a member of that domain yet.
  helpers::PasswordRequest admitted(request.guesses, principal || !named.empty()
                                                         ? accounts::domainLogonTarget(user, named)
                                                         : accounts::logonTarget(request.computer(), user, named));
  if (admitted.refused()) return admitted.refused();
  const DWORD rc = change();
  admitted.settleHeard();
  return rc;
}

// The domain the computer is a member of; empty when it is none.
std::u16string JoinedDomain(const machine::Machine& computer) {
  machine::IdentityRecord identity;
  if (machine::ComputerIdentity(computer).read(identity) || identity.joinStatus != NetSetupDomainName) return {};
  return identity.domainName;
}

}  // namespace

DWORD RenameComputer(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0), account = frame.GetDataString(2),
                       password = frame.GetDataString(3);
  const bool domainMember = frame.GetDataInt(1) != 0;
  const std::int32_t restart = frame.GetDataInt(4);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  const DWORD rc = WithCredentials(request, account, JoinedDomain(request.computer()), [&] {
    return collectors::RenameComputer(request.computer(), name, domainMember, account, password);
  });
  return Finish(rc, restart, request);
}

DWORD JoinDomain(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string domain = frame.GetDataString(0), account = frame.GetDataString(2),
                       password = frame.GetDataString(3), unit = frame.GetDataString(4);
  const auto options = static_cast<DWORD>(frame.GetDataInt(1));
  const std::int32_t restart = frame.GetDataInt(5);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  const DWORD rc = WithCredentials(request, account, domain, [&] {
    return collectors::JoinDomain(request.computer(), domain, options, account, password, unit);
  });
  return Finish(rc, restart, request);
}

DWORD LeaveDomain(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string account = frame.GetDataString(0), password = frame.GetDataString(1);
  const std::int32_t restart = frame.GetDataInt(2);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  const DWORD rc = WithCredentials(request, account, JoinedDomain(request.computer()),
                                   [&] { return collectors::UnjoinDomain(request.computer(), account, password); });
  return Finish(rc, restart, request);
}

DWORD SetPrimaryDnsSuffix(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string suffix = frame.GetDataString(0);
  const std::int32_t restart = frame.GetDataInt(1);
  StartAnswer(frame);
  if (const DWORD rc = ActAsClient(request)) return rc;
  return Finish(collectors::SetPrimaryDnsSuffix(request.computer(), suffix), restart, request);
}

}  // namespace kes::agent::operations::computer
