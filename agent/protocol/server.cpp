#include "agent/protocol/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <shared_mutex>

#include "agent/protocol/filechunk.h"
#include "agent/protocol/ntlmaccount.h"
#include "agent/protocol/ntlmusers.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/logonbrake.h"
#include "platform/machine/identity.h"
#include "platform/win32/errors.h"
#include "platform/win32/security.h"

namespace kes::agent {

namespace Sspi = NetworkCom::Sspi;

namespace {

retcode Hr(HRESULT hr, const char16_t* text = nullptr) { return retcode::FromHRESULT(hr, text); }

// The served computer's name of an authenticated client: 0 with `name` set when it found one (or none:
// `name.use` then says no user), SEC_E_INTERNAL_ERROR when the account store cannot say.
Sspi::SecurityStatus LookUpClient(const std::u16string& client, kes::accounts::LocalAccounts& accounts,
                                  kes::accounts::AccountName& name) {
  if (kes::accounts::LocalAccounts::open(u"", accounts) != ERROR_SUCCESS) return Sspi::SEC_E_INTERNAL_ERROR;
  const DWORD error = accounts.lookupName(client, name);
  if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED && error != ERROR_INVALID_PARAMETER)
    return Sspi::SEC_E_INTERNAL_ERROR;
  if (error != ERROR_SUCCESS) name.use = SidTypeUnknown;
  return Sspi::SEC_E_OK;
}

// Whether an authenticated client may log on now, asked once the package found its password right: the
// account's own refusal (disabled, locked out, expired) in HRESULT form, SEC_E_LOGON_DENIED when the served
// computer has no such account, SEC_E_INTERNAL_ERROR when the account store cannot say.
Sspi::SecurityStatus CheckClient(const std::u16string& client) {
  kes::accounts::LocalAccounts accounts;
  kes::accounts::AccountName name;
  if (const Sspi::SecurityStatus status = LookUpClient(client, accounts, name)) return status;
  if (name.use != SidTypeUser) return Sspi::SEC_E_LOGON_DENIED;
  if (const DWORD refused = kes::accounts::checkLogonAllowed(accounts.machine(), name.sid))
    return refused == ERROR_NONE_MAPPED ? Sspi::SEC_E_LOGON_DENIED : HResultFromWin32(refused);
  return Sspi::SEC_E_OK;
}

// The token of an authenticated client on the served computer; SEC_E_LOGON_DENIED when it has no such
// account, SEC_E_INTERNAL_ERROR when the account store cannot be read: that is no answer about the client.
Sspi::SecurityStatus MapClient(const std::u16string& client, kes::accounts::TokenPtr& out) {
  kes::accounts::LocalAccounts accounts;
  kes::accounts::AccountName name;
  if (const Sspi::SecurityStatus status = LookUpClient(client, accounts, name)) return status;
  if (name.use != SidTypeUser) return Sspi::SEC_E_LOGON_DENIED;
  if (const DWORD error = kes::accounts::makeToken(accounts.machine(), name.sid, LOGON32_LOGON_NETWORK, 0, out))
    return error == ERROR_NONE_MAPPED || error == NERR_UserNotFound ? Sspi::SEC_E_LOGON_DENIED
                                                                     : Sspi::SEC_E_INTERNAL_ERROR;
  return Sspi::SEC_E_OK;
}

// "DOMAIN\user" or "user" as a client names its account.
std::pair<std::u16string_view, std::u16string_view> SplitClientName(std::u16string_view account) {
  const std::size_t slash = account.find(u'\\');
  if (slash == std::u16string_view::npos) return {account, {}};
  return {account.substr(slash + 1), account.substr(0, slash)};
}

// Before the security package checks the password a client sent for the account it names: a name no store
// keeps is refused unheard, and takes no place in the brake; while the account is locked out the answer is
// that, whatever the password; a peer that keeps failing against it is refused unheard for a while. `key`
// receives the account's identity for the brake. 0 lets it be checked: `hearing` then tells the brake the
// gate's verdict, and `attempt` holds the account's gate in the store that keeps it, until the verdict.
HRESULT RefuseTarget(const kes::accounts::LogonTarget& target, const std::string& peer, std::u16string& key,
                     std::optional<kes::accounts::BrakeHearing>& hearing) {
  key = target.key;
  if (!target.kept) return Sspi::SEC_E_LOGON_DENIED;
  if (target.lockedOut) return HResultFromWin32(ERROR_ACCOUNT_LOCKED_OUT);
  if (kes::accounts::LogonBrake::shared().admit(peer, key)) return Sspi::SEC_E_LOGON_DENIED;
  hearing.emplace(peer, key);
  return 0;
}

// The gate's answer to a logon it holds none for (a lock-out, a count it owes): no password was checked.
HRESULT CountAttempt(DWORD counted, std::optional<kes::accounts::BrakeHearing>& hearing) {
  if (counted == ERROR_SUCCESS) return 0;
  hearing.reset();
  return HResultFromWin32(counted);
}

// `ownFile` holds the package's file, once its line for the account was found to be the account's own, until
// the package has read it.
HRESULT RefuseUnheard(std::u16string_view account, const std::string& peer, std::u16string& key,
                      kes::accounts::LogonAttempt& attempt, std::optional<kes::accounts::BrakeHearing>& hearing,
                      std::shared_lock<std::shared_mutex>& ownFile) {
  kes::accounts::LocalAccounts accounts;
  if (kes::accounts::LocalAccounts::open(u"", accounts) != ERROR_SUCCESS) return Sspi::SEC_E_INTERNAL_ERROR;
  const auto [user, domain] = SplitClientName(account);
  // The target is one this computer keeps: its own, or its domain's when it is a member.
  if (const HRESULT refused =
          RefuseTarget(kes::accounts::logonTarget(accounts.machine(), user, domain), peer, key, hearing))
    return refused;
  kes::machine::IdentityRecord identity;
  const bool member = kes::machine::ComputerIdentity(accounts.machine()).read(identity) == ERROR_SUCCESS &&
                      identity.joinStatus == NetSetupDomainName;
  // The package knows the accounts this computer keeps, as they are now.
  const DWORD refreshed = RefreshOwnNtlmUsers(accounts.computerName(), member ? identity.domainName : std::u16string());
  // A network file that cannot be read whole may hold a password changed since: no logon is checked
  // against what the own file kept.
  if (refreshed) return CountAttempt(refreshed, hearing);
  kes::accounts::Sid target, machineSid;
  if (kes::accounts::Sid::parse(key, target) || accounts.machineSid(machineSid))
    return CountAttempt(ERROR_INVALID_SID, hearing);
  ownFile = HoldOwnNtlmUsers();
  if (!OwnNtlmLineIs(domain, user, machineSid.isDomainOf(target) ? accounts.computerName() : identity.domainName,
                     target.rid())) {
    // No password of this account is there to check: refused unheard.
    ownFile = {};
    hearing.reset();
    return Sspi::SEC_E_LOGON_DENIED;
  }
  return CountAttempt(kes::accounts::beginLogonAttempt(accounts.machine(), user, domain, attempt), hearing);
}

// The same for a server that serves every account of the network, asked of the store that keeps the
// account.
HRESULT RefuseNetworkUnheard(std::u16string_view account, const std::string& peer, std::u16string& key,
                             kes::accounts::LogonAttempt& attempt, std::optional<kes::accounts::BrakeHearing>& hearing) {
  const auto [user, domain] = SplitClientName(account);
  if (const HRESULT refused = RefuseTarget(kes::accounts::networkLogonTarget(domain, user), peer, key, hearing))
    return refused;
  // A line another account left under the name logs no one on; an account known by name alone (a
  // workgroup computer, a directory entry without its SID) has no id to match.
  kes::accounts::Sid target;
  if (kes::accounts::Sid::parse(key, target) == ERROR_SUCCESS && !NetworkNtlmLineIs(domain, user, target.rid())) {
    hearing.reset();
    return Sspi::SEC_E_LOGON_DENIED;
  }
  return CountAttempt(kes::accounts::beginNetworkLogonAttempt(domain, user, attempt), hearing);
}

// 0 when the client the package authenticated is the very account the logon was counted for (its key),
// SEC_E_LOGON_DENIED when it is another, SEC_E_INTERNAL_ERROR when the account store cannot say.
HRESULT AuthenticatedAsCounted(const std::u16string& client, const std::u16string& counted, bool network) {
  if (network) {
    const auto [user, domain] = SplitClientName(client);
    return !domain.empty() && kes::accounts::networkLogonTarget(domain, user).key == counted ? 0
                                                                                             : Sspi::SEC_E_LOGON_DENIED;
  }
  kes::accounts::LocalAccounts accounts;
  kes::accounts::AccountName name;
  if (const Sspi::SecurityStatus status = LookUpClient(client, accounts, name)) return status;
  return name.use == SidTypeUser && name.sid.text() == counted ? 0 : Sspi::SEC_E_LOGON_DENIED;
}

// A client of such a server: its own store says whether it may log on, in HRESULT form as CheckClient
// answers.
Sspi::SecurityStatus CheckNetworkClient(std::u16string_view client) {
  const auto [user, domain] = SplitClientName(client);
  const DWORD refused = kes::accounts::checkNetworkLogonAllowed(domain, user);
  if (refused == ERROR_NONE_MAPPED) return Sspi::SEC_E_LOGON_DENIED;
  if (refused) return HResultFromWin32(refused);
  return Sspi::SEC_E_OK;
}

}  // namespace

