#include "agent/protocol/client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "agent/protocol/bytes.h"
#include "agent/protocol/filechunk.h"
#include "agent/protocol/server.h"
#include "core/textutil.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/token.h"
#include "platform/fs/ntlmusers.h"
#include "platform/fs/root.h"
#include "platform/machine/addresses.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "transport/sspi.h"

namespace kes::agent {

namespace Sspi = NetworkCom::Sspi;

namespace {

// The account as the network spells it. NTLM's answer is computed over the domain's name as the client
// gives it and the agent finds the password by that name, so a domain typed in another case ("kestrava",
// "anna@kestrava") would be refused, and counted as a wrong password, though the network compares domain
// names without case: a directory domain is given by its NetBIOS name, a computer in upper case.
void SpellAsTheNetwork(const std::u16string& account, std::u16string& domain, std::u16string& user) {
  const std::size_t slash = account.find(u'\\');
  user = slash == std::u16string::npos ? account : account.substr(slash + 1);
  domain = slash == std::u16string::npos ? std::u16string() : account.substr(0, slash);
  kes::accounts::DomainAccount found;
  if (domain.empty()) {
    // A principal name the directory knows is taken as it is; "user@DOMAIN" names the domain.
    const std::size_t at = account.rfind(u'@');
    if (at == std::u16string::npos || at == 0 || kes::accounts::findDomainPrincipal(account, found) == 0) return;
    if (kes::accounts::findDomain(std::u16string_view(account).substr(at + 1), found) != 0) return;
    user = account.substr(0, at);
    domain = found.domain;
    return;
  }
  std::u16string computer;
  if (kes::accounts::findDomain(domain, found) == 0)
    domain = found.domain;
  else if (kes::fs::canonicalComputerName(domain, computer) == 0 && kes::text::toUpper(domain) == computer)
    domain = computer;  // not an alias such as "." or "localhost", which the agent reads itself
}

bool IsMarker(const std::vector<std::uint8_t>& message, const char* marker) {
  return message.size() == kMarkerSize && std::memcmp(message.data(), marker, kMarkerSize) == 0;
}

// What an agent's closing status means for the logon: only the result marker's 0 lets it go on; a
// failure marker fails whatever status it carries, and no status that is not an error passes for one.
HRESULT MarkerOutcome(bool failed, HRESULT status) {
  if (status < 0) return status;
  return failed || status != 0 ? Sspi::SEC_E_LOGON_DENIED : 0;
}

// The process's own account and its password from gss-ntlmssp's user file; false when the file does not
// hold it.
bool ProcessLogon(AgentLogon& out) {
  const kes::accounts::TokenPtr token = kes::accounts::processToken();
  return token && UserFileLogon(token->domain(), token->name(), out);
}

}  // namespace

bool UserFileLogon(std::u16string_view domain, std::u16string_view name, AgentLogon& out) {
  const std::filesystem::path file = kes::fs::networkNtlmUserFile();
  if (file.empty()) return false;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(text);
  std::fill(text.begin(), text.end(), '\0');
  bool found = false;
  for (kes::fs::NtlmFileEntry& entry : reading.entries) {
    const std::u16string lineDomain = CoreObjects::StringToWString(entry.domain);
    const std::u16string user = CoreObjects::StringToWString(entry.name);
    if (!found && !lineDomain.empty() && CoreObjects::EqualsNoCaseW(lineDomain, domain) &&
        CoreObjects::EqualsNoCaseW(user, name)) {
      out = AgentLogon(lineDomain + u"\\" + user, CoreObjects::StringToWString(entry.password));
      out.ntHash = entry.ntHash;
      found = true;
    }
    // The hash logs on as well as the password does.
    std::fill(entry.password.begin(), entry.password.end(), '\0');
    std::fill(std::begin(entry.ntHash), std::end(entry.ntHash), 0);
  }
  return found;
}

bool ParseAgentCipher(std::string_view text, AgentCipher& out) {
  static constexpr std::pair<std::string_view, AgentCipher> kNames[] = {{"best", AgentCipher::kBest},
                                                                        {"none", AgentCipher::kNone},
                                                                        {"rc4", AgentCipher::kRc4},
                                                                        {"aes", AgentCipher::kAes},
                                                                        {"builtin", AgentCipher::kBuiltin}};
  for (const auto& [name, cipher] : kNames) {
    if (name == text) {
      out = cipher;
      return true;
    }
  }
  return false;
}

AgentLogon::~AgentLogon() {
  std::fill(password.begin(), password.end(), u'\0');
  std::fill(ntHash.begin(), ntHash.end(), '\0');
}

HRESULT AgentClient::Connect(std::u16string_view computer, AgentCipher cipher, const AgentLogon& logon) {
  kes::machine::AddressEntry entry;
  if (const DWORD error = kes::machine::findAddress(computer, entry)) return HResultFromWin32(error);
  return Connect(CoreObjects::StringToWString(entry.host), entry.port, cipher, logon);
}

HRESULT AgentClient::Connect(const std::u16string& host, std::uint16_t port, AgentCipher cipher,
                             const AgentLogon& logon) {
  Disconnect();
  refused_ = false;
  const Deadline deadline = DeadlineIn(logonLimitMs_);
  auto socket = std::make_shared<KesSocket2>(0);
  switch (cipher) {
    case AgentCipher::kBest:
      socket->SetCipherRequest(CRYPT_ALG_BEST, false, true);
      break;
    case AgentCipher::kRc4:
      socket->SetCipherRequest(CRYPT_ALG_RC4, false, false);
      break;
    case AgentCipher::kAes:
      socket->SetCipherRequest(CRYPT_ALG_AES, false, false);
      break;
    case AgentCipher::kBuiltin:
      socket->SetCipherRequest(CRYPT_ALG_RC4, true, false);
      break;
    case AgentCipher::kNone:
      socket->SetCipherRequest(CRYPT_ALG_NONE, false, false);
      break;
  }
  socket->OfferKeyExchange(true);
  socket->SetConnectLimit(connectLimitMs_);
  NetworkCom::ONetConnector target;
  target.SetAddress(host.c_str());
  target.SetInt32("napn", port);
  const retcode connected = socket->Connect(target, cipher == AgentCipher::kNone ? 0 : 1, timeoutMs_);
  if (!connected.IsSuccess()) {
    const auto code = static_cast<std::uint32_t>(connected.GetCode());
    return connected.GetKind() == RCK_HRESULT && (code & 0x80000000u) ? static_cast<HRESULT>(code)
                                                                       : HResultFromWin32(code);
  }
  clearAsked_ = cipher == AgentCipher::kNone;
  // A named account's logon exchange on a readable link gives its password away to guessing.
  if (!logon.user.empty() && socket->Algorithm() == CRYPT_ALG_NONE && !clearAsked_ && !acceptClear_)
    return kLinkNotSecret;
  {
    std::lock_guard guard(lock_);
    socket_ = socket;
  }
  // Nothing an agent sends before it has proved the link's keys is longer than a token: a peer that has
  // proved nothing makes this side take no more.
  socket->SetMaxMessage(static_cast<std::uint32_t>(Sspi::kMaxToken));
  // The handshake keeps its own hold of the socket: a Disconnect meanwhile fails it, never pulls it away.
  HRESULT status = Authenticate(*socket, host, logon, deadline);
  // Whatever the exchange said, nothing counts as logged on until the agent has proved the link's keys.
  if (status == 0 && !socket->Protected()) status = Sspi::SEC_E_INVALID_TOKEN;
  if (status != 0) Disconnect();
  else socket->SetMaxMessage(kDefaultMaxMessage);
  return status;
}

HRESULT AgentClient::Authenticate(KesSocket2& socket, const std::u16string& target, const AgentLogon& given,
                                  const Deadline& deadline) {
  std::vector<std::uint8_t> message;
  auto read = [&]() -> HRESULT { return HResultFromWin32(socket.ReadMsg(message, timeoutMs_, nullptr, deadline)); };
  auto readStatus = [&]() -> HRESULT {
    if (const HRESULT error = read()) return error;
    return message.size() == 4 ? static_cast<HRESULT>(LoadU32(message.data())) : Sspi::SEC_E_INVALID_TOKEN;
  };
  auto giveUp = [&](HRESULT status) {
    socket.SendMsg(kSspiFailed, kMarkerSize, 0);
    return status;
  };

  if (const HRESULT error = read()) return error;
  if (KesSocket2::IsKeyShare(message)) {
    if (const DWORD error = socket.AnswerKeyExchange(message, timeoutMs_, deadline)) return HResultFromWin32(error);
    if (const HRESULT error = read()) return error;
  } else if (!clearAsked_ && !acceptClear_ && !IsMarker(message, kSspiFailed)) {
    // An agent without the key exchange takes the logon under the program's own key, which every copy
    // of the program holds: its challenge and answer would be a password test for whoever recorded them.
    return giveUp(kLinkNotSecret);
  }
  if (IsMarker(message, kSspiFailed)) {
    agentStatus_ = readStatus();
    refused_ = true;
    return MarkerOutcome(true, agentStatus_);
  }
  if (message.size() % 2 != 0 || message.empty()) return Sspi::SEC_E_INVALID_TOKEN;
  package_.clear();
  for (std::size_t i = 0; i < message.size(); i += 2)
    package_ += static_cast<char16_t>(message[i] | message[i + 1] << 8);

  Sspi::Credentials credentials;
  Sspi::Identity identity;
  AgentLogon own;
  // The process's own identity logs on with its own password or not at all: without a name the NTLM
  // package would take whichever account the user file lists first.
  if (given.user.empty() && !ProcessLogon(own)) return giveUp(Sspi::SEC_E_NO_CREDENTIALS);
  const AgentLogon& logon = given.user.empty() ? own : given;
  SpellAsTheNetwork(logon.user, identity.domain, identity.user);
  identity.password = logon.password;
  identity.ntHash = logon.ntHash;
  Sspi::SecurityStatus status = credentials.Acquire(package_, false, logon.user.empty() ? nullptr : &identity);
  if (status != Sspi::SEC_E_OK) return giveUp(status);

  Sspi::Context context;
  std::vector<std::uint8_t> token;
  status = context.Initialize(credentials, target, nullptr, token);
  for (;;) {
    if (status < 0) return giveUp(status);
    if (!token.empty()) {
      if (const DWORD error = socket.SendMsg(token.data(), static_cast<std::uint32_t>(token.size()), 0))
        return HResultFromWin32(error);
    }
    if (const HRESULT error = read()) return error;
    if (const bool failed = IsMarker(message, kSspiFailed); failed || IsMarker(message, kSspiResult)) {
      agentStatus_ = readStatus();
      refused_ = failed;
      if (const HRESULT outcome = MarkerOutcome(failed, agentStatus_)) return outcome;
      // The agent's word alone does not authenticate it: this side's exchange must be complete too.
      if (!context.IsComplete()) return Sspi::SEC_E_INVALID_TOKEN;
      return StartLink(socket, context, deadline);
    }
    status = context.Initialize(credentials, target, &message, token);
  }
}

HRESULT AgentClient::StartLink(KesSocket2& socket, const Sspi::Context& context, const Deadline& deadline) {
  std::vector<std::uint8_t> serverNonce, sessionKey;
  if (const DWORD error = socket.ReadMsg(serverNonce, timeoutMs_, nullptr, deadline)) return HResultFromWin32(error);
  if (serverNonce.size() != LinkCipher::kNonceSize) return Sspi::SEC_E_INVALID_TOKEN;
  if (const HRESULT status = context.SessionKey(sessionKey)) return status;
  std::uint8_t clientNonce[LinkCipher::kNonceSize];
  if (!LinkCipher::MakeNonce(clientNonce)) return Sspi::SEC_E_INTERNAL_ERROR;
  if (const DWORD error = socket.SendMsg(clientNonce, sizeof clientNonce, 0)) return HResultFromWin32(error);
  const bool keyed = socket.ProtectWithLogon(sessionKey, clientNonce, serverNonce.data());
  std::fill(sessionKey.begin(), sessionKey.end(), 0);
  if (!keyed) return Sspi::SEC_E_INTERNAL_ERROR;
  // Ours goes first, so the agent checks it whatever becomes of the agent's.
  if (const DWORD error = socket.SendMsg(kLinkReady, kMarkerSize, 0)) return HResultFromWin32(error);
  std::vector<std::uint8_t> ready;
  if (const DWORD error = socket.ReadMsg(ready, timeoutMs_, nullptr, deadline)) return HResultFromWin32(error);
  return IsMarker(ready, kLinkReady) ? 0 : Sspi::SEC_E_INVALID_TOKEN;
}

bool AgentClient::Secret() const {
  auto socket = Socket();
  return socket && socket->Secret();
}

HRESULT AgentClient::MaySendSecrets() const {
  auto socket = Socket();
  if (!socket || !socket->Protected()) return kLinkNotSecret;
  return socket->Secret() || clearAsked_ || acceptClear_ ? 0 : kLinkNotSecret;
}

bool AgentClient::LogonHidden() const {
  auto socket = Socket();
  return socket && socket->LogonHidden();
}

std::u16string AgentClient::LinkText() const {
  auto socket = Socket();
  if (!socket || !socket->Protected()) return u"not connected";
  std::u16string text = socket->Secret() ? u"secret: AES-256-GCM with keys from the logon"
                                         : u"NOT SECRET: frames are signed against change but travel unencrypted";
  text += socket->LogonHidden() ? u"; the logon went under keys of an ephemeral key exchange"
                                : u"; the logon went under the program's built-in key: READABLE to whoever "
                                  u"recorded it, who can test passwords against it";
  return text;
}

void AgentClient::Disconnect() {
  std::shared_ptr<KesSocket2> socket;
  {
    std::lock_guard guard(lock_);
    socket.swap(socket_);
  }
  if (socket) socket->Shutdown();
}

bool AgentClient::IsConnected() const {
  auto socket = Socket();
  return socket && socket->IsOpen();
}

std::shared_ptr<KesSocket2> AgentClient::Socket() const {
  std::lock_guard guard(lock_);
  return socket_;
}

int AgentClient::Algorithm() const {
  auto socket = Socket();
  return socket ? socket->Algorithm() : CRYPT_ALG_NONE;
}

DWORD AgentClient::SendFrame(KesCSFrame& frame, bool compress) {
  auto socket = Socket();
  if (!socket) return ERROR_NOT_CONNECTED;
  const std::vector<std::uint8_t> wire = frame.ToWire();
  return socket->SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), compress ? 1 : 0);
}

