// The agent's command table: one row per command id, kept as data. Each row says what the request
// carries, where its handler runs (in the agent, as the client, in a session's helper or in every
// session's helper), who may ask, how many data items it must carry, how the handler's code becomes the
// answer's result, whether the handler may take the connection, and the handler's registered name.
// Constant data; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::agent::host {

enum class Route : std::uint8_t {
  Own,          // answered by the dispatcher itself
  Local,        // the handler runs as the agent
  Impersonate,  // the handler runs as the client
  Helper,       // the session's helper answers (a registered handler may choose instead)
  AllSessions,  // every session's helper is asked (a registered handler may choose instead)
};

enum class HelperKind : std::uint8_t { None, System, User };

enum class Access : std::uint8_t {
  Anyone,
  Admin,                 // a member of the local Administrators group
  AdminWhenFirstItemSet, // only when item 0 is a non-zero number
  AdminUnlessQuery,      // unless the named item "query" is a non-zero number
  AdminUnlessOwnSession, // unless the frame's session (-1: the active one) is the client's own logon
  UserSideAdminUnlessOwnSession,  // as AdminUnlessOwnSession when the named item "UsrSide" is non-zero
};

enum class Count : std::uint8_t { Any, Exactly, AtLeast };

enum class AnswerForm : std::uint8_t {
  Win32,   // W(code): 0 stays 0, else 0x80070000 | code
  Raw,     // the code as the handler gave it
  Helper,  // the helper's answer as it came
};

inline constexpr DWORD kNoLimit = 0xFFFFFFFFu;
inline constexpr DWORD kAccessDeniedRaw = 5;
inline constexpr DWORD kAccessDeniedHr = 0x80070005u;
inline constexpr DWORD kBadItemsHr = 0x80070057u;

struct CommandRow {
  std::uint16_t first = 0, last = 0;  // the ids the row serves
  std::u16string_view items;          // what the request carries
  Route route = Route::Local;
  HelperKind helper = HelperKind::None;
  DWORD helperLimitMs = 30000;
  bool helperConnection = false;  // the helper gets the connection
  bool allSessionsWait = false;
  Access access = Access::Anyone;
  DWORD refusal = 0;  // the answer's result code when access is refused
  Count count = Count::Any;
  std::uint8_t countValue = 0;
  AnswerForm answer = AnswerForm::Win32;
  bool takesConnection = false;  // the handler may hand the connection over (the dispatcher returns 1)
  bool requestLock = false;      // runs under the agent's request lock
  std::string_view handler;      // the registered handler's name; empty for helper-only rows
};

// Ids the dispatcher never serves: out of 3 to 154, or used only between the agent and its helpers.
bool IsUnsupportedCommand(std::int32_t id);
// The row of a command id; none for an unsupported id.
const CommandRow* FindCommand(std::int32_t id);
// Whether a client who is no administrator may still be served in the frame's session when it is his own.
constexpr bool OwnSessionSuffices(Access access) {
  return access == Access::AdminUnlessOwnSession || access == Access::UserSideAdminUnlessOwnSession;
}
// Whether the row keeps this request for administrators. Where the client's own session suffices it says
// yes: whether the session is his is for the caller to tell.
template <class Frame>
bool NeedsAdministrator(const CommandRow& row, const Frame& frame) {
  switch (row.access) {
    case Access::Anyone: return false;
    case Access::Admin:
    case Access::AdminUnlessOwnSession: return true;
    case Access::AdminWhenFirstItemSet: return !frame.Items().empty() && frame.GetDataInt(0) != 0;
    case Access::AdminUnlessQuery: return frame.GetDataIntByName(u"query", 0) == 0;
    case Access::UserSideAdminUnlessOwnSession: return frame.GetDataIntByName(u"UsrSide", 0) != 0;
  }
  return true;
}
std::span<const CommandRow> CommandTable();

}  // namespace kes::agent::host
