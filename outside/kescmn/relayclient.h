// The remote command tool's reading of the console relay: every message the agent sends until the console
// ends, the stream fails, or a text message is refused (above 1 MiB or of an odd length; nothing the peer
// announces is allocated). Each message becomes one event for the caller. Pure over the stream it is
// given; one thread per stream.
#pragma once

#include <QString>

#include <functional>

#include "agent/protocol/consolerelay.h"

namespace Kescmn {

struct RelayEvent {
  enum Kind { kOutput, kError, kEnded, kLost, kRefused };
  Kind kind = kLost;
  QString text;  // output and error text; for kRefused the message shown
};

// Reads until an event that ends the session (kEnded, kLost or kRefused), which is returned after it
// went to the sink as well. `stop` is asked before each message: true returns kLost without reading.
RelayEvent ReadRelayUntilEnd(kes::agent::RelayStream& stream, const std::function<void(const RelayEvent&)>& sink,
                             const std::function<bool()>& stop = {});

}  // namespace Kescmn
