// The DNS servers of a connection merged with added ones: shared by the adapter runner, which merges
// under the store's lock, and by KesBase's agent link, which merges what the agent's configuration shows.
#pragma once

#include <string>
#include <vector>

#include "collectors/network.h"

namespace kes::collectors {

// A connection's DNS servers (texts of one or more addresses separated by blanks or commas; zeros and
// what is no address are left out) with the servers they lack after them.
Ipv4List MergeDnsServers(const std::vector<std::u16string>& current, const Ipv4List& added);

}  // namespace kes::collectors
