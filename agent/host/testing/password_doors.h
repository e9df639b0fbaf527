// Test support: every door of a PC01 agent (of the fixture network) or of a central server that takes a
// password, tried once per connection: the network logon, run-as type 3, run-as on a connection handed to
// pat's session helper (48), the console's named logon (101), command 18's named-user run, a domain join
// (135, which shares its check with rename and leave), and the central server's logon. Not thread-safe per
// guess; guesses on different objects may run side by side.
#pragma once

#include <cstdint>
#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/client.h"
#include "agent/protocol/frame.h"
#include "agent/sessions/tests/agent_console.h"
#include "platform/win32/errors.h"
#include "records/configpayloads.h"

namespace kes::agent::testing {

enum class Door { Network, RunAs, HandedOver, Console, NamedRun, Join, Central };
inline constexpr Door kDoors[] = {Door::Network,  Door::RunAs, Door::HandedOver, Door::Console,
                                  Door::NamedRun, Door::Join,  Door::Central};

inline const char* NameOf(Door door) {
  constexpr const char* names[] = {"network logon", "run-as", "handed over", "console", "command 18", "join",
                                   "central server"};
  return names[static_cast<int>(door)];
}

// An answer as the Win32 code it stands for: a logon refused for its password (SEC_E_LOGON_DENIED) is
// ERROR_LOGON_FAILURE, the W form (0x8007xxxx) its code.
inline DWORD AnswerCode(DWORD result) {
  if (result == 0x8009030Cu) return ERROR_LOGON_FAILURE;
  return win32::fromWForm(result);
}

inline KesCSFrame RunAsRequest(const std::u16string& user, const std::u16string& password) {
  Services::KCoS::Operator::ORunAsMode mode;
  mode.SetRunAsType(3);
  mode.SetRunAsUser(user);
  mode.SetRunAsPassword(password);
  CoreObjects::ODataObject params;
  params.SetStringW("localPath", u"C:\\Windows");
  params.SetObject("runasMode", mode);
  KesCSFrame frame;
  frame.ID = 25;
  frame.session = -1;
  frame.AddDataObject(params, u"params");
  return frame;
}

// Command 18 as "DOMAIN\user": the domain and the user travel apart.
inline KesCSFrame NamedRunRequest(const std::u16string& account, const std::u16string& password) {
  const std::size_t slash = account.find(u'\\');
  KesCSFrame frame;
  frame.ID = 18;
  frame.session = -1;
  for (const std::u16string& item : {std::u16string(u"C:\\Windows\\System32\\cmd.exe"), std::u16string(u"/c exit"),
                                     account.substr(0, slash), account.substr(slash + 1), password})
    frame.AddDataString(std::u16string_view(item));
  for (std::uint32_t value : {0u, 10u, 0u, 0u, 1u, 0u}) frame.AddDataUInt(value);
  return frame;
}

// Joining PC01 (in a workgroup) to the fixture's domain with the account's credentials.
inline KesCSFrame JoinRequest(const std::u16string& account, const std::u16string& password) {
  KesCSFrame frame;
  frame.ID = 135;
  frame.session = -1;
  frame.AddDataString(std::u16string_view(u"KESTRAVA"));
  frame.AddDataUInt(1);  // NETSETUP_JOIN_DOMAIN
  frame.AddDataString(std::u16string_view(account));
  frame.AddDataString(std::u16string_view(password));
  frame.AddDataString(std::u16string_view(u""));
  frame.AddDataUInt(0);
  return frame;
}

// One guess at a door through `port` (the agent's, the server's, or a relay to one of them). The network
// logons need no connection first; the requests go on one of pat's (handed to his session's helper for
// that door) or, for command 18 and the join, of PC01's Administrator.
struct DoorGuess {
  Door door = Door::Network;
  std::uint16_t port = 0;
  AgentClient client;
  DWORD opened = 0;  // why the connection could not be made ready; 0 when it was

  void Open(Door at, std::uint16_t through) {
    door = at;
    port = through;
    if (door == Door::Network || door == Door::Central) return;
    const Account who = door == Door::NamedRun || door == Door::Join ? Account::Administrator : Account::PlainUser;
    opened = static_cast<DWORD>(client.Connect(u"127.0.0.1", port, AgentCipher::kBest, LogonFor(u"PC01", who)));
    if (opened || door != Door::HandedOver) return;
    KesCSFrame request, answer;
    request.ID = 48;
    request.session = 1;  // pat's console session
    opened = client.Call(request, answer) ? 0xFFFFFFFFu : answer.resultCode;
  }
  // The answer to the account and password, as AnswerCode gives it; 0xFFFFFFFF when the call failed.
  DWORD Try(const std::u16string& account, const std::u16string& password) {
    if (opened) return opened;
    if (door == Door::Network || door == Door::Central) {
      AgentClient logon;
      return AnswerCode(static_cast<DWORD>(
          logon.Connect(u"127.0.0.1", port, AgentCipher::kBest, AgentLogon(account, password))));
    }
    KesCSFrame request = door == Door::Console    ? sessions::testing::ConsoleRequest(1, account, password)
                         : door == Door::NamedRun ? NamedRunRequest(account, password)
                         : door == Door::Join     ? JoinRequest(account, password)
                                                  : RunAsRequest(account, password);
    KesCSFrame answer;
    if (client.Call(request, answer) != 0) return 0xFFFFFFFFu;
    return AnswerCode(answer.resultCode);
  }
};

}  // namespace kes::agent::testing
