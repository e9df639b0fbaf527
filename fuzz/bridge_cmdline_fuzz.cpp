// The device bridge's command line from arbitrary bytes (UTF-8 text): the "-DATA:" search, the hex text,
// the record's shape and the action decision. No store is opened and no device touched.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/commandline.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string line =
      kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  kes::bridge::BridgeRequest request;
  const DWORD rc = kes::bridge::ParseBridgeCommandLine(line, request);
  if (rc == 0 && ((request.action != 1 && request.action != 2) || request.instanceId.empty())) __builtin_trap();
  if (rc != 0 && rc != 87) __builtin_trap();
  return 0;
}
