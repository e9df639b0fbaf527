#include "agent/central/client.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "agent/central/servicelog.h"
#include "core/trace.h"
#include "platform/text/format.h"
#include "platform/win32/errors.h"
#include "transport/address.h"

namespace kes::agent::central {

namespace {

constexpr DWORD kConnectionRefused = 10061;           // WSAECONNREFUSED
constexpr DWORD kConnectionRefusedWin32 = 1229;       // ERROR_CONNECTION_REFUSED
// A server that asks for a refresh of 0 s would have the agent ask it without pause.
constexpr std::uint64_t kShortestPollMs = 1000;

// The whole logon's limit: the header's answer has 5 s of its own, and each of the logon's waits for the
// server (its key share, package, challenge, marker, status, nonce and check frame, and one to spare) the
// client's wait limit.
constexpr int kHeaderWaitMs = 5000;
constexpr int kLogonWaits = 8;

// A limit summed from waits, kept within what a wait takes.
int CappedMs(std::int64_t ms) { return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max())); }

// The service accounts that act on the network as the computer: SYSTEM and NETWORK SERVICE. LOCAL
// SERVICE goes out anonymous, and has no claim to the computer's password.
bool ActsAsComputer(const std::u16string& sid) { return sid == u"S-1-5-18" || sid == u"S-1-5-20"; }

}  // namespace

bool IsTrustFailure(DWORD code) { return (code & 0xFFFF0000u) == 0x80090000u; }

DWORD LinkErrorCode(HRESULT status) {
  const auto code = static_cast<DWORD>(status);
  if (IsTrustFailure(code)) return code;
  const DWORD win32 = (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFF : code;
  return win32 == kConnectionRefused ? kConnectionRefusedWin32 : (win32 ? win32 : ERROR_NOT_CONNECTED);
}

HRESULT CentralLogon(const CentralIdentity& identity, AgentLogon& out) {
  out = AgentLogon();
  if (!ActsAsComputer(OwnAccountSid())) return 0;
  if (identity.domain.empty() || identity.computer.empty() ||
      !UserFileLogon(identity.domain, identity.computer + u"$", out))
    return NetworkCom::Sspi::SEC_E_NO_CREDENTIALS;
  return 0;
}

KCentral_ComClient::KCentral_ComClient(machine::Machine computer, CUniversalSettings& settings, ClientOptions options)
    : computer_(std::move(computer)), settings_(settings), options_(std::move(options)) {
  if (!options_.logon) options_.logon = [this](AgentLogon& out) { return CentralLogon(Identity(), out); };
  if (!options_.locate) {
    ownResolver_ = std::make_unique<NetworkSrvResolver>();
    options_.locate = [this](std::vector<KESCENTRAL_SERVERINFO>& list) {
      KCentral_ServiceLocator locator(computer_, *ownResolver_);
      return locator.ResolveCentralServerName(list);
    };
  }
  if (options_.startMonitor) StartMonitor();
}

KCentral_ComClient::~KCentral_ComClient() { StopMonitor(); }

void KCentral_ComClient::StartMonitor() {
  std::lock_guard hold(monitorLock_);
  stop_.set();
  if (monitor_.joinable()) monitor_.join();
  stop_.reset();
  monitor_ = std::thread([this] { MonitorThread(); });
}

void KCentral_ComClient::StopMonitor() {
  std::lock_guard hold(monitorLock_);
  stop_.set();
  if (monitor_.joinable()) monitor_.join();
}

void KCentral_ComClient::MonitorThread() {
  // Below normal: settings polls give way to the requests the agent serves.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 1);
  const sync::Event events[] = {stop_, noticePending_};
  for (;;) {
    NotifyPending();
    RefreshServerList();
    CheckSettingsChange();
    initialized_.set();
    const DWORD wait = options_.pollOverrideMs ? options_.pollOverrideMs : pollMs_.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    DWORD woke = WAIT_OBJECT_0 + 1;
    while (woke == WAIT_OBJECT_0 + 1) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const DWORD ms = wait == INFINITE ? INFINITE : static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
      woke = sync::waitForMultiple(events, false, ms);
      if (woke == WAIT_OBJECT_0 + 1) NotifyPending();
    }
    if (woke != WAIT_TIMEOUT) break;
  }
}

void KCentral_ComClient::NotifyPending() {
  if (const DWORD code = pendingNotice_.exchange(kNoNotice); code != kNoNotice) NotifyChange(code);
}

