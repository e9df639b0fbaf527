// Reads arbitrary bytes as a client's SSPI token for the account it names and as each step of a logon:
// never past the token; a named account is one account (no line break, no NUL, no second backslash); a
// token read as an AUTHENTICATE names the account the reader counts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol/ntlmaccount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string account = kes::agent::NtlmAuthenticateAccount(data, size);
  if (account.find_first_of(std::u16string(u"\n\0", 2)) != std::u16string::npos) std::abort();
  const std::size_t slash = account.find(u'\\');
  if (slash != std::u16string::npos && account.find(u'\\', slash + 1) != std::u16string::npos) std::abort();
  kes::agent::NtlmToken first, token;
  kes::agent::ReadLogonToken(data, size, 0, first, first);
  first.flags |= kes::agent::kNtlmUnicode;
  for (const bool spnego : {false, true}) {
    first.spnego = spnego;
    if (!kes::agent::ReadLogonToken(data, size, 1, first, token)) continue;
    const std::u16string read = token.domain.empty() ? token.user : token.domain + u"\\" + token.user;
    if (token.type != 3 || read != account) std::abort();
  }
  kes::agent::ReadLogonToken(data, size, 2, first, token);
  return 0;
}
