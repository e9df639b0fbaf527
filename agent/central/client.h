// KCentral_ComClient: the agent's client of its central servers. A monitor thread finds the servers
// (the locator), asks the current one whether the universal settings changed (request 10), downloads
// them (request 12) into the settings store, and tells the service through the change callback; any
// thread may send an audit event (request 13). Each exchange is one short connection carrying one
// request frame with the computer's identity and, except for audit events, one reply.
//
// A server proves who it is before anything is sent: each connection logs on as to an agent (the
// header, SSPI as the account this process runs as, keys from the session key, AES-256-GCM), and the
// server's first protected frame shows that it holds the account's secret, which an impostor that only
// answers the DNS name does not. The agent (SYSTEM) logs on as its computer's account "DOMAIN\NAME$", a
// program as its user; both take the password from the NTLM user file. Only a text that came over such a
// link counts as checked; a server that fails the logon is logged and gets nothing.
//
// Threads: the monitor thread runs the passes and alone calls the change callback (an audit sender that
// finds the servers failing leaves the notice to it); readers and audit senders call in from any thread. The
// server list has its own lock (a pass that cannot take it within 1000 ms is skipped), not held while the
// servers are found; exchanges are
// serialised by the connection lock, held only by the thread that connected. Flags and codes are
// atomics. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/central/identity.h"
#include "agent/central/locator.h"
#include "agent/central/settings.h"
#include "agent/protocol/client.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/socket.h"
#include "platform/machine/machine.h"
#include "platform/sync/event.h"

namespace kes::agent::central {

// Request ids of the central server.
constexpr std::int32_t kRequestVersionCheck = 10;
constexpr std::int32_t kRequestSettings = 12;  // CMD_SETTING_GETSET
constexpr std::int32_t kRequestAuditEvent = 13;
// The reply of a server that does not know the request.
constexpr std::int32_t kReplyUnknownRequest = 100;
constexpr std::uint32_t kUnknownRequestResult = 0x800706C8u;

// Change codes: 0 settings or state changed and the server is usable; 1 the connection is failing.
constexpr DWORD kChangeSettings = 0;
constexpr DWORD kChangeFailing = 1;
using ChangeCallback = std::function<void(DWORD code, DWORD user)>;

// The poll interval before settings are loaded.
constexpr DWORD kInitialPollMs = 900000;
// Largest reply taken from a central server.
constexpr std::uint32_t kMaxCentralReply = 16u << 20;

// The account a central-server client logs on as: the computer's "DOMAIN\NAME$" for a process running
// as SYSTEM or NETWORK SERVICE (the account's line of the NTLM user file), else the empty logon
// that makes the link use the process's own account. SEC_E_NO_CREDENTIALS when the computer has no line.
HRESULT CentralLogon(const CentralIdentity& identity, AgentLogon& out);
// Whether a connection's code says the server failed to prove who it is (a security status).
bool IsTrustFailure(DWORD code);
// A failed logon's HRESULT as a connection's code: a transport error as its Win32 code (1229 for a
// refused connection), a security status as it is.
DWORD LinkErrorCode(HRESULT status);

// One reply as the client reads it: the 32-bit length (refused above maxReply before anything is
// allocated), the payload within the time-outs, the transport's bounded block decoder, then the frame
// text; a reply with id 100 reads as a result frame with 0x800706C8. 0 or the Win32 code.
DWORD ReadCentralReply(KesSocket2& socket, KesCSFrame_Base& frame, int timeoutMs);

// A lock taken within a time limit: an auto-reset event, set while the lock is free.
class TimedLock {
 public:
  bool TryLockFor(DWORD ms) { return free_.wait(ms) == WAIT_OBJECT_0; }
  void Unlock() { free_.set(); }

