// The arguments of the network-adapter actions (commands 123 to 132) as their request frames carry them:
// item 0 the connection name ("PRIMARY" in any case: the primary adapter), then per action an integer, a
// text, or address lists. A list is a count followed by that many "address|mask" items of unsigned
// decimal numbers; a pair whose address is 0 is skipped. Every length is checked against the items that
// are there. Stateless functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/protocol/frame.h"
#include "collectors/network.h"
#include "platform/win32/types.h"

namespace kes::agent::operations {

inline constexpr HRESULT kBadAdapterArguments = static_cast<HRESULT>(0x80070057u);

// Two unsigned 32-bit decimal numbers separated by "|" (blanks before each allowed); false for anything
// else.
bool ParseAddressPair(std::u16string_view text, collectors::Ipv4Entry& pair);

// Reads one list at `index` and leaves index after it: 0, or kBadAdapterArguments for a count that is
// negative or larger than the items that follow, or an item that is not a pair. A missing count is an
// empty list.
HRESULT ReadAddressList(const KesCSFrame& frame, std::size_t& index, collectors::Ipv4List& list);

// The action of the frame's id with its arguments: 0, or kBadAdapterArguments for malformed items and
// for what the action needs but lacks (an empty text for 124, a missing flag for 123).
HRESULT ReadAdapterAction(const KesCSFrame& frame, collectors::NetworkAdapterAction& action);

}  // namespace kes::agent::operations
