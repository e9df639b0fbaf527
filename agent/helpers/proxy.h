// KesServerUIProxy: the agent's per-session helper programs. It starts a helper (KesSrvUI, or the
// remote-control server) in a session on demand, as the agent or under a token, talks to it over its
// channel (CKesIPC), tests it with heartbeats, forwards request frames to it, fans a request out to the
// helpers of every user session, and stops helpers. Helpers are real child processes registered in the
// served computer's process table with their session and token.
//
// Channel numbers: KesSrvUI as the agent, the session id; under a token, 500 + the session id; the
// remote-control server, 250 + the session id; from session 250 on, four numbers of the session's own
// above 1000 (HelperChannel). A record is found by its channel number; a helper under a token serves
// that token's account only, so a request under another account replaces it.
//
// Thread-safe. The helper-list lock is held for lookups and changes only; one start runs per channel at
// a time, so a second request for a channel waits for the first one's start and then uses its helper.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/frame.h"
#include "agent/protocol/ipc.h"
#include "agent/protocol/server.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::helpers {

inline constexpr std::int32_t kHelperMark = 123456789;
inline constexpr DWORD kHelperNotFound = 15101;    // the program or its channel could not be made
inline constexpr DWORD kHelperNoContact = 15003;   // started, but the channel or heartbeat failed
inline constexpr DWORD kSessionGone = 1312;         // ERROR_NO_SUCH_LOGON_SESSION
inline constexpr DWORD kSessionNotInteractive = 1365;
inline constexpr DWORD kHelperBusy = 1237;          // ERROR_RETRY
inline constexpr DWORD kRemoteControlBase = 250;
inline constexpr DWORD kTokenChannelOffset = 500;
// Where the channels of sessions 250 and above begin: past every number of the sessions below.
inline constexpr DWORD kHighChannels = 1000;
inline constexpr char16_t kKesSrvUIProgram[] = u"KesSrvUI.exe";
inline constexpr char16_t kRemoteControlProgram[] = u"KestaRMS.EXE";
// The binary item that carries a client connection's hand-over record to a helper.
inline constexpr char16_t kClientSocketItem[] = u"ClientComSerString";
// The text item that tells a helper handed a connection whom it serves: "<SID>|<logon type>".
inline constexpr char16_t kClientIdentityItem[] = u"ClientIdentity";
// The count of wrong passwords the connection handed over has had, which the helper goes on with.
inline constexpr char16_t kClientGuessesItem[] = u"ClientGuesses";
// The switch that starts a helper under a network logon's token as such a token: it reaches no other
// computer, as its client could not.
inline constexpr char16_t kNetworkLogonSwitch[] = u"-NetworkLogon";

// A started helper's process, held by its pidfd: its end is seen, and it is ended, as that very process,
// never by a number a seeded row of the process table or a later process may share.
class HelperProcess;

// One running helper; records are copied, and copies share the channel, the process and the busy mark.
struct KesSrvUIObject {
  std::int32_t mark = 0;
  std::int32_t channel = -1;
  std::int32_t processId = -1;
  std::u16string account;  // the SID of the token it runs under (AccountKey); empty for the agent's own
  std::shared_ptr<CKesIPC> ipc;
  std::shared_ptr<HelperProcess> process;  // empty for a record added by a test
  std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);

  void Reset() { *this = KesSrvUIObject(); }
};

// What a helper record keeps of its token: the SID, marked for a network logon's token, so that a helper
// of an interactive logon never serves a network client of the same account, nor the other way round.
std::u16string AccountKey(const accounts::TokenPtr& token);
// The channel of a helper in a session (base 0 or 250, under a token or not); none for another base or
// a session whose number would not fit. Below session 250 it is base + session (+ 500 under a token);
// from there on those ranges would meet, and one session's helper would answer for another's.
std::optional<std::int32_t> HelperChannel(DWORD session, DWORD base, bool token);
// What the agent alone may put in a frame for a helper; a client's frame loses such items before it goes
// (forwarding drops the socket record always, the identity where no connection goes with the frame).
void RemoveReservedItems(KesCSFrame_Base& frame);
// The identity item's text for a client token.
std::u16string ClientIdentityText(const accounts::Token& client);
// The hand-over record the frame carries, read whole; empty when it is absent, longer than any record
// is, or its text is not hex throughout: the bytes read before a fault would pass for a shorter record.
std::vector<std::uint8_t> ClientSocketRecord(const KesCSFrame_Base& frame);

// Readable once the helper's process has ended (its pidfd), closed with the last copy; null where the end
// cannot be watched.
std::shared_ptr<const int> WatchHelperEnd(const KesSrvUIObject& rec);

// What became of a client's connection sent with a frame to a helper.
struct Forwarded {
  bool passed = false;  // its descriptor went with the frame
  DWORD exchange = 0;   // once it went, the exchange's error: 0 when the helper answered
  // Once it went: the helper gave it back with where the link's counters stand, and the agent's end took
  // them up. A helper that keeps the connection gives none back.
  bool caughtUp = false;
  std::shared_ptr<const int> helperEnd;  // WatchHelperEnd
};

class KesServerUIProxy {
 public:
  explicit KesServerUIProxy(machine::Machine computer);
  ~KesServerUIProxy();
  KesServerUIProxy(const KesServerUIProxy&) = delete;
  KesServerUIProxy& operator=(const KesServerUIProxy&) = delete;