std::string PeerAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr);
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return {};
  return ::inet_ntop(address.ss_family, raw, text, sizeof text) ? std::string(text) : std::string();
}

CTalkServer_SSocket::~CTalkServer_SSocket() { Close(); }

int CTalkServer_SSocket::GetSendBufferSize() const {
  if (!socket_ || !socket_->IsOpen()) return 1024;
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(socket_->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return -1;
  return size;
}

void CTalkServer_SSocket::Close() {
  socket_.reset();
  context_.Delete();
  credentials_.Free();
  token_.reset();
  clientName_.clear();
}

retcode CTalkServer_SSocket::Listen(const NetworkCom::ONetConnector& connector) {
  Close();
  socket_ = std::make_unique<KesSocket2>(0);
  return retcode(socket_->Listen(connector));
}

retcode CTalkServer_SSocket::AcceptSocket(std::unique_ptr<CTalkServer_SSocket>& out) {
  out.reset();
  if (!socket_ || !socket_->IsOpen()) return Hr(HResultFromWin32(ERROR_NOT_CONNECTED));
  std::unique_ptr<KesSocket2> accepted = socket_->AcceptSocket();
  if (!accepted) return Hr(HResultFromWin32(kes::win32::getLastError()));
  out = std::make_unique<CTalkServer_SSocket>();
  out->socket_ = std::move(accepted);
  return Hr(0);
}

retcode CTalkServer_SSocket::Authenticate(const HandshakeLimits& limits, const Admission& admit) {
  if (!IsConnected()) return Hr(HResultFromWin32(ERROR_NOT_CONNECTED));
  const Deadline deadline = socket_->DeadlineAfter(limits.totalMs);
  if (const DWORD error = socket_->AnswerHeader(limits.headerMs, deadline))
    return Hr(HResultFromWin32(error), u"Failed to initialize SSPI...");
  // A client that offers it logs on under keys of an ephemeral exchange; one that does not, as the older
  // form has it, under the program's own key.
  if (socket_->KeyExchangeOffered())
    if (const DWORD error = socket_->RunKeyExchange(limits.stepMs, deadline))
      return Hr(HResultFromWin32(error), u"Failed to initialize SSPI...");
  return sspi_DoAuthentication(limits.stepMs, deadline, admit);
}

retcode CTalkServer_SSocket::Accept(std::unique_ptr<CTalkServer_SSocket>& out, const HandshakeLimits& limits) {
  retcode rc = AcceptSocket(out);
  if (!rc.IsSuccess()) return rc;
  rc = out->Authenticate(limits);
  if (!rc.IsSuccess()) out.reset();
  return rc;
}

DWORD CTalkServer_SSocket::SendMarker(const char* marker, HRESULT status) {
  if (const DWORD error = socket_->SendMsg(marker, kMarkerSize, 0)) return error;
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> (8 * i));
  return socket_->SendMsg(bytes, 4, 0);
}