DWORD AgentClient::ReadFrame(KesCSFrame& frame) {
  auto socket = Socket();
  if (!socket) return ERROR_NOT_CONNECTED;
  std::vector<std::uint8_t> message;
  if (const DWORD error = socket->ReadMsg(message, timeoutMs_)) return error;
  frame.Reset();
  return frame.FromWire(message.data(), message.size()) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD AgentClient::Call(KesCSFrame& request, KesCSFrame& answer) {
  if (const DWORD error = SendFrame(request)) return error;
  return ReadFrame(answer);
}

DWORD AgentClient::KeepAlive() {
  KesCSFrame ping, pong;
  ping.ID = kFrameKeepAlive;
  if (const DWORD error = Call(ping, pong)) return error;
  return pong.ID == kFrameKeepAlive ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD AgentClient::Close() {
  KesCSFrame close;
  close.ID = kFrameClose;
  const DWORD error = SendFrame(close, false);
  Disconnect();
  return error;
}

HRESULT AgentClient::SendFile(int fd) {
  auto socket = Socket();
  if (!socket) return kNoConnection;
  return SendFileChunks(*socket, fd, 64 * 1024, false);
}

HRESULT AgentClient::ReceiveFile(int fd) {
  auto socket = Socket();
  if (!socket) return kNoConnection;
  return ReceiveFileChunks(*socket, fd, true);
}

bool AgentClient::SendBytes(const void* data, std::uint32_t size) {
  auto socket = Socket();
  return socket && socket->SendBytes(data, size, 0);
}

bool AgentClient::ReadBytes(void* buffer, std::uint32_t size) {
  auto socket = Socket();
  return socket && socket->ReadBytes(buffer, size, 0, timeoutMs_);
}

}  // namespace kes::agent