  // Finds the helper of its channel (HelperChannel) or starts it: 0 with the record, or 1312, 1365, 1237,
  // 15101 (also for a base or session without a channel), 15003, or the start's error.
  DWORD GetSessionServer(DWORD session, DWORD base, KesSrvUIObject& rec, std::u16string_view program,
                         std::u16string_view display, const accounts::TokenPtr& token, std::u16string_view extra);
  DWORD GetKesSrvUI(DWORD session, KesSrvUIObject& rec, const accounts::TokenPtr& token);
  // The user helper runs under the session user's token; nobody logged on falls back to the agent's, or
  // without systemFallback fails with 1245.
  DWORD GetKesSrvUIForSession(DWORD session, KesSrvUIObject& rec, bool userHelper, bool systemFallback = true);
  DWORD StartRemoteControlServer(DWORD session, KesSrvUIObject& rec, DWORD port);

  // Sends the frame to the helper of its session (-1: the active interactive session) and leaves the
  // answer in it; a failure before or on the channel answers W(code) without data items. With a
  // connection the helper gets it too (its hand-over record as "ClientComSerString", the socket itself
  // with the frame).
  Forwarded ForwardRequestToSessionServer(KesCSFrame_Base& frame, CTalkServerConnection* connection, bool userHelper,
                                          DWORD limitMs, bool systemFallback = true);
  Forwarded ForwardRequestToSessionServerAs(KesCSFrame_Base& frame, CTalkServerConnection* connection,
                                            const accounts::TokenPtr& token, DWORD limitMs);
  // The request to the helpers of every user session at once, 64 at a time; with wait the answers'
  // items are merged into the frame (a negative result other than pipe-not-connected and
  // no-interactive-session becomes the answer's), without wait the helpers' answers are not awaited.
  void RunRequestInAllSessions(KesCSFrame_Base& frame, bool userHelper, bool wait);

  // Starts one of our programs (its binary) in the session, under the token or as the session's SYSTEM,
  // without waiting: 0 with its pid, or the start's error.
  DWORD StartLocalProcess(const std::u16string& binary, const std::u16string& arguments, DWORD session,
                          const accounts::TokenPtr& token, DWORD& pid);
  // `went`: whether the frame, and any descriptor with it, reached the helper's channel (CKesIPC::SendCommand).
  DWORD RunOnHelper(KesSrvUIObject& rec, KesCSFrame_Base& frame, bool wait, DWORD limitMs, int passFd = -1,
                    bool* went = nullptr);
  // Whether the process our launcher registered for the helper runs and, with heartbeat, the helper
  // answers one; an answer late because the machine is busy is awaited while the channel holds.
  bool IsHelperAlive(const KesSrvUIObject& rec, bool heartbeat);
  void StopHelper(KesSrvUIObject& rec, bool sendClose);
  // At service stop: every helper gets the close frame and is ended; its process row goes with it.
  void StopAllHelpers();
  // The channels' callback: 156 forgets the helper (the one of that channel object, when given); any
  // other request of a helper is refused (result 1).
  int OnHelperFrame(KesCSFrame_Base& frame, std::uint32_t channel, const CKesIPC* origin = nullptr);

  // A copy of the helper list (tests and diagnostics).
  std::vector<KesSrvUIObject> Helpers() const;
  // Adds a record as a start would (tests of the lookup rules).
  void AddHelperForTest(const KesSrvUIObject& rec);

  // The fan-out's limits: sessions per batch, the pause between starts, the wait for a batch, each
  // session's own limit, and the threads all fan-outs run at once (a fan-out that finds none free waits
  // for one within the batch's wait, so requests that do not wait for their answers still cannot pile
  // threads up, and none waits without end).
  struct FanOutLimits {
    std::size_t batch = 64;
    DWORD startPauseMs = 10;
    DWORD batchWaitMs = 15000;
    DWORD sessionLimitMs = 30000;
    std::size_t threads = 256;
  };
  void SetFanOutLimits(const FanOutLimits& limits) { fanOut_ = limits; }
  // The most fan-out threads that ran at once (diagnostics and tests), and those running now.
  std::size_t FanOutPeak() const;
  std::size_t FanOutThreads() const;
  // How long a helper may take to show that it lives: a started one to make its channel, a connected one
  // to answer a heartbeat. Either wait ends at once when the helper's process or its channel ends, so
  // the limit only ever ends a wait for a helper that runs on without a word. 30 s unless set.
  void SetLivenessLimit(DWORD ms) { livenessLimitMs_ = ms; }

 private:
  Forwarded Forward(KesCSFrame_Base& frame, CTalkServerConnection* connection, DWORD limitMs,
                    const std::function<DWORD(DWORD session, KesSrvUIObject& rec)>& get);
  DWORD StartHelper(DWORD session, DWORD channel, KesSrvUIObject& rec, std::u16string_view program,
                    std::u16string_view display, const accounts::TokenPtr& token, std::u16string_view extra);
  bool Find(std::int32_t channel, KesSrvUIObject& out) const;
  void Remove(const KesSrvUIObject& gone);
  std::shared_ptr<std::mutex> StartLock(std::int32_t channel);

  machine::Machine computer_;
  mutable std::mutex listLock_;  // the helper list and the start locks
  std::vector<KesSrvUIObject> list_;
  std::map<std::int32_t, std::shared_ptr<std::mutex>> starting_;
  FanOutLimits fanOut_;
  DWORD livenessLimitMs_ = 30000;
  mutable std::mutex fanLock_;  // fan-out threads still running, which the proxy outlives
  std::condition_variable fanDone_;
  std::size_t fanRunning_ = 0;
  std::size_t fanPeak_ = 0;
};

}  // namespace kes::agent::helpers
