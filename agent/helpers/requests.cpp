#include "agent/helpers/requests.h"

#include "agent/helpers/fileops.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "platform/accounts/logonbrake.h"

namespace kes::agent::helpers {
namespace {

void Refuse(KesCSFrame_Base& frame, DWORD code) {
  frame.RemoveAllData();
  frame.SetWin32Result(code);
}

}  // namespace

DWORD AdmitPasswordRequest(PasswordGuesses* guesses, const accounts::LogonTarget& target) {
  if (guesses && guesses->spent()) return ERROR_ACCESS_DENIED;
  // A name no store keeps is no account to guess: refused as a wrong password, counted on the connection
  // and nowhere else.
  if (!target.kept) {
    if (guesses) ++guesses->wrong;
    return ERROR_LOGON_FAILURE;
  }
  // A locked-out account answers so whatever the password.
  if (target.lockedOut) return ERROR_ACCOUNT_LOCKED_OUT;
  const std::string peer = guesses ? guesses->peer : std::string();
  return accounts::LogonBrake::shared().admit(peer, target.key) ? ERROR_LOGON_FAILURE : ERROR_SUCCESS;
}

PasswordRequest::PasswordRequest(PasswordGuesses* guesses, accounts::LogonTarget target)
    : guesses_(guesses), target_(std::move(target)), refused_(AdmitPasswordRequest(guesses, target_)) {
  if (!refused_) hearing_.emplace(guesses_ ? guesses_->peer : std::string(), target_.key);
}

PasswordRequest::~PasswordRequest() = default;

void PasswordRequest::settle(DWORD rc) {
  if (!hearing_) return;
  using Verdict = accounts::BrakeHearing::Verdict;
  // A password checked in another process (a session helper) reaches the brake as that gate's answer.
  if (!hearing_->heard())
    hearing_->tell(rc == ERROR_SUCCESS         ? Verdict::Right
                   : rc == ERROR_LOGON_FAILURE ? Verdict::Wrong
                                               : Verdict::Withdrawn);
  settleHeard();
}

void PasswordRequest::settleHeard() {
  if (!hearing_) return;
  using Verdict = accounts::BrakeHearing::Verdict;
  // Untold, no password of the account was checked.
  hearing_->tell(Verdict::Withdrawn);
  // The connection's guesses count what the brake heard: an account held unheard costs it none.
  if (guesses_ && hearing_->verdict() == Verdict::Wrong) ++guesses_->wrong;
  hearing_.reset();
}

DWORD LogonForPeer(const machine::Machine& computer, std::u16string_view userSpec, std::u16string_view password,
                   PasswordGuesses* guesses, accounts::TokenPtr& token) {
  token.reset();
  if (userSpec.empty()) return ERROR_INVALID_PARAMETER;
  PasswordRequest request(guesses, collectors::LogonTargetByName(computer, userSpec));
  if (request.refused()) return request.refused();
  const DWORD rc = collectors::LogonUserByName(computer, userSpec, password, token);
  request.settle(rc);
  return rc;
}

bool NamesOtherSession(const KesCSFrame_Base& frame) {
  return frame.session != -1 && static_cast<DWORD>(frame.session) != collectors::GetOwnTokenSessionId();
}

void ServeRunAsFileRequest(const machine::Machine& computer, KesServerUIProxy& proxy, KesCSFrame_Base& frame,
                           const accounts::TokenPtr& client, bool clientIsAdmin, PasswordGuesses* guesses) {
  const bool otherSession = NamesOtherSession(frame);
  const RunAsRequest request = ReadRunAsRequest(frame);
  // No identity is defined for another type: nothing runs.
  if (request.type < 0 || request.type > 3) return Refuse(frame, ERROR_INVALID_PARAMETER);
  if (request.type <= 1 && !clientIsAdmin) return Refuse(frame, ERROR_ACCESS_DENIED);
  accounts::TokenPtr token;
  if (request.type == 3)
    if (const DWORD rc = LogonForPeer(computer, request.user, request.password, guesses, token))
      return Refuse(frame, rc);
  if (request.type == 2) {
    if (!client) return Refuse(frame, ERROR_ACCESS_DENIED);
    token = client;
  }
  if (request.type == 1) {
    proxy.ForwardRequestToSessionServer(frame, nullptr, true, kHelperLimitMs);
    return;
  }
  if (otherSession) {
    if (request.type == 0) proxy.ForwardRequestToSessionServer(frame, nullptr, false, kHelperLimitMs);
    else proxy.ForwardRequestToSessionServerAs(frame, nullptr, token, kHelperLimitMs);
    return;
  }
  // Type 0 acts as the agent itself.
  const accounts::ScopedImpersonation as(request.type == 0 ? nullptr : token);
  AnswerRunAsOperation(computer, frame);
}

Forwarded ServeFileTransfer(const machine::Machine& computer, KesServerUIProxy& proxy, KesCSFrame_Base& frame,
                            CTalkServerConnection* connection, const accounts::TokenPtr& client, DWORD limitMs) {
  const std::int32_t id = frame.ID;
  const bool bytes = id == 84 || id == 96;
  ChunkLink link;
  if (connection) {
    link.send = [connection](int fd) { return connection->SendFile(fd); };
    link.receive = [connection](int fd) { return connection->ReceiveFile(fd); };
  }
  if (!client) {
    Refuse(frame, ERROR_ACCESS_DENIED);
    if (bytes && connection) PassOverChunks(id, link);
    return {};
  }
  // Another session's helper acts as the client too, as for run-as type 2: naming a session lends no
  // one the rights of its SYSTEM.
  if (NamesOtherSession(frame) && collectors::IsSessionInteractive(computer, static_cast<DWORD>(frame.session))) {
    RemoveReservedItems(frame);
    // The wait on the helper holds the frame as it goes, not what came with it.
    if (connection) connection->HoldMessage(frame.Held());
    Forwarded sent = proxy.ForwardRequestToSessionServerAs(frame, bytes ? connection : nullptr, client, limitMs);
    // A helper that never had the connection left its stream where the client's request put it.
    if (bytes && connection && !sent.passed) PassOverChunks(id, link);
    return sent;
  }
  const accounts::ScopedImpersonation as(client);
  if (!bytes) {
    PrepareFileTransfer(computer, frame);
    return {};
  }
  if (!connection) {
    Refuse(frame, ERROR_NOT_CONNECTED);
    return {};
  }
  TransferFile(computer, frame, link);
  return {};
}

void ServeEnvironmentNotice(KesServerUIProxy& proxy, KesCSFrame_Base& frame) {
  if (frame.Items().size() == 1 && frame.GetDataInt(0) != 0) return proxy.RunRequestInAllSessions(frame, false, false);
  proxy.ForwardRequestToSessionServer(frame, nullptr, false, kHelperLimitMs);
}

}  // namespace kes::agent::helpers