retcode CTalkServer_SSocket::sspi_DoAuthentication(int stepMs, const Deadline& deadline, const Admission& admit) {
  std::u16string package;
  Sspi::SecurityStatus status = Sspi::QueryPackage(u"Negotiate", package);
  if (status == Sspi::SEC_E_SECPKG_NOT_FOUND) {
    status = Sspi::QueryPackage(u"NTLM", package);
    if (status != Sspi::SEC_E_OK) TraceLog(u"sspi_DoAuthentication::sspi_QuerySecurityPackageInfo failed...");
  }
  if (status != Sspi::SEC_E_OK) {
    TraceLog(u"sspi_DoAuthentication returning failed message to client: %u...", static_cast<DWORD>(status));
    SendMarker(kSspiFailed, status);
    return Hr(status, u"Failed to initialize SSPI...");
  }
  package_ = package;

  HRESULT result = 0;
  std::vector<std::uint8_t> sessionKey;
  std::vector<std::uint8_t> name;
  for (char16_t c : package) {
    name.push_back(static_cast<std::uint8_t>(c));
    name.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (const DWORD error = socket_->SendMsg(name.data(), static_cast<std::uint32_t>(name.size()), 0)) {
    result = HResultFromWin32(error);
    TraceLog(u"sspi_DoAuthentication::SendMsgToClient(%s) failed: %u...", package.c_str(), static_cast<DWORD>(result));
  } else if ((status = credentials_.Acquire(package, true, nullptr)) != Sspi::SEC_E_OK) {
    result = status;
    TraceLog(u"sspi_DoAuthentication::sspi_AcquireCredentialsHandle failed: %u...", static_cast<DWORD>(status));
  } else {
    // No message before authentication may be longer than a token.
    socket_->SetMaxMessage(static_cast<std::uint32_t>(Sspi::kMaxToken));
    const std::string peer = PeerAddressOf(socket_->NativeHandle());
    std::u16string key;  // the account the client names, once it does
    // A logon the brake let through hears the gate's verdict, however the exchange ends.
    std::optional<kes::accounts::BrakeHearing> hearing;
    kes::accounts::LogonAttempt attempt;
    NtlmToken negotiated;  // the client's first token: its form and the flags it negotiated
    bool verified = false;  // the package checked the password of the very account counted, and it was right
    for (int step = 0;; ++step) {
      std::vector<std::uint8_t> input, output;
      std::uint32_t wire = 0;
      if (const DWORD error = socket_->ReadMsg(input, stepMs, &wire, deadline)) {
        result = error == ERROR_INVALID_DATA && wire > Sspi::kMaxToken ? kTokenTooLarge : HResultFromWin32(error);
        break;
      }
      if (input.size() == kMarkerSize && std::memcmp(input.data(), kSspiFailed, kMarkerSize) == 0) {
        // The client gave up: nothing more is sent, and the connection is not authenticated.
        socket_->SetMaxMessage(kDefaultMaxMessage);
        return Hr(Sspi::SEC_E_LOGON_DENIED, u"Failed to initialize SSPI...");
      }
      logonAttempted_ = true;
      // The package reads only what the reader read whole; what it cannot read is refused unheard, and
      // counted as a wrong password for the account it names.
      NtlmToken token;
      std::shared_lock<std::shared_mutex> ownFile;  // the package's file, held from its check to its reading
      if (!ReadLogonToken(input.data(), input.size(), step, negotiated, token)) {
        result = Sspi::SEC_E_INVALID_TOKEN;
        const std::u16string named = step == 1 ? NtlmAuthenticateAccount(input.data(), input.size()) : u"";
        if (!named.empty()) {
          attempted_ = named;
          std::shared_lock<std::shared_mutex> unread;
          const HRESULT refused = noClientToken_ ? RefuseNetworkUnheard(named, peer, key, attempt, hearing)
                                                 : RefuseUnheard(named, peer, key, attempt, hearing, unread);
          if (refused == 0) attempt.settle(false);
          if (refused == HResultFromWin32(ERROR_ACCOUNT_LOCKED_OUT)) result = refused;
        }
        break;
      }
      // A package reads its own form only: SPNEGO's tokens, or NTLM's bare ones.
      if (token.spnego != (package == u"Negotiate")) {
        result = Sspi::SEC_E_INVALID_TOKEN;
        break;
      }
      if (step == 0) negotiated = token;
      if (token.type == 3) {
        const std::u16string account = token.domain.empty() ? token.user : token.domain + u"\\" + token.user;
        attempted_ = account;
        result = noClientToken_ ? RefuseNetworkUnheard(account, peer, key, attempt, hearing)
                                : RefuseUnheard(account, peer, key, attempt, hearing, ownFile);
        if (result != 0) break;
      }
      status = context_.Accept(credentials_, input, step == 0, output);
      if (ownFile) ownFile.unlock();
      if (hearing && !hearing->heard()) {
        // The password has been checked: its verdict is given before anything more is sent or read, so that
        // no peer holds the account's gate. Only a completed check of the very account counted is a right
        // password; anything else is a wrong one, "continue" included.
        clientName_ = status == Sspi::SEC_E_OK && context_.IsComplete() ? context_.ClientName() : std::u16string();
        const HRESULT same = status < 0            ? status
                             : clientName_.empty() ? Sspi::SEC_E_LOGON_DENIED
                                                   : AuthenticatedAsCounted(clientName_, key, noClientToken_);
        if (same != 0) {
          attempt.settle(false);
          result = same;
          break;
        }
        // A right password of an account that may not log on (disabled, expired) is no guess: withdrawn.
        const HRESULT allowed = noClientToken_ ? CheckNetworkClient(clientName_) : CheckClient(clientName_);
        if (allowed != 0) {
          attempt.withdraw();
          result = allowed;
          break;
        }
        attempt.settle(true);
        verified = true;
      } else if (status < 0) {
        result = status;
        break;
      }
      if (!output.empty()) {
        if (const DWORD error = socket_->SendMsg(output.data(), static_cast<std::uint32_t>(output.size()), 0)) {
          result = HResultFromWin32(error);
          break;
        }
      }
      if (status != Sspi::SEC_I_CONTINUE_NEEDED) break;
    }
    if (result == 0) {
      result = !verified        ? Sspi::SEC_E_LOGON_DENIED
               : noClientToken_ ? Sspi::SEC_E_OK
                                : MapClient(clientName_, token_);
      // Admission counts by the client's token: a server that makes none admits no one it must count.
      if (result == 0 && admit) result = token_ ? admit(*token_) : Sspi::SEC_E_LOGON_DENIED;
    } else {
      attempt.settle(false);
    }
    // The link's keys come from the logon: without its session key there is nothing to protect it with.
    if (result == 0) result = context_.SessionKey(sessionKey);
    if (result != 0) {
      std::u16string text;
      TraceLog(u"sspi_DoAuthentication::sspi_GenServerContext failed: %s...", FormatHResultText(text, result));
      if (!clientName_.empty()) attempted_ = clientName_;
      token_.reset();
      clientName_.clear();
    }
  }
  SendMarker(kSspiResult, result);
  if (result == 0) result = StartLink(sessionKey, stepMs, deadline);
  std::fill(sessionKey.begin(), sessionKey.end(), 0);
  socket_->SetMaxMessage(kDefaultMaxMessage);
  if (result != 0) {
    token_.reset();
    clientName_.clear();
  }
  return result == 0 ? Hr(0) : Hr(result, u"Failed to initialize SSPI...");
}

HRESULT CTalkServer_SSocket::StartLink(const std::vector<std::uint8_t>& sessionKey, int stepMs,
                                       const Deadline& deadline) {
  std::uint8_t serverNonce[LinkCipher::kNonceSize];
  if (!LinkCipher::MakeNonce(serverNonce)) return Sspi::SEC_E_INTERNAL_ERROR;
  if (const DWORD error = socket_->SendMsg(serverNonce, sizeof serverNonce, 0)) return HResultFromWin32(error);
  std::vector<std::uint8_t> clientNonce;
  if (const DWORD error = socket_->ReadMsg(clientNonce, stepMs, nullptr, deadline)) return HResultFromWin32(error);
  if (clientNonce.size() != LinkCipher::kNonceSize) return Sspi::SEC_E_INVALID_TOKEN;
  if (!socket_->ProtectWithLogon(sessionKey, clientNonce.data(), serverNonce)) return Sspi::SEC_E_INTERNAL_ERROR;
  // The first protected frame each way: both ends know at once whether they hold the same keys, and a
  // client whose keys differ (a header rewritten on the way) is never served.
  if (const DWORD error = socket_->SendMsg(kLinkReady, kMarkerSize, 0)) return HResultFromWin32(error);
  std::vector<std::uint8_t> ready;
  if (const DWORD error = socket_->ReadMsg(ready, stepMs, nullptr, deadline)) return HResultFromWin32(error);
  if (ready.size() != kMarkerSize || std::memcmp(ready.data(), kLinkReady, kMarkerSize) != 0)
    return Sspi::SEC_E_INVALID_TOKEN;
  return 0;
}

// --- CTalkServerConnection --------------------------------------------------------------------

std::shared_ptr<CTalkServer_SSocket> CTalkServerConnection::Current() const {
  std::lock_guard guard(lock_);
  return connection_;
}

retcode CTalkServerConnection::Listen(const NetworkCom::ONetConnector& connector) {
  auto connection = std::make_shared<CTalkServer_SSocket>();
  const retcode rc = connection->Listen(connector);
  std::lock_guard guard(lock_);
  connection_ = connection;
  listening_ = rc.IsSuccess();
  return Hr(static_cast<HRESULT>(rc.ToHRESULT()));
}

std::uint16_t CTalkServerConnection::LocalPort() const {
  auto connection = Current();
  return connection && connection->Socket() ? connection->Socket()->LocalPort() : 0;
}

retcode CTalkServerConnection::Accept(std::unique_ptr<CTalkServerConnection>& out) {
  out.reset();
  auto listener = Current();
  if (!listener) return Hr(kNoConnection);
  std::unique_ptr<CTalkServer_SSocket> accepted;
  const retcode rc = listener->AcceptSocket(accepted);
  if (!rc.IsSuccess()) return rc;
  out = std::make_unique<CTalkServerConnection>();
  out->connection_ = std::move(accepted);
  return rc;
}

retcode CTalkServerConnection::Authenticate(const HandshakeLimits& limits, const Admission& admit) {
  auto connection = Current();
  if (!connection) return Hr(kNoConnection);
  const retcode rc = connection->Authenticate(limits, admit);
  if (!rc.IsSuccess()) {
    logonAttempted_ = connection->LogonAttempted();
    attempted_ = connection->AttemptedAccount();
    Disconnect();
    return rc;
  }
  connection->Socket()->SetMaxMessage(maxMessage_);
  connection->Socket()->SetMessageLimit(messageLimitMs_);
  std::lock_guard guard(lock_);
  authenticated_ = true;
  return rc;
}

retcode CTalkServerConnection::AcceptConnection(std::unique_ptr<CTalkServerConnection>& out,
                                                const HandshakeLimits& limits) {
  retcode rc = Accept(out);
  if (!rc.IsSuccess()) return rc;
  rc = out->Authenticate(limits);
  if (!rc.IsSuccess()) out.reset();
  return rc;
}

std::shared_ptr<CTalkServer_SSocket> CTalkServerConnection::Detach() {
  std::shared_ptr<CTalkServer_SSocket> connection;
  {
    std::lock_guard guard(lock_);
    connection.swap(connection_);
    listening_ = false;
    authenticated_ = false;
  }
  kes::accounts::revertToSelf();
  Sspi::SetImpersonatedClient(u"");
  return connection;
}

void CTalkServerConnection::Disconnect() {
  const std::shared_ptr<CTalkServer_SSocket> connection = Detach();
  // A thread blocked on the connection wakes now; the last user frees it.
  if (connection && connection->Socket()) connection->Socket()->Shutdown();
}

void CTalkServerConnection::Release() { Detach(); }

bool CTalkServerConnection::IsConnected() const {
  auto connection = Current();
  return connection && connection->IsConnected();
}

bool CTalkServerConnection::IsAuthenticated() const {
  std::lock_guard guard(lock_);
  return authenticated_ && connection_ != nullptr;
}

int CTalkServerConnection::Watch(std::shared_ptr<const void>& hold) const {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) {
    hold.reset();
    return -1;
  }
  const int fd = connection->Socket()->NativeHandle();
  hold = std::move(connection);
  return fd;
}

