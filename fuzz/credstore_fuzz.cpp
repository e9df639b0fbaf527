// The credential store's content, as it reads once decrypted: arbitrary bytes must give a clean refusal
// or credentials that write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "outside/kesbase/objects/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<KesCredentials::KESCREDENTIALS> credentials;
  if (KesCredentials::ParseCredentialStore(bytes, credentials) != ERROR_SUCCESS) {
    if (!credentials.empty()) std::abort();
    return 0;
  }
  if (KesCredentials::SerializeCredentialStore(credentials) != bytes) std::abort();
  return 0;
}
