// The network root's `addresses` file: which computer answers on which address and port, one
// "NAME host:port" a line ("#" starts a comment line; IPv6 hosts in brackets). Pure reader; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::machine {

struct AddressEntry {
  std::u16string computer;  // canonical (upper-case) computer name
  std::string host;         // as written, without IPv6 brackets
  std::uint16_t port = 0;
  std::size_t line = 0;
};

// Why an addresses text was refused: ERROR_FILE_CORRUPT, the line, and a message naming it.
struct AddressError {
  DWORD code = ERROR_SUCCESS;
  std::size_t line = 0;
  std::string message;
};

// A malformed line, a port outside 1-65535 or a computer named twice give ERROR_FILE_CORRUPT; out is then
// empty.
DWORD parseAddresses(std::string_view text, std::vector<AddressEntry>& out, AddressError* error = nullptr);
// <network root>/addresses; a missing file is an empty list.
DWORD readAddresses(std::vector<AddressEntry>& out, AddressError* error = nullptr);
// The entry of one computer (any spelling fs::canonicalComputerName accepts); ERROR_NOT_FOUND when the
// file does not list it.
DWORD findAddress(std::u16string_view computer, AddressEntry& out, AddressError* error = nullptr);

// A running agent's own line: `recordAddress` makes the computer's line "NAME host:port", replacing one that
// names another port (a stale line of an agent that is gone) and keeping one that names this port as it
// is; `removeAddress` removes the computer's line when it still names `port`. Every other line keeps its
// bytes. The file is replaced through a renamed temporary under a lock on the network root, so agents
// starting together do not lose each other's lines. 0 or a Win32 code.
DWORD recordAddress(std::u16string_view computer, std::string_view host, std::uint16_t port);
DWORD removeAddress(std::u16string_view computer, std::uint16_t port);

}  // namespace kes::machine
