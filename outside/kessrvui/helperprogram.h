// The per-session helper program kessrvui, the stand-in for the outside helper KesSrvUI: it connects to
// the agent's channel of its number, answers heartbeats, serves the requests the agent forwards to it as
// its own token (the one its row in the process table names) through a table of handlers, and closes
// the channel with frame 156 when it ends. Modules add handlers to the table at start-up.
//
// The table is filled before serving starts and read by the serving threads; a helper context belongs
// to the request it is handed with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/helpers/requests.h"
#include "agent/protocol/frame.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::kessrvui {

// What a handler knows of the helper it runs in.
struct HelperContext {
  machine::Machine computer;
  std::uint32_t channel = 0;
  DWORD session = 0;
  accounts::TokenPtr token;  // the helper's own
  // On a connection the agent handed over: the client's token, which every request there acts as.
  accounts::TokenPtr client;
  // And its count of wrong passwords, which goes on from the agent's.
  std::shared_ptr<agent::helpers::PasswordGuesses> guesses;
  // A descriptor passed with the frame; a handler that keeps it sets this to -1, else it is closed.
  int passedFd = -1;
};

// Turns the request into its answer: data items, frame type 1, result code.
using HelperHandler = std::function<void(agent::KesCSFrame_Base& frame, HelperContext& context)>;

// Adds or replaces the handler of a command id.
void RegisterHelperHandler(std::int32_t id, HelperHandler handler);
// Answers one request by the table; an id without handler gets ID 0 and result 1.
void ServeHelperRequest(agent::KesCSFrame_Base& frame, HelperContext& context);
// "<session>|<channel>|<token SID>": what the helper answers to the session requests it serves opaquely;
// the SID of the token the request acts as (the client's on a handed-over connection).
std::u16string HelperIdentityText(const HelperContext& context);

// Test behaviours a test's environment may ask of the helper (KESTRAVA_KESSRVUI_TEST, entries
// "mode[:value][@channel]" separated by commas): "noconnect" never connects, "slow:<ms>" answers every
// request but heartbeats that much later, "answer:<code>" answers every request but heartbeats with no
// items and that result code, as a helper of another make might; as a helper on a busy machine might,
// "late:<ms>" connects that much later and "latebeat:<ms>" answers heartbeats that much later;
// "exit:<code>" ends with that code where it would connect. Nothing for a text with an entry it cannot
// read whole (a name it does not know, a number missing, not decimal, or out of range), with `why` said.
struct TestMode {
  bool noConnect = false;
  DWORD slowMs = 0;
  std::optional<DWORD> answer;
  DWORD lateMs = 0;
  DWORD lateBeatMs = 0;
  std::optional<DWORD> exitCode;
};
std::optional<TestMode> ReadTestMode(std::string_view text, std::uint32_t channel, std::string* why = nullptr);

// Started with the network-logon switch: the process's token becomes its account's network-logon token.
DWORD UseNetworkLogon(const machine::Machine& computer);

// The helper's life on a channel: connects, serves until the channel closes or stop is set; 0 or why
// it could not connect.
DWORD RunHelper(const machine::Machine& computer, std::uint32_t channel, const TestMode& mode,
                const std::atomic<bool>& stop);

}  // namespace kes::kessrvui
