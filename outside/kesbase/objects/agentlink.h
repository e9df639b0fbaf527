// The agent link: a ComputerLink that reaches a computer through its running agent, one request frame
// (or a few, in order) per operation, as the effective account. Every operation has a row of data saying
// which commands carry it, what they send and answer, how the answer's code becomes the operation's
// HRESULT, how a refusal comes back, how long it may take, and what is known to differ from the direct
// link. Operations without an agent command are passed to the direct link. Connections come from a
// process-wide pool: at most four per target (computer, address and port) whatever their accounts, each
// reused only for the account and password it logged on with, one request on a connection at a time, closed
// after 60 s idle.
// Thread-safety: a link and the pool serve any number of threads at once.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/protocol/client.h"
#include "outside/kesbase/objects/computerlink.h"

namespace kescomputer {

// How the answer's result code becomes the operation's HRESULT.
enum class AnswerForm : std::uint8_t {
  W,         // already 0 or 0x8007xxxx
  Raw,       // an HRESULT (or a positive status the operation passes on) as the handler gave it
  RawWin32,  // a raw Win32 code: 0 stays, 1..0xFFFF becomes 0x8007xxxx, an HRESULT stays
};
// How a refusal to a non-administrator comes back.
enum class Refusal : std::uint8_t { None, Raw5, Hr5 };
// What the answer of the row's main command holds.
enum class AnswerKind : std::uint8_t {
  Nothing,  // no item is read
  Object,   // a data object of that name, on success
  List,     // a list of that name, on success
  Texts,    // one text per row
  Text,     // exactly one text on success
  UInt,     // exactly one number
};

struct AgentLinkRow {
  std::string_view operation;           // the ComputerLink member
  std::array<std::uint16_t, 5> commands;  // in order (or one of them, by the call); none: direct
  std::u16string_view request;          // the request items
  AnswerKind answer = AnswerKind::Nothing;
  std::u16string_view answerName;       // the object's or list's name
  AnswerForm form = AnswerForm::W;
  Refusal refusal = Refusal::None;
  bool longRow = false;                 // no time-out: it watches the caller's cancel
  std::string_view difference;          // a known difference from the direct link; empty for none
  bool Direct() const { return commands[0] == 0; }
};

// One row per ComputerLink operation, in the interface's order.
std::span<const AgentLinkRow> AgentLinkRows();
// Null for a name without a row.
const AgentLinkRow* FindAgentLinkRow(std::string_view operation);

// The answer of one request as the operation's HRESULT: the result code in the row's form, a refusal
// made 0x80070005, and 0x8007000D for an answer that is not the request's (ID or type) or whose
// object, list or item count is not what the row says. `object` and `list` (either may be null) get the
// decoded item; on 0x8007000D they stay empty.
HRESULT ReadAgentAnswer(const AgentLinkRow& row, std::uint16_t command, const kes::agent::KesCSFrame& answer,
                        CoreObjects::ODataObject* object, CoreObjects::ODataObjectList* list);

// The agent's description of a file (command 95's "inf") as a transfer's facts; its times, whole seconds
// since 1970, become FILETIMEs (0 when unknown or out of range). False, with `out` empty, when a folder's
// entry is not one name of a folder.
bool TransferFactsOf(const op::OFTReceiveInfo& info, TransferFacts& out);
// A download's chunks (command 96) from the agent into fd, each acknowledged, `most` bytes at most. A set
// cancel signal (0x800703E3) or a write that fails asks the agent to stop, which it answers at once; the
// end (S_OK) or the agent's give-up mark (S_FALSE: the file is not whole, the answer says why) end it in
// step. `inStep` turns false when what is left on the connection cannot be trusted: a wait past 60 s, a
// lost connection, a malformed chunk or one past `most` (0x8007000D; the agent is asked to stop).
HRESULT ReceiveTransferChunks(kes::agent::KesSocket2& socket, int fd, std::uint64_t most, CoreObjects::OSignal* cancel,
                              bool& inStep);

// The link choice.
enum class LinkMode : std::uint8_t { Auto, Direct, Agent };
// "auto", "direct" or "agent" (any case); false for anything else.
bool ParseLinkMode(std::string_view text, LinkMode& out);
// KESTRAVA_KESBASE_LINK of this process; Auto when unset or unreadable.
LinkMode ProcessLinkMode();

// Where an agent listens: the computer's `addresses` entry, its port replaced when `port` is not 0.
struct AgentTarget {
  std::u16string computer;
  std::string host;
  std::uint16_t port = 0;
};
// ERROR_NOT_FOUND when `addresses` does not list the computer.
DWORD FindAgentTarget(std::u16string_view computer, std::uint16_t port, AgentTarget& out);

// Transport failures as an operation's HRESULT: refused 0x8007274D, time-out 0x800705B4, dropped
// 0x80072746, unreadable 0x8007000D.
inline constexpr HRESULT kAgentRefused = static_cast<HRESULT>(0x8007274Du);
inline constexpr HRESULT kAgentTimeout = static_cast<HRESULT>(0x800705B4u);
inline constexpr HRESULT kAgentDropped = static_cast<HRESULT>(0x80072746u);
inline constexpr HRESULT kAgentUnreadable = static_cast<HRESULT>(0x8007000Du);

// A connection's failure (the logon's own status stays) and a failure once the request was on its way.
HRESULT AgentConnectFailure(HRESULT hr);
HRESULT AgentExchangeFailure(DWORD error);

// The process-wide pool of authenticated connections.
class AgentConnectionPool {
 public:
  static constexpr std::size_t kPerTarget = 4;
  static constexpr std::uint64_t kIdleMs = 60000;