std::string CTalkServerConnection::PeerAddress() const {
  auto connection = Current();
  if (!connection || !connection->Socket()) return {};
  return PeerAddressOf(connection->Socket()->NativeHandle());
}

std::u16string CTalkServerConnection::ClientName() const {
  auto connection = Current();
  return connection ? connection->ClientName() : std::u16string();
}

HRESULT CTalkServerConnection::ImpersonateClient(kes::accounts::TokenPtr* token) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  if (!connection->ClientToken()) return Sspi::SEC_E_NO_IMPERSONATION;
  kes::accounts::impersonate(connection->ClientToken());
  Sspi::SetImpersonatedClient(connection->ClientName());
  if (token) *token = connection->ClientToken();
  return 0;
}

void CTalkServerConnection::RevertClient() {
  kes::accounts::revertToSelf();
  Sspi::SetImpersonatedClient(u"");
}

HRESULT CTalkServerConnection::Failed(HRESULT result) {
  if (result != 0) Disconnect();
  return result;
}

HRESULT CTalkServerConnection::Send(const void* data, std::uint32_t size, int compress) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  if (size == 0) return 0;
  return Failed(HResultFromWin32(connection->Socket()->SendMsg(data, size, compress)));
}

HRESULT CTalkServerConnection::Send(std::span<std::uint8_t> bytes, int compress) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  if (bytes.empty()) return 0;
  return Failed(HResultFromWin32(connection->Socket()->SendMsgInPlace(bytes, compress)));
}

