// Test support: one logon with a real agent or central server over TCP, its tokens spelled by hand
// (ntlm_spelling.h), past the agent's header as any client can send it. Gives the server's verdict.
#pragma once

#include <cstring>
#include <memory>

#include "agent/protocol/server.h"
#include "agent/protocol/socket.h"
#include "loopback.h"
#include "ntlm_spelling.h"

namespace kes::agent::testing {

// What a logon came to: the status the server's result marker carried, or kNoVerdict when the
// connection ended without one.
constexpr std::int32_t kNoVerdict = 0x7fffffff;
// A decoy's logon that the server went on with.
constexpr std::int32_t kContinued = 0x7ffffffe;

// Reads the server's messages until its result marker: its status; `token` gets the last token before it.
inline std::int32_t ReadUntilVerdict(KesSocket2& socket, spelled::Octets& token, bool stopAtToken) {
  for (;;) {
    std::vector<std::uint8_t> message;
    if (socket.ReadMsg(message, 10000) != 0) return kNoVerdict;
    if (message.size() == kMarkerSize && std::memcmp(message.data(), kSspiResult, kMarkerSize) == 0) {
      std::vector<std::uint8_t> status;
      if (socket.ReadMsg(status, 10000) != 0 || status.size() != 4) return kNoVerdict;
      return static_cast<std::int32_t>(spelled::Get32(status.data()));
    }
    token = message;
    if (stopAtToken) return -1;
  }
}

// The logon as `p` spells it, through the port: the server's verdict (0 a logon).
inline std::int32_t RawLogon(std::uint16_t port, const spelled::AuthenticateParts& p, bool spnego = true) {
  auto socket = std::make_unique<KesSocket2>();
  if (!socket->Connect(Target(port), 0, 10000).IsSuccess()) return kNoVerdict;
  std::vector<std::uint8_t> package;
  if (socket->ReadMsg(package, 10000) != 0) return kNoVerdict;
  // The decoy names the same account with another password.
  const spelled::Octets decoy = spelled::Authenticate(spelled::Challenge{spelled::kClientFlags, spelled::Octets(8, 0), {}}, {p.domain, p.user, u"decoy", spelled::Spelling::kHonest});
  const spelled::Octets first = spelled::FirstToken(p.spelling, spnego, decoy);
  if (socket->SendMsg(first.data(), static_cast<std::uint32_t>(first.size()), 0) != 0) return kNoVerdict;
  spelled::Octets token;
  if (const std::int32_t verdict = ReadUntilVerdict(*socket, token, true); verdict != -1) return verdict;
  // A decoy in the first token is all such a client sends: it goes once the server answers.
  if (spelled::FirstTokenSpelling(p.spelling)) return kContinued;
  spelled::Challenge challenge;
  if (!spelled::ReadChallenge(token, challenge)) return kNoVerdict;
  const spelled::Octets second = spelled::SecondToken(p.spelling, spnego, spelled::Authenticate(challenge, p), decoy);
  if (socket->SendMsg(second.data(), static_cast<std::uint32_t>(second.size()), 0) != 0) return kNoVerdict;
  return ReadUntilVerdict(*socket, token, false);
}

}  // namespace kes::agent::testing