void KCentral_ComClient::SetChangeCallback(ChangeCallback callback, DWORD user) {
  std::lock_guard hold(currentLock_);
  callback_ = std::move(callback);
  callbackUser_ = user;
}

void KCentral_ComClient::NotifyChange(DWORD code) {
  ChangeCallback callback;
  DWORD user = 0;
  {
    std::lock_guard hold(currentLock_);
    callback = callback_;
    user = callbackUser_;
  }
  if (callback) callback(code, user);
}

KESCENTRAL_SERVERINFO KCentral_ComClient::CurrentServer() const {
  std::lock_guard hold(currentLock_);
  return current_;
}

std::vector<KESCENTRAL_SERVERINFO> KCentral_ComClient::Servers() const {
  LockHold hold(listLock_, INFINITE);
  return servers_;
}

const CentralIdentity& KCentral_ComClient::Identity() {
  std::call_once(identityOnce_, [this] { identity_ = CollectCentralIdentity(computer_); });
  return identity_;
}

void KCentral_ComClient::RefreshServerList() {
  const bool was = active_.load();
  // Found before the list lock is taken: a name server slow to answer holds no exchange, and no audit
  // event, that the list found before would serve.
  std::vector<KESCENTRAL_SERVERINFO> list;
  {
    std::lock_guard locating(locateLock_);
    options_.locate(list);
  }
  LockHold hold(listLock_, options_.listLockMs);
  if (!hold.Owns()) return;
  servers_ = std::move(list);
  active_.store(!servers_.empty());
  hold.Release();
  if (was != active_.load()) NotifyChange(kChangeSettings);
}

bool KCentral_ComClient::ConnectToServer(Exchange& exchange) {
  std::vector<KESCENTRAL_SERVERINFO> servers;
  {
    // The list is copied, not held, while the servers are tried; a pass that cannot take it is skipped.
    LockHold hold(listLock_, options_.listLockMs);
    if (!hold.Owns()) return false;
    servers = servers_;
  }
  DWORD error = ERROR_SUCCESS;
  bool otherFailure = false;  // a server failed for another reason than proving nothing
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const KESCENTRAL_SERVERINFO& server = servers[i];
    error = ConnectOne(server.host, server.port, exchange);
    if (error == ERROR_SUCCESS) {
      {
        std::lock_guard hold(currentLock_);
        current_ = server;
      }
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    const bool more = i + 1 < servers.size();
    if (IsTrustFailure(error)) {
      // This side without its account's password is no fault of the server's.
      const bool ownAccount = error == static_cast<DWORD>(NetworkCom::Sspi::SEC_E_NO_CREDENTIALS);
      ReportServiceEvent(
          computer_, eventlog::EVENTLOG_ERROR_TYPE, true,
          text::formatW(ownAccount ? u"Cannot log on to Kestrava Central Server %s on port %u: the account this "
                                     u"program logs on as has no password in the NTLM user file.\n%s"
                                   : u"Kestrava Central Server %s on port %u did not prove who it is, and nothing it "
                                     u"says is used.\n%s",
                        server.host.c_str(), server.port, GetSystemErrorText(error).c_str()));
      continue;
    }
    otherFailure = true;
    ReportServiceEvent(
        computer_, more ? eventlog::EVENTLOG_INFORMATION_TYPE : eventlog::EVENTLOG_WARNING_TYPE, true,
        text::formatW(more ? u"Failed to connect to Kestrava Central Server %s on port %u.\n%s\nNext available server "
                             u"will be used."
                           : u"Failed to connect to Kestrava Central Server %s on port %u.\n%s\nCentral "
                             u"Infrastructure cannot be used.",
                      server.host.c_str(), server.port, GetSystemErrorText(error).c_str()));
  }
  // The last server may be one that proved nothing; the others' failures still count, as if it were not
  // listed.
  untrustedOnly_.store(!otherFailure);
  SetLastError(error);
  return false;
}

