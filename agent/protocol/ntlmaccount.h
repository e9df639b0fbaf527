// The account a client names in its NTLM AUTHENTICATE message, for the agent's line about a failed
// logon: the exchange does not name the client once it has failed. Reads the message inside a bare or
// SPNEGO-wrapped token; never the responses (the password's proof). Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kes::agent {

// "DOMAIN\user", or "user" without a domain; empty when the token holds no well-formed AUTHENTICATE
// message (every length and offset checked against the token).
std::u16string NtlmAuthenticateAccount(const std::uint8_t* token, std::size_t size);

}  // namespace kes::agent