void CTalkServerConnection::SetSendLimit(int ms) {
  auto connection = Current();
  if (connection && connection->Socket()) connection->Socket()->SetSendLimit(ms);
}

HRESULT CTalkServerConnection::Receive(std::vector<std::uint8_t>& out) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  return Failed(HResultFromWin32(connection->Socket()->ReadMsg(out, idleLimitMs_)));
}

HRESULT CTalkServerConnection::SendBytes(const void* data, std::uint32_t size) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  if (connection->Socket()->SendBytes(data, size, 0)) return 0;
  return Failed(HResultFromWin32(kes::win32::getLastError()));
}

HRESULT CTalkServerConnection::ReadBytes(void* buffer, std::uint32_t size) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  std::memset(buffer, 0, size);
  if (connection->Socket()->ReadBytes(buffer, size, 0, -1)) return 0;
  return Failed(HResultFromWin32(kes::win32::getLastError()));
}

HRESULT CTalkServerConnection::SendFile(int fd) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  const int chunk = connection->GetSendBufferSize();
  return SendFileChunks(*connection->Socket(), fd, chunk > 0 ? static_cast<std::uint32_t>(chunk) : 1024u, true);
}

HRESULT CTalkServerConnection::ReceiveFile(int fd) {
  auto connection = Current();
  if (!connection || !connection->IsConnected()) return kNoConnection;
  return ReceiveFileChunks(*connection->Socket(), fd, false);
}

