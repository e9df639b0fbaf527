// Authentication layers. CNetCom_Auth_UID sends a user's credentials record to the peer, which keeps
// it for its owner to check. CNetCom_Auth_SSPI runs an SSPI handshake ("Negotiate", else "NTLM")
// in which the client logs on with the credentials given to it (or the process's own logon) and the
// accepting side learns who the client is and can act for it (Impersonate). A layer is used by one
// thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "transport/layer.h"
#include "transport/sspi.h"

namespace NetworkCom::Support {

class CNetCom_Auth_UID : public CNetCom_Authenticate {
 public:
  std::uint8_t GetLayerType() override { return 2; }
  // Client: step 0 sends the credentials ("ACR"); step 1 takes the verdict ("AR", a result text).
  // Server: step 1 keeps the credentials and answers "2|0|".
  retcode Negotiate(bool isClient, int step, CNetComPacket& clientToServer, CNetComPacket& serverToClient,
                    int& nextAction) override;
  // Kept only when "uid" is not empty; the target name is not used.
  void SetCredentials(const std::u16string& targetName, const OCredentials& credentials) override;
  retcode Impersonate() override { return retcode::FromHRESULT(ERROR_NOT_SUPPORTED); }
  void RevertImpersonation() override {}
  OCredentials GetCredentials() override { return kept_; }

 private:
  OCredentials kept_;
};

class CNetCom_Auth_SSPI : public CNetCom_Authenticate {
 public:
  ~CNetCom_Auth_SSPI() override;

  std::uint8_t GetLayerType() override { return 1; }
  // Server: step 0 names the package ("AP") and its status ("AR"); then both sides pass tokens
  // ("ACX") with their status ("AR") until the context is complete. A side that fails sends its
  // status, so both end with it. Success needs a complete context on this side, whatever the peer says.
  retcode Negotiate(bool isClient, int step, CNetComPacket& clientToServer, CNetComPacket& serverToClient,
                    int& nextAction) override;
  // The target's host name and the logon ("uid" domain\user, "pwd"); an empty "uid" means the
  // process's own logon.
  void SetCredentials(const std::u16string& targetName, const OCredentials& credentials) override;
  // On the accepting side, once the handshake is complete: the client becomes the calling thread's
  // client identity (Sspi::ImpersonatedClient). Kind 2 code 50 without a context or while the layer is
  // not active (the connection's negotiation failed or the connection ended).
  retcode Impersonate() override;
  void RevertImpersonation() override;
  OCredentials GetCredentials() override { return OCredentials(); }

  // The package the handshake uses, once the server named it.
  const std::u16string& GetPackage() const { return package_; }
  // The authenticated client ("DOMAIN\user") on the accepting side.
  std::u16string GetClientName() const { return context_.ClientName(); }

 private:
  void ResetContext();
  void FreeIdentity();
  void BuildIdentity(const std::u16string& user, const std::u16string& domain, const std::u16string& password);
  Sspi::SecurityStatus ClientStep(const std::vector<std::uint8_t>* input, std::vector<std::uint8_t>& output);
  Sspi::SecurityStatus ServerStep(const std::vector<std::uint8_t>& input, bool first,
                                  std::vector<std::uint8_t>& output);
  // This side's status and token into its packet, and what the driver does next.
  retcode Answer(Sspi::SecurityStatus status, const std::vector<std::uint8_t>& output, CNetComPacket& mine,
                 int& nextAction);
  // A step after the first: reads the peer's status and token, answers with this side's.
  retcode ContinueStep(bool isClient, bool first, CNetComPacket& peer, CNetComPacket& mine, int& nextAction);

  std::u16string package_;
  std::u16string target_;
  Sspi::Credentials credentials_;
  Sspi::Context context_;
  std::unique_ptr<Sspi::Identity> identity_;
};

}  // namespace NetworkCom::Support
