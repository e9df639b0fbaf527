// The agent's server half. CTalkServer_SSocket owns one KesSocket2 and, once authenticated, its client's
// SSPI context and token. CTalkServerConnection is the holder listener and worker threads pass around.
//
// Accepting has two steps, so that no peer can hold the listener: Accept is accept() alone (listener
// thread); Authenticate runs the initial header, the cipher, the ephemeral key exchange when the client
// offers it (what follows then travels under its keys) and the SSPI exchange under the limits of
// HandshakeLimits, on the connection's own thread. Only an authenticated holder carries requests.
//
// The SSPI exchange: the package name ("Negotiate", else "NTLM") goes to the client; tokens go both
// ways, each one message of at most the package's token size; the agent ends with the result marker
// "KES_CS_ERROR_SSPIRESULT" and a 4-byte status (0 authenticated). Authentication succeeds only with a
// complete context whose client ("DOMAIN\user") is an account of the served computer; its token (network
// logon) is what requests run as. The password of the account a client names is not even checked while
// the account is locked out (0x80070775 whatever it is) or while the logon brake holds the peer against
// it (SEC_E_LOGON_DENIED); a failure counts toward both. After a status of 0 the agent sends its 32-byte
// nonce and reads the client's; both ends derive the link's keys from the context's session key, the
// nonces, the header exchange and the key exchange's public values as each saw them, and each end's first
// protected message is "KES_CS_LINK_PROTECTED_1": the agent serves no client whose one fails its check.
//
// Threads: one thread uses a holder at a time, except Disconnect, which any thread may call at any time
// (also twice): it wakes a thread blocked on the connection, and the connection is freed when its last
// user returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/protocol/socket.h"
#include "core/retcode.h"
#include "platform/accounts/token.h"
#include "transport/address.h"
#include "transport/sspi.h"

namespace kes::agent {

// Limits of the handshake before a client is authenticated.
struct HandshakeLimits {
  int headerMs = 3000;   // the initial header
  int stepMs = 5000;     // each SSPI message
  int totalMs = 15000;   // header, cipher and SSPI together
};

// Asked once the client is known (its token on the served computer), before its result is sent: 0 admits
// it, any other status is what the client is sent in place of success, and the connection is not
// authenticated.
using Admission = std::function<HRESULT(const kes::accounts::Token& client)>;

// The markers of the SSPI exchange (23 ASCII bytes, no terminator).
constexpr char kSspiFailed[] = "KES_CS_ERROR_SSPIFAILED";
constexpr char kSspiResult[] = "KES_CS_ERROR_SSPIRESULT";
constexpr std::size_t kMarkerSize = 23;
constexpr char kLinkReady[] = "KES_CS_LINK_PROTECTED_1";
static_assert(sizeof kLinkReady == kMarkerSize + 1);
// How long the agent waits for a client's next request unless set otherwise.
constexpr int kDefaultIdleLimitMs = 30 * 60 * 1000;
// A token longer than the package allows.
constexpr HRESULT kTokenTooLarge = static_cast<HRESULT>(0x800F0028u);

// The address of a connected socket's peer as text; empty when it has none (a Unix socket).
std::string PeerAddressOf(int fd);

class CTalkServer_SSocket {
 public:
  CTalkServer_SSocket() = default;
  virtual ~CTalkServer_SSocket();
  CTalkServer_SSocket(const CTalkServer_SSocket&) = delete;
  CTalkServer_SSocket& operator=(const CTalkServer_SSocket&) = delete;

  // SO_SNDBUF of the socket (-1 when the query fails); 1024 without a socket.
  virtual int GetSendBufferSize() const;
  void Close();
  retcode Listen(const NetworkCom::ONetConnector& connector);
  // accept() alone: kind 2 with the HRESULT of the failure.
  retcode AcceptSocket(std::unique_ptr<CTalkServer_SSocket>& out);
  // Header, cipher and SSPI on an accepted socket, the limits on the socket's clock.
  retcode Authenticate(const HandshakeLimits& limits, const Admission& admit = {});
  // Both steps, as one call.
  retcode Accept(std::unique_ptr<CTalkServer_SSocket>& out, const HandshakeLimits& limits = {});
  bool IsConnected() const { return socket_ && socket_->IsOpen(); }
  // The SSPI exchange on a negotiated socket; every read within stepMs and the deadline.
  retcode sspi_DoAuthentication(int stepMs, const Deadline& deadline, const Admission& admit = {});

  // Clients are the accounts of the whole network, no token made: a server outside the network's
  // computers (the central server) serves them by name. Each is asked of the store that keeps it (the
  // directory, or the computer its domain names) whether it may log on, a locked-out one before its
  // password is checked, and a wrong password counts there; a peer that keeps failing against an account
  // is held back by the process's logon brake.
  void SetNoClientToken(bool on) { noClientToken_ = on; }
  KesSocket2* Socket() const { return socket_.get(); }
  const kes::accounts::TokenPtr& ClientToken() const { return token_; }
  const std::u16string& ClientName() const { return clientName_; }
  // The package the exchange used ("Negotiate" or "NTLM").
  const std::u16string& Package() const { return package_; }
  // After a failed exchange in which the client sent a token: the account it tried ("DOMAIN\user", empty
  // when no message named one), for the agent's line about the failed logon.
  bool LogonAttempted() const { return logonAttempted_; }
  const std::u16string& AttemptedAccount() const { return attempted_; }

 private:
  DWORD SendMarker(const char* marker, HRESULT status);
  HRESULT StartLink(const std::vector<std::uint8_t>& sessionKey, int stepMs, const Deadline& deadline);