bool CTalkServerConnection::DuplicateSocket(std::uint32_t processId, std::vector<std::uint8_t>& record) {
  auto connection = Current();
  return connection && connection->IsConnected() && connection->Socket()->DuplicateForProcess(processId, record);
}

bool CTalkServerConnection::CatchUp(const std::vector<std::uint8_t>& record) {
  auto connection = Current();
  return connection && connection->IsConnected() && connection->Socket()->CatchUp(record);
}

void CTalkServerConnection::SetMessageBudget(std::shared_ptr<MessageBudget> budget, const std::u16string& account,
                                            bool admin) {
  auto connection = Current();
  if (connection && connection->Socket()) connection->Socket()->SetMessageBudget(std::move(budget), account, admin);
}

bool CTalkServerConnection::HoldMessage(std::size_t bytes) {
  auto connection = Current();
  return connection && connection->Socket() && connection->Socket()->HoldMessage(bytes);
}

void CTalkServerConnection::ReleaseMessage() {
  auto connection = Current();
  if (connection && connection->Socket()) connection->Socket()->ReleaseMessage();
}

void CTalkServerConnection::SetMaxMessage(std::uint32_t bytes) {
  maxMessage_ = bytes;
  auto connection = Current();
  if (connection && connection->Socket() && IsAuthenticated()) connection->Socket()->SetMaxMessage(bytes);
}

}  // namespace kes::agent
