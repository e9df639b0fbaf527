// The device bridge's command line: "-DATA:" and the hex text of one O64bAction record, read into the
// action to take. Parsing touches no store, so a bad line changes nothing. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::bridge {

// The one line the program prints on stderr for a command line it cannot take.
inline constexpr char kUsage[] = "usage: bridgewright -DATA:<hex text of the device action record>\n";

struct BridgeRequest {
  std::int32_t action = 0;  // 1 enable, 2 disable
  std::u16string instanceId;
};

// The text after the program name: the arguments joined by single blanks (UTF-8 arguments).
std::u16string JoinArguments(int argc, const char* const* argv);

// The first "-DATA:" starts the hex text, which runs to the end of the line. ERROR_INVALID_PARAMETER
// (87) unless that text is a well-formed record with "action" 1 or 2 (a 4-byte integer) and a
// non-empty "_devid".
DWORD ParseBridgeCommandLine(std::u16string_view commandLine, BridgeRequest& out);

}  // namespace kes::bridge