  std::unique_ptr<KesSocket2> socket_;
  NetworkCom::Sspi::Credentials credentials_;
  NetworkCom::Sspi::Context context_;
  kes::accounts::TokenPtr token_;
  std::u16string clientName_, package_, attempted_;
  bool logonAttempted_ = false;
  bool noClientToken_ = false;
};

class CTalkServerConnection {
 public:
  CTalkServerConnection() = default;
  ~CTalkServerConnection() { Disconnect(); }
  CTalkServerConnection(const CTalkServerConnection&) = delete;
  CTalkServerConnection& operator=(const CTalkServerConnection&) = delete;

  // Kind 2 with the HRESULT of the listen result.
  retcode Listen(const NetworkCom::ONetConnector& connector);
  // The port a listening holder took (useful with port 0).
  std::uint16_t LocalPort() const;
  // accept() alone (listener thread): a holder owning the accepted, not yet authenticated connection.
  retcode Accept(std::unique_ptr<CTalkServerConnection>& out);
  // Header, cipher and SSPI under the limits (the connection's own thread). On failure the holder is
  // disconnected; the result says why (its HRESULT form is the status the client was sent).
  retcode Authenticate(const HandshakeLimits& limits = {}, const Admission& admit = {});
  // Accept and Authenticate in one, on the calling thread.
  retcode AcceptConnection(std::unique_ptr<CTalkServerConnection>& out, const HandshakeLimits& limits = {});
  void Disconnect();
  // Lets go of a connection handed to another process (DuplicateSocket): this holder's handle closes,
  // the connection itself goes on there.
  void Release();
  bool IsConnected() const;
  bool IsAuthenticated() const;
  // The peer's address as text ("127.0.0.2", "::1"); empty when unknown.
  std::string PeerAddress() const;
  // After a failed Authenticate: whether the client tried to log on, and as whom (see CTalkServer_SSocket).
  bool LogonAttempted() const { return logonAttempted_; }
  const std::u16string& AttemptedAccount() const { return attempted_; }

  // The calling thread acts as the client until RevertClient; with an out token, the client's token.
  HRESULT ImpersonateClient(kes::accounts::TokenPtr* token = nullptr);
  void RevertClient();
  std::u16string ClientName() const;

  // Results are HRESULTs; 0x800708CA without a connection. A failed Send, Receive, SendBytes or ReadBytes
  // disconnects the holder.
  HRESULT Send(const void* data, std::uint32_t size, int compress);
  // Bytes the caller gives up: packed and enciphered where they are (KesSocket2::SendMsgInPlace).
  HRESULT Send(std::span<std::uint8_t> bytes, int compress);
  HRESULT Receive(std::vector<std::uint8_t>& out);
  HRESULT SendBytes(const void* data, std::uint32_t size);
  HRESULT ReadBytes(void* buffer, std::uint32_t size);
  // fd -1: the count 0 alone. Waits for the client's acknowledgement after each chunk.
  HRESULT SendFile(int fd);
  HRESULT ReceiveFile(int fd);
  bool DuplicateSocket(std::uint32_t processId, std::vector<std::uint8_t>& record);
  // The link's counters as a helper that used the connection in between left them (its hand-over record).
  bool CatchUp(const std::vector<std::uint8_t>& record);
  // The largest message Receive takes after authentication (64 MiB unless set).
  void SetMaxMessage(std::uint32_t bytes);
  // Where receiving and decoding messages, and the frames and answers made for them, take their memory
  // from, and under which account; what the last received message's share becomes, and its end
  // (KesSocket2).
  void SetMessageBudget(std::shared_ptr<MessageBudget> budget, const std::u16string& account, bool admin = false);
  bool HoldMessage(std::size_t bytes);
  void ReleaseMessage();
  // How long Receive waits for the client's next request (30 minutes unless set; -1 without limit).
  void SetIdleLimit(int ms) { idleLimitMs_ = ms; }
  // For whoever waits for the client's next bytes outside Receive (poll, an epoll set): the descriptor,
  // and in `hold` what keeps it open until let go, so that a Disconnect meanwhile only shuts the
  // connection down and the waiter sees its end instead of a closed or reused descriptor. -1 without a
  // connection. Nothing is read ahead of Receive, so a descriptor with nothing to read means no request.
  int Watch(std::shared_ptr<const void>& hold) const;
  // How long a request may take to arrive once it has begun (60 s unless set), from authentication on.
  void SetMessageLimit(int ms) { messageLimitMs_ = ms; }
  // How long a send may make no progress before the connection ends (KesSocket2::SetSendLimit).
  void SetSendLimit(int ms);
  // The largest message Receive takes now.
  std::uint32_t MaxMessage() const { return maxMessage_; }

 private:
  std::shared_ptr<CTalkServer_SSocket> Current() const;
  // Takes the connection out of the holder.
  std::shared_ptr<CTalkServer_SSocket> Detach();
  HRESULT Failed(HRESULT result);

  mutable std::mutex lock_;
  std::shared_ptr<CTalkServer_SSocket> connection_;
  bool listening_ = false;
  bool authenticated_ = false;
  std::uint32_t maxMessage_ = kDefaultMaxMessage;
  int idleLimitMs_ = kDefaultIdleLimitMs;
  int messageLimitMs_ = kDefaultMessageLimitMs;
  bool logonAttempted_ = false;  // set by Authenticate on its own thread, before anyone reads it
  std::u16string attempted_;
};

}  // namespace kes::agent
