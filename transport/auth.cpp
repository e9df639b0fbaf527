#include "transport/auth.h"

#include "core/trace.h"
#include "transport/packet.h"

namespace NetworkCom::Support {

namespace {

using Sspi::SecurityStatus;

retcode Success() { return retcode::FromHRESULT(0); }
retcode NegotiationFailed() { return retcode::Make(RCK_NETWORK, 1); }

// "AR" carries 0 for any status that is not a failure.
std::uint32_t Reported(SecurityStatus status) { return status < 0 ? std::uint32_t(status) : 0u; }

// A failed status as a result. Kind 2 passes a code whose low half is zero as success, and such a code,
// chosen by a peer or not, must not end a handshake well.
retcode Failure(SecurityStatus status) {
  retcode result = retcode::FromHRESULT(status);
  return result.IsSuccess() ? retcode::FromHRESULT(Sspi::SEC_E_INTERNAL_ERROR) : result;
}

void WriteStatus(CNetComPacket& packet, SecurityStatus status) {
  std::uint32_t value = Reported(status);
  packet.AddEntry(&value, 4, "AR");
}

}  // namespace

retcode CNetCom_Auth_UID::Negotiate(bool isClient, int step, CNetComPacket& clientToServer,
                                    CNetComPacket& serverToClient, int& nextAction) {
  retcode result = Success();
  nextAction = NA_FINISHED;
  if (step == 0) {
    if (isClient)
      clientToServer.AddDataObject(kept_, "ACR");
    else
      kept_ = OCredentials();
    nextAction = NA_SEND_AND_WAIT;
  } else if (step == 1 && !isClient) {
    result = retcode::FromHRESULT(ERROR_INVALID_DATA);
    OCredentials received;
    if (clientToServer.GetDataObject("ACR", received)) {
      kept_ = received;
      // The verdict in the form the client reads: a result text.
      serverToClient.AddRetcode(Success(), "AR");
      result = Success();
    }
    nextAction = NA_SEND_AND_FINISH;
  } else if (step == 1) {
    if (!serverToClient.GetRetcode("AR", result)) result = retcode::FromHRESULT(ERROR_INVALID_DATA);
  }
  return result;
}

void CNetCom_Auth_UID::SetCredentials(const std::u16string&, const OCredentials& credentials) {
  if (!credentials.GetUid().empty()) kept_ = credentials;
}

CNetCom_Auth_SSPI::~CNetCom_Auth_SSPI() {
  RevertImpersonation();
  ResetContext();
  FreeIdentity();
}

void CNetCom_Auth_SSPI::ResetContext() {
  context_.Delete();
  credentials_.Free();
  package_.clear();
}

void CNetCom_Auth_SSPI::FreeIdentity() { identity_.reset(); }

void CNetCom_Auth_SSPI::BuildIdentity(const std::u16string& user, const std::u16string& domain,
                                      const std::u16string& password) {
  FreeIdentity();
  if (user.empty()) return;
  identity_ = std::make_unique<Sspi::Identity>();
  identity_->user = user;
  identity_->domain = domain;
  identity_->password = password;
}

void CNetCom_Auth_SSPI::SetCredentials(const std::u16string& targetName, const OCredentials& credentials) {
  ResetContext();
  FreeIdentity();
  target_ = targetName;
  if (credentials.GetUid().empty()) return;
  std::u16string domain, user;
  credentials.splitUid(domain, user);
  std::u16string password = credentials.GetPwd();
  BuildIdentity(user, domain, password);
  std::fill(password.begin(), password.end(), u'\0');
}

SecurityStatus CNetCom_Auth_SSPI::ClientStep(const std::vector<std::uint8_t>* input,
                                              std::vector<std::uint8_t>& output) {
  if (!input) {
    SecurityStatus status = credentials_.Acquire(package_, false, identity_.get());
    if (status < 0) return status;
  }
  return context_.Initialize(credentials_, target_, input, output);
}

SecurityStatus CNetCom_Auth_SSPI::ServerStep(const std::vector<std::uint8_t>& input, bool first,
                                              std::vector<std::uint8_t>& output) {
  return context_.Accept(credentials_, input, first, output);
}

retcode CNetCom_Auth_SSPI::Answer(SecurityStatus status, const std::vector<std::uint8_t>& output,
                                  CNetComPacket& mine, int& nextAction) {
  // A step that gives the peer nothing more to answer ends the exchange, and only a complete context
  // may end it well: otherwise nobody was authenticated.
  if (status >= 0 && output.empty() && !context_.IsComplete()) status = Sspi::SEC_E_INCOMPLETE_MESSAGE;
  retcode result = Success();
  if (status < 0) {
    result = Failure(status);
    nextAction = NA_SEND_AND_FINISH;
  } else if (!output.empty()) {
    mine.AddEntry(output.data(), std::uint32_t(output.size()), "ACX");
    nextAction = NA_SEND_AND_WAIT;
  } else {
    nextAction = NA_SEND_AND_FINISH;
  }
  WriteStatus(mine, status);
  return result;
}

retcode CNetCom_Auth_SSPI::ContinueStep(bool isClient, bool first, CNetComPacket& peer, CNetComPacket& mine,
                                        int& nextAction) {
  nextAction = NA_FINISHED;
  std::uint32_t peerStatus = 0;
  if (!peer.GetEntryUInt32("AR", peerStatus)) return NegotiationFailed();
  if (peerStatus != 0) return Failure(SecurityStatus(peerStatus));
  std::vector<std::uint8_t> token(Sspi::kMaxToken);
  std::uint32_t size = std::uint32_t(token.size());
  std::vector<std::uint8_t> output;
  SecurityStatus status;
  if (peer.GetBytes("ACX", token.data(), size)) {
    token.resize(size);
    status = isClient ? ClientStep(&token, output) : ServerStep(token, first, output);
  } else if (size > 0) {
    status = Sspi::SEC_E_INVALID_TOKEN;  // larger than any token the exchange carries
  } else if (context_.IsComplete()) {
    return Success();  // the peer took our last token and owes nothing more
  } else {
    status = Sspi::SEC_E_INCOMPLETE_MESSAGE;
  }
  return Answer(status, output, mine, nextAction);
}

retcode CNetCom_Auth_SSPI::Negotiate(bool isClient, int step, CNetComPacket& clientToServer,
                                     CNetComPacket& serverToClient, int& nextAction) {
  nextAction = NA_FINISHED;
  retcode result;
  if (!isClient && step == 0) {
    ResetContext();
    nextAction = NA_SEND_AND_FINISH;
    std::u16string package;
    SecurityStatus status = Sspi::QueryPackage(u"Negotiate", package);
    if (status == Sspi::SEC_E_SECPKG_NOT_FOUND) status = Sspi::QueryPackage(u"NTLM", package);
    if (status >= 0) status = credentials_.Acquire(package, true, nullptr);
    if (status >= 0) {
      package_ = package;
      serverToClient.AddText(package_, "AP");
      nextAction = NA_SEND_AND_WAIT;
    } else {
      DebugTrace(u"sspi_DoAuthentication returning failed message to client: %u...", std::uint32_t(status));
    }
    WriteStatus(serverToClient, status);
    // A server that cannot authenticate fails with its client rather than let it in unnamed.
    result = status >= 0 ? Success() : Failure(status);
  } else if (isClient && step == 0) {
    std::uint32_t serverStatus = 0;
    std::u16string package;
    if (!serverToClient.GetEntryUInt32("AR", serverStatus)) {
      result = NegotiationFailed();
    } else if (serverStatus != 0) {
      result = Failure(SecurityStatus(serverStatus));
    } else if (!serverToClient.GetText("AP", package) || package.empty() || package.size() > 256) {
      result = NegotiationFailed();
    } else {
      package_ = package;
      std::vector<std::uint8_t> output;
      result = Answer(ClientStep(nullptr, output), output, clientToServer, nextAction);
    }
  } else {
    result = isClient ? ContinueStep(true, false, serverToClient, clientToServer, nextAction)
                      : ContinueStep(false, step == 1, clientToServer, serverToClient, nextAction);
  }
  // Whatever the steps and the peer said, an exchange that ends here ends well only with a complete
  // context on this side.
  if (result.IsSuccess() && nextAction != NA_SEND_AND_WAIT && !context_.IsComplete())
    return retcode::FromHRESULT(Sspi::SEC_E_INCOMPLETE_MESSAGE);
  return result;
}

retcode CNetCom_Auth_SSPI::Impersonate() {
  // The context outlives its connection: once the negotiation failed further on or the connection
  // ended, the client it names is no longer the one at the other end.
  if (!context_.IsSet() || !IsLayerActive()) return retcode::FromHRESULT(ERROR_NOT_SUPPORTED);
  if (context_.ClientName().empty()) return retcode::FromHRESULT(Sspi::SEC_E_NO_IMPERSONATION);
  Sspi::SetImpersonatedClient(context_.ClientName());
  return Success();
}

void CNetCom_Auth_SSPI::RevertImpersonation() {
  if (context_.IsSet() && Sspi::ImpersonatedClient() == context_.ClientName()) Sspi::SetImpersonatedClient(u"");
}

}  // namespace NetworkCom::Support
