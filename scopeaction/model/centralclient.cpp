#include "scopeaction/model/centralclient.h"

#include <mutex>

#include "agent/central/facade.h"

namespace {

std::mutex clientMutex;
std::shared_ptr<IKesCentral>& clientSlot() {
  static std::shared_ptr<IKesCentral> client;
  return client;
}

// Made for the call, so it reads the computer and root that are current then.
std::shared_ptr<IKesCentral> ClientWithoutServers() {
  kes::machine::Machine computer;
  kes::machine::Machine::open({}, computer);
  kes::agent::central::ClientOptions options;
  options.startMonitor = false;
  return std::make_shared<kes::agent::central::KesCentral>(computer, std::move(options));
}

}  // namespace

void SAO_SetCentralClient(std::shared_ptr<IKesCentral> client) {
  std::lock_guard lock(clientMutex);
  clientSlot() = std::move(client);
}

std::shared_ptr<IKesCentral> SAO_GetCentralClient() {
  {
    std::lock_guard lock(clientMutex);
    if (clientSlot()) return clientSlot();
  }
  return ClientWithoutServers();
}
