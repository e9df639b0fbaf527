// The security packages the system authenticates with, over GSSAPI: "Negotiate" is SPNEGO and "NTLM"
// is NTLM (Debian's gss-ntlmssp, which checks users against the file NTLM_USER_FILE names). Results
// are the security status codes the system knows (SEC_E_*). Impersonation does not change the Linux
// user: it makes the authenticated client the calling thread's client identity until reverted.
// Credentials and contexts belong to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NetworkCom::Sspi {

using SecurityStatus = std::int32_t;

constexpr SecurityStatus SEC_E_OK = 0;
constexpr SecurityStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SecurityStatus SEC_E_INVALID_HANDLE = std::int32_t(0x80090301u);
constexpr SecurityStatus SEC_E_TARGET_UNKNOWN = std::int32_t(0x80090303u);
constexpr SecurityStatus SEC_E_INTERNAL_ERROR = std::int32_t(0x80090304u);
constexpr SecurityStatus SEC_E_SECPKG_NOT_FOUND = std::int32_t(0x80090305u);
constexpr SecurityStatus SEC_E_INVALID_TOKEN = std::int32_t(0x80090308u);
constexpr SecurityStatus SEC_E_NO_IMPERSONATION = std::int32_t(0x8009030Bu);
constexpr SecurityStatus SEC_E_LOGON_DENIED = std::int32_t(0x8009030Cu);
constexpr SecurityStatus SEC_E_NO_CREDENTIALS = std::int32_t(0x8009030Eu);
constexpr SecurityStatus SEC_E_CONTEXT_EXPIRED = std::int32_t(0x80090317u);
constexpr SecurityStatus SEC_E_INCOMPLETE_MESSAGE = std::int32_t(0x80090318u);
constexpr SecurityStatus SEC_E_BUFFER_TOO_SMALL = std::int32_t(0x80090321u);

// Largest token the exchanges carry.
constexpr std::size_t kMaxToken = 12000;

// A logon for outbound credentials: with the password, or with its NT hash (32 hex digits, as the user
// file keeps it) when one is given. Both are overwritten when the identity goes.
struct Identity {
  std::u16string user, domain, password;
  std::string ntHash;
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();
};

// The package's name as the system reports it, or SEC_E_SECPKG_NOT_FOUND.
SecurityStatus QueryPackage(const std::u16string& name, std::u16string& reported);

class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { Free(); }

  // Inbound credentials accept clients; outbound ones log on as the identity (the process's own
  // logon without one).
  SecurityStatus Acquire(const std::u16string& package, bool inbound, const Identity* identity);
  void Free();
  bool IsSet() const { return handle_ != nullptr; }

 private:
  friend class Context;
  void* handle_ = nullptr;
  const void* mechanism_ = nullptr;
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { Delete(); }

  // One client step: no input on the first. SEC_I_CONTINUE_NEEDED while the exchange goes on.
  SecurityStatus Initialize(Credentials& credentials, const std::u16string& target,
                            const std::vector<std::uint8_t>* input, std::vector<std::uint8_t>& output);
  // One server step; the first starts a new context.
  SecurityStatus Accept(Credentials& credentials, const std::vector<std::uint8_t>& input, bool first,
                        std::vector<std::uint8_t>& output);
  void Delete();
  bool IsSet() const { return handle_ != nullptr; }
  // The last step finished the handshake: this side has authenticated its peer as far as the package can.
  bool IsComplete() const { return complete_; }
  // The client an accepted, complete context authenticated ("DOMAIN\user"); empty otherwise.
  const std::u16string& ClientName() const { return client_; }
  // The session key a complete context shares with its peer (both ends get the same bytes);
  // SEC_E_INVALID_HANDLE before completion, SEC_E_INTERNAL_ERROR when the package keeps it to itself.
  SecurityStatus SessionKey(std::vector<std::uint8_t>& out) const;

 private:
  void* handle_ = nullptr;
  bool complete_ = false;
  std::u16string client_;
};

// The client identity the calling thread acts for; empty when it impersonates nobody.
std::u16string ImpersonatedClient();
void SetImpersonatedClient(const std::u16string& client);

namespace SspiTesting {
// Makes a package look not installed.
void HidePackage(const std::u16string& name, bool hidden);
}  // namespace SspiTesting

}  // namespace NetworkCom::Sspi
