// The agent's side of the requests that may run in a session's helper: who acts (the run-as choice, the
// client) and where (in the agent, or in the helper of the frame's session), for the run-as file
// commands (25 to 30, 97, 100), the file transfers (83, 84, 95, 96) and the environment change notice
// (16). Each leaves the answer in the frame. And the terms on which any request, in the agent or in a
// helper, has a password checked. Called on the connection's worker thread; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "agent/helpers/proxy.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"

namespace kes::agent::helpers {

inline constexpr DWORD kHelperLimitMs = 30000;

// Whether the frame names a session that is neither -1 nor the agent's own.
bool NamesOtherSession(const KesCSFrame_Base& frame);

// The wrong passwords heard on one connection, one count for every request that takes a password (run-as,
// the console's named logon, a named-user run, rename, join and leave), and the peer's address for the
// brake. After kPasswordGuesses of them the connection's password-taking requests are refused unheard
// (W(5)): nobody goes on guessing on one connection, and what that costs is the connection's, not the
// account's. A helper that takes the connection over goes on with its count.
inline constexpr int kPasswordGuesses = 3;
struct PasswordGuesses {
  std::string peer;
  int wrong = 0;
  bool spent() const { return wrong >= kPasswordGuesses; }
};

// Around a request that takes a password, for the account it names: Admit answers 0 to let the password
// be checked, else the answer that refuses it unheard: W(5) once the connection's guesses are spent,
// ERROR_LOGON_FAILURE for a name no store keeps (counted on the connection alone), ERROR_ACCOUNT_LOCKED_OUT
// while the account is locked out (whatever the password), ERROR_LOGON_FAILURE while the brake holds the
// peer against the account.
DWORD AdmitPasswordRequest(PasswordGuesses* guesses, const accounts::LogonTarget& target);
// Admit, then the brake hears the verdict of the account's gate on this thread while the request lives;
// settle() counts a wrong password (ERROR_LOGON_FAILURE) on the connection, and gives the brake the answer
// of a check made in another process, whose gate this thread did not see. A request let through that
// leaves it untold (an exception) is withdrawn.
class PasswordRequest {
 public:
  PasswordRequest(PasswordGuesses* guesses, accounts::LogonTarget target);
  ~PasswordRequest();
  PasswordRequest(const PasswordRequest&) = delete;
  PasswordRequest& operator=(const PasswordRequest&) = delete;
  // Admit's answer: 0 lets the password be checked.
  DWORD refused() const { return refused_; }
  void settle(DWORD rc);
  // For a password checked on this thread alone: what the brake heard of the account's gate, nothing
  // inferred from an answer (a check of another account's password is no verdict of this one).
  void settleHeard();

 private:
  PasswordGuesses* guesses_;
  accounts::LogonTarget target_;
  DWORD refused_;
  std::optional<accounts::BrakeHearing> hearing_;
};
// LogonUserByName between the two.
DWORD LogonForPeer(const machine::Machine& computer, std::u16string_view userSpec, std::u16string_view password,
                   PasswordGuesses* guesses, accounts::TokenPtr& token);

// A run-as type outside 0 to 3 answers W(87); types 0 and 1 need an administrator (W(5)); type 3 logs
// the account on first (its error answers), counted in `guesses` when given. Type 1, and any type for
// another session, runs in that session's helper; otherwise the operation runs here as the chosen
// identity.
void ServeRunAsFileRequest(const machine::Machine& computer, KesServerUIProxy& proxy, KesCSFrame_Base& frame,
                           const accounts::TokenPtr& client, bool clientIsAdmin, PasswordGuesses* guesses = nullptr);
// Another interactive session's transfer runs in that session's helper under the client's token (waited
// for limitMs), which takes over the connection for the bytes of 84 and 96; otherwise it runs here as the
// client. A transfer of 84 or 96 that moves no file keeps the client's stream in step (PassOverChunks),
// unless the helper had the connection: then the answer is the caller's to send only if the helper gave
// it back caught up (Forwarded::caughtUp), and the connection is to end otherwise.
Forwarded ServeFileTransfer(const machine::Machine& computer, KesServerUIProxy& proxy, KesCSFrame_Base& frame,
                            CTalkServerConnection* connection, const accounts::TokenPtr& client,
                            DWORD limitMs = kHelperLimitMs);
// Exactly one item, not 0: every session's system helper, not awaited; else the frame's session's.
void ServeEnvironmentNotice(KesServerUIProxy& proxy, KesCSFrame_Base& frame);

}  // namespace kes::agent::helpers
