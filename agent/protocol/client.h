// AgentClient: the administrator's end of an agent connection, shared by agentcall, KesBase's agent link,
// Toolwright and Probewright. It connects to an agent by computer name (its entry in the network root's
// `addresses`) or by host and port, negotiates a cipher, runs the ephemeral key exchange under whose keys
// the logon travels, authenticates with SSPI as a named account or as the process's own identity, and
// then exchanges frames, file chunks and raw blocks.
// One AgentClient is one connection, used by one thread at a time; Disconnect may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/frame.h"
#include "agent/protocol/socket.h"
#include "transport/sspi.h"

namespace kes::agent {

enum class AgentCipher { kBest, kNone, kRc4, kAes, kBuiltin };
// "best", "none", "rc4", "aes", "builtin"; false for another text.
bool ParseAgentCipher(std::string_view text, AgentCipher& out);

// Who the client authenticates as. Without a user, the process's own account (its token's domain and
// name) with its password from gss-ntlmssp's user file; when the file does not hold it, the logon fails
// with SEC_E_NO_CREDENTIALS (never as another account of the file).
struct AgentLogon {
  std::u16string user;  // "DOMAIN\name"; empty: the process's own identity
  std::u16string password;
  std::string ntHash;  // the password's NT hash, as the user file keeps it, in its stead
  AgentLogon() = default;
  AgentLogon(std::u16string u, std::u16string p) : user(std::move(u)), password(std::move(p)) {}
  AgentLogon(const AgentLogon&) = default;
  AgentLogon& operator=(const AgentLogon&) = default;
  ~AgentLogon();
};

// A link that is not secret, refused for what must stay secret: a logon as a named account (its
// password's exchange), any logon with an agent that does not offer the key exchange when a cipher was
// asked, a run-as password, the remote console's password.
constexpr HRESULT kLinkNotSecret = SEC_E_ENCRYPT_FAILURE;

// "DOMAIN\\name" and its password's NT hash (or a hand-written plain line's password) from the network's
// user file (kes::fs::networkNtlmUserFile, read as the package reads it, names matched without regard to
// case, the account's first line); false when the file does not hold the account.
bool UserFileLogon(std::u16string_view domain, std::u16string_view name, AgentLogon& out);

// Frame ids the connection itself answers.
constexpr std::int32_t kFrameKeepAlive = 1;
constexpr std::int32_t kFrameClose = 2;

class AgentClient {
 public:
  AgentClient() = default;
  ~AgentClient() { Disconnect(); }
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // 0 only once this side's logon exchange is complete, the link's keys from its session key are in
  // place and the agent's check frame has passed under them; else an HRESULT (never a status that is
  // not an error): the transport's error in the Win32 facility
  // (0x80070490 for a computer `addresses` does not list), kCipherRefused when the answer named another
  // cipher than the one asked for, kLinkNotSecret for a logon as a named account on a link that ended up
  // not secret, or for any logon with an agent that does not offer the key exchange, its logon then
  // readable to a recorder (both unless kNone was asked or clear links are accepted), or the security
  // status of the exchange (what the agent reported, SEC_E_LOGON_DENIED for a failure marker whose status
  // is no error, SEC_E_INVALID_TOKEN for an agent that claimed success without completing the exchange or
  // proving the keys, SEC_E_MESSAGE_ALTERED when the ends' keys differ), 0x8007000D for a message before
  // that proof longer than a token (refused unread). Nothing is left open on failure.
  HRESULT Connect(std::u16string_view computer, AgentCipher cipher, const AgentLogon& logon);
  HRESULT Connect(const std::u16string& host, std::uint16_t port, AgentCipher cipher, const AgentLogon& logon);
  void Disconnect();
  bool IsConnected() const;

  // Whether a link that ends up not secret though encryption was asked for (an agent, or whoever sits
  // between, answered without a cipher or without the key exchange) may still carry secrets: a logon
  // and what MaySendSecrets guards. Off unless set; asking for no encryption (kNone) accepts a clear link itself.
  void AcceptClearLink(bool accept) { acceptClear_ = accept; }
  // 0 when a password may go on this link, else kLinkNotSecret (also when not connected).
  HRESULT MaySendSecrets() const;

  // Each wait for the agent's data (ms; -1 waits without limit). 60 s unless set.
  void SetTimeout(int ms) { timeoutMs_ = ms; }
  // The whole logon's limit (ms from the start of Connect; -1, the default, none): each wait for the
  // agent's data during the logon ends by then too, so an agent trickling it holds the caller no longer.
  void SetLogonLimit(int ms) { logonLimitMs_ = ms; }
  // Each connect attempt's limit (ms; 0, the default: the socket's own, from the time-out).
  void SetConnectLimit(int ms) { connectLimitMs_ = ms; }
  // The package the agent named ("Negotiate" or "NTLM") and the status it sent at the end.
  const std::u16string& Package() const { return package_; }
  HRESULT AgentStatus() const { return agentStatus_; }
  // The last Connect ended at the agent's failure marker: its status is the word of a peer that proved
  // nothing, shown to the user but never taken as a fact of the agent or the network.
  bool RefusedByAgent() const { return refused_; }
  int Algorithm() const;
  // Whether the link hides what it carries (every connected link is protected against change, a link
  // that asked for no encryption is not secret), and a line saying which, for the tools to show.
  bool Secret() const;
  // Whether the logon went under keys of the ephemeral key exchange, out of a recorder's reach.
  bool LogonHidden() const;
  std::u16string LinkText() const;

  // Win32 / Windows Sockets codes. Call sends the request and reads the answer into `answer`.
  DWORD SendFrame(KesCSFrame& frame, bool compress = true);
  DWORD ReadFrame(KesCSFrame& frame);
  DWORD Call(KesCSFrame& request, KesCSFrame& answer);
  // The keep-alive frame comes back unchanged; the close frame gets no answer and ends the connection.
  DWORD KeepAlive();
  DWORD Close();

  // Uploads to an agent's ReceiveFile (no acknowledgements); downloads from its SendFile (each chunk
  // acknowledged). HRESULTs; fd -1 uploads the count 0 alone.
  HRESULT SendFile(int fd);
  HRESULT ReceiveFile(int fd);
  bool SendBytes(const void* data, std::uint32_t size);
  bool ReadBytes(void* buffer, std::uint32_t size);

  // The connection's transport (null when disconnected), for callers that need its raw operations.
  std::shared_ptr<KesSocket2> Socket() const;

 private:
  HRESULT Authenticate(KesSocket2& socket, const std::u16string& target, const AgentLogon& given,
                       const Deadline& deadline);
  // Keys from the finished logon: nonces both ways, then the agent's first protected message.
  HRESULT StartLink(KesSocket2& socket, const NetworkCom::Sspi::Context& context, const Deadline& deadline);

  mutable std::mutex lock_;
  std::shared_ptr<KesSocket2> socket_;
  std::u16string package_;
  HRESULT agentStatus_ = 0;
  bool refused_ = false;
  int timeoutMs_ = 60000;
  int logonLimitMs_ = -1;
  int connectLimitMs_ = 0;
  bool acceptClear_ = false;
  bool clearAsked_ = false;
};

}  // namespace kes::agent
