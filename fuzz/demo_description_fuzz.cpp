// Feeds arbitrary bytes to make-network's reader of the network description. A description is either read
// or refused with a message; nothing in between, and no crash on numbers, types or shapes it does not expect.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const DWORD err = kes::demo::readDescriptionText(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if ((err == ERROR_SUCCESS) != error.empty()) std::abort();
  return 0;
}