  static AgentConnectionPool& Shared();

  // A connection for one request: idle and alive, or new while fewer than four are open for the target,
  // account and password, else the first one given back. connectMs bounds a new connection. A failure
  // here is before any request left: kAgentRefused, kAgentTimeout, or the logon's HRESULT.
  struct Lease;
  HRESULT Take(const AgentTarget& target, const kes::agent::AgentLogon& logon, int connectMs,
               std::unique_ptr<Lease>& out);
  // Back to the pool; a connection whose request failed is closed instead.
  void Give(std::unique_ptr<Lease> lease, bool healthy);

  // Open connections of a target (any account), for tests and benches.
  std::size_t OpenCount(const AgentTarget& target);
  // Accounts and credentials the pool keeps a place for (all targets), for tests.
  std::size_t SlotCount();
  // Closes every idle connection (all targets).
  void CloseIdle();

  struct State;
  AgentConnectionPool();
  ~AgentConnectionPool();

 private:
  std::unique_ptr<State> state_;
};

struct AgentConnectionPool::Lease {
  // Whom the connection was made for, each part compared whole: names are not escaped anywhere, so
  // no text they could be joined into would keep two identities apart.
  struct Key {
    std::u16string computer;
    std::string host;
    std::uint16_t port = 0;
    std::u16string user;    // upper case
    std::string digest;     // of the credential; empty when none could be made
    std::uint64_t once = 0;  // a logon no other call shares
    auto operator<=>(const Key&) const = default;
  };
  Key key;
  bool pooled = true;  // false: closed when given back, never handed to another call
  kes::agent::AgentClient client;
};

// Requests agent links have sent in this process (tests and benches read it); each send notes one.
std::uint64_t AgentLinkRequestsSent();
void NoteAgentLinkRequest();

struct AgentLinkSetup {
  AgentTarget target;
  std::shared_ptr<ComputerLink> direct;  // rows without agent command, and auto's fall-back
  bool fallBack = false;                 // auto: a failure before the request left goes direct
  std::function<void()> lost;            // told of such a failure, so that the choice is made again
  std::function<kes::agent::AgentLogon()> logon;  // the effective account of a call
  int connectMs = 3000;
  bool pooled = true;  // false: a connection of its own per request, closed after it (benches)
};

std::shared_ptr<ComputerLink> MakeAgentLink(AgentLinkSetup setup);

// Whether an agent answers command 3 at the target as that account within connectMs; when no connection
// could be had, `failure` (may be null) gets why.
bool AgentAnswersVersion(const AgentTarget& target, const kes::agent::AgentLogon& logon, int connectMs,
                         HRESULT* failure = nullptr);

}  // namespace kescomputer