 private:
  sync::Event free_ = sync::Event::create(sync::Reset::Auto, true);
};

// A taken TimedLock, released by the holder alone: when the hold ends or Release is called.
class LockHold {
 public:
  LockHold() = default;
  LockHold(TimedLock& lock, DWORD ms) : lock_(lock.TryLockFor(ms) ? &lock : nullptr) {}
  LockHold(LockHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockHold& operator=(LockHold&& other) noexcept {
    if (this != &other) {
      Release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockHold() { Release(); }
  bool Owns() const { return lock_ != nullptr; }
  void Release() {
    if (lock_) std::exchange(lock_, nullptr)->Unlock();
  }

 private:
  TimedLock* lock_ = nullptr;
};

struct ClientOptions {
  // Fills the server list for one refresh; default: the locator over the computer's DNS records.
  std::function<bool(std::vector<KESCENTRAL_SERVERINFO>&)> locate;
  // The account each connection logs on as; default: CentralLogon over the identity.
  std::function<HRESULT(AgentLogon&)> logon;
  // Non-zero: every pass waits this long, whatever the settings say.
  DWORD pollOverrideMs = 0;
  int receiveTimeoutMs = 2000;
  DWORD connectionLockMs = 7000;
  DWORD listLockMs = 1000;
  std::uint32_t maxReply = kMaxCentralReply;
  bool startMonitor = true;
};

class KCentral_ComClient {
 public:
  // One exchange: the connection lock and the connected socket, owned by the thread that connected.
  struct Exchange {
    LockHold hold;
    std::unique_ptr<AgentClient> link;
    std::shared_ptr<KesSocket2> socket;
    bool Open() const { return socket && socket->IsOpen(); }
  };

  KCentral_ComClient(machine::Machine computer, CUniversalSettings& settings, ClientOptions options = {});
  // Stops the monitor and waits for its pass to end.
  ~KCentral_ComClient();
  KCentral_ComClient(const KCentral_ComClient&) = delete;
  KCentral_ComClient& operator=(const KCentral_ComClient&) = delete;

  void StartMonitor();
  void StopMonitor();
  void SetChangeCallback(ChangeCallback callback, DWORD user);

  // One monitor pass's parts.
  void RefreshServerList();
  bool CheckSettingsChange();
  // Parses the given text, or downloads one (request 12) when text is null. Success ends locked mode;
  // a failure while nothing was ever loaded starts it.
  bool ReloadUniversalSettings(const std::u16string* text);
  // True when the frame was sent; false, with an error event, when no server could be reached. A changed
  // last error is told through the callback on the monitor thread.
  bool RegisterAuditEvent(unsigned kind, WORD code, std::u16string_view data);
  // The central value only when the settings are secured or in locked mode.
  bool GetCentralSettingValue(KES_SETTING_UID id, SETTING_VALUE_TYPE* source, std::u16string* value) const;

  bool ConnectToServer(Exchange& exchange);
  // 0, or the Win32 code: 1460 when the connection lock is not free within its time or the logon took
  // longer than its limit (5 s for the header's answer and eight of the receive time-out), 1229 for a
  // refused connection; a security status (IsTrustFailure) when the server did not prove who it is.
  DWORD ConnectOne(const std::u16string& host, DWORD port, Exchange& exchange);
  DWORD SendFrame(Exchange& exchange, KesCSFrame_Base& frame);
  // A reply whose id is 100 reads as a result frame with 0x800706C8.
  DWORD ReceiveFrame(Exchange& exchange, KesCSFrame_Base& frame);
  void Disconnect(Exchange& exchange);
  void NotifyChange(DWORD code);

  bool IsActive() const { return active_.load(); }
  DWORD LastError() const { return lastError_.load(); }
  // Set after the first complete pass, and stays set.
  bool WaitInitialized(DWORD ms) const { return initialized_.wait(ms) == WAIT_OBJECT_0; }
  DWORD PollInterval() const { return pollMs_.load(); }
  KESCENTRAL_SERVERINFO CurrentServer() const;
  std::vector<KESCENTRAL_SERVERINFO> Servers() const;
  // Collected on first use.
  const CentralIdentity& Identity();

 private:
  void MonitorThread();
  // The notice an audit sender left for the monitor thread, if any, told there.
  void NotifyPending();
  // Leaves the notice for the monitor thread and wakes it.
  void LeaveNotice(DWORD code);
  void SetLastError(DWORD code) { lastError_.store(code); }
  // The text of a reply's first item when the exchange succeeded and the reply carries one.
  bool Download(std::u16string& text);
  // Installs a text; checked when it came over a link whose server proved who it is.
  bool Load(const std::u16string& text, bool checked);

  machine::Machine computer_;
  CUniversalSettings& settings_;
  ClientOptions options_;
  SrvResolver* resolver_ = nullptr;
  std::unique_ptr<SrvResolver> ownResolver_;

  TimedLock connectionLock_;
  std::mutex locateLock_;       // one refresh finds the servers at a time
  mutable TimedLock listLock_;  // guards servers_
  std::vector<KESCENTRAL_SERVERINFO> servers_;
  mutable std::mutex currentLock_;  // guards current_ and the callback
  KESCENTRAL_SERVERINFO current_;
  ChangeCallback callback_;
  DWORD callbackUser_ = 0;

  std::atomic<DWORD> lastError_{0};
  // The last failed search for a server met only servers that did not prove who they are.
  std::atomic<bool> untrustedOnly_{false};
  std::atomic<bool> active_{false};
  std::atomic<DWORD> pollMs_{kInitialPollMs};
  // The notice an audit send left for the monitor thread: kChangeFailing, kChangeSettings, or none.
  static constexpr DWORD kNoNotice = 0xFFFFFFFF;
  std::atomic<DWORD> pendingNotice_{kNoNotice};

  std::once_flag identityOnce_;
  CentralIdentity identity_;

  std::mutex monitorLock_;  // StartMonitor and StopMonitor
  sync::Event stop_ = sync::Event::create(sync::Reset::Manual, false);
  sync::Event initialized_ = sync::Event::create(sync::Reset::Manual, false);
  sync::Event noticePending_ = sync::Event::create(sync::Reset::Auto, false);
  std::thread monitor_;
};

}  // namespace kes::agent::central
