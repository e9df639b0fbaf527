// Test support: a fake agent built from the program's own socket class that runs the real logon (the
// header, the key exchange, NTLM against the user file NTLM_USER_FILE names, the nonces, the check
// frame) and at one step of it does one wrong thing instead. Whatever a client sends afterwards is read
// with the keys the fake holds then, and every request frame among it is counted and answered with a
// forged answer, as an impostor would. Connections are served one after another on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/client.h"

namespace kes::agent::testing {

// Where in the logon the fake goes wrong: in place of the package's name, of the NTLM challenge, of the
// result marker, of the agent's nonce, of the agent's check frame.
enum class LogonStep { kAfterKeyExchange, kAfterNegotiate, kAfterAuthenticate, kAtNonce, kAtCheckFrame };

enum class LogonFault {
  kNone,  // the logon as the real agent runs it
  kFailedMarker0,
  kFailedMarker1,
  kFailedMarkerError,
  kFailedMarkerStatus,  // the failure marker with the status SetFailureStatus gave
  kResultMarker0,
  kResultMarker1,
  kResultMarkerError,
  kTruncated,  // the message the step sends, cut to half its size
  kOversized,  // the message the step sends, grown past any token of the logon
  kEmpty,
  kClosed,
  kShortNonce,
  kLongNonce,
  kNoSessionKey,             // success claimed, then a nonce and a check frame under keys of a guessed key
  kCheckSkipped,             // a forged answer where the check frame goes
  kCheckInClear,             // the check frame's bytes with a tag of zeros, under no keys
  kCheckUnderExchangeKeys,
  kCheckReplayed,            // the check frame of an earlier connection, as it went on the wire
};

struct WrongLogon {
  std::string name;
  LogonStep step;
  LogonFault fault;
};

// Every wrong thing at every step where it can be done: each marker with the statuses 0, 1 and an
// error, a truncated or empty message and a closed connection at every step; nonces of the wrong size
// at the nonce; success without the session key after the answer; the check frame skipped, in the clear,
// under the exchange's keys and replayed from another connection.
std::vector<WrongLogon> WrongLogons();

class ScriptedAgent {
 public:
  // A replayed check frame comes from a logon of the fake's own as `logon` before the first client's.
  ScriptedAgent(LogonStep step, LogonFault fault, const AgentLogon& logon = {});
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  // The status kFailedMarkerStatus sends, set before a client connects.
  void SetFailureStatus(HRESULT status) { failureStatus_ = status; }
  // Listening, and for a replay, its own logon done.
  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  // Waits until the fake has ended `connections` connections (the client's end seen), at most 20 s.
  bool WaitEnded(int connections);
  int Ended() const { return ended_.load(); }
  // Request frames read from clients after the step, on every connection so far, and their texts.
  int Requests() const { return requests_.load(); }
  // Connections whose client neither went on nor ended within a step's limit (20 s) after the step.
  int Outwaited() const { return outwaited_.load(); }
  std::vector<std::u16string> RequestTexts();

 private:
  void Run();
  void Serve(KesSocket2& socket);
  // Does the wrong thing: false when the connection ends there.
  bool Misbehave(KesSocket2& socket, const std::vector<std::uint8_t>& proper);
  void ReadOn(KesSocket2& socket);

  LogonStep step_;
  LogonFault fault_;
  KesSocket2 listener_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> ended_{0}, requests_{0}, outwaited_{0};
  std::atomic<HRESULT> failureStatus_{0};
  std::mutex lock_;  // guards texts_, current_
  std::vector<std::u16string> texts_;
  KesSocket2* current_ = nullptr;
  std::vector<std::uint8_t> recordedCheck_;  // an honest check frame's wire bytes
  bool honestOnce_ = false;
  std::thread thread_;
};

}  // namespace kes::agent::testing