DWORD KCentral_ComClient::ConnectOne(const std::u16string& host, DWORD port, Exchange& exchange) {
  LockHold hold(connectionLock_, options_.connectionLockMs);
  if (!hold.Owns()) return ERROR_TIMEOUT;
  if (const DWORD error = KesSocket2::GetStartupError()) return error;
  if (port == 0 || port > 0xFFFF) return ERROR_INVALID_PARAMETER;
  AgentLogon logon;
  if (const HRESULT status = options_.logon(logon)) return static_cast<DWORD>(status);
  // The logon of the agent link: the server answers its first protected frame or counts for nothing.
  auto link = std::make_unique<AgentClient>();
  link->SetTimeout(options_.receiveTimeoutMs);
  // A server that sends each message of the logon a byte at a time, every byte within the wait's limit,
  // would otherwise hold the pass, the connection lock and every audit event waiting for it for a minute
  // a message, before it proved who it is.
  if (options_.receiveTimeoutMs >= 0)
    link->SetLogonLimit(CappedMs(kHeaderWaitMs + std::int64_t{kLogonWaits} * options_.receiveTimeoutMs));
  const HRESULT status = link->Connect(host, static_cast<std::uint16_t>(port), AgentCipher::kAes, logon);
  if (status) {
    // A server that refused the logon has proved nothing, whatever it gave as why: a failed logon, never
    // an unreachable server that would lock the agent.
    if (link->RefusedByAgent()) return static_cast<DWORD>(NetworkCom::Sspi::SEC_E_LOGON_DENIED);
    return LinkErrorCode(status);
  }
  std::shared_ptr<KesSocket2> socket = link->Socket();
  if (!socket || !socket->Secret()) return static_cast<DWORD>(NetworkCom::Sspi::SEC_E_INVALID_TOKEN);
  socket->SetMaxMessage(options_.maxReply);
  exchange.hold = std::move(hold);
  exchange.link = std::move(link);
  exchange.socket = std::move(socket);
  return ERROR_SUCCESS;
}

DWORD KCentral_ComClient::SendFrame(Exchange& exchange, KesCSFrame_Base& frame) {
  if (!exchange.Open()) return ERROR_NOT_CONNECTED;
  const std::vector<std::uint8_t> wire = frame.ToWire();
  return exchange.socket->SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0);
}

DWORD ReadCentralReply(KesSocket2& socket, KesCSFrame_Base& frame, int timeoutMs) {
  frame.Reset();
  if (!socket.IsOpen()) return ERROR_NOT_CONNECTED;
  std::vector<std::uint8_t> payload;
  // Each wait has its limit, and so has the whole reply: a server trickling bytes cannot hold the pass.
  const int wholeMs = timeoutMs < 0 ? -1 : CappedMs(2 * std::int64_t{timeoutMs});
  if (const DWORD error = socket.ReadMsg(payload, timeoutMs, nullptr, DeadlineIn(wholeMs))) return error;
  if (!payload.empty() && !frame.FromWire(payload.data(), payload.size())) return ERROR_INVALID_DATA;
  if (frame.ID == kReplyUnknownRequest) {
    frame.frameType = 1;
    frame.resultCode = kUnknownRequestResult;
  }
  return ERROR_SUCCESS;
}

DWORD KCentral_ComClient::ReceiveFrame(Exchange& exchange, KesCSFrame_Base& frame) {
  if (!exchange.Open()) {
    frame.Reset();
    return ERROR_NOT_CONNECTED;
  }
  return ReadCentralReply(*exchange.socket, frame, options_.receiveTimeoutMs);
}

void KCentral_ComClient::Disconnect(Exchange& exchange) {
  if (exchange.socket) exchange.socket->Close();
  exchange.socket.reset();
  exchange.link.reset();
  exchange.hold.Release();
}

bool KCentral_ComClient::CheckSettingsChange() {
  if (!IsActive()) return false;
  const DWORD before = LastError();
  if (settings_.Version() == 0) {
    if (ReloadUniversalSettings(nullptr)) {
      NotifyChange(kChangeSettings);
      return true;
    }
    if (LastError() != before) NotifyChange(kChangeFailing);
    return false;
  }
  Exchange exchange;
  if (!ConnectToServer(exchange)) {
    if (LastError() != before) NotifyChange(kChangeFailing);
    return false;
  }
  CentralDataFrame request(&Identity());
  request.ID = kRequestVersionCheck;
  request.AddDataUInt(settings_.Version());
  KesCSFrame reply;
  DWORD error = SendFrame(exchange, request);
  if (error == ERROR_SUCCESS) error = ReceiveFrame(exchange, reply);
  Disconnect(exchange);
  if (error != ERROR_SUCCESS) {
    // A server that logs on and then fails to answer is failing as much as one that cannot be reached.
    SetLastError(error);
    if (error != before) NotifyChange(kChangeFailing);
    return false;
  }
  if ((reply.resultCode & 0xFFFF) != 0) {
    const std::u16string text = reply.Items().empty() ? std::u16string() : reply.GetDataString(0);
    if (!Load(text, true)) return false;
    NotifyChange(kChangeSettings);
    return true;
  }
  if (before == ERROR_SUCCESS) return false;
  // The previous pass failed and this one did not.
  NotifyChange(kChangeSettings);
  return true;
}

