// The one reader of a client's logon tokens: an NTLM message at offset 0 of a bare token, or inside
// SPNEGO (the NegTokenInit's mechToken, the NegTokenResp's responseToken), read once and strictly, as the
// agent counts the logon before the security package checks it. A token it cannot read completely and
// unambiguously (a name that does not decode under the negotiated form or holds a NUL, a field outside
// the message, bytes after it, a second message or mechanism, OEM names, key exchange without its key)
// is refused and never reaches the package. Never reads the responses (the password's proof) beyond
// their bounds. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kes::agent {

constexpr std::uint32_t kNtlmUnicode = 0x00000001;
constexpr std::uint32_t kNtlmOem = 0x00000002;
constexpr std::uint32_t kNtlmAnonymous = 0x00000800;
constexpr std::uint32_t kNtlmVersion = 0x02000000;
constexpr std::uint32_t kNtlmKeyExchange = 0x40000000;

// What one of the client's tokens of a logon is.
struct NtlmToken {
  bool spnego = false;      // wrapped in SPNEGO
  std::uint32_t type = 0;   // 1 NEGOTIATE, 3 AUTHENTICATE; 0 a SPNEGO token that carries none
  std::uint32_t flags = 0;  // the message's own
  std::u16string domain, user;
};

// The client's token at `step` (0 its first, which must carry a NEGOTIATE; 1 its second, which must
// carry an AUTHENTICATE; later ones only a SPNEGO token without a message), `first` what its first
// token was (its form and the flags it negotiated). False when it is not one such token, read whole.
bool ReadLogonToken(const std::uint8_t* token, std::size_t size, int step, const NtlmToken& first, NtlmToken& out);

// The account an AUTHENTICATE at its place in the token names ("DOMAIN\user", or "user" without a
// domain), for counting a token ReadLogonToken refuses: names read as UTF-16 up to a first NUL, whatever
// else is wrong with the token; empty when no name can be read there.
std::u16string NtlmAuthenticateAccount(const std::uint8_t* token, std::size_t size);

}  // namespace kes::agent
