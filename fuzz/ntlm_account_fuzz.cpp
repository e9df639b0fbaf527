// Reads arbitrary bytes as a client's SSPI token for the account it names: never past the token, and a
// named account is one account (no line break, no second backslash).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol/ntlmaccount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string account = kes::agent::NtlmAuthenticateAccount(data, size);
  if (account.find(u'\n') != std::u16string::npos) std::abort();
  const std::size_t slash = account.find(u'\\');
  if (slash != std::u16string::npos && account.find(u'\\', slash + 1) != std::u16string::npos) std::abort();
  return 0;
}