bool KCentral_ComClient::Download(std::u16string& text) {
  Exchange exchange;
  if (!ConnectToServer(exchange)) return false;
  CentralDataFrame request(&Identity());
  request.ID = kRequestSettings;
  KesCSFrame reply;
  DWORD error = SendFrame(exchange, request);
  if (error == ERROR_SUCCESS) error = ReceiveFrame(exchange, reply);
  Disconnect(exchange);
  if (error == ERROR_SUCCESS && !reply.Items().empty() && reply.ID != kReplyUnknownRequest) {
    text = reply.GetDataString(0);
    TraceLogIfEnabled(u"KCentral_ComClient::ReloadUniversalSettings CMD_SETTING_GETSET success");
    return true;
  }
  // A reply without the text says why in its result, else it is no settings reply.
  if (error == ERROR_SUCCESS) error = (reply.resultCode & 0xFFFF) ? reply.resultCode & 0xFFFF : ERROR_INVALID_DATA;
  SetLastError(error);
  return false;
}

bool KCentral_ComClient::ReloadUniversalSettings(const std::u16string* text) {
  if (text) return Load(*text, false);
  std::u16string body;
  Download(body);
  return Load(body, true);
}

bool KCentral_ComClient::Load(const std::u16string& body, bool checked) {
  if (!body.empty()) {
    if (settings_.DeSerializeValues(body, checked)) {
      const std::uint64_t ms = std::max<std::uint64_t>(std::uint64_t(settings_.RefreshSeconds()) * 1000, kShortestPollMs);
      pollMs_.store(static_cast<DWORD>(std::min<std::uint64_t>(ms, INFINITE - 1)));
      settings_.SetLockedMode(false);
      return true;
    }
    TraceLogIfEnabled(u"KCentral_ComClient::ReloadUniversalSettings CUniversalSettings::DeSerializeValues failed");
    SetLastError(ERROR_INVALID_DATA);
  }
  // A server that failed to prove who it is decides nothing, not even locked mode, either way: the agent
  // keeps the policy's and its own values when only such servers failed it, and locks as it would without
  // them when a listed server could not be reached.
  if (settings_.Version() == 0 && (!IsTrustFailure(LastError()) || !untrustedOnly_.load())) {
    TraceLogIfEnabled(u"KCentral_ComClient::ReloadUniversalSettings Enabling Secured Locked Mode");
    settings_.SetLockedMode(true);
  }
  return false;
}

bool KCentral_ComClient::RegisterAuditEvent(unsigned kind, WORD code, std::u16string_view data) {
  if (!IsActive()) return false;
  const DWORD before = LastError();
  Exchange exchange;
  DWORD error = ERROR_SUCCESS;
  if (ConnectToServer(exchange)) {
    CentralDataFrame frame(&Identity());
    frame.ID = kRequestAuditEvent;
    frame.AddDataUInt(kind);
    frame.AddDataUInt(code);
    frame.AddDataString(data);
    error = SendFrame(exchange, frame);
    Disconnect(exchange);
    if (error == ERROR_SUCCESS) {
      // The server is usable again: said as the monitor's pass says it, or the next pass, seeing no
      // error before it, would say nothing.
      if (before != ERROR_SUCCESS) LeaveNotice(kChangeSettings);
      return true;
    }
    SetLastError(error);
  } else {
    error = LastError();
  }
  // The event is sent once: the one that did not go is named, so that its loss is not silent.
  ReportServiceEvent(computer_, eventlog::EVENTLOG_ERROR_TYPE, true,
                     text::formatW(u"Failed to send an Audit Event Registration to the Kestrava Central Server: %s. "
                                   u"%s\nThe event is lost: kind %u, code %u, \"%s\".",
                                   CurrentServer().host.c_str(), GetSystemErrorText(error).c_str(), kind,
                                   static_cast<unsigned>(code), std::u16string(data).c_str()));
  if (LastError() != before) LeaveNotice(kChangeFailing);
  return false;
}

void KCentral_ComClient::LeaveNotice(DWORD code) {
  // The callback runs on the monitor thread alone: the service does not take two changes at once. A later
  // notice takes an earlier one's place; each says where the server stands now.
  pendingNotice_.store(code);
  noticePending_.set();
}

bool KCentral_ComClient::GetCentralSettingValue(KES_SETTING_UID id, SETTING_VALUE_TYPE* source,
                                                std::u16string* value) const {
  return settings_.GetCentralValue(id, source, value);
}

}  // namespace kes::agent::central
